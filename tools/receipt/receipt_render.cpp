#include "receipt_render.hpp"

#include <png.h>
#include <qrencode.h>
#include <zint.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>

#include "receipt_font.hpp"

namespace {

constexpr unsigned kHT = 0x09, kLF = 0x0a, kFF = 0x0c, kCR = 0x0d, kDLE = 0x10, kESC = 0x1b, kFS = 0x1c,
                   kGS = 0x1d;

constexpr int kDefaultLineSpacing = 30;  // dots: 1/6 inch at 180 dpi, what ESC 2 selects
constexpr int kMarkerHeight = 19;        // font B and a dot of padding above and below
constexpr int kTeeth = 6;                // height of a torn edge's teeth
constexpr int kCutGap = 18;              // rows between the two pieces of a cut
constexpr size_t kMaxNotes = 100;
constexpr size_t kMaxLabel = 60;

struct FontCell {
  int width, height;
};
constexpr FontCell kFontA{12, 24}, kFontB{9, 17};

// The glyph index of a code point, or -1 when the fonts have none.
int glyphIndex(uint32_t cp) {
  const uint16_t* begin = receipt_font::kCodePoints;
  const uint16_t* end = begin + receipt_font::kGlyphCount;
  const uint16_t* it = std::lower_bound(begin, end, cp);
  return it != end && *it == cp ? static_cast<int>(it - begin) : -1;
}

// Row r of a glyph: bit 15 is the leftmost dot. A missing glyph is a hollow box.
uint16_t glyphRow(int font, int glyph, int r) {
  if (glyph >= 0) return font == 0 ? receipt_font::kFontA[glyph][r] : receipt_font::kFontB[glyph][r];
  const FontCell cell = font == 0 ? kFontA : kFontB;
  int top = cell.height / 6, bottom = cell.height - cell.height / 6 - 1;
  if (r < top || r > bottom) return 0;
  uint16_t row = 0;
  for (int x = 1; x <= cell.width - 2; ++x)
    if (r == top || r == bottom || x == 1 || x == cell.width - 2) row |= static_cast<uint16_t>(0x8000 >> x);
  return row;
}

// A piece of a line: text, a bit image or a marker, drawn before it is placed.
struct Item {
  int x = 0, width = 0, height = 0;
  std::vector<uint8_t> dots;
  Item(int w, int h, uint8_t fill = kPaper) : width(w), height(h), dots(static_cast<size_t>(w) * h, fill) {}
  uint8_t& at(int px, int py) { return dots[static_cast<size_t>(py) * width + px]; }
};

// Scaled raster images, row by row: the source is read lazily from the input.
struct Raster {
  std::string_view data;
  int widthDots = 0, height = 0;  // before scaling
  int scaleX = 1, scaleY = 1;
  enum Layout { Rows, Columns } layout = Rows;
  int bytesPerLine = 0;  // per row (Rows) or per column (Columns)
  bool dot(int x, int y) const {
    size_t i = layout == Rows ? static_cast<size_t>(y) * bytesPerLine + x / 8
                              : static_cast<size_t>(x) * bytesPerLine + y / 8;
    int bit = layout == Rows ? x % 8 : y % 8;
    return i < data.size() && (static_cast<unsigned char>(data[i]) >> (7 - bit) & 1);
  }
};

// The paper: rows are added as the printer feeds it, up to a limit.
class Paper {
 public:
  Paper(int width, int limit) : width_(width), limit_(limit) {}

  int width() const { return width_; }
  int height() const { return height_; }
  bool full() const { return full_; }

  // Adds up to n rows of paper and gives the index of the first; fewer are
  // added (and the paper is full) when the limit comes first.
  int feed(int n, int* granted) {
    *granted = 0;
    if (n <= 0) return height_;
    if (cut_) openAfterCut();
    int room = std::max(0, limit_ - height_);
    if (n > room) full_ = true;
    *granted = std::min(n, room);
    int first = height_;
    grow(*granted, kPaper);
    return first;
  }

  void set(int x, int y, uint8_t dot) {
    if (x >= 0 && x < width_ && y >= 0 && y < height_) dots_[static_cast<size_t>(y) * width_ + x] = dot;
  }

  // The lower edge of a piece: teeth whose points hang down, then nothing
  // (or, for a partial cut, a bridge of paper in the middle).
  void cut(bool partial) {
    if (cut_) return;  // a second cut with nothing between falls in the same place
    int first = height_;
    grow(kTeeth, kPaper);
    for (int x = 0; x < width_; ++x) {
      int depth = tooth(x);
      for (int r = depth; r < kTeeth; ++r)
        if (!inBridge(x, partial)) set(x, first + r, kNoPaper);
    }
    cut_ = true;
    partial_ = partial;
  }

  // Ends the picture: rows reserved for the note that it was cut off.
  int reserve(int rows) {
    int first = height_;
    grow(rows, kPaper);
    return first;
  }

  std::vector<uint8_t> take() { return std::move(dots_); }

 private:
  int tooth(int x) const { return std::abs(x % 12 - 6); }
  bool inBridge(int x, bool partial) const { return partial && std::abs(2 * x - width_) < width_ / 6; }

  void grow(int rows, uint8_t fill) {
    dots_.resize(dots_.size() + static_cast<size_t>(rows) * width_, fill);
    height_ += rows;
  }

  // The gap between two pieces and the upper edge of the next piece.
  void openAfterCut() {
    cut_ = false;
    int room = std::max(0, limit_ - height_);
    int rows = std::min(room, kCutGap + kTeeth);
    int first = height_;
    grow(rows, kPaper);
    for (int r = 0; r < rows; ++r)
      for (int x = 0; x < width_; ++x) {
        bool paper = r >= kCutGap && r - kCutGap >= kTeeth - tooth(x);
        if (!paper && !inBridge(x, partial_)) set(x, first + r, kNoPaper);
      }
  }

  int width_, limit_;
  int height_ = 0;
  bool full_ = false, cut_ = false, partial_ = false;
  std::vector<uint8_t> dots_;
};

struct ZintSymbol {
  zint_symbol* p = ZBarcode_Create();
  ~ZintSymbol() {
    if (p) ZBarcode_Delete(p);
  }
  ZintSymbol() = default;
  ZintSymbol(const ZintSymbol&) = delete;
  ZintSymbol& operator=(const ZintSymbol&) = delete;
};

struct QrDeleter {
  void operator()(QRcode* q) const { QRcode_free(q); }
};
using QrPtr = std::unique_ptr<QRcode, QrDeleter>;

// A hexadecimal byte, e.g. 0x7e.
std::string hexByte(unsigned b) {
  const char* digits = "0123456789abcdef";
  return std::string("0x") + digits[b >> 4 & 15] + digits[b & 15];
}

// How a marker names a command byte: the character when printable, else its hex value.
std::string commandByte(unsigned b) {
  return b > 0x20 && b < 0x7f ? std::string(1, static_cast<char>(b)) : hexByte(b);
}

class Renderer {
 public:
  Renderer(std::string_view in, const ReceiptOptions& o)
      : in_(in),
        width_(std::clamp(o.paperWidth, kMinPaperWidth, kMaxPaperWidth)),
        limit_(std::max(o.maxHeight, 2 * kMarkerHeight + 8)),
        paper_(width_, limit_ - kMarkerHeight - 4) {
    reset();
  }

  ReceiptPicture run() {
    while (pos_ < in_.size() && !paper_.full()) {
      if (!step()) {
        // The last command needs more bytes than remain.
        mark("cut short: " + shortName_);
        break;
      }
    }
    if (!paper_.full()) flushLine(0);
    if (paper_.full()) {
      addNote("longer than " + std::to_string(limit_) + " dots: the rest is not drawn");
      int first = paper_.reserve(kMarkerHeight + 4);
      Item m = markerItem(notes_.back());
      blit(m, 2, first + 2);
    }
    ReceiptPicture out;
    out.width = width_;
    out.height = std::max(paper_.height(), 1);
    out.dots = paper_.take();
    out.dots.resize(static_cast<size_t>(out.width) * out.height, kPaper);
    out.notes = std::move(notes_);
    return out;
  }

 private:
  // --- reading the input ---

  size_t left() const { return in_.size() - pos_; }
  unsigned at(size_t k) const { return static_cast<unsigned char>(in_[pos_ + k]); }
  unsigned word(size_t k) const { return at(k) | at(k + 1) << 8; }
  // True when n bytes remain; otherwise names the command for the cut-short marker.
  bool have(uint64_t n, std::string_view name) {
    if (n <= left()) return true;
    shortName_ = std::string(name);
    return false;
  }
  bool skip(uint64_t n, std::string_view name) {
    if (!have(n, name)) return false;
    pos_ += static_cast<size_t>(n);
    return true;
  }

  // --- the printer's settings ---

  void reset() {
    font_ = 0;
    bold_ = false;
    underline_ = 0;
    reverse_ = upsideDown_ = false;
    widthMul_ = heightMul_ = 1;
    charSpacing_ = 0;
    lineSpacing_ = kDefaultLineSpacing;
    align_ = 0;
    leftMargin_ = 0;
    areaWidth_ = width_;
    codePage_ = 0;
    tabs_.clear();
    for (int i = 1; i * 8 * kFontA.width < width_; ++i) tabs_.push_back(i * 8 * kFontA.width);
    barHeight_ = 162;
    barModule_ = 3;
    hriPosition_ = 0;
    hriFont_ = 0;
    qrModule_ = 3;
    qrLevel_ = QR_ECLEVEL_L;
    qrData_.reset();
    qr_.reset();
    qrEncoded_ = false;
    graphic_.reset();
    line_.clear();
    lineX_ = 0;
    lineDots_ = 0;
  }

  FontCell cell() const { return font_ == 0 ? kFontA : kFontB; }
  int advance() const { return (cell().width + charSpacing_) * widthMul_; }

  // --- markers and notes ---

  void addNote(std::string text) {
    if (notes_.size() < kMaxNotes) notes_.push_back(std::move(text));
  }

  Item markerItem(std::string_view label) {
    if (label.size() > kMaxLabel) label = label.substr(0, kMaxLabel);
    int w = std::min(static_cast<int>(label.size()) * kFontB.width + 4, width_);
    Item m(w, kMarkerHeight, kMarkPaper);
    for (size_t i = 0; i < label.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(label[i]);
      int g = glyphIndex(c >= 0x20 && c < 0x7f ? c : '?');
      for (int r = 0; r < kFontB.height; ++r) {
        uint16_t bits = glyphRow(1, g, r);
        for (int x = 0; x < kFontB.width; ++x) {
          int px = 2 + static_cast<int>(i) * kFontB.width + x;
          if (bits >> (15 - x) & 1 && px < w) m.at(px, 1 + r) = kMarkInk;
        }
      }
    }
    return m;
  }

  // A marker in the line being built: the printer would not print it like this.
  void mark(std::string text) {
    Item m = markerItem(text);
    addNote(std::move(text));
    place(std::move(m));
  }

  // --- lines ---

  // Puts an item at the print position; a line that is full is printed first.
  // Moving back (ESC $, ESC \) can pile items up in one place: a line that
  // holds more dots than two full lines could is printed too.
  void place(Item item) {
    int area = lineArea();
    if (item.width > area) item = clip(std::move(item), area);
    if (!line_.empty() && (lineX_ + item.width > area || lineDots_ + item.dots.size() > maxLineDots()))
      flushLine(lineSpacing_);
    if (line_.empty()) startLine();
    item.x = lineX_;
    lineX_ += item.width;
    lineDots_ += item.dots.size();
    line_.push_back(std::move(item));
  }
  size_t maxLineDots() const { return size_t{2} * static_cast<size_t>(width_) * kFontA.height * 8; }

  static Item clip(Item item, int width) {
    Item out(width, item.height);
    for (int y = 0; y < item.height; ++y)
      std::copy_n(item.dots.begin() + static_cast<ptrdiff_t>(y) * item.width, width,
                  out.dots.begin() + static_cast<ptrdiff_t>(y) * width);
    return out;
  }

  // Margin, print area, alignment and orientation are taken at the start of a line.
  void startLine() {
    lineMargin_ = std::min(leftMargin_, width_ - 1);
    lineAreaWidth_ = std::max(1, std::min(areaWidth_, width_ - lineMargin_));
    lineAlign_ = align_;
    lineUpsideDown_ = upsideDown_;
  }
  int lineArea() const {
    if (!line_.empty()) return lineAreaWidth_;
    int margin = std::min(leftMargin_, width_ - 1);
    return std::max(1, std::min(areaWidth_, width_ - margin));
  }
  int alignOffset(int used, int area, int align) const {
    if (align == 1) return std::max(0, (area - used) / 2);
    if (align == 2) return std::max(0, area - used);
    return 0;
  }

  // Prints the line and feeds the paper by `feed` dots, or by the line's height when more.
  void flushLine(int feed) {
    if (line_.empty() && lineX_ == 0) {
      int granted = 0;
      if (feed > 0) paper_.feed(feed, &granted);
      return;
    }
    if (line_.empty()) startLine();
    int height = 0;
    for (const Item& it : line_) height = std::max(height, it.height);
    int granted = 0;
    int top = paper_.feed(std::max(height, feed), &granted);
    int left = lineMargin_ + alignOffset(lineX_, lineAreaWidth_, lineAlign_);
    for (const Item& it : line_) {
      for (int y = 0; y < it.height; ++y) {
        int row = height - it.height + y;  // items stand on the line's bottom
        for (int x = 0; x < it.width; ++x) {
          uint8_t d = it.dots[static_cast<size_t>(y) * it.width + x];
          if (d == kPaper) continue;
          int px = it.x + x, py = row;
          if (lineUpsideDown_) {
            px = lineX_ - 1 - px;
            py = height - 1 - py;
          }
          if (py < granted) paper_.set(left + px, top + py, d);
        }
      }
    }
    line_.clear();
    lineX_ = 0;
    lineDots_ = 0;
  }

  // Draws an item (a marker) straight onto the paper.
  void blit(const Item& it, int x, int y) {
    for (int r = 0; r < it.height; ++r)
      for (int c = 0; c < it.width; ++c) paper_.set(x + c, y + r, it.dots[static_cast<size_t>(r) * it.width + c]);
  }

  // A band the width of its content, printed on its own: images, barcodes, QR codes.
  template <typename Dot>
  void printBand(int w, int h, Dot dot) {
    flushLine(0);
    startLine();
    int area = lineAreaWidth_;
    int shown = std::min(w, area);
    int left = lineMargin_ + alignOffset(shown, area, lineAlign_);
    for (int y = 0; y < h && !paper_.full(); ++y) {
      int granted = 0;
      int row = paper_.feed(1, &granted);
      if (!granted) break;
      for (int x = 0; x < shown; ++x)
        if (dot(x, y)) paper_.set(left + x, row, kInk);
    }
  }

  void printRaster(const Raster& r) {
    printBand(r.widthDots * r.scaleX, r.height * r.scaleY,
              [&](int x, int y) { return r.dot(x / r.scaleX, y / r.scaleY); });
  }

  // --- text ---

  void character(unsigned byte) {
    uint32_t cp = byte;
    if (byte >= 0x80) cp = receipt_font::kCodePages[codePage_].upper[byte - 0x80];
    int glyph = cp ? glyphIndex(cp) : -1;
    FontCell c = cell();
    int adv = advance();
    int h = c.height * heightMul_;
    Item item(std::max(adv, 1), h);
    for (int r = 0; r < c.height; ++r) {
      uint16_t bits = glyphRow(font_, glyph, r);
      if (bold_) bits |= bits >> 1;  // emphasised: each dot once more to its right
      for (int x = 0; x < c.width; ++x) {
        if (!(bits >> (15 - x) & 1)) continue;
        for (int dy = 0; dy < heightMul_; ++dy)
          for (int dx = 0; dx < widthMul_; ++dx) item.at(x * widthMul_ + dx, r * heightMul_ + dy) = kInk;
      }
    }
    for (int t = 0; t < underline_; ++t)
      for (int x = 0; x < item.width; ++x) item.at(x, h - 1 - t) = kInk;
    if (reverse_)
      for (uint8_t& d : item.dots) d = d == kInk ? kPaper : kInk;
    place(std::move(item));
  }

  void tab() {
    if (line_.empty()) startLine();
    for (int stop : tabs_) {
      if (stop > lineX_ && stop <= lineAreaWidth_) {
        lineX_ = stop;
        return;
      }
    }
  }

  // --- commands ---

  bool step() {
    unsigned c = at(0);
    switch (c) {
      case kESC: return esc();
      case kGS: return gs();
      case kFS: return fs();
      case kDLE: return dle();
      case kLF:
        flushLine(lineSpacing_);
        return skip(1, "LF");
      case kFF:
        flushLine(0);
        return skip(1, "FF");
      case kHT:
        tab();
        return skip(1, "HT");
      case kCR:
      default:
        break;
    }
    if (c >= 0x20 && c != 0x7f) character(c);
    return skip(1, "text");
  }

  bool esc() {
    if (!have(2, "ESC")) return false;
    unsigned k = at(1);
    std::string name = "ESC " + commandByte(k);
    auto arg = [&](size_t n) { return have(2 + n, name); };
    switch (k) {
      case '@':
        reset();
        return skip(2, name);
      case ' ':
        if (!arg(1)) return false;
        charSpacing_ = static_cast<int>(at(2));
        return skip(3, name);
      case '!': {
        if (!arg(1)) return false;
        unsigned n = at(2);
        font_ = n & 1;
        bold_ = n & 8;
        heightMul_ = n & 16 ? 2 : 1;
        widthMul_ = n & 32 ? 2 : 1;
        underline_ = n & 128 ? 1 : 0;
        return skip(3, name);
      }
      case '-':
        if (!arg(1)) return false;
        underline_ = static_cast<int>(at(2) % 48 <= 2 ? at(2) % 48 : 0);
        return skip(3, name);
      case 'E':
      case 'G':
        if (!arg(1)) return false;
        bold_ = at(2) & 1;
        return skip(3, name);
      case 'M':
        if (!arg(1)) return false;
        font_ = (at(2) & 1);
        return skip(3, name);
      case '{':
        if (!arg(1)) return false;
        upsideDown_ = at(2) & 1;
        return skip(3, name);
      case 'a':
        if (!arg(1)) return false;
        align_ = static_cast<int>(at(2) % 48 <= 2 ? at(2) % 48 : 0);
        return skip(3, name);
      case '2':
        lineSpacing_ = kDefaultLineSpacing;
        return skip(2, name);
      case '3':
        if (!arg(1)) return false;
        lineSpacing_ = static_cast<int>(at(2));
        return skip(3, name);
      case 'd':
        if (!arg(1)) return false;
        flushLine(static_cast<int>(at(2)) * lineSpacing_);
        return skip(3, name);
      case 'J':
        if (!arg(1)) return false;
        flushLine(static_cast<int>(at(2)));
        return skip(3, name);
      case '$':
      case '\\': {
        if (!arg(2)) return false;
        int n = static_cast<int>(word(2));
        if (k == '\\' && n >= 0x8000) n -= 0x10000;  // relative moves may go left
        int x = k == '$' ? n : lineX_ + n;
        if (line_.empty() && lineX_ == 0) startLine();
        if (x >= 0 && x < lineArea()) lineX_ = x;
        return skip(4, name);
      }
      case 't': {
        if (!arg(1)) return false;
        unsigned n = at(2);
        bool known = false;
        for (size_t i = 0; i < receipt_font::kCodePageCount; ++i)
          if (receipt_font::kCodePages[i].number == static_cast<int>(n)) {
            codePage_ = i;
            known = true;
          }
        if (!known) {
          codePage_ = 0;
          mark("code table " + std::to_string(n) + ": drawn as PC437");
        }
        return skip(3, name);
      }
      case 'D': {  // tab stops in columns, up to a NUL (at most 32)
        size_t end = 2;
        while (end < left() && at(end) != 0) ++end;
        if (end >= left()) return have(end + 1, name);
        tabs_.clear();
        int col = (cell().width + charSpacing_) * widthMul_;
        for (size_t i = 2; i < end && tabs_.size() < 32; ++i) tabs_.push_back(static_cast<int>(at(i)) * col);
        std::sort(tabs_.begin(), tabs_.end());
        return skip(end + 1, name);
      }
      case '*':
        return bitImage();
      case 'i':
      case 'm':
        flushLine(0);
        paper_.cut(true);
        return skip(2, name);
      case 'L':
        mark("page mode: drawn as standard mode");
        return skip(2, name);
      case '&': {  // user-defined characters: y bytes high, c1..c2, each with its width
        if (!arg(3)) return false;
        uint64_t y = at(2);
        size_t n = 5;
        for (unsigned ch = at(3); ch <= at(4); ++ch) {
          if (!have(n + 1, name)) return false;
          n += 1 + y * at(n);
        }
        if (!skip(n, name)) return false;
        mark("user-defined characters: not drawn");
        return true;
      }
      case '%':
        if (!arg(1)) return false;
        if (at(2) & 1) mark("user-defined characters: drawn as built-in");
        return skip(3, name);
      // Settings that do not change the picture.
      case '=': case '?': case 'K': case 'R': case 'T': case 'U': case 'V': case 'e': case 'r': case 'u':
        return skip(3, name);
      case 'S': case 0x0c: case 'v': case '<':
        return skip(2, name);
      case 'c':
        return skip(4, name);
      case 'p':
        return skip(5, name);
      case 'W':
        return skip(10, name);
      case '(': {
        if (!arg(3)) return false;
        return skip(5 + uint64_t{word(3)}, name);
      }
      default:
        mark("unknown " + name);
        return skip(2, name);
    }
  }

  // ESC * m nL nH: a bit image in the line, columns of 8 or 24 dots.
  bool bitImage() {
    if (!have(5, "ESC *")) return false;
    unsigned m = at(2);
    int columns = static_cast<int>(word(3));
    bool tall = m == 32 || m == 33;
    if (m != 0 && m != 1 && !tall) {
      mark("ESC * with mode " + std::to_string(m));
      return skip(5, "ESC *");
    }
    uint64_t bytes = uint64_t(columns) * (tall ? 3 : 1);
    if (!have(5 + bytes, "ESC *")) return false;
    Raster r;
    r.data = in_.substr(pos_ + 5, bytes);
    r.layout = Raster::Columns;
    r.bytesPerLine = tall ? 3 : 1;
    r.widthDots = columns;
    r.height = tall ? 24 : 8;
    r.scaleX = (m == 0 || m == 32) ? 2 : 1;  // single density: each column twice as wide
    r.scaleY = tall ? 1 : 3;                 // 8-dot modes: each dot three rows high
    int w = std::min(columns * r.scaleX, lineArea());
    if (w > 0) {
      Item item(w, 24);
      for (int y = 0; y < 24; ++y)
        for (int x = 0; x < w; ++x)
          if (r.dot(x / r.scaleX, y / r.scaleY)) item.at(x, y) = kInk;
      place(std::move(item));
    }
    return skip(5 + bytes, "ESC *");
  }

  bool gs() {
    if (!have(2, "GS")) return false;
    unsigned k = at(1);
    std::string name = "GS " + commandByte(k);
    auto arg = [&](size_t n) { return have(2 + n, name); };
    switch (k) {
      case '!': {
        if (!arg(1)) return false;
        widthMul_ = static_cast<int>((at(2) >> 4 & 7) + 1);
        heightMul_ = static_cast<int>((at(2) & 7) + 1);
        return skip(3, name);
      }
      case 'B':
        if (!arg(1)) return false;
        reverse_ = at(2) & 1;
        return skip(3, name);
      case 'L':
        if (!arg(2)) return false;
        leftMargin_ = static_cast<int>(word(2));
        return skip(4, name);
      case 'W':
        if (!arg(2)) return false;
        areaWidth_ = static_cast<int>(word(2));
        if (areaWidth_ == 0) areaWidth_ = width_;
        return skip(4, name);
      case 'h':
        if (!arg(1)) return false;
        barHeight_ = std::max(1, static_cast<int>(at(2)));
        return skip(3, name);
      case 'w':
        if (!arg(1)) return false;
        barModule_ = std::clamp(static_cast<int>(at(2)), 1, 6);
        return skip(3, name);
      case 'H':
        if (!arg(1)) return false;
        hriPosition_ = static_cast<int>(at(2) % 48 & 3);
        return skip(3, name);
      case 'f':
        if (!arg(1)) return false;
        hriFont_ = static_cast<int>(at(2) & 1);
        return skip(3, name);
      case 'V':
        return cutCommand();
      case 'k':
        return barcodeCommand();
      case 'v':
        return rasterCommand();
      case '(': {
        if (!arg(3)) return false;
        uint64_t len = word(3);
        if (!have(5 + len, name + " " + commandByte(at(2)))) return false;
        std::string_view body = in_.substr(pos_ + 5, len);
        unsigned fn = at(2);
        pos_ += 5 + len;
        if (fn == 'k') symbolFunction(body);
        if (fn == 'L') graphicsFunction(body);
        return true;
      }
      case '8': {  // GS 8 L: graphics with a four-byte length
        if (!arg(1)) return false;
        if (at(2) != 'L') {
          mark("unknown GS 8 " + commandByte(at(2)));
          return skip(3, name);
        }
        if (!arg(5)) return false;
        uint64_t len = word(3) | uint64_t{word(5)} << 16;
        if (!have(7 + len, "GS 8 L")) return false;
        std::string_view body = in_.substr(pos_ + 7, len);
        pos_ += 7 + len;
        graphicsFunction(body);
        return true;
      }
      case '*': {  // downloaded bit image: x * 8 columns of y bytes
        if (!arg(2)) return false;
        uint64_t bytes = uint64_t{at(2)} * at(3) * 8;
        if (!have(4 + bytes, name)) return false;
        downloaded_ = Raster{in_.substr(pos_ + 4, bytes), static_cast<int>(at(2)) * 8, static_cast<int>(at(3)) * 8,
                             1, 1, Raster::Columns, static_cast<int>(at(3))};
        return skip(4 + bytes, name);
      }
      case '/': {
        if (!arg(1)) return false;
        unsigned m = at(2) % 48 & 3;
        if (downloaded_) {
          Raster r = *downloaded_;
          r.scaleX = m & 1 ? 2 : 1;
          r.scaleY = m & 2 ? 2 : 1;
          printRaster(r);
        } else {
          mark("GS / with no downloaded image");
        }
        return skip(3, name);
      }
      // Settings that do not change the picture.
      case 'I': case 'a': case 'b': case 'r': case 'j': case 'T': case 'E': case 'Z':
        return skip(3, name);
      case 'P': case '\\': case '$':
        return skip(4, name);
      case '^': case 'g': case 'z':
        return skip(5, name);
      default:
        mark("unknown " + name);
        return skip(2, name);
    }
  }

  // GS V m [n]: cut, after feeding n dots for the forms that carry it.
  bool cutCommand() {
    if (!have(3, "GS V")) return false;
    unsigned m = at(2);
    bool feedForm = m == 65 || m == 66 || m == 97 || m == 98 || m == 103 || m == 104;
    if (!have(feedForm ? 4 : 3, "GS V")) return false;
    flushLine(feedForm ? static_cast<int>(at(3)) : 0);
    bool partial = feedForm ? (m % 2 == 0) : (m == 1 || m == 49);
    paper_.cut(partial);
    return skip(feedForm ? 4 : 3, "GS V");
  }

  // GS v 0 m xL xH yL yH: a raster image, x bytes across and y dots high.
  bool rasterCommand() {
    if (!have(3, "GS v")) return false;
    if (at(2) != '0') {
      mark("unknown GS v " + commandByte(at(2)));
      return skip(3, "GS v");
    }
    if (!have(8, "GS v 0")) return false;
    unsigned m = at(3) % 48 & 3;
    uint64_t x = word(4), y = word(6);
    if (!have(8 + x * y, "GS v 0")) return false;
    Raster r{in_.substr(pos_ + 8, x * y), static_cast<int>(x) * 8, static_cast<int>(y), m & 1 ? 2 : 1,
             m & 2 ? 2 : 1,  Raster::Rows, static_cast<int>(x)};
    pos_ += 8 + x * y;
    printRaster(r);
    return true;
  }

  // GS ( L and GS 8 L: graphics in the print buffer (fn 112) and printing it (fn 50).
  void graphicsFunction(std::string_view body) {
    if (body.size() < 2) return;
    auto b = [&](size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(body[i])); };
    unsigned fn = b(1);
    if (fn == 112 && body.size() >= 10) {
      unsigned bx = b(3), by = b(4);
      size_t x = b(6) | b(7) << 8, y = b(8) | b(9) << 8;
      size_t rowBytes = (x + 7) / 8;
      Raster r{body.substr(10), static_cast<int>(x), static_cast<int>(y), bx == 2 ? 2 : 1, by == 2 ? 2 : 1,
               Raster::Rows, static_cast<int>(rowBytes)};
      if (b(2) != 48) {
        mark("GS ( L: multi-tone graphics");
        return;
      }
      graphic_ = r;
    } else if (fn == 50 || fn == 2) {
      if (graphic_) printRaster(*graphic_);
      graphic_.reset();
    } else if (fn == 69 || fn == 85) {
      mark(std::string(fn == 69 ? "NV" : "downloaded") + " graphic stored in the printer");
    }
  }

  // GS ( k: 2D symbols. QR codes are drawn; other symbols show a marker.
  void symbolFunction(std::string_view body) {
    if (body.size() < 2) return;
    unsigned cn = static_cast<unsigned char>(body[0]), fn = static_cast<unsigned char>(body[1]);
    unsigned n = body.size() > 2 ? static_cast<unsigned char>(body[2]) : 0;
    if (cn != 49) {
      if (fn == 81) {
        const char* kind = cn == 48 ? "PDF417" : cn == 50 ? "MaxiCode" : cn == 51 ? "GS1 DataBar"
                           : cn == 52 ? "Composite" : cn == 53 ? "Aztec" : cn == 54 ? "DataMatrix" : "2D code";
        mark(std::string(kind) + ": not drawn");
      }
      return;
    }
    switch (fn) {
      case 67:  // module size
        if (body.size() >= 3) qrModule_ = std::clamp(static_cast<int>(n), 1, 16);
        break;
      case 69:  // error correction
        if (body.size() >= 3 && n >= 48 && n <= 51)
          qrLevel_ = static_cast<QRecLevel>(n == 48 ? QR_ECLEVEL_L : n == 49 ? QR_ECLEVEL_M : n == 50 ? QR_ECLEVEL_Q : QR_ECLEVEL_H);
        break;
      case 80:  // store data
        if (body.size() >= 3) {
          qrData_ = std::string(body.substr(3));
          qr_.reset();
          qrEncoded_ = false;
        }
        break;
      case 81:  // print
        printQr();
        break;
      default:
        break;
    }
  }

  void printQr() {
    if (!qrData_ || qrData_->empty()) {
      mark("QR code: no data stored");
      return;
    }
    // Encoded once per data and level: a symbol printed again, or refused again, costs nothing more.
    if (!qrEncoded_ || qrEncodedLevel_ != qrLevel_) {
      qrEncoded_ = true;
      const std::string& d = *qrData_;
      bool hasNul = d.find('\0') != std::string::npos;
      QRcode* q = hasNul ? QRcode_encodeData(static_cast<int>(d.size()), reinterpret_cast<const unsigned char*>(d.data()),
                                             0, qrLevel_)
                         : QRcode_encodeString(d.c_str(), 0, qrLevel_, QR_MODE_8, 1);
      qr_.reset(q);
      qrEncodedLevel_ = qrLevel_;
    }
    if (!qr_) {
      mark("QR code: " + std::to_string(qrData_->size()) + " bytes do not fit");
      return;
    }
    int n = qr_->width, s = qrModule_;
    if (n * s > lineArea()) {
      mark("QR code wider than the print area");
      return;
    }
    const QRcode* q = qr_.get();
    printBand(n * s, n * s, [&](int x, int y) { return q->data[(y / s) * n + x / s] & 1; });
  }

  // GS k: a 1D barcode; data ends at a NUL (m 0..6) or has its length in front (m 65..73).
  bool barcodeCommand() {
    if (!have(3, "GS k")) return false;
    unsigned m = at(2);
    std::string_view data;
    size_t total;
    if (m <= 6) {
      size_t end = 3;
      while (end < left() && at(end) != 0) ++end;
      if (end >= left()) return have(end + 1, "GS k");
      data = in_.substr(pos_ + 3, end - 3);
      total = end + 1;
    } else {
      if (!have(4, "GS k")) return false;
      size_t n = at(3);
      if (!have(4 + n, "GS k")) return false;
      data = in_.substr(pos_ + 4, n);
      total = 4 + n;
    }
    pos_ += total;
    printBarcode(m, data);
    return true;
  }

  void printBarcode(unsigned m, std::string_view data) {
    static constexpr std::array<std::pair<int, const char*>, 10> kTypes{{
        {BARCODE_UPCA, "UPC-A"}, {BARCODE_UPCE, "UPC-E"}, {BARCODE_EANX, "EAN-13"}, {BARCODE_EANX, "EAN-8"},
        {BARCODE_CODE39, "CODE39"}, {BARCODE_C25INTER, "ITF"}, {BARCODE_CODABAR, "CODABAR"},
        {BARCODE_CODE93, "CODE93"}, {BARCODE_CODE128, "CODE128"}, {0, ""}}};
    unsigned type = m <= 6 ? m : m - 65;
    if (type > 8) {
      mark("barcode type " + std::to_string(m) + ": not drawn");
      return;
    }
    std::string text(data);
    if (type == 4) {  // CODE39: the printer adds the start and stop characters itself
      if (!text.empty() && text.front() == '*') text.erase(0, 1);
      if (!text.empty() && text.back() == '*') text.pop_back();
    }
    if (type == 8) text = code128Text(data);
    ZintSymbol sym;
    if (!sym.p) return;
    sym.p->symbology = kTypes[type].first;
    sym.p->input_mode = DATA_MODE;
    int rc = ZBarcode_Encode(sym.p, reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    if (rc >= ZINT_ERROR || sym.p->width <= 0 || sym.p->rows <= 0) {
      mark(std::string(kTypes[type].second) + ": " + sym.p->errtxt);
      return;
    }
    int modules = sym.p->width, mw = barModule_;
    if (modules * mw > lineArea()) {
      mark(std::string(kTypes[type].second) + " wider than the print area");
      return;
    }
    std::string hri(reinterpret_cast<const char*>(sym.p->text));
    if (hri.empty()) hri = text;
    FontCell hc = hriFont_ == 0 ? kFontA : kFontB;
    int hriWidth = static_cast<int>(hri.size()) * hc.width;
    int w = std::max(modules * mw, hriWidth);
    bool above = hriPosition_ & 1, below = hriPosition_ & 2;
    int top = above ? hc.height + 2 : 0;
    int h = top + barHeight_ + (below ? hc.height + 2 : 0);
    int barLeft = (w - modules * mw) / 2, textLeft = (w - hriWidth) / 2;
    const zint_symbol* s = sym.p;
    auto module = [&](int col) { return (s->encoded_data[0][col >> 3] >> (col & 7)) & 1; };
    auto textDot = [&](int x, int y) {
      int i = (x - textLeft) / hc.width;
      if (x < textLeft || i >= static_cast<int>(hri.size())) return false;
      unsigned char c = static_cast<unsigned char>(hri[i]);
      int g = glyphIndex(c >= 0x20 && c < 0x7f ? c : '?');
      return (glyphRow(hriFont_, g, y) >> (15 - (x - textLeft) % hc.width) & 1) != 0;
    };
    printBand(w, h, [&](int x, int y) {
      if (above && y < hc.height) return textDot(x, y);
      if (y >= top && y < top + barHeight_) return x >= barLeft && x < barLeft + modules * mw && module((x - barLeft) / mw);
      if (below && y >= top + barHeight_ + 2) return textDot(x, y - top - barHeight_ - 2);
      return false;
    });
  }

  // CODE128 data as the printer takes it ({A, {B, {C select a code set, {{ is a
  // brace) as plain text for the encoder, which chooses the code sets itself.
  static std::string code128Text(std::string_view data) {
    std::string out;
    for (size_t i = 0; i < data.size(); ++i) {
      if (data[i] == '{' && i + 1 < data.size()) {
        char n = data[++i];
        if (n == '{') out += '{';
        continue;
      }
      out += data[i];
    }
    return out;
  }

  bool fs() {
    if (!have(2, "FS")) return false;
    unsigned k = at(1);
    std::string name = "FS " + commandByte(k);
    switch (k) {
      case 'p': {  // print a stored logo: FS p n m
        if (!have(4, name)) return false;
        unsigned n = at(2), m = at(3) % 48 & 3;
        pos_ += 4;
        if (n >= 1 && n <= logos_.size()) {
          Raster r = logos_[n - 1];
          r.scaleX = m & 1 ? 2 : 1;
          r.scaleY = m & 2 ? 2 : 1;
          printRaster(r);
        } else {
          mark("logo " + std::to_string(n) + ": stored in the printer");
        }
        return true;
      }
      case 'q': {  // define stored logos: n images, each x * 8 columns of y * 8 dots
        if (!have(3, name)) return false;
        size_t k2 = 3;
        std::vector<Raster> logos;
        for (unsigned i = 0, n = at(2); i < n; ++i) {
          if (!have(k2 + 4, name)) return false;
          uint64_t x = word(k2), y = word(k2 + 2), bytes = x * y * 8;
          if (!have(k2 + 4 + bytes, name)) return false;
          logos.push_back(Raster{in_.substr(pos_ + k2 + 4, bytes), static_cast<int>(x * 8), static_cast<int>(y * 8), 1,
                                 1, Raster::Columns, static_cast<int>(y)});
          k2 += 4 + bytes;
        }
        logos_ = std::move(logos);
        pos_ += k2;
        return true;
      }
      case '&':
        mark("Kanji mode: bytes drawn as single characters");
        return skip(2, name);
      case '.':
        return skip(2, name);
      case '!': case '-': case 'C': case 'W':
        return skip(3, name);
      case 'S':
        return skip(4, name);
      case '2':
        return skip(4 + 72, name);
      case '(': {
        if (!have(5, name)) return false;
        return skip(5 + uint64_t{word(3)}, name);
      }
      default:
        mark("unknown " + name);
        return skip(2, name);
    }
  }

  bool dle() {
    if (!have(2, "DLE")) return false;
    switch (at(1)) {
      case 0x04:  // real-time status and requests: nothing on paper
      case 0x05:
        return skip(3, "DLE");
      case 0x14: {
        if (!have(3, "DLE DC4")) return false;
        unsigned fn = at(2);
        return skip(fn == 8 ? 10 : fn == 7 ? 4 : fn <= 2 ? 5 : 3, "DLE DC4");
      }
      default:
        return skip(1, "DLE");
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
  int width_, limit_;
  Paper paper_;
  std::vector<std::string> notes_;
  std::string shortName_;

  // Print modes and settings (ESC @ restores them).
  int font_ = 0;
  bool bold_ = false;
  int underline_ = 0;
  bool reverse_ = false, upsideDown_ = false;
  int widthMul_ = 1, heightMul_ = 1, charSpacing_ = 0;
  int lineSpacing_ = kDefaultLineSpacing;
  int align_ = 0, leftMargin_ = 0, areaWidth_ = 0;
  size_t codePage_ = 0;
  std::vector<int> tabs_;
  int barHeight_ = 162, barModule_ = 3, hriPosition_ = 0, hriFont_ = 0;
  int qrModule_ = 3;
  QRecLevel qrLevel_ = QR_ECLEVEL_L, qrEncodedLevel_ = QR_ECLEVEL_L;
  std::optional<std::string> qrData_;
  QrPtr qr_;
  bool qrEncoded_ = false;
  std::optional<Raster> graphic_;
  // Images that outlive ESC @.
  std::optional<Raster> downloaded_;
  std::vector<Raster> logos_;

  // The line being built.
  std::vector<Item> line_;
  size_t lineDots_ = 0;
  int lineX_ = 0;
  int lineMargin_ = 0, lineAreaWidth_ = 1, lineAlign_ = 0;
  bool lineUpsideDown_ = false;
};

}  // namespace

ReceiptPicture renderReceipt(std::string_view escpos, const ReceiptOptions& options) {
  return Renderer(escpos, options).run();
}

Result<std::string> receiptPng(const ReceiptPicture& picture) {
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.dots.size() != static_cast<size_t>(picture.width) * picture.height)
    return Error("png: the picture's size does not match its dots");
  static constexpr png_byte kPalette[5 * 4] = {
      255, 255, 255, 255,  // paper
      0,   0,   0,   255,  // ink
      200, 0,   0,   255,  // marker text
      255, 220, 220, 255,  // marker background
      150, 158, 165, 255,  // no paper: the table under the pieces
  };
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(picture.width);
  image.height = static_cast<png_uint_32>(picture.height);
  image.format = PNG_FORMAT_RGBA_COLORMAP;
  image.colormap_entries = 5;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, picture.dots.data(), 0, kPalette))
    return Error(std::string("png: ") + image.message);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, picture.dots.data(), 0, kPalette))
    return Error(std::string("png: ") + image.message);
  out.resize(size);
  return out;
}

Result<int> parsePaperWidth(std::string_view text) {
  if (text == "80mm") return kPaper80mm;
  if (text == "58mm") return kPaper58mm;
  int n = 0;
  bool digits = !text.empty() && text.size() <= 5;
  for (char c : text) {
    if (c < '0' || c > '9') digits = false;
    if (digits) n = n * 10 + (c - '0');
  }
  if (!digits || n < kMinPaperWidth || n > kMaxPaperWidth)
    return Error("paper width: expected 80mm, 58mm or " + std::to_string(kMinPaperWidth) + " to " +
                 std::to_string(kMaxPaperWidth) + " dots, not \"" + std::string(text.substr(0, 40)) + "\"");
  return n;
}
