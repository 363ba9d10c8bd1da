#include "qr_model1.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>

#include "escpos_writer.hpp"
#include "receipt_render.hpp"

using namespace std::string_literals;
namespace qr1 = symbols::qr1;

namespace {

// A model 1 symbol as printed: GS ( k with model 49, module size, level, store and print.
std::string model1Stream(const std::string& data, int moduleSize, char level) {
  escpos::Writer w;
  w.initialize().align(escpos::Align::Center).line();
  w.function(escpos::GS, 'k', "\x31\x41\x31\x00"s);
  w.qr(data, moduleSize, level);
  return w.take();
}

// The modules sampled back from the paper: the symbol's upper left corner is
// the first row and column with ink, the size follows from its width.
struct Grid {
  int size = 0;
  std::vector<uint8_t> dark;
  bool at(int x, int y) const { return dark[static_cast<size_t>(y) * size + x] != 0; }
};
std::optional<Grid> sample(const ReceiptPicture& p, int moduleSize) {
  int top = -1, left = p.paperWidth, right = -1;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.paperWidth; ++x)
      if (p.at(x, y) == kInk) {
        if (top < 0) top = y;
        left = std::min(left, x);
        right = std::max(right, x);
      }
  if (top < 0) return std::nullopt;
  Grid g;
  g.size = (right - left + 1) / moduleSize;
  for (int y = 0; y < g.size; ++y)
    for (int x = 0; x < g.size; ++x)
      g.dark.push_back(p.at(left + x * moduleSize + moduleSize / 2, top + y * moduleSize + moduleSize / 2) == kInk);
  return g;
}

// The format information as the reader finds it: both copies agree and are a
// BCH code word under model 1's mask, which model 2's mask does not make one.
bool bchValid(unsigned bits) {
  unsigned rem = bits;
  for (int i = 14; i >= 10; --i)
    if (rem & (1u << i)) rem ^= 0x537u << (i - 10);
  return rem == 0;
}
struct Format {
  int level, mask;
};
std::optional<Format> readFormat(const Grid& g) {
  int d = g.size;
  unsigned first = 0, second = 0;
  for (int i = 0; i < 15; ++i) {
    int a = i < 6 ? i : i < 8 ? i + 1 : 8, b = i < 8 ? 8 : i == 8 ? 7 : 14 - i;
    first |= static_cast<unsigned>(g.at(b, a)) << i;
    second |= static_cast<unsigned>(i < 8 ? g.at(d - 1 - i, 8) : g.at(8, d - 15 + i)) << i;
  }
  if (first != second || bchValid(first ^ 0x5412) || !bchValid(first ^ 0x2825)) return std::nullopt;
  unsigned data = (first ^ 0x2825) >> 10;
  static constexpr int kLevels[] = {1, 0, 3, 2};  // format bits M 00, L 01, H 10, Q 11
  return Format{kLevels[data >> 3], static_cast<int>(data & 7)};
}

// A block is a Reed-Solomon code word when it vanishes at a^0..a^(ec-1).
bool rsValid(const std::vector<uint8_t>& block, int ec) {
  auto mul = [](int a, int b) {
    int r = 0;
    for (; b; b >>= 1, a = a & 0x80 ? (a << 1) ^ 0x11d : a << 1)
      if (b & 1) r ^= a;
    return r;
  };
  for (int i = 0, root = 1; i < ec; ++i, root = mul(root, 2)) {
    int s = 0;
    for (uint8_t c : block) s = mul(s, root) ^ c;
    if (s) return false;
  }
  return true;
}

struct BitReader {
  const std::vector<uint8_t>& bytes;
  size_t at = 0;
  unsigned take(int n) {
    unsigned v = 0;
    for (int i = 0; i < n; ++i, ++at) v = v << 1 | ((bytes[at / 8] >> (7 - at % 8)) & 1);
    return v;
  }
};

// The data bytes of one segment after the four zero bits that begin a model 1 stream.
std::optional<std::string> readData(const std::vector<uint8_t>& data, int version) {
  static const std::string kAlnum = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
  BitReader r{data};
  if (r.take(4) != 0) return std::nullopt;
  unsigned mode = r.take(4);
  bool large = version >= 10;
  std::string out;
  if (mode == 4) {
    for (unsigned n = r.take(large ? 16 : 8); n; --n) out += static_cast<char>(r.take(8));
  } else if (mode == 2) {
    unsigned n = r.take(large ? 11 : 9);
    for (; n >= 2; n -= 2) {
      unsigned v = r.take(11);
      out += kAlnum[v / 45];
      out += kAlnum[v % 45];
    }
    if (n) out += kAlnum[r.take(6)];
  } else if (mode == 1) {
    unsigned n = r.take(large ? 12 : 10);
    for (; n >= 3; n -= 3) out += std::to_string(1000 + r.take(10)).substr(1);
    if (n == 2) out += std::to_string(100 + r.take(7)).substr(1);
    if (n == 1) out += std::to_string(r.take(4));
  } else {
    return std::nullopt;
  }
  return out;
}

// Reads a printed model 1 symbol: format, unmasking, codewords, the blocks'
// error correction, the data. Fails with the step that went wrong.
struct Read {
  std::string error, data;
  int version = 0, level = -1;
};
Read failed(std::string why) { return {std::move(why), "", 0, -1}; }
Read readModel1(const ReceiptPicture& picture, int moduleSize) {
  auto grid = sample(picture, moduleSize);
  if (!grid || (grid->size - 17) % 4 || grid->size < 21 || grid->size > 73) return failed("no symbol of a model 1 size");
  int version = (grid->size - 17) / 4;
  auto format = readFormat(*grid);
  if (!format) return failed("no model 1 format information");
  std::vector<uint8_t> words;
  for (const qr1::Slot& s : qr1::slots(version)) {
    uint8_t w = 0;
    for (auto [x, y] : s) w = static_cast<uint8_t>(w << 1 | (grid->at(x, y) != qr1::maskBit(format->mask, x, y)));
    words.push_back(w);
  }
  qr1::Blocks b = qr1::blocksOf(version, static_cast<qr1::Level>(format->level));
  std::vector<uint8_t> data;
  for (int k = 0; k < b.count; ++k) {
    auto d = words.begin() + k * b.data, e = words.begin() + b.count * b.data + k * b.ec;
    std::vector<uint8_t> block(d, d + b.data);
    block.insert(block.end(), e, e + b.ec);
    if (!rsValid(block, b.ec)) return failed("block " + std::to_string(k) + " fails its error correction");
    data.insert(data.end(), d, d + b.data);
  }
  auto text = readData(data, version);
  if (!text) return failed("no data segment");
  return {"", *text, version, format->level};
}

struct Case {
  const char* what;
  std::string data;
  char level;
  int version;  // the smallest that holds the data
};

class Model1 : public testing::TestWithParam<Case> {};

TEST_P(Model1, PrintedSymbolsReadBack) {
  const Case& c = GetParam();
  constexpr int kModule = 3;
  ReceiptOptions options;
  options.paperWidth = 576;
  ReceiptPicture p = renderReceipt(model1Stream(c.data, kModule, c.level), options);
  EXPECT_TRUE(p.notes.empty()) << p.notes.front();
  Read r = readModel1(p, kModule);
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.data, c.data);
  EXPECT_EQ(r.version, c.version);
  EXPECT_EQ(r.level, c.level - '0');
}

std::string bytes(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>(i * 37 % 256);
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Symbols, Model1,
    testing::Values(
        // Numeric, alphanumeric and byte segments at each level.
        Case{"numeric_L", "0123456789012", '0', 1}, Case{"alnum_M", "HELLO WORLD", '1', 1},
        Case{"bytes_Q", "https://tarnwick.example/r/2041", '2', 3}, Case{"bytes_H", "R-2041", '3', 1},
        // Two blocks (version 6 M), and NUL and high bytes.
        Case{"two_blocks", bytes(100), '1', 6},
        // Version 7 leaves two codeword slots unused at H; versions 10 and up count in 16 bits.
        Case{"unused_slots", bytes(60), '3', 7}, Case{"v10_count", bytes(250), '0', 10},
        // The largest: 486 bytes at L fill version 14.
        Case{"largest", bytes(486), '0', 14}),
    [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.what); });

TEST(Model1, TooMuchDataIsRefusedWithAMarker) {
  ReceiptPicture p = renderReceipt(model1Stream(bytes(487), 3, '0'));
  ASSERT_EQ(p.notes.size(), 1u);
  EXPECT_EQ(p.notes[0], "QR model 1: 487 bytes do not fit");
}

// Every module not in a function pattern belongs to one codeword slot, and the
// slots number as many as each version's codewords.
TEST(Model1, SlotsCoverTheDataRegionOnce) {
  constexpr int kCodewords[] = {26, 46, 72, 100, 134, 170, 212, 256, 306, 358, 416, 476, 542, 610};
  for (int v = 1; v <= qr1::kMaxVersion; ++v) {
    SCOPED_TRACE(v);
    int d = qr1::sizeOf(v);
    auto slots = qr1::slots(v);
    EXPECT_EQ(static_cast<int>(slots.size()), kCodewords[v - 1]);
    // Finders with separators, the timing row and column, format information
    // and the dark module, and 8 modules for each extension pattern (v / 2 on each edge).
    int function = 3 * 64 + 2 * (d - 16) + 31 + 2 * (v / 2) * 8;
    EXPECT_EQ(static_cast<int>(slots.size()) * 8, d * d - function);
    std::set<std::pair<int, int>> seen;
    for (const auto& s : slots)
      for (auto xy : s) {
        auto [x, y] = xy;
        bool finder = (x < 8 && y < 8) || (x >= d - 8 && y < 8) || (x < 8 && y >= d - 8);
        bool timingOrFormat = x == 6 || y == 6 || (x == 8 && (y < 9 || y >= d - 8)) || (y == 8 && (x < 9 || x >= d - 8));
        EXPECT_FALSE(finder || timingOrFormat) << x << "," << y;
        EXPECT_TRUE(seen.insert(xy).second) << x << "," << y;
      }
  }
}

// The blocks of each version and level fill its codeword slots, leaving at most four unused.
TEST(Model1, BlockTablesFitTheirSymbols) {
  for (int v = 1; v <= qr1::kMaxVersion; ++v)
    for (int l = 0; l < 4; ++l) {
      qr1::Blocks b = qr1::blocksOf(v, static_cast<qr1::Level>(l));
      int used = b.count * (b.data + b.ec), slots = static_cast<int>(qr1::slots(v).size());
      EXPECT_LE(used, slots) << v << " " << l;
      EXPECT_GE(used, slots - 4) << v << " " << l;
    }
}

}  // namespace
