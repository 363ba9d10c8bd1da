#include "job.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "json.hpp"
#include "text.hpp"

namespace {

// Calls `read` with the job's fields and the member names they are read from.
template <typename F>
auto withJobFields(Job& job, F&& read) {
  return read({{"id", &job.ID},
               {"format", &job.Format},
               {"rebateRef", &job.RebateRef},
               {"escposBase64", &job.EscposBase64},
               {"createdAt", &job.CreatedAt}});
}

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// True when one of the eight bytes of `w` ends a run of plain string bytes: a
// quote, a backslash, a control character or a byte of 0x80 or above.
bool hasSpecialByte(uint64_t w) {
  auto hasZero = [](uint64_t v) { return ((v - kOnes) & ~v & kHighs) != 0; };
  bool control = ((w - kOnes * 0x20) & ~w & kHighs) != 0;
  return (w & kHighs) != 0 || control || hasZero(w ^ (kOnes * '"')) || hasZero(w ^ (kOnes * '\\'));
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The value of four hex digits at `p`, or -1.
long parseHex4(const char* p) {
  long v = 0;
  for (int k = 0; k < 4; ++k) {
    int d = hexDigit(p[k]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}

// Reads the escape whose backslash is at `p` into `rune`; gives the end of the
// escape, or nullptr when it is not a valid JSON escape (a surrogate that is
// not part of a high-low pair included).
const char* readEscape(const char* p, const char* end, char32_t& rune) {
  if (end - p < 2) return nullptr;
  switch (p[1]) {
    case '"':
    case '\\':
    case '/': rune = static_cast<char32_t>(p[1]); return p + 2;
    case 'b': rune = '\b'; return p + 2;
    case 'f': rune = '\f'; return p + 2;
    case 'n': rune = '\n'; return p + 2;
    case 'r': rune = '\r'; return p + 2;
    case 't': rune = '\t'; return p + 2;
    case 'u': break;
    default: return nullptr;
  }
  if (end - p < 6) return nullptr;
  long high = parseHex4(p + 2);
  if (high < 0 || (high >= 0xDC00 && high <= 0xDFFF)) return nullptr;
  if (high < 0xD800 || high > 0xDBFF) {
    rune = static_cast<char32_t>(high);
    return p + 6;
  }
  if (end - p < 12 || p[6] != '\\' || p[7] != 'u') return nullptr;
  long low = parseHex4(p + 8);
  if (low < 0xDC00 || low > 0xDFFF) return nullptr;
  rune = static_cast<char32_t>(0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00));
  return p + 12;
}

// A strict JSON scanner over a whole text. Each step gives false where the
// text is not JSON as the record reader accepts it; the caller then leaves
// the text to that reader, which words the error.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : begin_(text.data()), p_(begin_), end_(begin_ + text.size()) {}

  size_t offset() const { return static_cast<size_t>(p_ - begin_); }
  bool atEnd() const { return p_ == end_; }
  int peek() const { return p_ < end_ ? static_cast<unsigned char>(*p_) : -1; }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
  }

  bool consume(char c) {
    if (p_ == end_ || *p_ != c) return false;
    ++p_;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
    p_ += word.size();
    return true;
  }

  // The string at the opening quote; decoded into `out` unless that is null.
  // `escaped` is set when the string holds an escape.
  bool string(std::string* out, bool* escaped) {
    ++p_;
    const char* run = p_;  // plain bytes not yet copied to `out`
    for (;;) {
      while (end_ - p_ >= 8) {
        uint64_t w;
        std::memcpy(&w, p_, 8);
        if (hasSpecialByte(w)) break;
        p_ += 8;
      }
      if (p_ == end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (out) out->append(run, p_);
        ++p_;
        return true;
      }
      if (c < 0x20) return false;
      if (c == '\\') {
        if (out) out->append(run, p_);
        char32_t rune;
        const char* next = readEscape(p_, end_, rune);
        if (!next) return false;
        if (out) appendRune(*out, rune);
        if (escaped) *escaped = true;
        p_ = next;
        run = p_;
      } else if (c < 0x80) {
        ++p_;
      } else {
        DecodedRune d = decodeRune(std::string_view(p_, static_cast<size_t>(end_ - p_)));
        if (d.invalid()) return false;
        p_ += d.size;
      }
    }
  }

  // Any value, checked and passed over.
  bool skipValue() {
    open_.clear();
    for (;;) {
      skipSpace();
      int c = peek();
      bool ended = true;
      if (c == '{' || c == '[') {
        ++p_;
        skipSpace();
        if (!consume(c == '{' ? '}' : ']')) {
          // Deeper nesting than any job holds is left to the record reader.
          if (open_.size() >= kMaxDepth) return false;
          open_.push_back(static_cast<char>(c));
          if (c == '{' && !memberName()) return false;
          ended = false;
        }
      } else if (c == '"') {
        if (!string(nullptr, nullptr)) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (!number()) return false;
      } else if (!literal("true") && !literal("false") && !literal("null")) {
        return false;
      }
      // After a value: close containers until one goes on with another value.
      while (ended) {
        if (open_.empty()) return true;
        skipSpace();
        if (consume(',')) {
          if (open_.back() == '{' && !memberName()) return false;
          ended = false;
        } else if (consume(open_.back() == '{' ? '}' : ']')) {
          open_.pop_back();
        } else {
          return false;
        }
      }
    }
  }

 private:
  static constexpr size_t kMaxDepth = 512;
  static constexpr long kMaxMagnitude = 300;

  bool digit() const { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; }
  void digits() {
    while (digit()) ++p_;
  }

  // A number below 10^300, which surely fits a double. Larger ones are left
  // to the record reader, which rejects those that overflow.
  bool number() {
    consume('-');
    long magnitude = 0;  // digits before the point, a lone zero not counted
    if (!consume('0')) {
      if (!digit()) return false;
      for (; digit(); ++p_) ++magnitude;
    }
    if (consume('.')) {
      if (!digit()) return false;
      digits();
    }
    if (consume('e') || consume('E')) {
      bool negative = consume('-');
      if (!negative) consume('+');
      if (!digit()) return false;
      long exponent = 0;
      for (; digit(); ++p_)
        if (exponent < kMaxMagnitude * 10) exponent = exponent * 10 + (*p_ - '0');
      magnitude += negative ? -exponent : exponent;
    }
    return magnitude <= kMaxMagnitude;
  }

  // A member name inside a passed-over object, and its colon.
  bool memberName() {
    skipSpace();
    if (peek() != '"' || !string(nullptr, nullptr)) return false;
    skipSpace();
    return consume(':');
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::vector<char> open_;  // the containers a passed-over value is inside
};

// Where the payload member's string lies in the body, still JSON-escaped.
struct RawText {
  size_t begin = 0;
  size_t end = 0;
  bool escaped = false;
};

// Reads a top-level object into the fields, keeping only the place of the
// `payload` field's string. False for anything the record reader must judge.
bool scanRecord(std::string_view text, std::initializer_list<JsonField> fields, const std::string* payload,
                std::optional<RawText>& payloadText) {
  Scanner s(text);
  s.skipSpace();
  if (!s.consume('{')) return false;
  s.skipSpace();
  if (!s.consume('}')) {
    std::string key;
    for (;;) {
      if (s.peek() != '"') return false;
      key.clear();
      if (!s.string(&key, nullptr)) return false;
      s.skipSpace();
      if (!s.consume(':')) return false;
      s.skipSpace();
      const JsonField* field = matchJsonField(key, fields);
      if (!field) {
        if (!s.skipValue()) return false;
      } else if (s.peek() == '"') {
        if (field->target == payload) {
          RawText raw{s.offset() + 1, 0, false};
          if (!s.string(nullptr, &raw.escaped)) return false;
          raw.end = s.offset() - 1;
          payloadText = raw;
        } else {
          field->target->clear();
          if (!s.string(field->target, nullptr)) return false;
        }
      } else if (!s.literal("null")) {
        return false;  // a value of another kind: the record reader words the error
      }
      s.skipSpace();
      if (s.consume(',')) {
        s.skipSpace();
        continue;
      }
      if (s.consume('}')) break;
      return false;
    }
  }
  s.skipSpace();
  return s.atEnd();
}

// Moves the checked string `raw` of `body` to the front of the body, with its
// escapes decoded; gives its decoded length. Decoding only shortens, so the
// writes stay behind the reads.
size_t unescapeToFront(std::string& body, RawText raw) {
  char* out = body.data();
  const char* r = body.data() + raw.begin;
  const char* end = body.data() + raw.end;
  if (!raw.escaped) {
    std::memmove(out, r, static_cast<size_t>(end - r));
    return static_cast<size_t>(end - r);
  }
  char* w = out;
  while (r < end) {
    const void* found = std::memchr(r, '\\', static_cast<size_t>(end - r));
    const char* stop = found ? static_cast<const char*>(found) : end;
    std::memmove(w, r, static_cast<size_t>(stop - r));
    w += stop - r;
    r = stop;
    if (r == end) break;
    char32_t rune = 0;
    r = readEscape(r, end, rune);  // checked by the scan
    w += encodeRune(rune, w);
  }
  return static_cast<size_t>(w - out);
}

}  // namespace

Result<Job> parseJob(std::string_view body) {
  Job job;
  Status read = withJobFields(job, [&](std::initializer_list<JsonField> fields) {
    return readJsonRecord(body, fields);
  });
  if (!read) return read.error();
  return job;
}

Result<Job> readJob(std::string& body) {
  Job job;
  std::optional<RawText> payload;
  bool read = withJobFields(job, [&](std::initializer_list<JsonField> fields) {
    return scanRecord(body, fields, &job.EscposBase64, payload);
  });
  if (!read) {
    // Anything unusual, errors included, goes to the record reader.
    Result<Job> general = parseJob(body);
    if (general) body.clear();
    return general;
  }
  if (payload) {
    body.resize(unescapeToFront(body, *payload));
    job.EscposBase64 = std::move(body);
  }
  body.clear();
  return job;
}
