// Debian's bitmap fonts (PCF, gzip-compressed or not), where they are installed
// and their glyphs as FreeType draws them.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace receipt {

// The font files the glyphs come from (glyphs.cpp), by file name: efont 12x24
// and 24x24 (xfonts-efont-unicode), misc-fixed 10x20 and 9x18 (xfonts-base),
// GNU Unifont (xfonts-unifont).
inline constexpr const char* kBitmapFontNames[] = {"h24.pcf.gz", "f24.pcf.gz", "10x20.pcf.gz", "9x18.pcf.gz",
                                                   "unifont.pcf.gz"};
// Where Debian, a local install and XQuartz keep X11's bitmap fonts, in the order searched.
inline constexpr const char* kBitmapFontDirs[] = {"/usr/share/fonts/X11/misc", "/usr/local/share/fonts/X11/misc",
                                                  "/opt/X11/share/fonts/misc"};

// A glyph as a font has it: its dots relative to the pen on the baseline.
struct RawGlyph {
  int advance = 0, left = 0, top = 0, width = 0, rows = 0;
  std::vector<uint8_t> dots;  // width * rows, one byte each
  bool at(int x, int y) const { return dots[static_cast<size_t>(y) * width + x] != 0; }
  bool operator==(const RawGlyph&) const = default;
};
// The largest glyph taken, in each direction.
inline constexpr int kMaxRawGlyphSize = 64;

// One PCF font read whole into memory and opened with FreeType at its first
// size, its Unicode characters looked up one at a time. Safe to use from
// several threads (a lock guards the FreeType face).
class PcfFont {
 public:
  // The font at `path`; null when it is missing, over 64 MiB, or no bitmap
  // font with Unicode characters.
  static std::unique_ptr<PcfFont> open(const std::string& path);
  ~PcfFont();
  PcfFont(const PcfFont&) = delete;
  PcfFont& operator=(const PcfFont&) = delete;

  // The glyph of `cp` as FreeType draws it in one-bit dots; false when the
  // font has none or it is larger than kMaxRawGlyphSize.
  bool load(char32_t cp, RawGlyph& out);

 private:
  struct Handles;
  explicit PcfFont(std::unique_ptr<Handles> h);
  std::mutex mutex_;
  std::unique_ptr<Handles> h_;
};

}  // namespace receipt
