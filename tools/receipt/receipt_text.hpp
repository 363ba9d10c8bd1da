// The characters that text bytes print under the printer's settings, shared by
// every sink so that they agree on the text.
#pragma once

#include <string_view>
#include <vector>

#include "charset.hpp"
#include "escpos_decoder.hpp"

namespace receipt {

class TextReader {
 public:
  // Appends the characters a run of text bytes prints under `state`. A run
  // ends at a control byte, so a character it leaves unfinished is ended too.
  void read(std::string_view bytes, const escpos::PrinterState& state, std::vector<DecodedChar>& out, bool last);

 private:
  TextDecoder decoder_;
};

}  // namespace receipt
