// The receipt picture as PNG. The file is written here around one zlib stream
// of all its rows, deflated in one call: libpng hands zlib one row at a time,
// and those calls cost three times the compression itself.

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "receipt_render.hpp"

namespace {

// The PNG's palette, in the order of ReceiptDot.
constexpr uint8_t kPalette[][3] = {
    {255, 255, 255},  // paper
    {0, 0, 0},        // ink
    {150, 158, 165},  // no paper: the table under the pieces
    {200, 0, 0},      // marker text
    {255, 220, 220},  // marker background
};

// The fewest bits a dot that hold the picture's highest palette index: paper
// and ink take one, a cut two (the palette's order makes it so), markers four.
// Most receipts take one or two, which halves what deflate and the checksums
// go through.
int depthOf(const std::vector<uint8_t>& dots) {
  // The indexes are 0..4: their bits together are at most 1, at most 3, or more.
  uint64_t bits = 0, more[3] = {};
  size_t n = dots.size() / 32 * 32;
  for (size_t i = 0; i < n; i += 32) {
    uint64_t four[4];
    std::memcpy(four, dots.data() + i, 32);
    bits |= four[0];
    more[0] |= four[1];
    more[1] |= four[2];
    more[2] |= four[3];
  }
  bits |= more[0] | more[1] | more[2];
  for (size_t i = n; i < dots.size(); ++i) bits |= dots[i];
  unsigned all = 0;
  for (int k = 0; k < 8; ++k) all |= static_cast<unsigned>(bits >> (8 * k)) & 0xff;
  return all <= 1 ? 1 : all <= 3 ? 2 : 4;
}

// One row of dots, `Depth` bits each, leftmost first. One and two bits a dot
// gather eight or four dots with one multiplication: each dot's bits land in
// the top byte in order, and the products of other pairs stay outside it.
template <int Depth>
uint8_t packDots(const uint8_t* dots) {
  if constexpr (Depth == 1) {
    uint64_t eight;
    std::memcpy(&eight, dots, 8);
    if constexpr (std::endian::native == std::endian::little) return static_cast<uint8_t>(eight * 0x8040201008040201u >> 56);
  } else if constexpr (Depth == 2) {
    uint32_t four;
    std::memcpy(&four, dots, 4);
    constexpr uint64_t kGather = (uint64_t{1} << 30) + (1u << 20) + (1u << 10) + 1;
    if constexpr (std::endian::native == std::endian::little) return static_cast<uint8_t>(four * kGather >> 24);
  }
  unsigned byte = 0;
  for (int k = 0; k < 8 / Depth; ++k) byte = byte << Depth | dots[k];
  return static_cast<uint8_t>(byte);
}

template <int Depth>
void packRow(const uint8_t* dots, int width, uint8_t* row) {
  constexpr int kPerByte = 8 / Depth;
  int whole = width / kPerByte, i = 0;
  for (; i + 2 <= whole; i += 2) {  // two bytes a turn: half the loop's own work
    row[i] = packDots<Depth>(dots + i * kPerByte);
    row[i + 1] = packDots<Depth>(dots + (i + 1) * kPerByte);
  }
  for (; i < whole; ++i) row[i] = packDots<Depth>(dots + i * kPerByte);
  if (int rest = width - whole * kPerByte) {
    unsigned byte = 0;
    for (int k = 0; k < kPerByte; ++k) byte = byte << Depth | (k < rest ? dots[whole * kPerByte + k] : 0u);
    row[whole] = static_cast<uint8_t>(byte);
  }
}

void packRow(int depth, const uint8_t* dots, int width, uint8_t* row) {
  if (depth == 1) return packRow<1>(dots, width, row);
  if (depth == 2) return packRow<2>(dots, width, row);
  packRow<4>(dots, width, row);
}

void putBig32(std::string& out, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + static_cast<size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
}

size_t beginChunk(std::string& out, const char* type) {
  size_t start = out.size();
  out.append(4, '\0');
  out.append(type, 4);
  return start;
}

// A chunk begun at `start` (its length's place) and ended at the string's
// end: its length and its CRC of type and data.
void endChunk(std::string& out, size_t start) {
  putBig32(out, start, static_cast<uint32_t>(out.size() - start - 8));
  const auto* typed = reinterpret_cast<const Bytef*>(out.data() + start + 4);
  const uint32_t crc = static_cast<uint32_t>(crc32(0, typed, static_cast<uInt>(out.size() - start - 4)));
  out.append(4, '\0');
  putBig32(out, out.size() - 4, crc);
}

// A raw deflate stream's owner (no zlib header or checksum: they are written here).
struct Deflater {
  z_stream z{};
  bool ok = false;
  Deflater() {
    // Level 1: greedy matches, most rows being blank or the one above again;
    // half the size of run-length coding, and as fast.
    ok = deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~Deflater() {
    if (ok) deflateEnd(&z);
  }
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;
};

// Bytes deflated from a fresh start at most: zlib's window then never slides,
// which for a receipt costs more than compressing its blank rows.
constexpr size_t kPiece = 64000;

// The rows deflated in pieces, each from a fresh start and all but the last
// ended on a byte boundary (a sync flush), so that they join into one stream
// (as pigz joins its pieces). False when zlib fails.
bool deflatePieces(const Bytef* rows, size_t raw, std::string& out) {
  Deflater d;
  if (!d.ok) return false;
  size_t bound = 0;
  for (size_t at = 0; at < raw; at += kPiece) bound += deflateBound(&d.z, static_cast<uLong>(std::min(kPiece, raw - at))) + 8;
  const std::unique_ptr<Bytef[]> deflated(new Bytef[bound]);  // unset: written before it is read
  d.z.next_out = deflated.get();
  d.z.avail_out = static_cast<uInt>(bound);
  for (size_t at = 0; at < raw; at += kPiece) {
    if (at > 0 && deflateReset(&d.z) != Z_OK) return false;
    const bool last = at + kPiece >= raw;
    d.z.next_in = const_cast<Bytef*>(rows + at);
    d.z.avail_in = static_cast<uInt>(std::min(kPiece, raw - at));
    const int status = deflate(&d.z, last ? Z_FINISH : Z_SYNC_FLUSH);
    if (status != (last ? Z_STREAM_END : Z_OK) || d.z.avail_in != 0 || d.z.avail_out == 0) return false;
  }
  out.append(reinterpret_cast<const char*>(deflated.get()), bound - d.z.avail_out);
  return true;
}

// The IDAT chunk: a zlib stream of the rows, each a filter byte (none) and its
// packed dots. False when zlib fails.
bool writeRows(const ReceiptPicture& picture, int depth, std::string& out) {
  const size_t rowBytes = (static_cast<size_t>(picture.width) * static_cast<size_t>(depth) + 7) / 8 + 1;
  const size_t raw = rowBytes * static_cast<size_t>(picture.height);
  if (raw > std::numeric_limits<uInt>::max() / 2) return false;
  const std::unique_ptr<Bytef[]> rows(new Bytef[raw]);  // unset: each byte is written here
  for (int y = 0; y < picture.height; ++y) {
    Bytef* row = rows.get() + static_cast<size_t>(y) * rowBytes;
    row[0] = 0;  // the filter: none
    packRow(depth, picture.dots.data() + static_cast<size_t>(y) * picture.width, picture.width, row + 1);
  }
  const size_t start = beginChunk(out, "IDAT");
  out += "\x78\x01";  // deflate with a 32 KiB window, the fastest level (its check bits make it a multiple of 31)
  if (!deflatePieces(rows.get(), raw, out)) return false;
  out.append(4, '\0');
  putBig32(out, out.size() - 4, static_cast<uint32_t>(adler32(1, rows.get(), static_cast<uInt>(raw))));
  endChunk(out, start);
  return true;
}

}  // namespace

Result<std::string> receiptPng(const ReceiptPicture& picture) {
  if (picture.width <= 0 || picture.height <= 0 ||
      picture.dots.size() != static_cast<size_t>(picture.width) * picture.height)
    return Error("png: the picture's size does not match its dots");
  const int depth = depthOf(picture.dots);
  std::string out("\x89PNG\r\n\x1a\n", 8);
  size_t chunk = beginChunk(out, "IHDR");
  out.append(8, '\0');
  putBig32(out, chunk + 8, static_cast<uint32_t>(picture.width));
  putBig32(out, chunk + 12, static_cast<uint32_t>(picture.height));
  // The bits a dot, a palette, and deflate, no filter choice and no interlace.
  out += {static_cast<char>(depth), 3, 0, 0, 0};
  endChunk(out, chunk);
  chunk = beginChunk(out, "PLTE");
  const int colours = std::min(1 << depth, static_cast<int>(std::size(kPalette)));
  for (int i = 0; i < colours; ++i) out.append(reinterpret_cast<const char*>(kPalette[i]), 3);
  endChunk(out, chunk);
  if (!writeRows(picture, depth, out)) return Error("png: zlib failed");
  endChunk(out, beginChunk(out, "IEND"));
  return out;
}
