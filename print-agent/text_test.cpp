#include "text.hpp"

#include <gtest/gtest.h>

TEST(Text, Quote) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"/home/a b/config.json", "\"/home/a b/config.json\""},
      {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
      {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
      {std::string("nul\0x", 5), "\"nul\\x00x\""},
      {"\x7f\x1b", "\"\\x7f\\x1b\""},
      {"caf\xC3\xA9 \xE2\x86\x92", "\"caf\xC3\xA9 \xE2\x86\x92\""},
      {"bad\xFFutf8\xC3", "\"bad\\xffutf8\\xc3\""},
      {"nbsp\xC2\xA0", "\"nbsp\\u00a0\""},
      {"\xE2\x80\xA8", "\"\\u2028\""},
      {"\xF3\xA0\x80\x81", "\"\\U000e0001\""},
      {"\xED\xA0\x80", "\"\\xed\\xa0\\x80\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.out) << c.in;
}

TEST(Text, TrimAndFields) {
  EXPECT_EQ(trimSpace(" \t\r\n abc d \xE3\x80\x80\xC2\xA0\n"), "abc d");
  EXPECT_EQ(trimSpace("\xFF x \xFF"), "\xFF x \xFF");
  EXPECT_EQ(trimSpace("   "), "");
  EXPECT_EQ(trimSpace("x\xC2"), "x\xC2");
  using V = std::vector<std::string_view>;
  EXPECT_EQ(fields("printer  Receipt_1 is idle."), (V{"printer", "Receipt_1", "is", "idle."}));
  EXPECT_EQ(fields("  a\t\xE2\x80\x83 b  "), (V{"a", "b"}));
  EXPECT_EQ(fields(" \n "), V{});
  EXPECT_EQ(trimTrailingSlashes("https://x///"), "https://x");
  EXPECT_EQ(trimTrailingSlashes("///"), "");
}

TEST(Text, CaseMapping) {
  EXPECT_EQ(toUpper("ab-cd 12\xC3\xA9\xC9\x90"), "AB-CD 12\xC3\x89\xE2\xB1\xAF");
  EXPECT_EQ(toLower("Star TSP-100 \xC3\x89"), "star tsp-100 \xC3\xA9");
  EXPECT_EQ(toUpper("a\xFF" "b"), "A\xFF" "B");
}

TEST(Text, HeadOfKeepsCharactersWhole) {
  struct Case {
    const char* in;
    size_t limit;
    const char* out;
  } cases[] = {{"abc", 5, "abc"}, {"abc", 2, "ab"}, {"a\xE2\x86\x92" "b", 2, "a"},
               {"a\xE2\x86\x92" "b", 4, "a\xE2\x86\x92"}, {"\xE2\x86\x92", 0, ""}};
  for (const Case& c : cases) EXPECT_EQ(headOf(c.in, c.limit), c.out) << c.in << " " << c.limit;
}
