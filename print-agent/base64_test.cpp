#include "base64.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>

namespace {

// Both decoders on `text`: from a view into a new string, and in place.
struct Decoded {
  Result<std::string> copy;
  Result<std::string> inPlace;
};
Decoded decodeBoth(const std::string& text) { return {decodeBase64(text), decodeBase64InPlace(std::string(text))}; }

}  // namespace

TEST(Base64, Decodes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"QUJDRA==", "ABCD"},
      {"QU\r\nJD\n", "ABC"},
      {"\r\n\nQ\rQ\n=\r\n=\r\n", "A"},
      {"QQ==\r\n", "A"},
      {"G0AbYQE=", "\x1b@\x1b" "a\x01"},
      {"AP8A/w==", std::string("\x00\xff\x00\xff", 4)},
      {"+/+/", "\xfb\xff\xbf"},
      // Leftover bits in the last character are not checked.
      {"QR==", "A"},
      {"QUJ=", "AB"},
  };
  for (const Case& c : cases) {
    Decoded got = decodeBoth(c.in);
    for (const Result<std::string>* r : {&got.copy, &got.inPlace}) {
      ASSERT_TRUE(r->ok()) << ::testing::PrintToString(c.in) << ": " << r->error().text();
      EXPECT_EQ(**r, c.out) << ::testing::PrintToString(c.in);
    }
  }
}

TEST(Base64, ErrorOffsets) {
  struct Case {
    std::string in;
    size_t offset;
  } cases[] = {
      // An incomplete last group: its first character.
      {"abc", 0},
      {"Q", 0},
      {"QUJDQQ", 4},
      {"QUJD\r\nQQ", 6},
      {"QUJDQ\nQ\nQ", 4},
      // A byte outside the alphabet.
      {"ab!d", 2},
      {"QUJD QQ==", 4},
      {"QUJ-", 3},
      {"QUJ_", 3},
      {"QU\tJD", 2},
      {"QUJ\xC3\xA9", 3},
      {std::string("QU\0D", 4), 2},
      // "=" as the first or second character of a group.
      {"=AAA", 0},
      {"Q=AA", 1},
      {"QUJD=", 4},
      {"QUJDQ===", 5},
      // "=" as the third character needs a fourth "=".
      {"QQ=", 3},
      {"QQ=\r\n", 5},
      {"QQ=A", 2},
      {"QQ=\nA", 3},
      // Nothing may follow the padding.
      {"QQ==QQ==", 4},
      {"QUI=QUJD", 4},
      {"QQ==\n\r=", 6},
      {"QUI=\r\nx", 6},
  };
  for (const Case& c : cases) {
    Decoded got = decodeBoth(c.in);
    for (const Result<std::string>* r : {&got.copy, &got.inPlace}) {
      ASSERT_FALSE(r->ok()) << ::testing::PrintToString(c.in) << " decoded to " << ::testing::PrintToString(**r);
      EXPECT_EQ(r->error().text(), "illegal base64 data at input byte " + std::to_string(c.offset))
          << ::testing::PrintToString(c.in);
    }
  }
}

TEST(Base64, LargeRandomRoundTrip) {
  std::mt19937 rng(20260415);
  std::uniform_int_distribution<int> byte(0, 255);
  for (size_t size : {size_t{1}, size_t{2}, size_t{3}, size_t{1 << 20}, size_t{(1 << 20) + 1}, size_t{(1 << 20) + 2}}) {
    std::string data(size, '\0');
    for (char& c : data) c = static_cast<char>(byte(rng));
    std::string text = encodeBase64(data);
    Result<std::string> plain = decodeBase64(text);
    ASSERT_TRUE(plain.ok()) << size << ": " << plain.error().text();
    EXPECT_TRUE(*plain == data) << size;

    // The same text broken into lines of 76 characters.
    std::string lines;
    for (size_t i = 0; i < text.size(); i += 76) lines += text.substr(i, 76) + "\r\n";
    Result<std::string> wrapped = decodeBase64(lines);
    ASSERT_TRUE(wrapped.ok()) << size << ": " << wrapped.error().text();
    EXPECT_TRUE(*wrapped == data) << size;

    // A bad byte near the end is reported at its own offset.
    std::string bad = lines;
    size_t at = bad.size() - 4;
    while (bad[at] == '\r' || bad[at] == '\n' || bad[at] == '=') --at;
    bad[at] = '*';
    Result<std::string> broken = decodeBase64(bad);
    ASSERT_FALSE(broken.ok()) << size;
    EXPECT_EQ(broken.error().text(), "illegal base64 data at input byte " + std::to_string(at));

    // In place, the bytes take over the text's buffer.
    const char* buffer = lines.data();
    Result<std::string> inPlace = decodeBase64InPlace(std::move(lines));
    ASSERT_TRUE(inPlace.ok()) << size << ": " << inPlace.error().text();
    EXPECT_TRUE(*inPlace == data) << size;
    if (size > 64) {
      EXPECT_EQ(inPlace->data(), buffer) << size;
    }
    Result<std::string> brokenInPlace = decodeBase64InPlace(std::move(bad));
    ASSERT_FALSE(brokenInPlace.ok()) << size;
    EXPECT_EQ(brokenInPlace.error().text(), broken.error().text());
  }
}
