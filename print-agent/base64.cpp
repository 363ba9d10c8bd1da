#include "base64.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

namespace {

constexpr uint8_t kInvalid = 0xFF;

constexpr std::array<uint8_t, 256> makeDecodeTable() {
  std::array<uint8_t, 256> table{};
  table.fill(kInvalid);
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<uint8_t>(i);
  return table;
}

constexpr std::array<uint8_t, 256> kDecode = makeDecodeTable();

bool isLineBreak(char c) { return c == '\r' || c == '\n'; }

Error illegalAt(size_t offset) { return Error("illegal base64 data at input byte " + std::to_string(offset)); }

// Decodes `text` into `out` and gives the number of bytes written. `out` may
// be the first byte of `text` itself: a group's bytes are written only after
// its four characters have been read, and never reach past them.
Result<size_t> decodeInto(std::string_view text, char* out) {
  size_t written = 0;
  size_t i = 0;
  auto skipLineBreaks = [&] {
    while (i < text.size() && isLineBreak(text[i])) ++i;
  };

  while (true) {
    // Whole groups of four alphabet characters, the bulk of any payload.
    while (text.size() - i >= 4) {
      uint8_t a = kDecode[static_cast<unsigned char>(text[i])];
      uint8_t b = kDecode[static_cast<unsigned char>(text[i + 1])];
      uint8_t c = kDecode[static_cast<unsigned char>(text[i + 2])];
      uint8_t d = kDecode[static_cast<unsigned char>(text[i + 3])];
      if ((a | b | c | d) & 0xC0) break;  // not four alphabet characters
      uint32_t bits = uint32_t{a} << 18 | uint32_t{b} << 12 | uint32_t{c} << 6 | uint32_t{d};
      out[written] = static_cast<char>(bits >> 16);
      out[written + 1] = static_cast<char>(bits >> 8);
      out[written + 2] = static_cast<char>(bits);
      written += 3;
      i += 4;
    }

    uint8_t sextets[4] = {0, 0, 0, 0};
    size_t count = 0;      // alphabet characters of this group seen so far
    size_t groupStart = 0; // offset of the group's first character
    size_t padded = 0;     // 1 after "=", 2 after "=="
    while (count < 4) {
      if (i == text.size()) {
        if (count == 0) return written;
        return illegalAt(groupStart);  // the last group is incomplete
      }
      char c = text[i];
      uint8_t v = kDecode[static_cast<unsigned char>(c)];
      if (v != kInvalid) {
        if (count == 0) groupStart = i;
        sextets[count++] = v;
        ++i;
        continue;
      }
      if (isLineBreak(c)) {
        ++i;
        continue;
      }
      if (c != '=' || count < 2) return illegalAt(i);
      ++i;
      if (count == 2) {
        // The third character is "=": the fourth must be "=" too.
        skipLineBreaks();
        if (i == text.size()) return illegalAt(text.size());
        if (text[i] != '=') return illegalAt(i - 1);
        ++i;
      }
      padded = 4 - count;
      // Nothing but line breaks may follow the padding.
      skipLineBreaks();
      if (i < text.size()) return illegalAt(i);
      break;
    }

    uint32_t bits = uint32_t{sextets[0]} << 18 | uint32_t{sextets[1]} << 12 | uint32_t{sextets[2]} << 6 |
                    uint32_t{sextets[3]};
    size_t n = 3 - padded;
    for (size_t k = 0; k < n; ++k) out[written++] = static_cast<char>(bits >> (16 - 8 * k));
    if (padded > 0) return written;
  }
}

}  // namespace

Result<std::string> decodeBase64(std::string_view text) {
  // Every 4 input bytes give at most 3 output bytes; the output is cut to size at the end.
  std::string out(text.size() / 4 * 3, '\0');
  Result<size_t> written = decodeInto(text, out.data());
  if (!written) return written.error();
  out.resize(*written);
  return out;
}

Result<std::string> decodeBase64InPlace(std::string&& text) {
  Result<size_t> written = decodeInto(text, text.data());
  if (!written) return written.error();
  text.resize(*written);
  return std::move(text);
}

std::string encodeBase64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  for (size_t i = 0; i < in.size(); i += 3) {
    size_t n = std::min<size_t>(3, in.size() - i);
    uint32_t bits = 0;
    for (size_t k = 0; k < 3; ++k)
      bits = bits << 8 | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kAlphabet[(bits >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}
