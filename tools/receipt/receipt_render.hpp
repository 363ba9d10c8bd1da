// A picture of the paper that a receipt printer would print for an ESC/POS
// byte stream, and that picture as PNG.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "charset.hpp"
#include "errors.hpp"

// What each dot of a receipt picture shows (the PNG's palette indexes).
enum ReceiptDot : uint8_t {
  kPaper = 0,       // white paper
  kInk = 1,         // a printed dot
  kNoPaper = 2,     // past a torn edge, between the pieces of a cut (grey)
  kMarkInk = 3,     // the text of a marker: a command that is not drawn as printed
  kMarkPaper = 4,   // a marker's background
};

// Paper widths in dots, at 203 dots per inch.
constexpr int kPaper80mm = 576;
constexpr int kPaper58mm = 384;
constexpr int kMinPaperWidth = 64;
constexpr int kMaxPaperWidth = 2048;

struct ReceiptOptions {
  int paperWidth = kPaper80mm;  // dots across; clamped to kMinPaperWidth..kMaxPaperWidth
  // Dot rows at most (a bit over 3.5 m of paper); what is longer is cut off under a marker.
  int maxHeight = 30000;
  // The printer model, which chooses the double-byte set of Kanji mode (FS &)
  // and the power-on code table. Unset: Simplified Chinese, or Japanese from
  // the first FS C on (only a Japanese model has that command).
  std::optional<receipt::PrinterModel> model;
};

struct ReceiptPicture {
  int width = 0, height = 0;       // the paper and, when there are markers, the strip beside it
  int paperWidth = 0;              // dots across the paper itself, from the left edge
  std::vector<uint8_t> dots;       // row after row, one ReceiptDot each
  std::vector<std::string> notes;  // the markers' texts, in order (at most 100)
  std::string text;                // the characters printed, in the stream's order, as UTF-8
  bool cutOff = false;             // longer than ReceiptOptions::maxHeight: the rest is not drawn
  // The model the text was read for. When the model chose any character
  // (double-byte text, Kanji mode, FS C), `modelShown` is set and a grey line
  // under the paper says "printed as on a <model> model".
  receipt::PrinterModel model = receipt::kDefaultModel;
  bool modelShown = false;
  uint8_t at(int x, int y) const { return dots[static_cast<size_t>(y) * width + x]; }
};

// Draws the paper for `escpos`: the printer's built-in fonts and text styles,
// alignment, margins, tab stops, line spacing and feeds, bit and raster images,
// graphics, logos and characters defined in the same stream, 1D barcodes and
// QR codes, page mode, and each cut as a torn edge. The paper is laid out
// exactly as printed; what the stream cannot show (unknown commands, commands
// cut short by the end of the data, graphics stored by an earlier job) gets a
// small red marker in a strip right of the paper, level with where it
// happened. Time and memory are bounded by the input's length and the options.
ReceiptPicture renderReceipt(std::string_view escpos, const ReceiptOptions& options = {});

// The picture as a PNG with a five-colour palette: white paper, black ink, a
// red marker on pink, and grey past torn edges.
[[nodiscard]] Result<std::string> receiptPng(const ReceiptPicture& picture);

// A paper width as given by a person: "80mm", "58mm" or a number of dots
// (kMinPaperWidth to kMaxPaperWidth).
[[nodiscard]] Result<int> parsePaperWidth(std::string_view text);
