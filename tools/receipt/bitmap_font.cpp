#include "bitmap_font.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <zlib.h>

namespace receipt {
namespace {

// A font file larger than this is not one of ours.
constexpr size_t kMaxFontBytes = size_t{64} << 20;

// Reads a file, gzip-compressed or not, whole; empty when it is missing or too large.
std::vector<unsigned char> readFontFile(const std::string& path) {
  std::vector<unsigned char> data;
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return data;
  unsigned char buf[1 << 16];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) {
    if (data.size() + static_cast<size_t>(n) > kMaxFontBytes) {
      data.clear();
      break;
    }
    data.insert(data.end(), buf, buf + n);
  }
  if (n < 0) data.clear();
  gzclose(f);
  return data;
}

}  // namespace

// The FreeType library, the face and the bytes it is read from, freed together.
struct PcfFont::Handles {
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  std::vector<unsigned char> data;  // FreeType reads the face from it
  ~Handles() {
    if (library) FT_Done_FreeType(library);  // frees the face too
  }
};

PcfFont::PcfFont(std::unique_ptr<Handles> h) : h_(std::move(h)) {}
PcfFont::~PcfFont() = default;

std::unique_ptr<PcfFont> PcfFont::open(const std::string& path) {
  auto h = std::make_unique<Handles>();
  h->data = readFontFile(path);
  if (h->data.empty() || FT_Init_FreeType(&h->library) != 0) return nullptr;
  if (FT_New_Memory_Face(h->library, h->data.data(), static_cast<FT_Long>(h->data.size()), 0, &h->face) != 0)
    return nullptr;
  FT_Face face = h->face;
  if (face->num_fixed_sizes < 1 || FT_Select_Size(face, 0) != 0 || FT_Select_Charmap(face, FT_ENCODING_UNICODE) != 0)
    return nullptr;
  return std::unique_ptr<PcfFont>(new PcfFont(std::move(h)));
}

bool PcfFont::load(char32_t cp, RawGlyph& out) {
  std::lock_guard lock(mutex_);
  FT_Face face = h_->face;
  const FT_UInt index = FT_Get_Char_Index(face, cp);
  if (index == 0 || FT_Load_Glyph(face, index, FT_LOAD_DEFAULT | FT_LOAD_TARGET_MONO) != 0) return false;
  FT_GlyphSlot slot = face->glyph;
  if (slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_MONO) != 0) return false;
  const FT_Bitmap& bm = slot->bitmap;
  if (bm.pixel_mode != FT_PIXEL_MODE_MONO || bm.width > kMaxRawGlyphSize || bm.rows > kMaxRawGlyphSize) return false;
  out.advance = static_cast<int>(slot->advance.x >> 6);
  out.left = slot->bitmap_left;
  out.top = slot->bitmap_top;
  out.width = static_cast<int>(bm.width);
  out.rows = static_cast<int>(bm.rows);
  out.dots.assign(static_cast<size_t>(out.width) * out.rows, 0);
  for (int y = 0; y < out.rows; ++y) {
    const unsigned char* row = bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch;
    for (int x = 0; x < out.width; ++x) out.dots[static_cast<size_t>(y) * out.width + x] = (row[x / 8] >> (7 - x % 8)) & 1;
  }
  return true;
}

}  // namespace receipt
