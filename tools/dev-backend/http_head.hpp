// Where an HTTP request's head (its request line and header fields) ends in the
// bytes come so far, and whether it keeps within its bounds. Reads as the HTTP
// server does: the head ends at the first line that is exactly CR LF.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct HeadLimits {
  size_t bytes = 64 << 10;      // the whole head
  size_t fields = 100;          // header field lines
  size_t fieldBytes = 8 << 10;  // one header field line, its line end included
};

struct HeadScan {
  enum State { Partial, Whole, TooLarge } state = Partial;
  size_t size = 0;       // Whole: the head's length, its empty line included
  std::string problem;   // TooLarge: the bound it passed, in words
};

// Scans a head as its bytes come: each call is given all the bytes so far and
// goes on from where the last one stopped.
class HeadScanner {
 public:
  explicit HeadScanner(HeadLimits limits = {}) : limits_(limits) {}
  HeadScan scan(std::string_view bytes);

 private:
  HeadScan tooLarge(std::string problem) const;

  HeadLimits limits_;
  size_t lineStart_ = 0;  // the first line not yet whole
  size_t searched_ = 0;   // bytes of it searched for its end
  size_t lines_ = 0;      // whole lines so far, the request line among them
};

// How a whole head frames its body, as far as it need be known to read a small body
// before the server does: none, a length given once in plain digits, or anything else
// (chunked, an Expect field, a length given twice or not in digits), left to the server.
struct HeadBody {
  enum Kind { None, Length, Other } kind = None;
  size_t length = 0;  // Length: the body's
};
HeadBody bodyOf(std::string_view head);
