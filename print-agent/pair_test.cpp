#include "pair.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

TEST(Pair, CodeNormalisation) {
  struct Case {
    std::string typed, code;
  } cases[] = {
      {"ab12cd34", "AB12CD34"},
      {"  ab 12-cd 34\r\n", "AB12CD34"},
      {"a-b-c-d-e-f-g-h", "ABCDEFGH"},
      {"ab\tcd\tef", "AB\tCD\tEF"},                        // a tab inside stays
      {"\xE3\x80\x80" "abcdef\xC2\xA0\n", "ABCDEF"},        // Unicode white space at the ends
      {"abc\xC2\xA0" "def", "ABC\xC2\xA0" "DEF"},           // ...but not inside
      {"\xC3\xA9t\xC3\xA9-\xC3\xA0", "\xC3\x89T\xC3\x89\xC3\x80"},
      {" - - ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeCode(c.typed), c.code) << c.typed;
}

TEST(Pair, NameIsTheHostNameOrPrintAgent) {
  // A name of POSIX's full 255 bytes is kept whole; the real call gives what it gives.
  std::string longest(255, 'h');
  auto reports = [](std::string name) {
    return [name](char* buf, size_t size) {
      EXPECT_GE(size, 256u);
      std::memcpy(buf, name.c_str(), std::min(size, name.size() + 1));
      return 0;
    };
  };
  EXPECT_EQ(pairingName(reports("till-1.local")), "till-1.local");
  EXPECT_EQ(pairingName(reports(longest)), longest);
  EXPECT_EQ(pairingName(reports("")), "Print Agent");
  EXPECT_EQ(pairingName([](char*, size_t) { errno = ENAMETOOLONG; return -1; }), "Print Agent");
  EXPECT_FALSE(pairingName(::gethostname).empty());

  // Cut short without its NUL (as macOS may do): the whole buffer, and not a byte past it.
  size_t given = 0;
  std::string name = pairingName([&](char* buf, size_t size) {
    given = size;
    std::memset(buf, 'x', size);
    return 0;
  });
  EXPECT_EQ(name, std::string(given, 'x'));
}

TEST(Pair, ShortCodeIsRefusedWithoutARequest) {
  // An unusable backend shows that nothing is sent for a code under 6 bytes.
  Result<Config> r = pairWithCode("http://127.0.0.1:1", "ab-12 c");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "pairing code too short (expected 8 characters)");
}

TEST(Pair, MaskTokenHidesEveryTokenMemberAndEveryCopy) {
  struct Case {
    std::string answer, token, masked;
  } cases[] = {
      {R"({"token":"s3cret","agentName":"A"})", "", R"({"token":"***","agentName":"A"})"},
      {R"({ "Token" :  "s3cret" , "TOKEN":"x"})", "", R"({ "Token" :  "***" , "TOKEN":"***"})"},
      {R"({"tok\u0065n":"s3cret","agentToken":"t2"})", "", R"({"tok\u0065n":"***","agentToken":"***"})"},
      {R"({"token":"s3c\"ret"})", "", R"({"token":"***"})"},
      {R"({"token":12345,"a":"b"})", "", R"({"token":***,"a":"b"})"},
      // Cut off inside the token, or inside the member name.
      {R"({"agentName":"A","token":"s3cr)", "", R"({"agentName":"A","token":"***)"},
      {R"({"agentName":"A","tok)", "", R"({"agentName":"A","tok)"},
      // Not JSON at all: only the token's own text shows where it is.
      {"<p>token s3cret issued; s3cret again</p>", "s3cret", "<p>token *** issued; *** again</p>"},
      {R"({"token":"s3cret"} trailing s3cret)", "s3cret", R"({"token":"***"} trailing ***)"},
      {R"({"name":"token"})", "", R"({"name":"token"})"},
      {"**", "**", "(hidden: it holds the token)"},
  };
  for (const Case& c : cases) EXPECT_EQ(maskToken(c.answer, c.token), c.masked) << c.answer;
}
