// Fuzzes the ESC/POS decoder: every byte of the input is consumed exactly
// once, in order (a command, a run of text, an ignored byte, or the rest of a
// command cut short), and the text preview and the renderer, its two sinks,
// agree on the text printed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "escpos_decoder.hpp"
#include "escpos_preview.hpp"
#include "fuzz_check.hpp"
#include "receipt_render.hpp"

namespace {

class Coverage final : public escpos::Sink {
 public:
  size_t next = 0;
  void consumed(size_t offset, size_t length) override {
    FUZZ_CHECK(offset == next);
    FUZZ_CHECK(length > 0);
    next = offset + length;
  }
};

// The characters alone: line ends and tabs are laid out differently by each sink.
std::string characters(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != '\n' && c != '\t') out += c;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Coverage coverage;
  escpos::Decoder(bytes, coverage).run();
  FUZZ_CHECK(coverage.next == size);

  ReceiptOptions options;
  options.paperWidth = kPaper58mm;
  options.maxHeight = 3000;
  ReceiptPicture picture = renderReceipt(bytes, options);
  std::string preview = characters(previewEscpos(bytes, PreviewStyle::TextOnly));
  // The renderer stops where the paper ends; up to there both read the same characters.
  if (picture.cutOff) {
    FUZZ_CHECK(preview.compare(0, picture.text.size(), picture.text) == 0);
  } else {
    FUZZ_CHECK(preview == picture.text);
  }
  return 0;
}
