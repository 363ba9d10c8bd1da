#include "http_head.hpp"

#include <gtest/gtest.h>

namespace {

std::string fields(int n, const std::string& line = "X-F: v\r\n") {
  std::string out;
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

}  // namespace

TEST(HeadScanner, EndsAtTheFirstEmptyLineWithinItsBounds) {
  const std::string get = "GET / HTTP/1.1\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    HeadScan::State state;
    size_t size;  // Whole: where the head ends
    std::string problem;
  } cases[] = {
      {"whole, a body after it", get + "Host: a\r\n\r\nbody", HeadScan::Whole, get.size() + 11, ""},
      {"no fields", get + "\r\n", HeadScan::Whole, get.size() + 2, ""},
      {"not yet ended", get + "Host: a\r\n", HeadScan::Partial, 0, ""},
      // The server ends a head only at CR LF alone: a bare LF line is no end.
      {"bare line feeds", get + "Host: a\n\n", HeadScan::Partial, 0, ""},
      {"an empty request line", "\r\nGET", HeadScan::Whole, 2, ""},
      {"100 fields", get + fields(100) + "\r\n", HeadScan::Whole, get.size() + 800 + 2, ""},
      {"101 fields", get + fields(101), HeadScan::TooLarge, 0, "more than 100 header fields"},
      {"a field of 8 KiB", get + "X: " + std::string(8192 - 5, 'v') + "\r\n\r\n", HeadScan::Whole,
       get.size() + 8192 + 2, ""},
      {"a field over 8 KiB", get + "X: " + std::string(8192 - 4, 'v') + "\r\n", HeadScan::TooLarge, 0,
       "a header field line over 8192 bytes"},
      {"a field over 8 KiB not yet ended", get + "X: " + std::string(9000, 'v'), HeadScan::TooLarge, 0,
       "a header field line over 8192 bytes"},
      {"a head over 64 KiB", get + fields(9, "X: " + std::string(8000, 'v') + "\r\n"), HeadScan::TooLarge, 0,
       "a request head over 65536 bytes"},
      // The request line is the server's to bound (414).
      {"a request line of 20 KiB", "GET /" + std::string(20000, 'p') + " HTTP/1.1\r\n\r\n", HeadScan::Whole, 20018, ""},
  };
  for (const Case& c : cases) {
    HeadScanner scanner;
    HeadScan s = scanner.scan(c.bytes);
    EXPECT_EQ(s.state, c.state) << c.name;
    EXPECT_EQ(s.problem, c.problem) << c.name;
    if (c.state == HeadScan::Whole) {
      EXPECT_EQ(s.size, c.size) << c.name;
    }
  }
}

TEST(HeadScanner, ReadsOnAsTheBytesCome) {
  const std::string head = "POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\n";
  // A byte at a time, as a slow client sends: the end is found where it is, and no sooner.
  HeadScanner scanner;
  for (size_t n = 1; n < head.size(); ++n) ASSERT_EQ(scanner.scan(head.substr(0, n)).state, HeadScan::Partial) << n;
  HeadScan whole = scanner.scan(head + "ok");
  EXPECT_EQ(whole.state, HeadScan::Whole);
  EXPECT_EQ(whole.size, head.size());
  // Fields counted across calls.
  HeadScanner counting;
  std::string bytes = "GET / HTTP/1.1\r\n";
  for (int i = 0; i < 100; ++i) ASSERT_EQ(counting.scan(bytes += "X: 1\r\n").state, HeadScan::Partial);
  EXPECT_EQ(counting.scan(bytes += "X: 1\r\n").state, HeadScan::TooLarge);
}

// A body is read before the server's workers take the request only when its length is
// given once, plainly; anything else is the server's to read.
TEST(HeadBody, ALengthGivenOncePlainlyElseTheServers) {
  const std::string post = "POST /x HTTP/1.1\r\nHost: a\r\n";
  struct Case {
    const char* name;
    std::string fields;
    HeadBody::Kind kind;
    size_t length;
  } cases[] = {
      {"no body", "", HeadBody::None, 0},
      {"a length", "Content-Length: 65536\r\n", HeadBody::Length, 65536},
      {"any case, blanks around", "content-LENGTH :\t12 \r\n", HeadBody::Length, 12},
      {"zero", "Content-Length: 0\r\n", HeadBody::Length, 0},
      {"twice, even alike", "Content-Length: 2\r\nContent-Length: 2\r\n", HeadBody::Other, 0},
      {"not digits", "Content-Length: 2, 2\r\n", HeadBody::Other, 0},
      {"signed", "Content-Length: +2\r\n", HeadBody::Other, 0},
      {"empty", "Content-Length:\r\n", HeadBody::Other, 0},
      {"too many digits", "Content-Length: 9999999999999999\r\n", HeadBody::Other, 0},
      {"chunked", "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n", HeadBody::Other, 0},
      {"waits for 100 Continue", "Content-Length: 2\r\nExpect: 100-continue\r\n", HeadBody::Other, 0},
      {"a field that only starts alike", "Content-Lengths: 2\r\n", HeadBody::None, 0},
  };
  for (const Case& c : cases) {
    HeadBody b = bodyOf(post + c.fields + "\r\n");
    EXPECT_EQ(b.kind, c.kind) << c.name;
    EXPECT_EQ(b.length, c.length) << c.name;
  }
  // What follows the head is not read as fields, nor what follows an empty request line.
  EXPECT_EQ(bodyOf(post + "\r\nContent-Length: 2\r\n").kind, HeadBody::None);
  EXPECT_EQ(bodyOf("\r\nContent-Length: 2\r\n\r\n").kind, HeadBody::None);
}
