// QR Code model 1, the original QR Code (versions 1 to 14) that printers
// still print for GS ( k with model 49 and that no library encodes. Model 1
// shares model 2's finder, timing and format information; it has no alignment
// or version information, carries extension patterns along the right and
// lower edges, and places each codeword in a block of its own: 2 x 4 modules
// in the columns beside the finder patterns, 4 x 2 between them.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.hpp"

namespace symbols::qr1 {

inline constexpr int kMaxVersion = 14;
enum class Level : int { L = 0, M = 1, Q = 2, H = 3 };

inline int sizeOf(int version) { return 17 + 4 * version; }

// A level's Reed-Solomon blocks: in model 1 all blocks of a symbol are alike.
// Where they do not fill the symbol, its last codeword slots stay unused.
struct Blocks {
  int count, data, ec;
};
Blocks blocksOf(int version, Level level);

// The codeword slots in the order the codewords fill them, each the modules
// (x, y) of its eight bits, most significant first.
using Slot = std::array<std::pair<int, int>, 8>;
std::vector<Slot> slots(int version);

// 1 for the modules of function patterns (finders with their separators,
// timing, format information and its dark module, extension patterns).
std::vector<uint8_t> functionModules(int version);

// The data mask condition of mask 0..7 at column x, row y (as model 2's).
bool maskBit(int mask, int x, int y);

// The 15 format information bits: the level and mask with their BCH code,
// under model 1's own XOR mask.
uint16_t formatBits(Level level, int mask);
inline constexpr uint16_t kFormatMask = 0x2825;

// The error correction codewords of `data` over GF(256) (x^8+x^4+x^3+x^2+1),
// from the generator whose roots are a^0..a^(ecCount-1).
std::vector<uint8_t> reedSolomon(const std::vector<uint8_t>& data, int ecCount);

// A symbol's modules, size x size, row-major, 1 = dark.
struct Symbol {
  int version = 0, size = 0, mask = 0;
  std::vector<uint8_t> dark;
};

// Encodes the bytes in the smallest version that holds them at the level, in
// one mode (numeric, alphanumeric or 8-bit bytes, the shortest that fits).
[[nodiscard]] Result<Symbol> encode(std::string_view data, Level level);

}  // namespace symbols::qr1
