// The characters that text bytes print under the printer's settings, shared by
// every sink so that they agree on the text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "escpos_decoder.hpp"

namespace receipt {

// One printed character: a Unicode code point, U+FFFD where the table has none.
struct PrintedChar {
  char32_t codePoint = 0;
  bool fullWidth = false;
};

class TextReader {
 public:
  // Appends the characters `bytes` print under `state`.
  void read(std::string_view bytes, const escpos::PrinterState& state, std::vector<PrintedChar>& out);
};

// Whether ESC t n selects a table the renderer draws.
bool knownCodeTable(int n);

}  // namespace receipt
