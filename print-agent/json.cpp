#include "json.hpp"

#include <nlohmann/json.hpp>

#include "text.hpp"

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      s.remove_prefix(1);
      switch (b) {
        case '"': out += "\\\""; continue;
        case '\\': out += "\\\\"; continue;
        case '\b': out += "\\b"; continue;
        case '\f': out += "\\f"; continue;
        case '\n': out += "\\n"; continue;
        case '\r': out += "\\r"; continue;
        case '\t': out += "\\t"; continue;
      }
      if (b < 0x20 || b == '<' || b == '>' || b == '&') {
        out += "\\u00";
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0xF]);
      } else {
        out.push_back(static_cast<char>(b));
      }
      continue;
    }
    DecodedRune d = decodeRune(s);
    if (d.invalid()) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  out.push_back('"');
}

template <typename Members>
std::string compact(const Members& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out.push_back(',');
    first = false;
    appendQuoted(out, key);
    out.push_back(':');
    appendQuoted(out, value);
  }
  out.push_back('}');
  return out;
}

bool equalFold(std::string_view a, std::string_view b) { return toLower(a) == toLower(b); }

const char* kindName(int kind) {
  static const char* const names[] = {"null", "bool", "number", "string", "object", "array"};
  return names[kind];
}

// The library's parse error without the text it last read, which may hold a
// secret of the document (a token before a stray line, or a file cut off
// mid-write). What stays is the position, the fault and what was expected.
std::string withoutFragment(const std::string& what) {
  static const std::string_view kExpected[] = {
      "true literal", "false literal", "null literal", "string literal", "number literal",
      "'['", "'{'", "']'", "'}'", "':'", "','", "end of input", "'[', '{', or a literal",
  };
  size_t fragment = what.find("; last read: '");
  if (fragment == std::string::npos) return what;
  std::string kept = what.substr(0, fragment);
  // "; expected X" follows the fragment; X is taken only when it is the library's own.
  if (size_t at = what.rfind("'; expected "); at != std::string::npos && at >= fragment) {
    std::string_view tail = std::string_view(what).substr(at + 12);
    for (std::string_view name : kExpected)
      if (tail == name) kept.append("; expected ").append(name);
  }
  return kept;
}

// Streams the document, applying each top-level member to its field as it
// arrives, so that no document tree is built.
class RecordReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  enum Kind { Null, Bool, Number, String, Object, Array };

  explicit RecordReader(std::initializer_list<JsonField> fields) : fields_(fields) {}

  bool null() override { return scalar(Null, nullptr); }
  bool boolean(bool) override { return scalar(Bool, nullptr); }
  bool number_integer(number_integer_t) override { return scalar(Number, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return scalar(Number, nullptr); }
  bool number_float(number_float_t, const string_t&) override { return scalar(Number, nullptr); }
  bool string(string_t& val) override { return scalar(String, &val); }
  bool binary(binary_t&) override { return scalar(Object, nullptr); }
  bool start_object(std::size_t) override { return open(Object); }
  bool start_array(std::size_t) override { return open(Array); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& k) override {
    if (depth_ == 1) field_ = matchJsonField(k, fields_);
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (size_t end = what.find("] "); !what.empty() && what[0] == '[' && end != std::string::npos)
      what.erase(0, end + 2);
    syntaxError_ = clip(withoutFragment(what));
    return false;
  }

  Status result() const {
    if (!syntaxError_.empty()) return Error(syntaxError_);
    if (!typeError_.empty()) return Error(typeError_);
    return {};
  }

 private:
  // A value at depth 0 is the document; at depth 1 it belongs to the last key.
  bool scalar(Kind kind, std::string* text) {
    if (depth_ == 0) {
      if (kind != Null) noteTypeError(std::string("cannot read ") + kindName(kind) + " as an object");
    } else if (depth_ == 1) {
      assign(kind, text);
    }
    return true;
  }

  bool open(Kind kind) {
    if (depth_ == 0 && kind == Array) noteTypeError("cannot read array as an object");
    if (depth_ == 1) assign(kind, nullptr);
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  void assign(Kind kind, std::string* text) {
    if (!field_) return;
    if (kind == String) {
      *field_->target = std::move(*text);
    } else if (kind != Null) {
      noteTypeError(std::string("cannot read ") + kindName(kind) + " into field " +
                    quote(field_->name) + " of type string");
    }
    field_ = nullptr;
  }

  void noteTypeError(std::string text) {
    if (typeError_.empty()) typeError_ = std::move(text);
  }

  std::initializer_list<JsonField> fields_;
  const JsonField* field_ = nullptr;
  int depth_ = 0;
  std::string syntaxError_;
  std::string typeError_;
};

}  // namespace

const JsonField* matchJsonField(std::string_view key, std::initializer_list<JsonField> fields) {
  for (const JsonField& f : fields)
    if (f.name == key) return &f;
  for (const JsonField& f : fields)
    if (equalFold(f.name, key)) return &f;
  return nullptr;
}

std::string jsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendQuoted(out, s);
  return out;
}

std::string jsonCompactObject(const std::vector<JsonMember>& members) { return compact(members); }

std::string jsonCompactMap(const std::map<std::string, std::string>& members) { return compact(members); }

std::string jsonIndentedObject(const std::vector<JsonMember>& members) {
  if (members.size() == 0) return "{}";
  std::string out = "{\n";
  size_t i = 0;
  for (const auto& [key, value] : members) {
    out += "  ";
    appendQuoted(out, key);
    out += ": ";
    appendQuoted(out, value);
    out += ++i < members.size() ? ",\n" : "\n";
  }
  out.push_back('}');
  return out;
}

Status readJsonRecord(std::string_view text, std::initializer_list<JsonField> fields) {
  RecordReader reader(fields);
  nlohmann::json::sax_parse(text, &reader);
  return reader.result();
}
