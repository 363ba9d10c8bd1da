// tarnwick-font-index: writes the build's index (font_index.hpp) of each
// installed Debian font that the receipt draws from, where the receipt library
// looks for it. An index whose font is unchanged is left as it is; one whose
// font is gone is removed. The build runs it every time, so that a font
// installed or updated since is indexed again.
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "bitmap_font.hpp"
#include "font_index.hpp"

namespace {

// The index of one font brought up to date; false when it could not be written.
bool indexFont(const char* name) {
  const std::string index = receipt::buildFontIndexPath(name);
  std::optional<receipt::FontSource> source = receipt::installedFont(name);
  std::error_code ignored;
  if (!source) {
    std::filesystem::remove(index, ignored);
    return true;
  }
  if (receipt::FontIndex::open(index, *source)) return true;
  std::unique_ptr<receipt::PcfFont> font = receipt::PcfFont::open(source->path);
  if (!font) {
    std::fprintf(stderr, "tarnwick-font-index: %s is not a bitmap font FreeType reads; it is read at run time\n",
                 source->path.c_str());
    std::filesystem::remove(index, ignored);
    return true;
  }
  if (Status s = receipt::writeFontIndex(*font, *source, index); !s) {
    std::fprintf(stderr, "tarnwick-font-index: %s\n", s.error().text().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main() {
  const std::filesystem::path dir = receipt::buildFontIndexDir();
  if (dir.empty()) return 0;
  std::error_code err;
  std::filesystem::create_directories(dir, err);
  if (err) {
    std::fprintf(stderr, "tarnwick-font-index: create %s: %s\n", dir.c_str(), err.message().c_str());
    return 1;
  }
  bool ok = true;
  for (const char* name : receipt::kBitmapFontNames) ok = indexFont(name) && ok;
  return ok ? 0 : 1;
}
