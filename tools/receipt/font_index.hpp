// A bitmap font's glyphs in a file of our own, read in place: every glyph as
// PcfFont::load gives it, sorted by code point. The build writes one into the
// build directory for each installed font that glyphs.cpp uses (the
// tarnwick-font-index program), so that a font's first use maps a few pages
// instead of inflating and parsing the whole font. An index names the font it
// was made from, with its size and time; when that font has changed, or no
// index was built, the font itself is read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bitmap_font.hpp"
#include "errors.hpp"

namespace receipt {

// A font file as an index records it, to tell when the font has changed.
struct FontSource {
  std::string path;
  uint64_t size = 0;
  int64_t mtimeNs = 0;
  bool operator==(const FontSource&) const = default;
};
// The file at `path` as it is now; nothing when it is not a file.
std::optional<FontSource> fontSource(const std::string& path);
// The first of kBitmapFontDirs that holds the font file `name`, as it is now.
std::optional<FontSource> installedFont(std::string_view name);

// Writes the index of `font`, made from `source`, to `path` (whole, by rename).
[[nodiscard]] Status writeFontIndex(PcfFont& font, const FontSource& source, const std::string& path);

// An index file mapped into memory, read only.
class FontIndex {
 public:
  // The index at `path` when it is whole and was made from `source` as it is
  // now; null otherwise.
  static std::unique_ptr<FontIndex> open(const std::string& path, const FontSource& source);
  ~FontIndex();
  FontIndex(const FontIndex&) = delete;
  FontIndex& operator=(const FontIndex&) = delete;

  // The glyph of `cp`, as PcfFont::load gave it; false when the font has none.
  bool find(char32_t cp, RawGlyph& out) const;
  size_t size() const { return count_; }

 private:
  FontIndex(const void* data, size_t bytes) : data_(static_cast<const unsigned char*>(data)), bytes_(bytes) {}
  const unsigned char* data_;
  size_t bytes_;
  size_t count_ = 0;
  const unsigned char* entries_ = nullptr;
  const unsigned char* dots_ = nullptr;
  size_t dotBytes_ = 0;
};

// The directory where the build keeps its indexes; empty for a build that
// makes none (a cross build).
std::string buildFontIndexDir();
// Where the build keeps the index of the font file `name` (one of kBitmapFontNames).
std::string buildFontIndexPath(std::string_view name);
// The build's index of the installed font `name`, when it is up to date; else null.
std::unique_ptr<FontIndex> openBuildFontIndex(std::string_view name);

}  // namespace receipt
