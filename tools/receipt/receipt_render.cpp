#include "receipt_render.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <optional>
#include <span>

#include "escpos_decoder.hpp"
#include "glyphs.hpp"
#include "receipt_font.hpp"
#include "receipt_layout.hpp"
#include "receipt_page.hpp"
#include "receipt_text.hpp"
#include "symbols.hpp"
#include "text.hpp"

namespace {

using escpos::Font;
using escpos::Image;
using escpos::PrinterState;
using receipt::Bitmap;
using receipt::LineSettings;

constexpr int kMarkerHeight = 19;   // font B and a dot of padding above and below
constexpr int kMarginWidth = 320;   // the strip right of the paper where markers stand
constexpr int kMarkerGap = 2;       // rows between markers stacked in the margin
constexpr int kPointer = 6;         // the line from the paper's edge to a marker
constexpr size_t kMaxNotes = 100;
constexpr size_t kMaxLabel = 200;
constexpr int kMaxRefusedSymbols = 200;  // symbols encoded in vain before the rest are left out
// Dots drawn or cleared in page mode at most: a page is drawn over and over
// (CAN, GS $, ESC W) without using paper, so paper does not bound it.
constexpr int64_t kMaxPageWork = int64_t{256} << 20;

struct FontCell {
  int width, height;
};
constexpr FontCell kFontA{12, 24}, kFontB{9, 17};
FontCell cellOf(Font f) { return f == Font::A ? kFontA : kFontB; }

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

// A marker beside the paper: its text and the paper row it belongs to.
struct Marker {
  int row;
  std::string text;
};

// The pixel sink: draws what the decoder reports onto the paper.
class Renderer final : public escpos::Sink {
 public:
  explicit Renderer(const ReceiptOptions& o)
      : width_(std::clamp(o.paperWidth, kMinPaperWidth, kMaxPaperWidth)),
        limit_(std::max(o.maxHeight, 2 * kMarkerHeight + 8)),
        paper_(width_, limit_),
        page_(width_),
        powerOn_(receipt::CharsetState::forModel(o.model.value_or(receipt::kDefaultModel), o.model.has_value())),
        model_(powerOn_.model) {}

  // The printer's character state at power-on, which holds its model.
  const receipt::CharsetState& powerOn() const { return powerOn_; }

  ReceiptPicture finish();

  // --- the sink ---

  bool done() const override { return paper_.full(); }

  // In pieces, so that a long run stops where the paper ends.
  void text(std::string_view bytes, const PrinterState& s) override {
    constexpr size_t kPiece = 256;
    noteText(bytes, s);
    for (size_t at = 0; at < bytes.size() && !paper_.full(); at += kPiece) {
      chars_.clear();
      reader_.read(bytes.substr(at, kPiece), s, chars_, at + kPiece >= bytes.size());
      for (const receipt::DecodedChar& c : chars_) {
        appendRune(text_, c.codePoint);
        character(c, s);
      }
    }
  }
  void userCharacter(uint8_t code, const Image& img, const PrinterState& s) override;
  void tab(const PrinterState& s) override;
  void lineFeed(const PrinterState& s) override { printLine(s.lineSpacing); }
  void feedDots(int dots, const PrinterState&) override {
    // A band's ESC J counts from the band's top, as a line's feed does from the
    // line's: the bands of a raster sent in pieces follow each other without a gap.
    int feed = layout_.empty() && lastBand_ > 0 ? std::max(0, dots - lastBand_) : dots;
    printLine(feed);
  }
  void feedLines(int lines, const PrinterState& s) override { printLine(lines * s.lineSpacing); }
  void printLine(const PrinterState&) override { printLine(0); }
  void moveX(int dots, bool relative, const PrinterState& s) override {
    lastChar_ = {};
    layout_.moveTo(relative ? layout_.x() + dots : dots, lineSettings(s));
  }
  void moveY(int dots, bool relative, const PrinterState&) override;
  void initialize(const PrinterState&) override {
    layout_.clear();
    inPage_ = false;
    page_.clear();
    symbols2D_ = symbols::Symbol2DSettings{};
    encoded2D_.reset();
  }
  // Kanji mode and FS C make the model matter, text or not.
  void settings(const PrinterState& s) override {
    model_ = s.charset.model;
    if (s.charset.doubleByte() || s.charset.model != powerOn_.model) modelShown_ = true;
  }
  void cut(bool partial, int feed, const PrinterState&) override {
    printLine(feed);
    if (!inPage_) paper_.cut(partial);
  }
  void image(const Image& img, const PrinterState& s) override {
    printImage(img, s);
    lastBand_ = img.height * img.scaleY;
  }
  void bitImage(const Image& img, const PrinterState& s) override;
  void barcode(int m, std::string_view data, const PrinterState& s) override;
  void symbol(int cn, int fn, std::string_view params, const PrinterState& s) override;
  void graphicPrinted(escpos::Store, std::string_view, const Image* img, const PrinterState& s) override {
    if (img) printImage(*img, s);
  }
  void page(Page p, const PrinterState& s) override;
  void marker(std::string_view text) override {
    if (notes_.size() >= kMaxNotes) return;
    std::string t(text);
    notes_.push_back(t);
    markers_.push_back({paper_.height(), std::move(t)});
  }

 private:
  receipt::Surface& surface() { return inPage_ ? static_cast<receipt::Surface&>(page_) : paper_; }

  LineSettings lineSettings(const PrinterState& s) const {
    if (inPage_) return {0, std::max(1, page_.width()), s.align, false};
    int margin = std::min(s.leftMargin, width_ - 1);
    int area = s.areaWidth > 0 ? s.areaWidth : width_;
    return {margin, std::max(1, std::min(area, width_ - margin)), s.align, s.upsideDown};
  }

  void printLine(int feed) {
    lastBand_ = 0;
    lastChar_ = {};
    layout_.print(feed, surface());
  }

  void character(const receipt::DecodedChar& c, const PrinterState& s);
  bool overlay(char32_t mark, const PrinterState& s);
  // The glyph of a character, or null for a box (a marker says so, once).
  const receipt::Glyph* glyphOf(char32_t cp, receipt::GlyphFont font, receipt::CellWidth width) {
    if (cp == U'\uFFFD') return nullptr;
    // The first 256 code points of each font and width are looked up once a
    // receipt: the shared cache behind glyphFor takes a lock each time.
    CachedGlyph* cached = cp < 256 ? &glyphs_[static_cast<size_t>(font)][static_cast<size_t>(width)][cp] : nullptr;
    if (cached && cached->known) return cached->glyph;
    const receipt::Glyph* glyph = receipt::glyphFor(cp, font, width);
    if (cached) *cached = {glyph, true};
    if (!glyph && !missingGlyph_) {
      missingGlyph_ = true;
      char code[16];
      std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(cp));
      marker(std::string("no font here has ") + code + ": such characters print as boxes");
    }
    return glyph;
  }
  // What a run of text says about the picture: the model read it, or its
  // table's upper half is not known here (a marker once per table).
  void noteText(std::string_view bytes, const PrinterState& s) {
    const receipt::CharsetState& cs = s.charset;
    model_ = cs.model;
    if (cs.doubleByte()) modelShown_ = true;
    if (cs.encoding != receipt::TextEncoding::kSingleByte || cs.doubleByte() || unknownTables_[cs.table]) return;
    // ASCII first: a table is loaded only when text uses its upper half.
    if (std::none_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<uint8_t>(c) >= 0x80; })) return;
    if (receipt::tableSupport(cs.table) != receipt::TableSupport::kUnmapped) return;
    unknownTables_[cs.table] = true;
    marker("code table " + std::to_string(cs.table) + " (" + receipt::tableName(cs.table) +
           "): its characters are not known here and print as boxes");
  }
  void placeItem(const Bitmap& item, const PrinterState& s) {
    lastBand_ = 0;
    lastChar_ = {};
    layout_.place(item, lineSettings(s), s.lineSpacing, surface());
  }

  // A band the width of its content, printed on its own: images, barcodes, QR codes.
  // In page mode, takes `dots` of the page's budget; false when it is spent.
  bool pageWork(int64_t dots) {
    if (!inPage_) return true;
    if (pageWork_ > kMaxPageWork) return false;
    pageWork_ += dots;
    if (pageWork_ > kMaxPageWork) marker("page mode: drawn over too often, the rest is left out");
    return pageWork_ <= kMaxPageWork;
  }

  // `fill(y, row)` writes kInk into row[x] for each dot of band row y that
  // prints (x below the width shown), the row being blank paper: the paper's
  // row itself where it lies in memory, else a row whose ink is then set dot by dot.
  template <typename Fill>
  void printBand(int w, int h, const PrinterState& s, Fill fill) {
    if (!pageWork(int64_t{w} * h)) return;
    printLine(0);
    LineSettings ls = lineSettings(s);
    receipt::Surface& out = surface();
    int shown = std::min(w, ls.areaWidth);
    int left = ls.margin;
    if (ls.align == escpos::Align::Center) left += std::max(0, (ls.areaWidth - shown) / 2);
    if (ls.align == escpos::Align::Right) left += std::max(0, ls.areaWidth - shown);
    std::vector<uint8_t> blank;
    for (int y = 0; y < h && !out.full(); ++y) {
      int usable = 0;
      int row = out.lineTop(1, 1, &usable);
      if (!usable) break;
      if (uint8_t* line = out.row(row); line && left + shown <= out.width()) {
        fill(y, std::span<uint8_t>(line + left, static_cast<size_t>(shown)));
        continue;
      }
      blank.assign(static_cast<size_t>(shown), kPaper);
      fill(y, std::span<uint8_t>(blank));
      for (int x = 0; x < shown; ++x)
        if (blank[static_cast<size_t>(x)] == kInk) out.set(left + x, row, kInk);
    }
    lastBand_ = 0;
  }
  void printImage(const Image& r, const PrinterState& s) {
    printBand(r.width * r.scaleX, r.height * r.scaleY, s, [&](int y, std::span<uint8_t> row) {
      const int shown = static_cast<int>(row.size()), sy = y / r.scaleY;
      for (int sx = 0, x = 0; x < shown; ++sx, x += r.scaleX)
        if (r.dot(sx, sy)) std::fill_n(row.data() + x, std::min(r.scaleX, shown - x), uint8_t{kInk});
    });
  }

  bool refusalBudget() {
    if (refused_ < kMaxRefusedSymbols) return true;
    if (refused_++ == kMaxRefusedSymbols) marker("more symbols refused: the rest are not drawn");
    return false;
  }
  void refuse(std::string text) {
    ++refused_;
    marker(text);
  }
  void printModules(int cn, const symbols::Modules& m, const PrinterState& s);
  void drawMarkers(ReceiptPicture& out, int paperHeight);

  int width_, limit_;
  receipt::Paper paper_;
  receipt::PageCanvas page_;
  bool inPage_ = false;
  receipt::LineLayout layout_;
  receipt::TextReader reader_;
  std::vector<receipt::DecodedChar> chars_;
  std::string text_;
  std::vector<std::string> notes_;
  std::vector<Marker> markers_;
  int lastBand_ = 0;  // the height of the band just printed, while nothing follows it
  int64_t pageWork_ = 0;
  int refused_ = 0;
  receipt::CharsetState powerOn_;
  receipt::PrinterModel model_;
  bool modelShown_ = false;
  std::array<bool, 256> unknownTables_{};  // tables already named in a marker
  bool missingGlyph_ = false;              // a character no font has was drawn as a box
  struct CachedGlyph {
    const receipt::Glyph* glyph = nullptr;
    bool known = false;
  };
  CachedGlyph glyphs_[2][2][256] = {};  // by font, cell width and code point
  // The character placed last in the line, while nothing else followed it:
  // combining marks are drawn into its cell.
  struct LastChar {
    bool set = false;
    receipt::GlyphFont font = receipt::GlyphFont::kA;
    int widthMul = 1, heightMul = 1;
    int upperTop = -1;  // the top row of an upper vowel drawn over it, or -1
  } lastChar_;

  // The 2D symbols' settings (ESC @ restores them) and the symbol last
  // encoded, kept until a setting changes: printed again, or refused again, it
  // costs nothing more.
  symbols::Symbol2DSettings symbols2D_;
  std::optional<std::pair<int, Result<symbols::Modules>>> encoded2D_;
};

// Thai marks: the vowels above a consonant, and the tone marks that stand over them.
bool upperVowel(char32_t c) { return c == 0x0E31 || (c >= 0x0E34 && c <= 0x0E37) || c == 0x0E47; }
bool toneMark(char32_t c) { return c >= 0x0E48 && c <= 0x0E4C; }

// Draws a combining mark into the cell of the character before it, as the
// printer does: a tone mark over an upper vowel moves up above it. False when
// the mark has no glyph (it then takes a cell of its own).
bool Renderer::overlay(char32_t mark, const PrinterState& s) {
  const receipt::Glyph* g = receipt::glyphFor(mark, lastChar_.font, receipt::CellWidth::kHalf);
  const receipt::ItemDots item = layout_.last();
  if (!g || !item) return false;
  int top = g->height, bottom = -1;
  for (int y = 0; y < g->height; ++y)
    if (g->rows[y]) top = std::min(top, y), bottom = y;
  if (bottom < 0) return true;  // nothing to draw
  int shift = 0;
  if (toneMark(mark) && lastChar_.upperTop >= 0 && bottom >= lastChar_.upperTop - 1)
    shift = std::min(top, bottom - lastChar_.upperTop + 2);
  if (upperVowel(mark)) lastChar_.upperTop = top;
  const int wm = lastChar_.widthMul, hm = lastChar_.heightMul;
  const uint8_t ink = s.reverse ? kPaper : kInk;
  for (int y = top; y <= bottom; ++y)
    for (int x = 0; x < g->width; ++x) {
      if (!(g->dot(x, y) || (s.bold && x > 0 && g->dot(x - 1, y)))) continue;
      for (int dy = 0; dy < hm; ++dy)
        for (int dx = 0; dx < wm; ++dx) {
          const int px = x * wm + dx, py = (y - shift) * hm + dy;
          if (px < item.width && py >= 0 && py < item.height) item.at(px, py) = ink;
        }
    }
  return true;
}

// Row r of a character's cell, dot x at bit (width - 1 - x): its glyph's, or a
// hollow box where no font has one; emphasised, each dot once more to its right.
uint32_t cellRow(const receipt::Glyph* glyph, receipt::CellSize c, int r, bool bold) {
  const uint32_t cell = (uint32_t{1} << c.width) - 1;
  uint32_t bits = 0;
  if (glyph) {
    bits = glyph->rows[r] & cell;
  } else if (int top = c.height / 6, bottom = c.height - c.height / 6 - 1; r >= top && r <= bottom) {
    const uint32_t inner = cell >> 1 & ~uint32_t{1};  // x from 1 to width - 2
    bits = r == top || r == bottom ? inner : (uint32_t{1} << (c.width - 2) | 2u) & inner;
  }
  return bold ? bits | bits >> 1 : bits;
}

void Renderer::character(const receipt::DecodedChar& ch, const PrinterState& s) {
  if (ch.combining && !ch.fullWidth && lastChar_.set && overlay(ch.codePoint, s)) return;
  receipt::GlyphFont font = s.font == Font::A ? receipt::GlyphFont::kA : receipt::GlyphFont::kB;
  receipt::CellWidth width = ch.fullWidth ? receipt::CellWidth::kFull : receipt::CellWidth::kHalf;
  receipt::CellSize c = receipt::glyphCell(font, width);
  if (surface().full() || !pageWork(int64_t{c.width} * c.height * s.widthMul * s.heightMul)) return;
  const receipt::Glyph* glyph = glyphOf(ch.codePoint, font, width);
  const int wm = s.widthMul, hm = s.heightMul;
  int adv = std::max((c.width + s.charSpacing) * wm, 1);
  int h = c.height * hm;
  lastBand_ = 0;
  lastChar_ = {};
  const receipt::ItemDots item = layout_.add(adv, h, lineSettings(s), s.lineSpacing, surface());
  // Each row of the cell once, each dot `wm` wide, the row copied `hm` times.
  for (int r = 0; r < c.height; ++r) {
    uint8_t* row = item.row(r * hm);
    for (uint32_t bits = cellRow(glyph, c, r, s.bold); bits; bits &= bits - 1) {
      const int x = c.width - 1 - std::countr_zero(bits);
      if (wm == 1)
        row[x] = kInk;  // no call of memset for one dot
      else
        std::fill_n(row + x * wm, wm, uint8_t{kInk});
    }
    for (int dy = 1; dy < hm; ++dy) std::copy_n(row, adv, item.row(r * hm + dy));
  }
  for (int t = 0; t < s.underline; ++t) std::fill_n(item.row(h - 1 - t), adv, uint8_t{kInk});
  if (s.reverse)
    for (int y = 0; y < h; ++y)
      for (uint8_t* d = item.row(y); d != item.row(y) + adv; ++d) *d = *d == kInk ? kPaper : kInk;
  lastChar_ = {true, font, s.widthMul, s.heightMul, -1};
}

// A character ESC & defined: its columns in the font's cell, scaled as text is.
void Renderer::userCharacter(uint8_t code, const Image& img, const PrinterState& s) {
  appendRune(text_, code);
  if (surface().full() || !pageWork(int64_t{cellOf(s.font).width} * cellOf(s.font).height * s.widthMul * s.heightMul))
    return;
  FontCell c = cellOf(s.font);
  int w = std::max((std::min(img.width, c.width) + s.charSpacing) * s.widthMul, 1);
  int h = c.height * s.heightMul;
  Bitmap item(w, h);
  for (int y = 0; y < std::min(img.height, c.height); ++y)
    for (int x = 0; x < std::min(img.width, c.width); ++x)
      if (img.dot(x, y))
        for (int dy = 0; dy < s.heightMul; ++dy)
          for (int dx = 0; dx < s.widthMul; ++dx) item.at(x * s.widthMul + dx, y * s.heightMul + dy) = kInk;
  if (s.reverse)
    for (uint8_t& d : item.dots) d = d == kInk ? kPaper : kInk;
  placeItem(item, s);
}

void Renderer::tab(const PrinterState& s) {
  int column = (cellOf(s.font).width + s.charSpacing) * s.widthMul;
  std::vector<int> stops;
  for (int i = 0; i < s.tabCount; ++i) stops.push_back(s.tabs[static_cast<size_t>(i)] * column);
  layout_.tab(stops, lineSettings(s));
}

void Renderer::moveY(int dots, bool relative, const PrinterState&) {
  if (!inPage_) return;  // GS $ and GS \ work in page mode only
  int y = page_.y();
  if (!layout_.empty()) {
    layout_.print(0, page_);  // what stands in the line stays where it was put
    page_.setY(y);
  }
  page_.moveY(dots, relative);
}

void Renderer::page(Page p, const PrinterState& s) {
  switch (p) {
    case Page::Enter:
      printLine(0);
      inPage_ = true;
      page_.clear();
      page_.setArea(s.pageArea, s.direction);
      return;
    case Page::Area:
      layout_.print(0, page_);  // what the line holds stays in the area it was written for
      page_.setArea(s.pageArea, s.direction);
      return;
    case Page::Cancel:
      layout_.clear();
      if (pageWork(page_.areaDots())) page_.clearArea();
      return;
    case Page::Leave:
      layout_.clear();
      page_.clear();
      inPage_ = false;
      return;
    case Page::Print:
    case Page::PrintAndLeave: {
      if (!layout_.empty()) {
        int y = page_.y();
        layout_.print(0, page_);
        page_.setY(y);
      }
      int rows = page_.printedRows(), granted = 0;
      int top = paper_.feed(rows, &granted);
      for (int y = 0; y < granted; ++y)
        for (int x = 0; x < width_; ++x)
          if (uint8_t d = page_.at(x, y); d != kPaper) paper_.set(x, top + y, d);
      if (p == Page::PrintAndLeave) {
        page_.clear();
        inPage_ = false;
      }
      return;
    }
  }
}

// ESC *: the columns as a 24-dot item in the line.
void Renderer::bitImage(const Image& r, const PrinterState& s) {
  int w = std::min(r.width * r.scaleX, layout_.area(lineSettings(s)));
  if (w <= 0) return;
  if (!pageWork(int64_t{w} * 24)) return;
  Bitmap item(w, 24);
  for (int y = 0; y < 24; ++y)
    for (int x = 0; x < w; ++x)
      if (r.dot(x / r.scaleX, y / r.scaleY)) item.at(x, y) = kInk;
  placeItem(item, s);
}

// The name of a GS k system in markers.
std::string barcodeName(int m) {
  static constexpr const char* kNames[] = {"UPC-A",   "UPC-E",          "EAN-13",       "EAN-8",
                                           "CODE39",  "ITF",            "CODABAR",      "CODE93",
                                           "CODE128", "GS1-128",        "GS1 DataBar",  "GS1 DataBar",
                                           "GS1 DataBar", "GS1 DataBar Expanded", "CODE128"};
  int key = m <= symbols::barcode::kNulFormLast ? m + symbols::barcode::kNulFormOffset : m;
  int i = key - symbols::barcode::kUpcA;
  return i >= 0 && i < static_cast<int>(std::size(kNames)) ? kNames[i] : "barcode " + std::to_string(m);
}

// GS k: the modules as the printer's rules make them, GS w dots a module, GS h
// high, with the HRI text above, below or both (GS H) in its font (GS f).
void Renderer::barcode(int m, std::string_view data, const PrinterState& s) {
  if (!refusalBudget()) return;
  Result<symbols::Modules> encoded = symbols::encodeBarcode(m, data);
  if (!encoded) {
    refuse(encoded.error().text());
    return;
  }
  std::vector<uint8_t> bars = symbols::barcodeRow(*encoded, s.barModule);
  int barWidth = static_cast<int>(bars.size());
  if (barWidth > layout_.area(lineSettings(s))) {
    refuse(barcodeName(m) + " wider than the print area");
    return;
  }
  const std::string& hri = encoded->hri;
  int hriFont = s.hriFont == Font::A ? 0 : 1;
  FontCell hc = cellOf(s.hriFont);
  int count = static_cast<int>(hri.size());
  // The printer spreads the characters evenly under the bars, each centred in
  // its share of their width; text wider than the bars is packed and centred.
  int pitch = count && barWidth / count >= hc.width ? barWidth / count : hc.width;
  int hriWidth = count * pitch;
  int w = std::max(barWidth, hriWidth);
  bool above = static_cast<int>(s.hri) & 1, below = static_cast<int>(s.hri) & 2;
  int barHeight = s.barHeight;
  int top = above ? hc.height + 2 : 0;
  int h = top + barHeight + (below ? hc.height + 2 : 0);
  int barLeft = (w - barWidth) / 2, textLeft = (w - hriWidth) / 2 + (pitch - hc.width) / 2;
  // A row of the bars as dots, copied onto the blank rows of the band.
  std::vector<uint8_t> barDots(bars.size());
  for (size_t x = 0; x < bars.size(); ++x) barDots[x] = bars[x] ? kInk : kPaper;
  // The HRI characters' glyphs, looked up once: each in its share of the width.
  std::vector<int> glyphs(hri.size());
  for (size_t i = 0; i < hri.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(hri[i]);
    glyphs[i] = glyphIndex(c >= 0x20 && c < 0x7f ? c : '?');
  }
  auto textRow = [&](int y, std::span<uint8_t> row) {
    for (int i = 0; i < count; ++i) {
      const uint16_t bits = glyphRow(hriFont, glyphs[static_cast<size_t>(i)], y);
      for (int dx = 0; dx < hc.width; ++dx)
        if (size_t x = static_cast<size_t>(textLeft + i * pitch + dx); x < row.size() && (bits >> (15 - dx) & 1))
          row[x] = kInk;
    }
  };
  if (inPage_ && layout_.empty()) page_.standOn(h);
  printBand(w, h, s, [&](int y, std::span<uint8_t> row) {
    if (above && y < hc.height) return textRow(y, row);
    if (y >= top && y < top + barHeight) {
      if (size_t x = static_cast<size_t>(barLeft); x < row.size())
        std::copy_n(barDots.begin(), std::min(barDots.size(), row.size() - x), row.begin() + static_cast<ptrdiff_t>(x));
      return;
    }
    if (below && y >= top + barHeight + 2) textRow(y - top - barHeight - 2, row);
  });
}

// GS ( k: settings and data go to the symbol's settings; the print function
// encodes them (once until they change) and draws the modules.
void Renderer::symbol(int cn, int fn, std::string_view params, const PrinterState& s) {
  if (fn != symbols::fn::kPrint) {
    if (symbols::apply2DFunction(symbols2D_, cn, fn, params).ok()) encoded2D_.reset();
    return;
  }
  if (!encoded2D_ || encoded2D_->first != cn) {
    if (!refusalBudget()) return;
    encoded2D_.emplace(cn, symbols::encode2D(symbols2D_, cn));
    if (!encoded2D_->second) ++refused_;
  }
  const Result<symbols::Modules>& encoded = encoded2D_->second;
  if (!encoded) {
    marker(encoded.error().text());
    return;
  }
  printModules(cn, *encoded, s);
}

void Renderer::printModules(int cn, const symbols::Modules& m, const PrinterState& s) {
  static constexpr const char* kKinds[] = {"PDF417", "QR code", "MaxiCode", "GS1 DataBar", "Composite", "Aztec",
                                           "DataMatrix"};
  // The dot rows of each module row: its own height, or the module height.
  std::vector<int> rowOf;
  for (int r = 0; r < m.rows; ++r) {
    int h = r < static_cast<int>(m.rowHeights.size()) ? m.rowHeights[static_cast<size_t>(r)] : m.moduleHeight;
    if (rowOf.size() + static_cast<size_t>(std::max(h, 0)) > static_cast<size_t>(limit_)) break;
    rowOf.insert(rowOf.end(), static_cast<size_t>(std::max(h, 0)), r);
  }
  int mw = std::max(m.moduleWidth, 1);
  int w = m.columns * mw, h = static_cast<int>(rowOf.size());
  if (w > layout_.area(lineSettings(s))) {
    int kind = cn - symbols::kFirstKind;
    marker(std::string(kind >= 0 && kind < static_cast<int>(std::size(kKinds)) ? kKinds[kind] : "2D symbol") +
           " wider than the print area");
    return;
  }
  printBand(w, h, s, [&](int y, std::span<uint8_t> row) {
    const uint8_t* dark = &m.dark[static_cast<size_t>(rowOf[static_cast<size_t>(y)]) * m.columns];
    const int shown = static_cast<int>(row.size());
    for (int c = 0, x = 0; x < shown; ++c, x += mw)
      if (dark[c]) std::fill_n(row.data() + x, std::min(mw, shown - x), uint8_t{kInk});
  });
}

// Splits a label into lines of at most `chars` characters, at blanks where it can.
std::vector<std::string_view> wrapLabel(std::string_view label, size_t chars) {
  std::vector<std::string_view> lines;
  while (!label.empty()) {
    size_t n = std::min(label.size(), chars);
    if (n < label.size()) {
      size_t blank = label.substr(0, n + 1).rfind(' ');
      if (blank != std::string_view::npos && blank > 0) n = blank;
    }
    lines.push_back(label.substr(0, n));
    label.remove_prefix(n);
    while (!label.empty() && label.front() == ' ') label.remove_prefix(1);
  }
  if (lines.empty()) lines.emplace_back();
  return lines;
}

// A label in font B, `ink` on `background`, wrapped to `maxWidth`: a marker's
// red on pink, or the model's note under the paper.
Bitmap label(std::string_view text, int maxWidth, uint8_t ink = kMarkInk, uint8_t background = kMarkPaper) {
  if (text.size() > kMaxLabel) text = text.substr(0, kMaxLabel);
  const size_t chars = static_cast<size_t>(std::max(1, (maxWidth - 4) / kFontB.width));
  const std::vector<std::string_view> lines = wrapLabel(text, chars);
  size_t longest = 0;
  for (std::string_view l : lines) longest = std::max(longest, l.size());
  const int w = static_cast<int>(std::max<size_t>(longest, 1)) * kFontB.width + 4;
  Bitmap m(w, kMarkerHeight + static_cast<int>(lines.size() - 1) * (kFontB.height + 1), background);
  for (size_t line = 0; line < lines.size(); ++line)
    for (size_t i = 0; i < lines[line].size(); ++i) {
      unsigned char c = static_cast<unsigned char>(lines[line][i]);
      int g = glyphIndex(c >= 0x20 && c < 0x7f ? c : '?');
      for (int r = 0; r < kFontB.height; ++r) {
        uint16_t bits = glyphRow(1, g, r);
        for (int x = 0; x < kFontB.width; ++x)
          if (bits >> (15 - x) & 1)
            m.at(2 + static_cast<int>(i) * kFontB.width + x, 1 + static_cast<int>(line) * (kFontB.height + 1) + r) = ink;
      }
    }
  return m;
}

// The model's note: grey rows under the paper (and the marker strip) with the model named.
void appendModelNote(ReceiptPicture& out, receipt::PrinterModel model) {
  const std::string text = std::string("printed as on a ") + receipt::modelTitle(model) + " model";
  const Bitmap note = label(text, out.width, kInk, kNoPaper);
  const int top = out.height, w = std::min(note.width, out.width);
  out.height += note.height;
  out.dots.resize(static_cast<size_t>(out.width) * out.height, kNoPaper);
  for (int y = 0; y < note.height; ++y)
    for (int x = 0; x < w; ++x) out.dots[static_cast<size_t>(top + y) * out.width + x] = note.at(x, y);
}

// The markers stand in a strip right of the paper, each level with the paper
// row it belongs to or, when markers crowd, below the one before.
void Renderer::drawMarkers(ReceiptPicture& out, int paperHeight) {
  std::vector<std::pair<int, Bitmap>> placed;
  int next = 0, bottom = paperHeight;
  for (const Marker& m : markers_) {
    Bitmap l = label(m.text, kMarginWidth - kPointer - 2);
    int y = std::max(std::min(m.row, limit_ - l.height), next);
    if (y + l.height > limit_) break;
    next = y + l.height + kMarkerGap;
    bottom = std::max(bottom, y + l.height);
    placed.emplace_back(y, std::move(l));
  }
  int width = width_ + kMarginWidth, height = std::max(bottom, 1);
  std::vector<uint8_t> dots(static_cast<size_t>(width) * height, kNoPaper);
  for (int y = 0; y < paperHeight; ++y)
    std::copy_n(out.dots.begin() + static_cast<ptrdiff_t>(y) * width_, width_,
                dots.begin() + static_cast<ptrdiff_t>(y) * width);
  for (int y = paperHeight; y < height; ++y)
    std::fill_n(dots.begin() + static_cast<ptrdiff_t>(y) * width, width_, kNoPaper);
  for (size_t i = 0; i < placed.size(); ++i) {
    const auto& [y, l] = placed[i];
    int row = std::min(markers_[i].row, height - 1);
    for (int x = 0; x < kPointer; ++x) dots[static_cast<size_t>(row) * width + width_ + x] = kMarkInk;
    for (int r = row; r <= y; ++r) dots[static_cast<size_t>(r) * width + width_ + kPointer - 1] = kMarkInk;
    for (int r = 0; r < l.height; ++r)
      for (int c = 0; c < l.width; ++c) dots[static_cast<size_t>(y + r) * width + width_ + kPointer + c] = l.at(c, r);
  }
  out.width = width;
  out.height = height;
  out.dots = std::move(dots);
}

ReceiptPicture Renderer::finish() {
  // A page that FF never printed stays in the printer, as it would.
  if (!paper_.full()) printLine(0);
  if (paper_.full()) marker("longer than " + std::to_string(limit_) + " dots: the rest is not drawn");
  ReceiptPicture out;
  out.width = width_;
  out.paperWidth = width_;
  int paperHeight = paper_.height();
  out.height = std::max(paperHeight, 1);
  out.dots = paper_.take();
  out.dots.resize(static_cast<size_t>(out.width) * out.height, kPaper);
  if (!markers_.empty()) drawMarkers(out, paperHeight);
  out.model = model_;
  out.modelShown = modelShown_;
  if (modelShown_) appendModelNote(out, model_);
  out.notes = std::move(notes_);
  out.text = std::move(text_);
  out.cutOff = paper_.full();
  return out;
}

}  // namespace

ReceiptPicture renderReceipt(std::string_view escpos, const ReceiptOptions& options) {
  Renderer renderer(options);
  escpos::Decoder(escpos, renderer, renderer.powerOn()).run();
  return renderer.finish();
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
