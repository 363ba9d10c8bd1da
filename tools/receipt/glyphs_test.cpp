#include "glyphs.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "charset.hpp"
#include "receipt_font.hpp"

namespace receipt {
namespace {

// The bitmap fonts are a run-time dependency (scripts/install-deps); without
// them only the built-in font's characters have glyphs.
bool fontsInstalled() {
  for (const char* f : {"h24.pcf.gz", "f24.pcf.gz", "10x20.pcf.gz", "9x18.pcf.gz", "unifont.pcf.gz"})
    if (!std::filesystem::exists(std::filesystem::path("/usr/share/fonts/X11/misc") / f)) return false;
  return true;
}

int dots(const Glyph& g, int x0 = 0, int x1 = kMaxGlyphWidth) {
  int n = 0;
  for (int y = 0; y < g.height; ++y)
    for (int x = x0; x < std::min<int>(x1, g.width); ++x) n += g.dot(x, y);
  return n;
}

TEST(Glyphs, EveryCharacterOfEveryMappedTableHasAGlyphInFontsAAndB) {
  if (!fontsInstalled()) GTEST_SKIP() << "Debian's bitmap fonts are not installed";
  for (uint8_t n : mappedTables())
    for (int b = 0x80; b <= 0xFF; ++b)
      for (GlyphFont font : {GlyphFont::kA, GlyphFont::kB}) {
        const char32_t cp = tableChar(n, static_cast<uint8_t>(b));
        if (cp == 0xFFFD) continue;
        const Glyph* g = glyphFor(cp, font, CellWidth::kHalf);
        ASSERT_NE(g, nullptr) << tableName(n) << " byte 0x" << std::hex << b << " U+" << uint32_t{cp};
        EXPECT_EQ(g->width, font == GlyphFont::kA ? 12 : 9);
        EXPECT_EQ(g->height, font == GlyphFont::kA ? 24 : 17);
        // A character leaves ink, but for spaces and the invisible marks of direction and joining.
        const bool blank = cp == 0xA0 || (cp >= 0x200C && cp <= 0x200F);
        EXPECT_EQ(dots(*g) == 0, blank) << tableName(n) << " U+" << std::hex << uint32_t{cp};
      }
}

TEST(Glyphs, CellsHaveThePrinterSizes) {
  if (!fontsInstalled()) GTEST_SKIP() << "Debian's bitmap fonts are not installed";
  struct Case {
    char32_t cp;
    GlyphFont font;
    CellWidth width;
    int w, h;
  };
  const Case cases[] = {
      {U'A', GlyphFont::kA, CellWidth::kHalf, 12, 24}, {U'A', GlyphFont::kB, CellWidth::kHalf, 9, 17},
      {U'Ş', GlyphFont::kB, CellWidth::kHalf, 9, 17},  {U'ก', GlyphFont::kB, CellWidth::kHalf, 9, 17},
      {U'日', GlyphFont::kA, CellWidth::kFull, 24, 24}, {U'中', GlyphFont::kA, CellWidth::kFull, 24, 24},
      {U'한', GlyphFont::kA, CellWidth::kFull, 24, 24}, {U'體', GlyphFont::kA, CellWidth::kFull, 24, 24},
      {U'日', GlyphFont::kB, CellWidth::kFull, 18, 17}, {U'한', GlyphFont::kB, CellWidth::kFull, 18, 17},
  };
  for (const Case& c : cases) {
    const Glyph* g = glyphFor(c.cp, c.font, c.width);
    ASSERT_NE(g, nullptr) << "U+" << std::hex << uint32_t{c.cp};
    EXPECT_EQ(g->width, c.w);
    EXPECT_EQ(g->height, c.h);
    // A full-width character is drawn across its whole cell, not in one half.
    if (c.width == CellWidth::kFull) {
      EXPECT_GT(dots(*g, 0, c.w / 2), 0) << "U+" << std::hex << uint32_t{c.cp};
      EXPECT_GT(dots(*g, c.w / 2), 0) << "U+" << std::hex << uint32_t{c.cp};
    }
  }
}

TEST(Glyphs, DoubleByteTextHasFullWidthGlyphs) {
  if (!fontsInstalled()) GTEST_SKIP() << "Debian's bitmap fonts are not installed";
  // Shift-JIS, GBK, Big5 and EUC-KR text through the decoder, then the fonts.
  const std::pair<PrinterModel, std::string> texts[] = {
      {PrinterModel::kJapanese, "\x93\xFA\x96\x7B\x8C\xEA\x82\xA0\x83\x41"},  // 日本語あア
      {PrinterModel::kSimplifiedChinese, "\xD6\xD0\xCE\xC4\xBA\xBA\xD7\xD6"},  // 中文汉字
      {PrinterModel::kTraditionalChinese, "\xA4\xA4\xA4\xE5\xBA\x7E\xA6\x72"},  // 中文漢字
      {PrinterModel::kKorean, "\xC7\xD1\xB1\xB9\xBE\xEE"},                    // 한국어
  };
  for (const auto& [model, bytes] : texts) {
    CharsetState s = CharsetState::forModel(model);
    s.setKanji(true);
    TextDecoder d;
    std::vector<DecodedChar> chars;
    d.decode(bytes, s, chars);
    ASSERT_FALSE(chars.empty());
    for (const DecodedChar& c : chars) {
      ASSERT_TRUE(c.fullWidth);
      ASSERT_NE(c.codePoint, 0xFFFDu) << bytes;
      for (GlyphFont f : {GlyphFont::kA, GlyphFont::kB}) {
        const Glyph* g = glyphFor(c.codePoint, f, CellWidth::kFull);
        ASSERT_NE(g, nullptr) << "U+" << std::hex << uint32_t{c.codePoint};
        EXPECT_EQ(g->width, f == GlyphFont::kA ? 24 : 18);
        EXPECT_GT(dots(*g), 10);
      }
    }
  }
}

TEST(Glyphs, TheBuiltInFontComesFirstAndMissingCharactersHaveNone) {
  // The built-in font's glyphs are drawn as they always were, fonts installed or not.
  for (GlyphFont f : {GlyphFont::kA, GlyphFont::kB}) {
    const Glyph* g = glyphFor(U'░', f, CellWidth::kHalf);
    ASSERT_NE(g, nullptr);
    const int w = glyphCell(f, CellWidth::kHalf).width;
    const size_t i = static_cast<size_t>(std::lower_bound(receipt_font::kCodePoints,
                                                          receipt_font::kCodePoints + receipt_font::kGlyphCount, 0x2591) -
                                         receipt_font::kCodePoints);
    for (int y = 0; y < g->height; ++y) {
      const uint16_t row = f == GlyphFont::kA ? receipt_font::kFontA[i][y] : receipt_font::kFontB[i][y];
      EXPECT_EQ(g->rows[y], uint32_t{row} >> (16 - w)) << "row " << y;
    }
  }
  EXPECT_EQ(glyphFor(0x10FFFF, GlyphFont::kA, CellWidth::kHalf), nullptr);  // a noncharacter
  EXPECT_EQ(glyphFor(0x110000, GlyphFont::kA, CellWidth::kFull), nullptr);  // past Unicode
  // A wide character in a half cell (the Katakana table's 円年月日) is its wide glyph squeezed.
  const Glyph* half = glyphFor(U'円', GlyphFont::kA, CellWidth::kHalf);
  const Glyph* full = glyphFor(U'円', GlyphFont::kA, CellWidth::kFull);
  if (full) {
    ASSERT_NE(half, nullptr);
    EXPECT_EQ(half->width, 12);
    for (int y = 0; y < 24; ++y)
      for (int x = 0; x < 12; ++x) EXPECT_EQ(half->dot(x, y), full->dot(2 * x, y) || full->dot(2 * x + 1, y));
  }
}

TEST(Glyphs, ThreadsGetTheSameGlyphs) {
  constexpr char32_t kText[] = U"Grüße Ωμέγα Привет ก日本中文한국";
  std::vector<const Glyph*> seen[4];
  std::vector<std::thread> threads;
  for (auto& s : seen)
    threads.emplace_back([&s, &kText] {
      for (char32_t c : std::u32string_view(kText)) s.push_back(glyphFor(c, GlyphFont::kA, CellWidth::kFull));
    });
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, seen[0]);
}

}  // namespace
}  // namespace receipt
