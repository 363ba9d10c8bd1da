#include "glyphs.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <array>
#include <deque>
#include <iterator>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "bitmap_font.hpp"
#include "font_index.hpp"
#include "receipt_font.hpp"

namespace receipt {
namespace {

// Debian's bitmap fonts, in the order of kBitmapFontNames.
enum FontFile : uint8_t {
  kEfontHalf24,  // efont 12x24 (xfonts-efont-unicode): Latin, Greek, Cyrillic, Hebrew, symbols
  kEfontFull24,  // efont 24x24: JIS X 0208, KS X 1001 and many more CJK characters
  kFixed10x20,   // misc-fixed 10x20 (xfonts-base): Thai, Arabic, Vietnamese and more
  kFixed9x18,    // misc-fixed 9x18 (xfonts-base)
  kUnifont,      // GNU Unifont 8x16 and 16x16 (xfonts-unifont): nearly all of Unicode's BMP
  kFontFileCount,
};
static_assert(std::size(kBitmapFontNames) == kFontFileCount);

// The fonts opened so far, each on its first use: the build's index of it
// when that is up to date, else the font file itself through FreeType.
class Fonts {
 public:
  bool load(FontFile file, char32_t cp, RawGlyph& out) {
    Face& f = faces_[file];
    std::call_once(f.once, [&] { open(file, f); });
    if (f.index) return f.index->find(cp, out);
    return f.font && f.font->load(cp, out);
  }

 private:
  struct Face {
    std::once_flag once;
    std::unique_ptr<FontIndex> index;
    std::unique_ptr<PcfFont> font;
  };

  static void open(FontFile file, Face& f) {
    const char* name = kBitmapFontNames[file];
    if ((f.index = openBuildFontIndex(name))) return;
    for (const char* dir : kBitmapFontDirs)
      if ((f.font = PcfFont::open(std::string(dir) + "/" + name))) return;
  }

  std::array<Face, kFontFileCount> faces_;
};

Fonts& fonts() {
  static Fonts instance;
  return instance;
}

// Where a font's glyphs go in a cell: the glyphs of the font whose advance is
// `advance` are drawn on a grid of gridWidth x gridHeight with the baseline
// under row `baseline`, scaled by 3/2 when `grow` is set, and placed at (x, y).
struct Placement {
  FontFile file;
  int advance;
  int gridWidth, gridHeight, baseline;
  bool grow;
  int x, y;
};

// Font by font, the first that has the character wins. Unifont's 8x16 and
// 16x16 glyphs grow by half to fill font A's cells.
constexpr Placement kHalfA[] = {
    {kEfontHalf24, 12, 12, 24, 22, false, 0, 0},
    {kFixed10x20, 10, 12, 24, 20, false, 1, 0},  // one dot in from the left, as the built-in font has it
    {kUnifont, 8, 8, 16, 14, true, 0, 0},
};
constexpr Placement kFullA[] = {
    {kEfontFull24, 24, 24, 24, 22, false, 0, 0},
    {kUnifont, 16, 16, 16, 14, true, 0, 0},
};
constexpr Placement kHalfB[] = {
    {kFixed9x18, 9, 9, 17, 13, false, 0, 0},  // 9x18 without its top row, as the built-in font has it
    {kUnifont, 8, 9, 17, 14, false, 0, 0},
};
constexpr Placement kFullB[] = {
    {kUnifont, 16, 16, 17, 14, false, 1, 0},  // 16x16 in the middle of the 18x17 cell
};

// Draws `g` into `cell` as `p` says; false when the glyph is not of the advance wanted.
bool place(const RawGlyph& g, const Placement& p, Glyph& cell) {
  if (g.advance != p.advance) return false;
  std::vector<uint8_t> grid(static_cast<size_t>(p.gridWidth) * p.gridHeight, 0);
  for (int y = 0; y < g.rows; ++y)
    for (int x = 0; x < g.width; ++x) {
      const int gx = g.left + x, gy = p.baseline - g.top + y;
      if (g.at(x, y) && gx >= 0 && gx < p.gridWidth && gy >= 0 && gy < p.gridHeight)
        grid[static_cast<size_t>(gy) * p.gridWidth + gx] = 1;
    }
  const int w = p.grow ? p.gridWidth * 3 / 2 : p.gridWidth, h = p.grow ? p.gridHeight * 3 / 2 : p.gridHeight;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const int sx = p.grow ? x * 2 / 3 : x, sy = p.grow ? y * 2 / 3 : y;
      const int cx = p.x + x, cy = p.y + y;
      if (grid[static_cast<size_t>(sy) * p.gridWidth + sx] && cx < cell.width && cy < cell.height)
        cell.rows[cy] |= 1u << (cell.width - 1 - cx);
    }
  return true;
}

// The built-in font's glyph of `cp` (the characters of the first code tables,
// with box drawing that joins across cells), if it has one.
bool builtIn(char32_t cp, GlyphFont font, Glyph& cell) {
  const uint16_t* begin = receipt_font::kCodePoints;
  const uint16_t* end = begin + receipt_font::kGlyphCount;
  if (cp > 0xFFFF) return false;
  const uint16_t* it = std::lower_bound(begin, end, static_cast<uint16_t>(cp));
  if (it == end || *it != cp) return false;
  const size_t i = static_cast<size_t>(it - begin);
  for (int y = 0; y < cell.height; ++y) {
    const uint16_t row = font == GlyphFont::kA ? receipt_font::kFontA[i][y] : receipt_font::kFontB[i][y];
    cell.rows[y] = static_cast<uint32_t>(row) >> (16 - cell.width);
  }
  return true;
}

bool fromFonts(char32_t cp, std::span<const Placement> placements, Glyph& cell) {
  RawGlyph g;
  for (const Placement& p : placements)
    if (fonts().load(p.file, cp, g) && place(g, p, cell)) return true;
  return false;
}

// A wide character in a half cell (the kanji of the Katakana table): its
// full-width glyph squeezed to half the width, each dot pair as one.
bool squeezed(char32_t cp, GlyphFont font, Glyph& cell) {
  Glyph full;
  const CellSize size = glyphCell(font, CellWidth::kFull);
  full.width = static_cast<uint8_t>(size.width);
  full.height = static_cast<uint8_t>(size.height);
  if (!(font == GlyphFont::kA ? fromFonts(cp, kFullA, full) : fromFonts(cp, kFullB, full))) return false;
  for (int y = 0; y < cell.height; ++y)
    for (int x = 0; x < cell.width; ++x)
      if (full.dot(2 * x, y) || full.dot(2 * x + 1, y)) cell.rows[y] |= 1u << (cell.width - 1 - x);
  return true;
}

bool halfGlyph(char32_t cp, GlyphFont font, Glyph& cell) {
  if (builtIn(cp, font, cell)) return true;
  if (font == GlyphFont::kA ? fromFonts(cp, kHalfA, cell) : fromFonts(cp, kHalfB, cell)) return true;
  return utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp)) == 2 && squeezed(cp, font, cell);
}

// Looks a glyph up in no cache: the slow path.
bool makeGlyph(char32_t cp, GlyphFont font, CellWidth width, Glyph& cell) {
  const CellSize size = glyphCell(font, width);
  cell.width = static_cast<uint8_t>(size.width);
  cell.height = static_cast<uint8_t>(size.height);
  // Invisible format characters (the marks of direction and joining in the
  // Hebrew and Arabic tables) take their cell and print nothing; the soft
  // hyphen of the Latin tables prints as a hyphen.
  if (cp != 0xAD && utf8proc_category(static_cast<utf8proc_int32_t>(cp)) == UTF8PROC_CATEGORY_CF) return true;
  if (width == CellWidth::kHalf) return halfGlyph(cp, font, cell);
  if (font == GlyphFont::kA ? fromFonts(cp, kFullA, cell) : fromFonts(cp, kFullB, cell)) return true;
  // A character only the half-width fonts have sits in the middle of the wide cell.
  Glyph half;
  half.width = static_cast<uint8_t>(glyphCell(font, CellWidth::kHalf).width);
  half.height = cell.height;
  if (!halfGlyph(cp, font, half)) return false;
  const int shift = (cell.width - half.width) / 2;
  for (int y = 0; y < cell.height; ++y) cell.rows[y] = half.rows[y] << (cell.width - half.width - shift);
  return true;
}

// Every glyph looked up so far (null where none exists), kept for the life of the process.
class GlyphCache {
 public:
  const Glyph* get(char32_t cp, GlyphFont font, CellWidth width) {
    const uint64_t key = static_cast<uint64_t>(cp) << 2 | static_cast<uint64_t>(font) << 1 | static_cast<uint64_t>(width);
    {
      std::shared_lock lock(mutex_);
      if (auto it = map_.find(key); it != map_.end()) return it->second;
    }
    Glyph g;
    const bool found = makeGlyph(cp, font, width, g);
    // Misses are remembered in the Basic Multilingual Plane only, so that a
    // stream of every code point cannot grow the cache without bound.
    if (!found && cp > 0xFFFF) return nullptr;
    std::unique_lock lock(mutex_);
    if (auto it = map_.find(key); it != map_.end()) return it->second;  // another thread was first
    const Glyph* stored = found ? &store_.emplace_back(g) : nullptr;
    map_.emplace(key, stored);
    return stored;
  }

 private:
  std::shared_mutex mutex_;
  std::unordered_map<uint64_t, const Glyph*> map_;
  std::deque<Glyph> store_;
};

}  // namespace

const Glyph* glyphFor(char32_t cp, GlyphFont font, CellWidth width) {
  static GlyphCache cache;
  // Code points past Unicode's end are not characters; they are not cached either.
  if (cp > 0x10FFFF) return nullptr;
  return cache.get(cp, font, width);
}

}  // namespace receipt
