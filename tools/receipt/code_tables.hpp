// The ESC t code tables that no character set library holds, as data: each
// byte 0x80..0xFF of the table and the Unicode character the printer prints
// for it, written from the printer makers' published code-page charts.
#pragma once

#include <array>
#include <cstdint>

namespace receipt {

struct CodeTable {
  uint8_t n;                           // the n of ESC t n
  std::array<char16_t, 128> upper;     // bytes 0x80..0xFF; 0 where the chart leaves a byte empty
};

// The table written here for ESC t n, or null.
const CodeTable* codeTable(uint8_t n);

}  // namespace receipt
