#include "bounded_json.hpp"

#include <string>

using nlohmann::json;

namespace {

// The library's own DOM builder behind a check of every value: the first one past
// a bound stops the parse there.
class BoundedSax {
 public:
  BoundedSax(json& root, JsonBounds bounds) : dom_(root, false), bounds_(bounds) {}

  bool null() { return value() && dom_.null(); }
  bool boolean(bool v) { return value() && dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return value() && dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return value() && dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) { return value() && dom_.number_float(v, s); }
  bool string(json::string_t& v) { return value() && dom_.string(v); }
  bool binary(json::binary_t& v) { return value() && dom_.binary(v); }
  bool start_object(size_t n) { return open() && dom_.start_object(n); }
  bool key(json::string_t& k) { return dom_.key(k); }
  bool end_object() { return close() && dom_.end_object(); }
  bool start_array(size_t n) { return open() && dom_.start_array(n); }
  bool end_array() { return close() && dom_.end_array(); }
  bool parse_error(size_t at, const std::string& token, const nlohmann::detail::exception& e) {
    return dom_.parse_error(at, token, e);
  }

  // Why the parse stopped: "" when it did not, or for invalid JSON.
  const std::string& overBound() const { return over_; }

 private:
  bool value() {
    if (++values_ <= bounds_.values) return true;
    over_ = "body holds more than " + std::to_string(bounds_.values) + " JSON values";
    return false;
  }
  bool open() {
    if (!value()) return false;
    if (++depth_ <= bounds_.depth) return true;
    over_ = "body nests arrays and objects more than " + std::to_string(bounds_.depth) + " deep";
    return false;
  }
  bool close() {
    --depth_;
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  JsonBounds bounds_;
  size_t depth_ = 0, values_ = 0;
  std::string over_;
};

}  // namespace

Result<json> parseBoundedJson(std::string_view text, JsonBounds bounds) {
  json root;
  BoundedSax sax(root, bounds);
  bool parsed = false;
  try {
    parsed = json::sax_parse(text.begin(), text.end(), &sax);
  } catch (const std::exception& e) {  // the library's own failures, memory among them
    return Error(std::string("body could not be parsed: ") + e.what());
  }
  if (!sax.overBound().empty()) return Error(sax.overBound());
  if (!parsed) return Error("body is not valid JSON");
  return root;
}
