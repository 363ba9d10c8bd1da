// Unicode text helpers and the quoting of texts for messages.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid sequence
  size_t size;    // bytes consumed; 1 for an invalid sequence, 0 at the end
  // True for an ill-formed sequence (not for a well-formed U+FFFD).
  bool invalid() const { return rune == kRuneError && size == 1; }
};

// Decodes the first UTF-8 sequence of s; overlong forms, surrogates and values
// beyond U+10FFFF are invalid and consume one byte.
DecodedRune decodeRune(std::string_view s);
// Writes `rune` (not a surrogate) as UTF-8 at `out`, which has room for 4
// bytes; gives the bytes written.
size_t encodeRune(char32_t rune, char* out);
void appendRune(std::string& out, char32_t rune);

// Unicode white space: \t \n \v \f \r, blank, U+0085, U+00A0 and the separators (Z*).
bool isSpace(char32_t rune);
// Letters, marks, numbers, punctuation, symbols and the ASCII blank.
bool isPrint(char32_t rune);

// s without leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);
// s with every trailing "/" removed.
std::string_view trimTrailingSlashes(std::string_view s);
// The fields of s between runs of Unicode white space; no empty fields.
std::vector<std::string_view> fields(std::string_view s);
// Simple Unicode case mapping, character by character; invalid bytes are kept.
std::string toUpper(std::string_view s);
std::string toLower(std::string_view s);

// s in double quotes, with backslash escapes for '"', '\\' and every
// non-printable character (\n, \t, \x.., \u...., \U........).
std::string quote(std::string_view s);

// The most bytes of an outside text (an answer body, a parser's message, a
// child's output) that one log line or error quotes.
constexpr size_t kMaxQuotedBytes = 16 * 1024;
// s cut to its first `limit` bytes followed by "…" when it is longer. The cut
// counts bytes and may split a UTF-8 character.
std::string clip(std::string_view s, size_t limit = kMaxQuotedBytes);
// The first `limit` bytes of s, or fewer: a UTF-8 character that straddles the
// cut is left out whole.
std::string_view headOf(std::string_view s, size_t limit);
