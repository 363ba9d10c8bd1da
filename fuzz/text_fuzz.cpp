// The text helpers on any bytes: %q quoting, the cut of quoted texts, trimming,
// fields, case mapping, the pairing code's normalisation and the masking of a
// token in a quoted pairing answer.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "pair.hpp"
#include "text.hpp"

namespace {

bool isValidUtf8(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = decodeRune(s);
    if (d.rune == kRuneError && d.size == 1) return false;
    s.remove_prefix(d.size);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  // %q: one valid UTF-8 text in double quotes, without a raw control character.
  std::string q = quote(text);
  FUZZ_CHECK(q.size() >= 2 && q.front() == '"' && q.back() == '"');
  FUZZ_CHECK(isValidUtf8(q));
  for (char c : q) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);

  size_t limit = size > 0 ? data[0] : 0;
  std::string cut = clip(text, limit);
  if (text.size() <= limit)
    FUZZ_CHECK(cut == text);
  else
    FUZZ_CHECK(cut == std::string(text.substr(0, limit)) + "\xE2\x80\xA6");

  std::string_view trimmed = trimSpace(text);
  FUZZ_CHECK(text.find(trimmed) != std::string_view::npos);
  FUZZ_CHECK(trimSpace(trimmed) == trimmed);
  for (std::string_view field : fields(text)) {
    FUZZ_CHECK(!field.empty());
    FUZZ_CHECK(trimSpace(field) == field);
  }
  (void)toUpper(text);
  (void)toLower(text);
  std::string code = normalizeCode(text);
  FUZZ_CHECK(code.find(' ') == std::string::npos && code.find('-') == std::string::npos);

  // Valid sequences survive a decode and an encode unchanged.
  for (std::string_view rest = text; !rest.empty();) {
    DecodedRune d = decodeRune(rest);
    FUZZ_CHECK(d.size >= 1 && d.size <= 4);
    if (!(d.rune == kRuneError && d.size == 1)) {
      std::string again;
      appendRune(again, d.rune);
      FUZZ_CHECK(again == rest.substr(0, d.size));
    }
    rest.remove_prefix(d.size);
  }

  // An answer and a token, split at the first NUL: the masked answer never holds the token.
  size_t nul = text.find('\0');
  std::string_view answer = text.substr(0, nul);
  std::string_view token = nul == std::string_view::npos ? std::string_view() : text.substr(nul + 1);
  std::string masked = maskToken(answer, token);
  if (!token.empty()) FUZZ_CHECK(masked.find(token) == std::string::npos);
  return 0;
}
