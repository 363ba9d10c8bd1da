#include "escpos_preview.hpp"

#include <map>
#include <vector>

#include "escpos_decoder.hpp"
#include "escpos_writer.hpp"
#include "receipt_text.hpp"
#include "symbols.hpp"
#include "text.hpp"

const std::string_view kCutLine = "✂ ✂ ✂ ✂ ✂ ✂ ✂ ✂ ✂ ✂ ✂ ✂ ✂ ✂ ✂ ✂";

namespace {

using escpos::PrinterState;

// The text sink: characters and line ends, and notes for what is not text.
class TextSink final : public escpos::Sink {
 public:
  explicit TextSink(PreviewStyle style) : notes_(style == PreviewStyle::Notes) {}
  std::string take() { return std::move(out_); }

  void text(std::string_view bytes, const PrinterState& s) override {
    constexpr size_t kPiece = 4096;
    for (size_t at = 0; at < bytes.size(); at += kPiece) {
      chars_.clear();
      reader_.read(bytes.substr(at, kPiece), s, chars_, at + kPiece >= bytes.size());
      for (const receipt::DecodedChar& c : chars_) appendRune(out_, c.codePoint);
    }
  }
  void userCharacter(uint8_t code, const escpos::Image&, const PrinterState&) override {
    out_ += static_cast<char>(code);
  }
  void tab(const PrinterState&) override { out_ += '\t'; }
  void lineFeed(const PrinterState&) override { out_ += '\n'; }
  void feedDots(int, const PrinterState&) override { out_ += '\n'; }
  void feedLines(int lines, const PrinterState&) override { out_.append(static_cast<size_t>(lines), '\n'); }
  void printLine(const PrinterState&) override { out_ += '\n'; }
  void cut(bool, int, const PrinterState&) override {
    if (!notes_) return;
    endLine();
    out_ += kCutLine;
    out_ += '\n';
  }
  void image(const escpos::Image& img, const PrinterState&) override {
    note("image", std::to_string(img.width) + "x" + std::to_string(img.height));
  }
  // The text the printer prints under the bars (check digit, code sets resolved);
  // the data as sent where the printer would refuse the symbol.
  void barcode(int m, std::string_view data, const PrinterState&) override {
    Result<symbols::Modules> printed = symbols::encodeBarcode(m, data);
    note("barcode", printed && !printed->hri.empty() ? std::string_view(printed->hri) : data);
  }
  void symbol(int cn, int fn, std::string_view params, const PrinterState&) override {
    if (fn == symbols::fn::kStore) {
      stored_[cn] = std::string(params.substr(params.empty() ? 0 : 1));
    } else if (fn == symbols::fn::kPrint) {
      note(cn == static_cast<int>(symbols::Kind::Qr) ? "QR code" : "2D code", stored_[cn]);
    }
  }
  void graphicPrinted(escpos::Store where, std::string_view, const escpos::Image*, const PrinterState&) override {
    note(where == escpos::Store::NvBitImage ? "logo" : "graphic", "");
  }
  void page(Page p, const PrinterState&) override {
    if (p == Page::Print || p == Page::PrintAndLeave) endLine();
  }

 private:
  void endLine() {
    if (!out_.empty() && out_.back() != '\n') out_ += '\n';
  }
  void note(std::string_view what, std::string_view data) {
    if (!notes_) return;
    endLine();
    out_ += '[';
    out_ += what;
    if (!data.empty()) {
      out_ += ' ';
      for (char c : data) out_ += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    out_ += "]\n";
  }

  bool notes_;
  std::string out_;
  receipt::TextReader reader_;
  std::vector<receipt::DecodedChar> chars_;
  std::map<int, std::string> stored_;
};

}  // namespace

std::string previewEscpos(std::string_view bytes, PreviewStyle style) {
  TextSink sink(style);
  escpos::Decoder(bytes, sink).run();
  return sink.take();
}

std::string textReceipt(std::string_view text) {
  escpos::Writer w;
  w.initialize();
  std::string body;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      body += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      body += c;
    }
  }
  if (!body.empty() && body.back() != '\n') body += '\n';
  w.text(body);
  return w.feedAndCut(true, 0).take();  // feed to the cutter, then a partial cut
}
