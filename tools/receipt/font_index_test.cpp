#include "font_index.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>

#include "test_util.hpp"

namespace receipt {
namespace {

namespace fs = std::filesystem;

std::string hex(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return buf;
}

// The build indexes every installed font, and its index gives what FreeType
// gives the font itself, code point for code point.
TEST(FontIndex, TheBuildsIndexHoldsEveryGlyphAsFreeTypeDrawsIt) {
  int fonts = 0;
  for (const char* name : kBitmapFontNames) {
    std::optional<FontSource> source = installedFont(name);
    if (!source) continue;
    ++fonts;
    std::unique_ptr<PcfFont> font = PcfFont::open(source->path);
    ASSERT_NE(font, nullptr) << source->path;
    std::unique_ptr<FontIndex> index = openBuildFontIndex(name);
    ASSERT_NE(index, nullptr) << "the build has no up-to-date index of " << source->path << " in "
                              << buildFontIndexDir();
    EXPECT_GT(index->size(), 1000u) << name;
    RawGlyph a, b;
    for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
      const bool inFont = font->load(cp, a), inIndex = index->find(cp, b);
      ASSERT_EQ(inFont, inIndex) << name << " " << hex(cp);
      if (inFont) {
        ASSERT_EQ(a, b) << name << " " << hex(cp);
      }
    }
  }
  if (fonts == 0) GTEST_SKIP() << "Debian's bitmap fonts are not installed";
}

// An index is used only for the font it was made from, as that font is now,
// and only when it is whole.
TEST(FontIndex, AnIndexOfAnotherOrAChangedFontOrCutShortIsNotUsed) {
  std::optional<FontSource> installed = installedFont("h24.pcf.gz");
  if (!installed) GTEST_SKIP() << "efont (xfonts-efont-unicode) is not installed";
  TempDir dir;
  const std::string fontPath = (dir.path() / "h24.pcf.gz").string(), indexPath = (dir.path() / "h24.glyphs").string();
  fs::copy_file(installed->path, fontPath);
  std::optional<FontSource> source = fontSource(fontPath);
  ASSERT_TRUE(source);
  std::unique_ptr<PcfFont> font = PcfFont::open(fontPath);
  ASSERT_NE(font, nullptr);
  ASSERT_TRUE(writeFontIndex(*font, *source, indexPath).ok());
  ASSERT_NE(FontIndex::open(indexPath, *source), nullptr);

  FontSource moved = *source, resized = *source;
  moved.path = installed->path;
  resized.size += 1;
  EXPECT_EQ(FontIndex::open(indexPath, moved), nullptr);
  EXPECT_EQ(FontIndex::open(indexPath, resized), nullptr);
  // The font updated in place: same path and size, a new time.
  const timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimes(fontPath.c_str(), times), 0);
  std::optional<FontSource> touched = fontSource(fontPath);
  ASSERT_TRUE(touched);
  EXPECT_EQ(FontIndex::open(indexPath, *touched), nullptr);

  // Cut short anywhere in its header or entries, the index is refused; cut in
  // its dots, the glyphs past the cut are not found, and the rest are.
  const std::string whole = readFile(indexPath);
  for (size_t keep : {size_t{0}, size_t{20}, size_t{36} + source->path.size() + 100}) {
    std::ofstream(indexPath, std::ios::binary | std::ios::trunc) << whole.substr(0, keep);
    EXPECT_EQ(FontIndex::open(indexPath, *source), nullptr) << keep << " bytes";
  }
  std::ofstream(indexPath, std::ios::binary | std::ios::trunc) << whole.substr(0, whole.size() - 100);
  std::unique_ptr<FontIndex> cut = FontIndex::open(indexPath, *source);
  ASSERT_NE(cut, nullptr);
  RawGlyph g;
  char32_t last = 0xFFFF;  // the font's last glyph, whose dots come last
  while (!font->load(last, g)) --last;
  EXPECT_FALSE(cut->find(last, g)) << hex(last);
  EXPECT_TRUE(cut->find(U'A', g));
}

}  // namespace
}  // namespace receipt
