// The receipt library's character and glyph costs, in CPU time of this thread:
// the first use of each bitmap font (reading and opening it), a glyph looked
// up again (the renderer's per-character cost), and 2 KB of text decoded in a
// single-byte table, GBK and UTF-8. Prints one line per figure.
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "charset.hpp"
#include "glyphs.hpp"

namespace {

using receipt::CellWidth;
using receipt::GlyphFont;

double cpuUs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The CPU time of the first lookup of a character that only one font has: that font's loading.
void firstUse(const char* font, char32_t cp, GlyphFont f, CellWidth w) {
  const double start = cpuUs();
  const bool found = receipt::glyphFor(cp, f, w) != nullptr;
  std::printf("glyphs: first use of %-28s %8.1f ms%s\n", font, (cpuUs() - start) / 1000, found ? "" : " (not installed)");
}

double decodeUs(const std::string& text, const receipt::CharsetState& state) {
  receipt::TextDecoder decoder;
  std::vector<receipt::DecodedChar> out;
  out.reserve(text.size());
  constexpr int kRuns = 200;
  const double start = cpuUs();
  for (int i = 0; i < kRuns; ++i) {
    out.clear();
    decoder.decode(text, state, out);
  }
  return (cpuUs() - start) / kRuns;
}

}  // namespace

int main() {
  firstUse("the built-in font", U'A', GlyphFont::kA, CellWidth::kHalf);
  firstUse("efont 12x24", U'א', GlyphFont::kA, CellWidth::kHalf);
  firstUse("efont 24x24", U'中', GlyphFont::kA, CellWidth::kFull);
  firstUse("misc-fixed 10x20", U'ก', GlyphFont::kA, CellWidth::kHalf);
  firstUse("misc-fixed 9x18", U'ก', GlyphFont::kB, CellWidth::kHalf);
  firstUse("GNU Unifont", U'中', GlyphFont::kB, CellWidth::kFull);

  // A receipt's worth of characters, looked up again and again as the renderer does.
  const std::u32string text = U"Grüße aus Köln: 3 × Kaffee 4,50 € — Ωμέγα Привет กข 日本 中文 한국";
  for (char32_t c : text) receipt::glyphFor(c, GlyphFont::kA, CellWidth::kHalf);
  constexpr int kLookups = 1'000'000;
  const receipt::Glyph* volatile sink = nullptr;
  const double start = cpuUs();
  for (int i = 0; i < kLookups; ++i) sink = receipt::glyphFor(text[i % text.size()], GlyphFont::kA, CellWidth::kHalf);
  std::printf("glyphs: lookup of a glyph used before %13.1f ns\n", (cpuUs() - start) * 1000 / kLookups);
  (void)sink;

  std::string latin(2048, 'a');
  for (size_t i = 0; i < latin.size(); i += 5) latin[i] = '\x82';
  std::string gbk, utf8;
  while (gbk.size() < 2048) gbk += "\xD6\xD0\xCE\xC4 ";
  while (utf8.size() < 2048) utf8 += "caf\xC3\xA9 \xE4\xB8\xAD ";
  receipt::CharsetState single, kanji, unicode;
  kanji.setKanji(true);
  unicode.selectEncoding(2);
  std::printf("charset: 2 KB decoded, PC437 %21.1f us\n", decodeUs(latin, single));
  std::printf("charset: 2 KB decoded, GBK %23.1f us\n", decodeUs(gbk, kanji));
  std::printf("charset: 2 KB decoded, UTF-8 %21.1f us\n", decodeUs(utf8, unicode));
  return 0;
}
