#include "secure_random.hpp"

#include <gtest/gtest.h>

#include <map>

TEST(SecureRandom, TextDrawsEveryCharacterOfItsAlphabetEvenly) {
  const std::string alphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  Result<std::string> text = secureRandomText(alphabet, 64000);
  ASSERT_TRUE(text.ok()) << text.error().text();
  std::map<char, int> counts;
  for (char c : *text) ++counts[c];
  ASSERT_EQ(counts.size(), alphabet.size());
  // 2,000 of each expected, give or take 45: a favoured character lies far outside.
  for (const auto& [c, n] : counts) {
    EXPECT_NE(alphabet.find(c), std::string::npos) << c;
    EXPECT_NEAR(n, 2000, 300) << c;
  }
  EXPECT_NE(*secureRandomText(alphabet, 32), *secureRandomText(alphabet, 32));
  Result<std::string> uneven = secureRandomText("0123456789", 8);
  ASSERT_FALSE(uneven.ok());
  EXPECT_EQ(uneven.error().text(), "secure random text: an alphabet of 10 characters would favour some");
}
