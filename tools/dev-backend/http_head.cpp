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
