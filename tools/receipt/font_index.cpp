#include "font_index.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

namespace receipt {
namespace {

// The file: a header, the source font's path, the entries sorted by code
// point, then each glyph's rows of dots, (width + 7) / 8 bytes a row, the
// leftmost dot in the top bit. Numbers are in the machine's order; an index
// written in another order fails the version check.
//   header: magic[8] version:u32 count:u32 sourceSize:u64 sourceMtimeNs:i64 pathBytes:u32
//   entry:  cp:u32 dotsOffset:u32 advance:i16 left:i16 top:i16 width:u8 rows:u8
constexpr char kMagic[8] = {'T', 'W', 'G', 'L', 'Y', 'P', 'H', 'S'};
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderBytes = 36;
constexpr size_t kEntryBytes = 16;
constexpr uint32_t kMaxPathBytes = 4096;
constexpr char32_t kLastCodePoint = 0x10FFFF;

template <typename T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof value);
}
template <typename T>
T get(const unsigned char* p) {
  T value;
  std::memcpy(&value, p, sizeof value);
  return value;
}

size_t rowBytes(int width) { return static_cast<size_t>(width + 7) / 8; }

bool fitsInt16(int v) { return v >= std::numeric_limits<int16_t>::min() && v <= std::numeric_limits<int16_t>::max(); }

// Appends the entry and the dots of `g`; false when a number does not fit the format.
bool addGlyph(char32_t cp, const RawGlyph& g, std::string& entries, std::string& dots) {
  if (!fitsInt16(g.advance) || !fitsInt16(g.left) || !fitsInt16(g.top) || dots.size() > UINT32_MAX / 2) return false;
  put<uint32_t>(entries, static_cast<uint32_t>(cp));
  put<uint32_t>(entries, static_cast<uint32_t>(dots.size()));
  put<int16_t>(entries, static_cast<int16_t>(g.advance));
  put<int16_t>(entries, static_cast<int16_t>(g.left));
  put<int16_t>(entries, static_cast<int16_t>(g.top));
  put<uint8_t>(entries, static_cast<uint8_t>(g.width));
  put<uint8_t>(entries, static_cast<uint8_t>(g.rows));
  for (int y = 0; y < g.rows; ++y) {
    std::string row(rowBytes(g.width), '\0');
    for (int x = 0; x < g.width; ++x)
      if (g.at(x, y)) row[static_cast<size_t>(x / 8)] |= static_cast<char>(0x80 >> (x % 8));
    dots += row;
  }
  return true;
}

Status writeFile(const std::string& path, const std::string& bytes) {
  const std::string temp = path + ".tmp";
  std::FILE* f = std::fopen(temp.c_str(), "wb");
  if (!f) return Error::fromErrno("open " + temp, errno);
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  const int err = errno;
  if (std::fclose(f) != 0 || !written) {
    std::remove(temp.c_str());
    return Error::fromErrno("write " + temp, written ? errno : err);
  }
  if (std::rename(temp.c_str(), path.c_str()) != 0) {
    const int renameErr = errno;
    std::remove(temp.c_str());
    return Error::fromErrno("rename " + temp, renameErr);
  }
  return okStatus();
}

}  // namespace

std::optional<FontSource> fontSource(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
#ifdef __APPLE__
  const timespec& t = st.st_mtimespec;
#else
  const timespec& t = st.st_mtim;
#endif
  const int64_t ns = static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
  return FontSource{path, static_cast<uint64_t>(st.st_size), ns};
}

std::optional<FontSource> installedFont(std::string_view name) {
  for (const char* dir : kBitmapFontDirs)
    if (std::optional<FontSource> s = fontSource(std::string(dir) + "/" + std::string(name))) return s;
  return std::nullopt;
}

Status writeFontIndex(PcfFont& font, const FontSource& source, const std::string& path) {
  if (source.path.size() > kMaxPathBytes) return Error("index of " + source.path + ": the path is too long");
  std::string entries, dots;
  uint32_t count = 0;
  RawGlyph g;
  // Every code point, so that the index has exactly the characters FreeType finds.
  for (char32_t cp = 0; cp <= kLastCodePoint; ++cp) {
    if (!font.load(cp, g)) continue;
    if (!addGlyph(cp, g, entries, dots)) return Error("index of " + source.path + ": a glyph too large for the index");
    ++count;
  }
  std::string out(kMagic, sizeof kMagic);
  put<uint32_t>(out, kVersion);
  put<uint32_t>(out, count);
  put<uint64_t>(out, source.size);
  put<int64_t>(out, source.mtimeNs);
  put<uint32_t>(out, static_cast<uint32_t>(source.path.size()));
  out += source.path;
  out += entries;
  out += dots;
  return writeFile(path, out);
}

std::unique_ptr<FontIndex> FontIndex::open(const std::string& path, const FontSource& source) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  void* data = MAP_FAILED;
  const bool big = ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) >= kHeaderBytes;
  if (big) data = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (data == MAP_FAILED) return nullptr;
  std::unique_ptr<FontIndex> index(new FontIndex(data, static_cast<size_t>(st.st_size)));
  const unsigned char* p = index->data_;
  const uint32_t pathBytes = get<uint32_t>(p + 32);
  if (std::memcmp(p, kMagic, sizeof kMagic) != 0 || get<uint32_t>(p + 8) != kVersion || pathBytes > kMaxPathBytes)
    return nullptr;
  const uint64_t count = get<uint32_t>(p + 12);
  const uint64_t entriesAt = kHeaderBytes + pathBytes, dotsAt = entriesAt + count * kEntryBytes;
  if (dotsAt > index->bytes_) return nullptr;
  const FontSource made{std::string(reinterpret_cast<const char*>(p + kHeaderBytes), pathBytes), get<uint64_t>(p + 16),
                        get<int64_t>(p + 24)};
  if (made != source) return nullptr;
  index->count_ = static_cast<size_t>(count);
  index->entries_ = p + entriesAt;
  index->dots_ = p + dotsAt;
  index->dotBytes_ = index->bytes_ - static_cast<size_t>(dotsAt);
  return index;
}

FontIndex::~FontIndex() { ::munmap(const_cast<unsigned char*>(data_), bytes_); }

bool FontIndex::find(char32_t cp, RawGlyph& out) const {
  size_t lo = 0, hi = count_;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (get<uint32_t>(entries_ + mid * kEntryBytes) < cp)
      lo = mid + 1;
    else
      hi = mid;
  }
  const unsigned char* e = entries_ + lo * kEntryBytes;
  if (lo == count_ || get<uint32_t>(e) != cp) return false;
  const uint32_t offset = get<uint32_t>(e + 4);
  const int width = e[14], rows = e[15];
  const size_t stride = rowBytes(width);
  if (width > kMaxRawGlyphSize || rows > kMaxRawGlyphSize || offset > dotBytes_ ||
      stride * static_cast<size_t>(rows) > dotBytes_ - offset)
    return false;
  out.advance = get<int16_t>(e + 8);
  out.left = get<int16_t>(e + 10);
  out.top = get<int16_t>(e + 12);
  out.width = width;
  out.rows = rows;
  out.dots.assign(static_cast<size_t>(width) * rows, 0);
  const unsigned char* d = dots_ + offset;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < width; ++x)
      out.dots[static_cast<size_t>(y) * width + x] = (d[static_cast<size_t>(y) * stride + x / 8] >> (7 - x % 8)) & 1;
  return true;
}

std::string buildFontIndexDir() {
#ifdef RECEIPT_FONT_INDEX_DIR
  return RECEIPT_FONT_INDEX_DIR;
#else
  return {};
#endif
}

std::string buildFontIndexPath(std::string_view name) {
  const std::string dir = buildFontIndexDir();
  return dir.empty() ? dir : dir + "/" + std::string(name.substr(0, name.find('.'))) + ".glyphs";
}

std::unique_ptr<FontIndex> openBuildFontIndex(std::string_view name) {
  const std::string index = buildFontIndexPath(name);
  if (index.empty()) return nullptr;
  std::optional<FontSource> source = installedFont(name);
  return source ? FontIndex::open(index, *source) : nullptr;
}

}  // namespace receipt
