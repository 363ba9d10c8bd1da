#include "receipt_text.hpp"

#include "receipt_font.hpp"

namespace receipt {

namespace {

const receipt_font::CodePage* codePage(int n) {
  for (size_t i = 0; i < receipt_font::kCodePageCount; ++i)
    if (receipt_font::kCodePages[i].number == n) return &receipt_font::kCodePages[i];
  return &receipt_font::kCodePages[0];
}

}  // namespace

bool knownCodeTable(int n) {
  for (size_t i = 0; i < receipt_font::kCodePageCount; ++i)
    if (receipt_font::kCodePages[i].number == n) return true;
  return false;
}

void TextReader::read(std::string_view bytes, const escpos::PrinterState& state, std::vector<PrintedChar>& out) {
  const receipt_font::CodePage* page = codePage(state.codeTable);
  for (char c : bytes) {
    unsigned b = static_cast<unsigned char>(c);
    char32_t cp = b < 0x80 ? b : page->upper[b - 0x80];
    out.push_back({cp ? cp : U'\uFFFD', false});
  }
}

}  // namespace receipt
