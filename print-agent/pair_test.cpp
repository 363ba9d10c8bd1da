#include "pair.hpp"

#include <gtest/gtest.h>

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

TEST(Pair, ShortCodeIsRefusedWithoutARequest) {
  // An unusable backend shows that nothing is sent for a code under 6 bytes.
  Result<Config> r = pairWithCode("http://127.0.0.1:1", "ab-12 c");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "pairing code too short (expected 8 characters)");
}
