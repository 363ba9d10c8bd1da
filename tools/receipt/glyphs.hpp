// The dot patterns of the printer's characters: font A in a 12x24 cell and font
// B in a 9x17 cell, and full-width (double-byte) characters in cells twice as
// wide, 24x24 and 18x17. They come from the built-in font (receipt_font.cpp)
// and from Debian's bitmap fonts read at run time (efont, misc-fixed, GNU
// Unifont: bitmap_font.hpp, font_index.hpp); a character none of them has gets
// no glyph.
#pragma once

#include <cstdint>

namespace receipt {

// ESC M n: the character font.
enum class GlyphFont : uint8_t { kA = 0, kB = 1 };
// A half-width (single-byte) or full-width (double-byte, wide) cell.
enum class CellWidth : uint8_t { kHalf = 0, kFull = 1 };

// The largest cell: font A full width.
constexpr int kMaxGlyphWidth = 24;
constexpr int kMaxGlyphHeight = 24;

struct CellSize {
  int width, height;
};
// The cell of a font and width: A 12x24, B 9x17, full A 24x24, full B 18x17.
constexpr CellSize glyphCell(GlyphFont font, CellWidth width) {
  const bool a = font == GlyphFont::kA, full = width == CellWidth::kFull;
  return a ? CellSize{full ? 24 : 12, 24} : CellSize{full ? 18 : 9, 17};
}

// One character's dots, filling its whole cell (the font's ascent and
// descent and the spacing around the character are already placed in it).
struct Glyph {
  uint8_t width = 0, height = 0;  // the cell's size, as glyphCell() gives
  // Row y, left to right from bit (width - 1) down to bit 0: dot x is set when
  // (rows[y] >> (width - 1 - x)) & 1.
  uint32_t rows[kMaxGlyphHeight] = {};
  bool dot(int x, int y) const { return (rows[y] >> (width - 1 - x)) & 1u; }
};

// The glyph of `cp` in a cell of `font` and `width`, or null when no font has
// the character (draw a hollow box then). A full-width cell of a character
// that only half-width fonts have holds that glyph centred. A combining mark's
// dots sit where they go over a letter in the same cell, to be added to the
// previous character's cell. The pointer stays
// valid for the life of the process. Each font is loaded once per process, on
// first use; safe to call from several threads.
const Glyph* glyphFor(char32_t cp, GlyphFont font, CellWidth width);

}  // namespace receipt
