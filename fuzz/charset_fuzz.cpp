// The receipt's text decoder on any bytes under any character set state: the
// first five bytes choose the model, table, international set, modes and the
// size of the pieces the rest is fed in. Fed whole or in pieces, the text gives
// the same characters, at most one per byte, each a Unicode scalar value whose
// glyph, if any, fills the cell of its width.
#include <cstdint>
#include <iterator>
#include <string_view>
#include <vector>

#include "charset.hpp"
#include "fuzz_check.hpp"
#include "glyphs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  receipt::CharsetState state = receipt::CharsetState::forModel(receipt::kAllModels[data[0] % std::size(receipt::kAllModels)]);
  state.selectTable(data[1]);
  state.selectInternational(data[2]);
  state.setKanji(data[3] & 1);
  state.selectKanjiSystem((data[3] >> 1) & 1);
  state.selectEncoding((data[3] >> 2) & 1 ? 2 : 1);
  const size_t piece = data[4] % 7 + 1;
  std::string_view text(reinterpret_cast<const char*>(data) + 5, size - 5);

  receipt::TextDecoder whole;
  std::vector<receipt::DecodedChar> a;
  whole.decode(text, state, a);
  whole.flush(a);
  FUZZ_CHECK(!whole.pending());

  receipt::TextDecoder pieces;
  std::vector<receipt::DecodedChar> b;
  for (size_t i = 0; i < text.size(); i += piece) pieces.decode(text.substr(i, piece), state, b);
  pieces.flush(b);
  FUZZ_CHECK(a == b);
  FUZZ_CHECK(a.size() <= text.size());
  if (!state.doubleByte() && state.encoding == receipt::TextEncoding::kSingleByte) FUZZ_CHECK(a.size() == text.size());

  for (const receipt::DecodedChar& c : a) {
    FUZZ_CHECK(c.codePoint <= 0x10FFFF && !(c.codePoint >= 0xD800 && c.codePoint <= 0xDFFF));
    const auto width = c.fullWidth ? receipt::CellWidth::kFull : receipt::CellWidth::kHalf;
    const auto font = (data[3] >> 3) & 1 ? receipt::GlyphFont::kB : receipt::GlyphFont::kA;
    if (const receipt::Glyph* g = receipt::glyphFor(c.codePoint, font, width)) {
      const receipt::CellSize cell = receipt::glyphCell(font, width);
      FUZZ_CHECK(g->width == cell.width && g->height == cell.height);
    }
  }
  return 0;
}
