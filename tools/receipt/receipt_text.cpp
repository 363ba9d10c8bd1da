#include "receipt_text.hpp"

namespace receipt {

void TextReader::read(std::string_view bytes, const escpos::PrinterState& state, std::vector<DecodedChar>& out,
                      bool last) {
  decoder_.decode(bytes, state.charset, out);
  if (last) decoder_.flush(out);
}

}  // namespace receipt
