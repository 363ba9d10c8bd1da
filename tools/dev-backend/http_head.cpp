#include "http_head.hpp"

HeadScan HeadScanner::tooLarge(std::string problem) const {
  HeadScan s;
  s.state = HeadScan::TooLarge;
  s.problem = std::move(problem);
  return s;
}

HeadScan HeadScanner::scan(std::string_view bytes) {
  for (;;) {
    size_t end = bytes.find('\n', lineStart_ + searched_);
    size_t known = end == std::string_view::npos ? bytes.size() : end + 1;  // the line's bytes so far end here
    // The request line is bounded by the whole head alone (the server answers 414 past 8 KiB).
    // Of two bounds passed, the one passed at the earlier byte counts, however the bytes came.
    bool fieldOver = lines_ > 0 && known - lineStart_ > limits_.fieldBytes;
    bool headOver = known > limits_.bytes;
    if (fieldOver && (!headOver || lineStart_ + limits_.fieldBytes < limits_.bytes))
      return tooLarge("a header field line over " + std::to_string(limits_.fieldBytes) + " bytes");
    if (headOver) return tooLarge("a request head over " + std::to_string(limits_.bytes) + " bytes");
    if (end == std::string_view::npos) {
      searched_ = bytes.size() - lineStart_;
      return {};
    }
    std::string_view line = bytes.substr(lineStart_, end + 1 - lineStart_);
    ++lines_;
    lineStart_ = end + 1;
    searched_ = 0;
    // An empty request line ends the head at once: the server refuses it without reading on.
    if (line == "\r\n" || (lines_ == 1 && line == "\n")) return {HeadScan::Whole, lineStart_, ""};
    if (lines_ - 1 > limits_.fields)
      return tooLarge("more than " + std::to_string(limits_.fields) + " header fields");
  }
}

namespace {

std::string_view trimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool namedAs(std::string_view name, std::string_view lower) {
  if (name.size() != lower.size()) return false;
  for (size_t i = 0; i < name.size(); ++i)
    if ((name[i] >= 'A' && name[i] <= 'Z' ? name[i] - 'A' + 'a' : name[i]) != lower[i]) return false;
  return true;
}

}  // namespace

HeadBody bodyOf(std::string_view head) {
  HeadBody body;
  constexpr size_t kMaxDigits = 15;  // far past any bound on a body
  // Each field line after the request line, up to the empty line; an empty request line
  // ends the head at once.
  size_t first = head.find('\n');
  if (first == std::string_view::npos || trimBlanks(head.substr(0, first)).empty()) return body;
  for (size_t end = first; end != std::string_view::npos && end + 1 < head.size();) {
    size_t start = end + 1;
    end = head.find('\n', start);
    std::string_view line = head.substr(start, (end == std::string_view::npos ? head.size() : end) - start);
    if (trimBlanks(line).empty()) break;  // the head's end
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trimBlanks(line.substr(0, colon)), value = trimBlanks(line.substr(colon + 1));
    if (namedAs(name, "transfer-encoding") || namedAs(name, "expect")) return {HeadBody::Other, 0};
    if (!namedAs(name, "content-length")) continue;
    if (body.kind != HeadBody::None || value.empty() || value.size() > kMaxDigits ||
        value.find_first_not_of("0123456789") != std::string_view::npos)
      return {HeadBody::Other, 0};
    body.kind = HeadBody::Length;
    for (char c : value) body.length = body.length * 10 + static_cast<size_t>(c - '0');
  }
  return body;
}
