// Reading JSON records of text fields, and writing JSON texts and objects.
#pragma once

#include <initializer_list>
#include <map>
#include <vector>
#include <string>
#include <string_view>
#include <utility>

#include "errors.hpp"

// `s` as a JSON string: quotes, the escapes JSON requires, and also "<", ">",
// "&", U+2028 and U+2029 escaped; every byte that is not valid UTF-8 becomes \ufffd.
std::string jsonQuote(std::string_view s);

using JsonMember = std::pair<std::string_view, std::string_view>;

// An object of text members in the given order, with no blank or line break.
std::string jsonCompactObject(const std::vector<JsonMember>& members);
// An object of text members in ascending byte order of their keys, compact.
std::string jsonCompactMap(const std::map<std::string, std::string>& members);
// An object of text members in the given order, one member per line indented
// by two blanks, with no line feed after the closing brace.
std::string jsonIndentedObject(const std::vector<JsonMember>& members);

// One text field of a record and the member name it is read from.
struct JsonField {
  std::string_view name;
  std::string* target;
};

// The field that a member named `key` fills: the one named exactly `key`, else
// the first whose name equals `key` without regard to case; nullptr for none.
const JsonField* matchJsonField(std::string_view key, std::initializer_list<JsonField> fields);

// Reads `text` into the fields. A member matches a field by exact name, else
// without regard to case; later members win; other members are ignored; null
// leaves a field as it is, and so does a top-level null. Invalid JSON, trailing
// data, a top-level value other than an object or null, and a field's member
// holding anything but a string or null are errors.
Status readJsonRecord(std::string_view text, std::initializer_list<JsonField> fields);
