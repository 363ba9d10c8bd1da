// QR Code model 1 after the model 1 annex of the QR Code standard (ISO/IEC
// 18004:2000 Annex M, first published as AIM ITS/97-001). The finder, timing,
// format information, data masks and bit stream are model 2's; what differs
// is below: the block tables, the extension patterns, the codeword blocks and
// the four zero bits that begin the bit stream.
#include "qr_model1.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace symbols::qr1 {
namespace {

// Per version, for L, M, Q, H: blocks, data and error correction codewords per block.
constexpr std::array<std::array<Blocks, 4>, kMaxVersion> kBlocks{{
    {{{1, 19, 7}, {1, 16, 10}, {1, 13, 13}, {1, 9, 17}}},
    {{{1, 36, 10}, {1, 30, 16}, {1, 24, 22}, {1, 16, 30}}},
    {{{1, 57, 15}, {1, 44, 28}, {1, 36, 36}, {1, 24, 48}}},
    {{{1, 80, 20}, {1, 60, 40}, {1, 50, 50}, {1, 34, 66}}},
    {{{1, 108, 26}, {1, 82, 52}, {1, 68, 66}, {2, 23, 44}}},
    {{{1, 136, 34}, {2, 53, 32}, {2, 43, 42}, {2, 29, 56}}},
    {{{1, 170, 42}, {2, 66, 40}, {2, 54, 52}, {3, 24, 46}}},
    {{{2, 104, 24}, {2, 80, 48}, {2, 64, 64}, {3, 29, 56}}},
    {{{2, 123, 30}, {2, 93, 60}, {3, 52, 50}, {3, 34, 68}}},
    {{{2, 145, 34}, {2, 111, 68}, {3, 61, 58}, {4, 31, 58}}},
    {{{2, 168, 40}, {4, 64, 40}, {4, 52, 52}, {5, 29, 54}}},
    {{{2, 192, 46}, {4, 73, 46}, {4, 61, 58}, {5, 33, 62}}},
    {{{3, 144, 36}, {4, 83, 52}, {4, 69, 66}, {6, 32, 58}}},
    {{{3, 163, 40}, {4, 92, 60}, {5, 62, 60}, {6, 35, 66}}},
}};

// A codeword block's modules from its lower right corner: right to left, then up.
Slot block(int right, int bottom, int width) {
  Slot s;
  for (int b = 0; b < 8; ++b) s[static_cast<size_t>(b)] = {right - b % width, bottom - b / width};
  return s;
}

// The extension patterns: 2 x 4 blocks on the right edge at every other
// block of its column, 4 x 2 blocks on the lower edge at every other
// column group; given by their lower right corners and widths.
struct Extension {
  int right, bottom, width;
};
std::vector<Extension> extensions(int version) {
  int d = sizeOf(version);
  std::vector<Extension> out;
  for (int i = 2; i < version + 1; i += 2) out.push_back({d - 1, d - 1 - 4 * i, 2});
  for (int j = 3; j < version + 2; j += 2) out.push_back({d - 5 - (j - 2) * 4, d - 1, 4});
  return out;
}

int penalty(const std::vector<uint8_t>& m, int d);

// GF(256) with the QR Code's polynomial, as exponent and logarithm tables.
struct Field {
  std::array<uint8_t, 512> exp{};
  std::array<int, 256> log{};
  Field() {
    int x = 1;
    for (int i = 0; i < 255; ++i) {
      exp[static_cast<size_t>(i)] = exp[static_cast<size_t>(i + 255)] = static_cast<uint8_t>(x);
      log[static_cast<size_t>(x)] = i;
      x <<= 1;
      if (x & 0x100) x ^= 0x11d;
    }
  }
  uint8_t mul(uint8_t a, uint8_t b) const {
    return a && b ? exp[static_cast<size_t>(log[a] + log[b])] : 0;
  }
};
const Field& field() {
  static const Field f;
  return f;
}

// The bit stream, most significant bit first.
struct Bits {
  std::vector<uint8_t> bytes;
  int length = 0;
  void put(unsigned value, int n) {
    for (int i = n - 1; i >= 0; --i) {
      if (length % 8 == 0) bytes.push_back(0);
      if ((value >> i) & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> (length % 8));
      ++length;
    }
  }
};

constexpr std::string_view kAlphanumeric = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
enum Mode { kNumeric = 1, kAlnum = 2, kByte = 4 };

Mode modeFor(std::string_view data) {
  if (std::all_of(data.begin(), data.end(), [](char c) { return c >= '0' && c <= '9'; })) return kNumeric;
  if (std::all_of(data.begin(), data.end(), [](char c) { return kAlphanumeric.find(c) != std::string_view::npos; }))
    return kAlnum;
  return kByte;
}

int countBits(Mode mode, int version) {
  bool large = version >= 10;
  if (mode == kNumeric) return large ? 12 : 10;
  if (mode == kAlnum) return large ? 11 : 9;
  return large ? 16 : 8;
}

int payloadBits(Mode mode, size_t n) {
  int len = static_cast<int>(n);
  if (mode == kNumeric) return len / 3 * 10 + (len % 3 == 2 ? 7 : len % 3 == 1 ? 4 : 0);
  if (mode == kAlnum) return len / 2 * 11 + (len % 2) * 6;
  return len * 8;
}

// The data codewords: four zero bits, the mode and character count, the
// data, a terminator and the pad codewords.
std::vector<uint8_t> dataCodewords(std::string_view data, Mode mode, int version, int capacity) {
  Bits bits;
  bits.put(0, 4);
  bits.put(mode, 4);
  bits.put(static_cast<unsigned>(data.size()), countBits(mode, version));
  auto value = [](char c) { return static_cast<unsigned>(kAlphanumeric.find(c)); };
  size_t step = mode == kNumeric ? 3 : mode == kAlnum ? 2 : 1;
  for (size_t i = 0; i < data.size(); i += step) {
    std::string_view part = data.substr(i, step);
    if (mode == kByte) {
      bits.put(static_cast<unsigned char>(part[0]), 8);
    } else if (mode == kNumeric) {
      bits.put(static_cast<unsigned>(std::stoi(std::string(part))), part.size() == 3 ? 10 : part.size() == 2 ? 7 : 4);
    } else {
      bits.put(part.size() == 2 ? value(part[0]) * 45 + value(part[1]) : value(part[0]), part.size() == 2 ? 11 : 6);
    }
  }
  bits.put(0, std::min(4, capacity * 8 - bits.length));
  std::vector<uint8_t> words = std::move(bits.bytes);
  for (bool ec = true; static_cast<int>(words.size()) < capacity; ec = !ec) words.push_back(ec ? 0xec : 0x11);
  return words;
}

// The codewords in placement order: unlike model 2, model 1 does not
// interleave its blocks. The data codewords come as they are, then each
// block's error correction codewords, block after block.
std::vector<uint8_t> withErrorCorrection(std::vector<uint8_t> words, const Blocks& b) {
  for (int k = 0; k < b.count; ++k) {
    std::vector<uint8_t> data(words.begin() + k * b.data, words.begin() + (k + 1) * b.data);
    std::vector<uint8_t> ec = reedSolomon(data, b.ec);
    words.insert(words.end(), ec.begin(), ec.end());
  }
  return words;
}

void drawFinder(std::vector<uint8_t>& m, int d, int left, int top) {
  for (int y = 0; y < 7; ++y)
    for (int x = 0; x < 7; ++x) {
      int ring = std::max(std::abs(x - 3), std::abs(y - 3));
      m[static_cast<size_t>(top + y) * d + left + x] = ring != 2;
    }
}

// The function patterns' dark modules, format information aside.
std::vector<uint8_t> functionDark(int version) {
  int d = sizeOf(version);
  std::vector<uint8_t> m(static_cast<size_t>(d) * d, 0);
  drawFinder(m, d, 0, 0);
  drawFinder(m, d, d - 7, 0);
  drawFinder(m, d, 0, d - 7);
  for (int i = 8; i < d - 8; ++i) {
    m[static_cast<size_t>(6) * d + i] = i % 2 == 0;
    m[static_cast<size_t>(i) * d + 6] = i % 2 == 0;
  }
  m[static_cast<size_t>(d - 8) * d + 8] = 1;  // the dark module beside the lower left finder
  // Each extension pattern: its outer line (along the symbol's edge) dark, its inner line light.
  for (const Extension& e : extensions(version)) {
    for (int b = 0; b < 8; ++b) {
      int x = e.right - b % e.width, y = e.bottom - b / e.width;
      bool outer = e.width == 2 ? x == e.right : y == e.bottom;
      m[static_cast<size_t>(y) * d + x] = outer;
    }
  }
  return m;
}

void writeFormat(std::vector<uint8_t>& m, int d, uint16_t format) {
  for (int i = 0; i < 15; ++i) {
    uint8_t bit = (format >> i) & 1;
    // Around the upper left finder: bits 0..7 up column 8, bits 8..14 along row 8, skipping the timing.
    int a = i < 6 ? i : i < 8 ? i + 1 : 8;
    int b = i < 8 ? 8 : i == 8 ? 7 : 14 - i;
    m[static_cast<size_t>(a) * d + b] = bit;
    // Beside the other finders: bits 0..7 along row 8 leftwards from the right edge, 8..14 up column 8.
    if (i < 8) m[static_cast<size_t>(8) * d + d - 1 - i] = bit;
    else m[static_cast<size_t>(d - 15 + i) * d + 8] = bit;
  }
}

}  // namespace

Blocks blocksOf(int version, Level level) {
  return kBlocks[static_cast<size_t>(version - 1)][static_cast<size_t>(level)];
}

std::vector<Slot> slots(int version) {
  int d = sizeOf(version);
  std::vector<Slot> out;
  // The two column pairs at the right edge, 2 x 4 blocks from the bottom up to
  // the upper right finder; the outer pair gives way to the extension patterns.
  for (int pair = 0; pair < 2; ++pair)
    for (int i = 0; i < version + 2; ++i)
      if (pair == 1 || i % 2 == 1 || i == 0 || i == version + 1) out.push_back(block(d - 1 - 2 * pair, d - 1 - 4 * i, 2));
  // Groups of four columns between the finders, 4 x 2 blocks from the bottom
  // to the top, stepping over the timing row; the first group stops below the
  // upper right finder, every other one leaves its lowest block to an extension pattern.
  int rows = (d - 1) / 2;
  for (int j = 2; j <= version + 2; ++j)
    for (int i = 0; i < rows; ++i) {
      if ((j == 2 && i >= rows - 4) || (i == 0 && j % 2 == 1 && j != version + 2)) continue;
      out.push_back(block(d - 5 - (j - 2) * 4, d - 1 - 2 * i - (i >= rows - 3 ? 1 : 0), 4));
    }
  // The column pairs left of the timing column, 2 x 4 blocks between the left finders.
  for (int right : {8, 5, 3, 1})
    for (int i = 0; i < version; ++i) out.push_back(block(right, d - 9 - 4 * i, 2));
  return out;
}

std::vector<uint8_t> functionModules(int version) {
  int d = sizeOf(version);
  std::vector<uint8_t> f(static_cast<size_t>(d) * d, 1);
  for (const Slot& s : slots(version))
    for (auto [x, y] : s) f[static_cast<size_t>(y) * d + x] = 0;
  return f;
}

bool maskBit(int mask, int x, int y) {
  switch (mask) {
    case 0: return (y + x) % 2 == 0;
    case 1: return y % 2 == 0;
    case 2: return x % 3 == 0;
    case 3: return (y + x) % 3 == 0;
    case 4: return (y / 2 + x / 3) % 2 == 0;
    case 5: return (y * x) % 2 + (y * x) % 3 == 0;
    case 6: return ((y * x) % 2 + (y * x) % 3) % 2 == 0;
    default: return ((y + x) % 2 + (y * x) % 3) % 2 == 0;
  }
}

uint16_t formatBits(Level level, int mask) {
  static constexpr std::array<unsigned, 4> kLevelBits{1, 0, 3, 2};  // L 01, M 00, Q 11, H 10
  unsigned data = kLevelBits[static_cast<size_t>(level)] << 3 | static_cast<unsigned>(mask);
  unsigned rem = data << 10;
  for (int i = 14; i >= 10; --i)
    if (rem & (1u << i)) rem ^= 0x537u << (i - 10);
  return static_cast<uint16_t>((data << 10 | rem) ^ kFormatMask);
}

std::vector<uint8_t> reedSolomon(const std::vector<uint8_t>& data, int ecCount) {
  const Field& gf = field();
  // The generator polynomial, highest power first (its leading 1 left out).
  std::vector<uint8_t> gen(static_cast<size_t>(ecCount), 0);
  gen.insert(gen.begin(), 1);
  for (int i = 0; i < ecCount; ++i)
    for (int k = i + 1; k >= 1; --k)
      gen[static_cast<size_t>(k)] ^= gf.mul(gen[static_cast<size_t>(k - 1)], gf.exp[static_cast<size_t>(i)]);
  std::vector<uint8_t> rem(static_cast<size_t>(ecCount), 0);
  for (uint8_t byte : data) {
    uint8_t factor = byte ^ rem[0];
    rem.erase(rem.begin());
    rem.push_back(0);
    for (int k = 0; k < ecCount; ++k) rem[static_cast<size_t>(k)] ^= gf.mul(gen[static_cast<size_t>(k + 1)], factor);
  }
  return rem;
}

Result<Symbol> encode(std::string_view data, Level level) {
  Mode mode = modeFor(data);
  int version = 1;
  for (; version <= kMaxVersion; ++version) {
    Blocks b = blocksOf(version, level);
    if (4 + 4 + countBits(mode, version) + payloadBits(mode, data.size()) <= b.count * b.data * 8) break;
  }
  if (version > kMaxVersion) return Error(std::to_string(data.size()) + " bytes do not fit");
  Blocks b = blocksOf(version, level);
  std::vector<uint8_t> words = withErrorCorrection(dataCodewords(data, mode, version, b.count * b.data), b);
  std::vector<Slot> places = slots(version);
  words.resize(places.size(), 0);  // slots the blocks leave over stay light before masking
  int d = sizeOf(version);
  std::vector<uint8_t> base = functionDark(version);
  Symbol best;
  int bestScore = std::numeric_limits<int>::max();
  for (int mask = 0; mask < 8; ++mask) {
    std::vector<uint8_t> m = base;
    for (size_t w = 0; w < places.size(); ++w)
      for (int b8 = 0; b8 < 8; ++b8) {
        auto [x, y] = places[w][static_cast<size_t>(b8)];
        bool bit = (words[w] >> (7 - b8)) & 1;
        m[static_cast<size_t>(y) * d + x] = bit != maskBit(mask, x, y);
      }
    writeFormat(m, d, formatBits(level, mask));
    int score = penalty(m, d);
    if (score < bestScore) {
      bestScore = score;
      best = {version, d, mask, std::move(m)};
    }
  }
  return best;
}

namespace {

// Model 2's mask evaluation: runs of five or more, 2 x 2 blocks, finder-like
// 1:1:3:1:1 patterns, and the share of dark modules.
int penalty(const std::vector<uint8_t>& m, int d) {
  auto at = [&](int x, int y, bool rows) { return m[rows ? static_cast<size_t>(y) * d + x : static_cast<size_t>(x) * d + y]; };
  int score = 0;
  for (bool rows : {true, false})
    for (int y = 0; y < d; ++y) {
      int run = 1;
      for (int x = 1; x <= d; ++x) {
        if (x < d && at(x, y, rows) == at(x - 1, y, rows)) {
          ++run;
          continue;
        }
        if (run >= 5) score += run - 2;
        run = 1;
      }
      for (int x = 0; x + 7 <= d; ++x) {
        static constexpr std::array<uint8_t, 7> kFinder{1, 0, 1, 1, 1, 0, 1};
        bool match = true;
        for (int k = 0; k < 7 && match; ++k) match = at(x + k, y, rows) == kFinder[static_cast<size_t>(k)];
        if (match) score += 40;
      }
    }
  int dark = 0;
  for (int y = 0; y < d; ++y)
    for (int x = 0; x < d; ++x) {
      dark += m[static_cast<size_t>(y) * d + x];
      if (x + 1 < d && y + 1 < d) {
        uint8_t v = m[static_cast<size_t>(y) * d + x];
        if (m[static_cast<size_t>(y) * d + x + 1] == v && m[static_cast<size_t>(y + 1) * d + x] == v &&
            m[static_cast<size_t>(y + 1) * d + x + 1] == v)
          score += 3;
      }
    }
  score += std::abs(dark * 20 - d * d * 10) / (d * d) * 10;
  return score;
}

}  // namespace

}  // namespace symbols::qr1
