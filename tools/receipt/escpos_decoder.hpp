// The ESC/POS decoder: the one place that knows each command's framing, its
// length and what a command cut short by the end of the data is. It keeps the
// printer's settings and the graphics a stream stores, and tells a Sink what
// the printer does, event by event.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "charset.hpp"

namespace escpos {

// Control bytes that start or are commands.
inline constexpr uint8_t NUL = 0x00, EOT = 0x04, ENQ = 0x05, HT = 0x09, LF = 0x0a, FF = 0x0c, CR = 0x0d,
                         DLE = 0x10, DC4 = 0x14, CAN = 0x18, ESC = 0x1b, FS = 0x1c, GS = 0x1d, DEL = 0x7f;

// Function codes of GS ( L and GS 8 L (graphics).
namespace graphics_fn {
inline constexpr uint8_t kPrintBuffer = 50, kDefineNvRaster = 67, kDefineNvColumns = 68, kPrintNv = 69,
                         kDefineDownloadRaster = 83, kDefineDownloadColumns = 84, kPrintDownload = 85,
                         kStoreRaster = 112, kStoreColumns = 113, kDeleteAllNv = 65, kDeleteNv = 66,
                         kDeleteAllDownload = 81, kDeleteDownload = 82;
// The older one-digit forms of "print the buffer".
inline constexpr uint8_t kPrintBufferOld = 2;
}  // namespace graphics_fn

enum class Font : uint8_t { A, B };
enum class Align : uint8_t { Left, Center, Right };
enum class HriPosition : uint8_t { None, Above, Below, Both };
// ESC T: where page-mode text starts and which way it runs.
enum class Direction : uint8_t { LeftToRight, BottomToTop, RightToLeft, TopToBottom };

// Dots at 203 dpi: the printer's line spacing by default, and the print area's
// default height in page mode.
inline constexpr int kDefaultLineSpacing = 30;
inline constexpr int kDotsPerInch = 203;
inline constexpr int kMaxTabs = 32;

struct Area {
  int x = 0, y = 0, width = 0, height = 0;  // dots; 0 width or height: to the paper's edge
};

// The printer's settings. ESC @ assigns a fresh one.
struct PrinterState {
  Font font = Font::A;
  bool bold = false;
  int underline = 0;  // dots: 0, 1 or 2
  bool reverse = false, upsideDown = false;
  int widthMul = 1, heightMul = 1;
  int charSpacing = 0;  // dots right of each character
  int lineSpacing = kDefaultLineSpacing;
  Align align = Align::Left;
  int leftMargin = 0, areaWidth = 0;  // dots; width 0: to the paper's right edge
  receipt::CharsetState charset;  // ESC t, ESC R, FS &, FS ., FS C, FS ( C
  bool userCharacters = false;  // ESC %: the characters ESC & defined replace the built-in ones
  // Tab stops in columns of the current character width; every 8 columns by default.
  std::array<uint8_t, kMaxTabs> tabs{8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 96, 104, 112, 120, 128,
                                     136, 144, 152, 160, 168, 176, 184, 192, 200, 208, 216, 224, 232, 240, 248};
  int tabCount = 31;
  int barHeight = 162, barModule = 3;
  HriPosition hri = HriPosition::None;
  Font hriFont = Font::A;
  // GS P: one horizontal and one vertical motion unit is 1/x inch; 0 is one dot.
  int unitX = 0, unitY = 0;
  bool pageMode = false;
  Area pageArea;  // ESC W
  Direction direction = Direction::LeftToRight;

  // n motion units in dots, across and along the paper.
  int dotsX(int n) const { return unitX ? static_cast<int>((int64_t{n} * kDotsPerInch + unitX / 2) / unitX) : n; }
  int dotsY(int n) const { return unitY ? static_cast<int>((int64_t{n} * kDotsPerInch + unitY / 2) / unitY) : n; }
};

// A monochrome image whose bits stay in the input: rows of bits (raster) or
// columns of bytes, top bit first.
struct Image {
  std::string_view data;
  int width = 0, height = 0;  // dots before scaling
  enum class Layout : uint8_t { Rows, Columns } layout = Layout::Rows;
  int bytesPerLine = 0;  // per row (Rows) or per column (Columns)
  int scaleX = 1, scaleY = 1;
  bool dot(int x, int y) const {
    size_t i = layout == Layout::Rows ? static_cast<size_t>(y) * bytesPerLine + x / 8
                                      : static_cast<size_t>(x) * bytesPerLine + y / 8;
    int bit = layout == Layout::Rows ? x % 8 : y % 8;
    return i < data.size() && (static_cast<unsigned char>(data[i]) >> (7 - bit) & 1);
  }
  Image scaled(int sx, int sy) const {
    Image r = *this;
    r.scaleX = sx;
    r.scaleY = sy;
    return r;
  }
};

// How a graphic is stored and named in the printer.
enum class Store : uint8_t { NvGraphic, DownloadGraphic, NvBitImage, DownloadedBitImage, PrintBuffer };

// What the decoder tells its sink, in the order of the stream. Every event
// has a default that does nothing, so a sink takes only what it draws.
class Sink {
 public:
  virtual ~Sink() = default;
  // Each framed piece of the input (a command, a run of text, a byte that is
  // ignored, or the rest of a command cut short), once and in order.
  virtual void consumed(size_t /*offset*/, size_t /*length*/) {}
  // True stops the decoder: the sink has drawn all it can.
  virtual bool done() const { return false; }

  // Bytes to print as characters (0x20 and up, but DEL), in the state's style.
  virtual void text(std::string_view /*bytes*/, const PrinterState&) {}
  // A character ESC & defined, printed in place of `code`.
  virtual void userCharacter(uint8_t /*code*/, const Image&, const PrinterState&) {}
  virtual void tab(const PrinterState&) {}
  // LF: print the line and feed the line spacing.
  virtual void lineFeed(const PrinterState&) {}
  // ESC J (dots) and ESC d (lines): print the line and feed.
  virtual void feedDots(int /*dots*/, const PrinterState&) {}
  virtual void feedLines(int /*lines*/, const PrinterState&) {}
  // FF in standard mode: print the line.
  virtual void printLine(const PrinterState&) {}
  // ESC $ and ESC \ (across), GS $ and GS \ (along, page mode), in dots.
  virtual void moveX(int /*dots*/, bool /*relative*/, const PrinterState&) {}
  virtual void moveY(int /*dots*/, bool /*relative*/, const PrinterState&) {}
  // ESC @: the settings are fresh and what was not printed is dropped.
  virtual void initialize(const PrinterState&) {}
  // Any setting changed (the new ones are in the state).
  virtual void settings(const PrinterState&) {}
  // GS V, ESC i, ESC m; feedDots before the cut for the forms that carry it.
  virtual void cut(bool /*partial*/, int /*feedDots*/, const PrinterState&) {}
  // A raster image printed on its own (GS v 0, graphics, stored logos).
  virtual void image(const Image&, const PrinterState&) {}
  // ESC *: a bit image that is part of the line, 24 dots high.
  virtual void bitImage(const Image&, const PrinterState&) {}
  // GS k: m in either form, the data as sent.
  virtual void barcode(int /*m*/, std::string_view /*data*/, const PrinterState&) {}
  // GS ( k: a 2D symbol's setting, store or print function.
  virtual void symbol(int /*cn*/, int /*fn*/, std::string_view /*params*/, const PrinterState&) {}
  // A graphic defined in the stream, and one printed: `image` is null when the
  // stream did not define it (the printer may keep it from an earlier job).
  virtual void graphicDefined(Store, std::string_view /*key*/, const Image&) {}
  virtual void graphicPrinted(Store, std::string_view /*key*/, const Image* /*image*/, const PrinterState&) {}
  // Page mode: ESC L enters (the state has the area and direction), ESC W and
  // ESC T change them, ESC FF prints and keeps, FF prints and leaves, CAN
  // clears the area, ESC S leaves without printing.
  enum class Page : uint8_t { Enter, Area, Print, PrintAndLeave, Cancel, Leave };
  virtual void page(Page, const PrinterState&) {}
  // What the stream cannot show as printed: an unknown or vendor-only command,
  // one cut short, a setting that is not drawn.
  virtual void marker(std::string_view /*text*/) {}
};

// Limits on what a stream may store.
inline constexpr size_t kMaxStoredGraphics = 512;

namespace table {
struct Machine;
struct Row;
}  // namespace table

// Reads `bytes` from start to end (or until the sink is done), calling the
// sink. The command table (escpos_commands.cpp, escpos_functions.cpp) frames
// each command; this loop checks its length once and always moves on.
class Decoder {
 public:
  // `charset` is the printer's power-on character state: its model above all.
  Decoder(std::string_view bytes, Sink& sink, const receipt::CharsetState& charset = {});
  ~Decoder();
  void run();
  const PrinterState& state() const;

 private:
  bool step();
  bool command(const table::Row& row, size_t start);
  bool cutShort(const std::string& name);
  void take(size_t n);
  void text();

  std::string_view in_;
  Sink& sink_;
  size_t pos_ = 0;
  std::unique_ptr<table::Machine> machine_;
};

// The text of a marker's command name: "ESC !", "GS 0x01".
std::string commandName(std::string_view prefix, unsigned byte);

}  // namespace escpos
