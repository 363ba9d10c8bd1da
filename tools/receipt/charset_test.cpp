#include "charset.hpp"

#include <gtest/gtest.h>

#include <string>

namespace receipt {
namespace {

std::vector<DecodedChar> decodeAll(std::string_view bytes, const CharsetState& state) {
  TextDecoder d;
  std::vector<DecodedChar> out;
  d.decode(bytes, state, out);
  d.flush(out);
  return out;
}

std::u32string codePoints(const std::vector<DecodedChar>& chars) {
  std::u32string s;
  for (const DecodedChar& c : chars) s += c.codePoint;
  return s;
}

// Anchors from each table's published chart: a letter or two that tell the
// table from its neighbours.
struct Anchor {
  uint8_t table, byte;
  char32_t cp;
};
constexpr Anchor kAnchors[] = {
    {0, 0x80, U'Ç'}, {0, 0xB0, U'░'}, {0, 0xE1, U'ß'},      // PC437
    {1, 0xB1, U'ｱ'}, {1, 0xA1, U'｡'}, {1, 0xDF, U'ﾟ'},      // Katakana
    {1, 0x95, U'─'}, {1, 0x96, U'│'}, {1, 0x8F, U'┼'}, {1, 0x98, U'┌'}, {1, 0x87, U'█'},  // its graphic rows
    {1, 0xE0, U'═'}, {1, 0xE8, U'♠'}, {1, 0xF1, U'円'}, {1, 0xF3, U'月'},
    {12, 0x86, U'ĉ'}, {12, 0x8F, U'Ĉ'}, {12, 0x98, U'İ'}, {12, 0xA6, U'Ğ'}, {12, 0xD5, U'ı'}, {12, 0xE7, U'Ħ'},  // PC853
    {30, 0xA1, U'Ă'}, {30, 0xA7, U'Đ'}, {30, 0xAE, U'đ'}, {30, 0xB5, U'à'}, {30, 0xB8, U'á'},  // TCVN-3
    {30, 0xD5, U'ế'}, {30, 0xFE, U'ỵ'},
    {31, 0xA1, U'Ă'}, {31, 0xAE, U'Đ'}, {31, 0xB5, U'À'}, {31, 0xD5, U'Ế'}, {31, 0xFE, U'Ỵ'},  // TCVN-3 capitals
    {2, 0x9B, U'ø'}, {2, 0xD5, U'ı'},                        // PC850
    {3, 0x84, U'ã'}, {3, 0x8C, U'Ô'},                        // PC860
    {4, 0x84, U'Â'}, {4, 0x8D, U'‗'},                        // PC863
    {5, 0x9B, U'ø'}, {5, 0xAF, U'¤'},                        // PC865
    {13, 0x9E, U'Ş'}, {13, 0x8D, U'ı'}, {13, 0xA6, U'Ğ'},   // PC857
    {14, 0x80, U'Α'}, {14, 0x97, U'Ω'}, {14, 0x98, U'α'},   // PC737
    {15, 0xC1, U'Α'}, {15, 0xE1, U'α'},                      // ISO8859-7
    {16, 0x80, U'€'}, {16, 0x8A, U'Š'},                      // WPC1252
    {17, 0x80, U'А'}, {17, 0xF0, U'Ё'},                      // PC866
    {18, 0xA4, U'Ą'}, {18, 0x9F, U'č'},                      // PC852
    {19, 0xD5, U'€'},                                        // PC858
    {20, 0xA1, U'ก'}, {21, 0xA1, U'ก'}, {26, 0xA1, U'ก'}, {21, 0xE0, U'เ'},  // Thai (TIS-620 letters)
    {32, 0x98, U'ء'}, {32, 0xB0, U'░'},                      // PC720 (through ICU)
    {33, 0x80, U'Ć'},                                        // PC775
    {34, 0x80, U'ђ'}, {34, 0x81, U'Ђ'},                      // PC855
    {35, 0x8B, U'Ð'},                                        // PC861
    {36, 0x80, U'א'}, {36, 0x9A, U'ת'},                      // PC862
    {37, 0xB0, U'٠'},                                        // PC864
    {38, 0xA4, U'Α'},                                        // PC869
    {39, 0xA1, U'Ą'}, {39, 0xB1, U'ą'},                      // ISO8859-2
    {40, 0xA4, U'€'}, {40, 0xBC, U'Œ'},                      // ISO8859-15
    {44, 0xF2, U'Ґ'},                                        // PC1125
    {45, 0x8A, U'Š'}, {45, 0xA5, U'Ą'},                      // WPC1250
    {46, 0xC0, U'А'}, {46, 0xA8, U'Ё'},                      // WPC1251
    {47, 0xC1, U'Α'}, {47, 0xA2, U'Ά'},                      // WPC1253
    {48, 0xD0, U'Ğ'}, {48, 0xFD, U'ı'},                      // WPC1254
    {49, 0xE0, U'א'}, {49, 0xA4, U'₪'},                      // WPC1255
    {50, 0xC7, U'ا'}, {50, 0x81, U'پ'},                      // WPC1256
    {51, 0xC0, U'Ą'}, {51, 0xD0, U'Š'},                      // WPC1257
    {52, 0xC3, U'Ă'}, {52, 0xD0, U'Đ'}, {52, 0xFE, U'₫'}, {52, 0xCC, U'\u0300'},  // WPC1258
    {53, 0xC0, U'А'},                                        // KZ-1048
};

TEST(Charset, TablesMapTheirPublishedCharacters) {
  for (const Anchor& a : kAnchors)
    EXPECT_EQ(tableChar(a.table, a.byte), a.cp) << tableName(a.table) << " byte 0x" << std::hex << int{a.byte};
}

TEST(Charset, EveryMappedTableMapsEveryByteToAPrintableCharacterOrNone) {
  for (uint8_t n : mappedTables()) {
    int undefined = 0;
    for (int b = 0x80; b <= 0xFF; ++b) {
      const char32_t cp = tableChar(n, static_cast<uint8_t>(b));
      EXPECT_TRUE(cp == 0xFFFD || cp >= 0xA0) << tableName(n) << " byte 0x" << std::hex << b;
      undefined += cp == 0xFFFD;
    }
    // A table that iconv did not really load would leave all of them undefined.
    EXPECT_LT(undefined, n == 30 || n == 31 ? 60 : 40) << tableName(n);
  }
  EXPECT_EQ(tableChar(16, 0x81), U'\uFFFD');  // a hole in WPC1252
  EXPECT_EQ(tableChar(30, 0x80), U'\uFFFD');  // TCVN-3 leaves 0x80..0x9F empty
}

TEST(Charset, TableSupportFollowsTheCommandReference) {
  EXPECT_EQ(tableSupport(0), TableSupport::kMapped);
  EXPECT_EQ(tableSupport(255), TableSupport::kUnmapped);  // the user-defined page
  EXPECT_EQ(tableSupport(30), TableSupport::kMapped);     // TCVN-3: written in code_tables.cpp
  EXPECT_EQ(tableSupport(42), TableSupport::kUnmapped);   // PC1118: no chart known here
  EXPECT_EQ(tableSupport(9), TableSupport::kUnknown);
  EXPECT_EQ(tableSupport(100), TableSupport::kUnknown);

  CharsetState s;
  EXPECT_TRUE(s.selectTable(47));
  EXPECT_FALSE(s.selectTable(9));  // ignored: the table stays
  EXPECT_EQ(s.table, 47);
  EXPECT_TRUE(s.selectTable(255));
  EXPECT_EQ(codePoints(decodeAll("A\xE9", s)), U"A\uFFFD");  // no characters known for the user page
}

// The 12 positions 0x23 0x24 0x40 0x5B..0x5E 0x60 0x7B..0x7E, from the chart of ESC R.
TEST(Charset, InternationalSetsReplaceTheirTwelveCharacters) {
  const std::pair<uint8_t, std::u32string> sets[] = {
      {0, U"#$@[\\]^`{|}~"}, {1, U"#$à°ç§^`éùè¨"}, {2, U"#$§ÄÖÜ^`äöüß"}, {3, U"£$@[\\]^`{|}~"},
      {4, U"#$@ÆØÅ^`æøå~"}, {5, U"#¤ÉÄÖÅÜéäöåü"}, {6, U"#$@°\\é^ùàòèì"}, {7, U"₧$@¡Ñ¿^`¨ñ}~"},
      {8, U"#$@[¥]^`{|}~"}, {9, U"#¤ÉÆØÅÜéæøåü"}, {10, U"#$ÉÆØÅÜéæøåü"}, {11, U"#$á¡Ñ¿é`íñóú"},
      {12, U"#$á¡Ñ¿éüíñóú"}, {13, U"#$@[₩]^`{|}~"}, {14, U"#$ŽŠĐĆČžšđćč"}, {15, U"#¥@[\\]^`{|}~"},
      {16, U"#₫@[\\]^`{|}~"}, {17, U"#$@[\\]^`{|}~"},
  };
  const std::string positions = "#$@[\\]^`{|}~A";
  for (const auto& [n, chars] : sets) {
    CharsetState s;
    ASSERT_TRUE(s.selectInternational(n));
    EXPECT_EQ(codePoints(decodeAll(positions, s)), chars + U"A") << "ESC R " << int{n};
  }
  CharsetState s;
  EXPECT_FALSE(s.selectInternational(18));
  EXPECT_TRUE(s.selectInternational(82));  // Marathi: its ASCII half is the USA set
  EXPECT_EQ(codePoints(decodeAll("#", s)), U"#");
}

TEST(Charset, DoubleByteTextDecodesToFullWidthCharacters) {
  struct Case {
    const char* what;
    PrinterModel model;
    KanjiCodeSystem system;
    bool kanji;
    std::string bytes;
    std::u32string text;
  };
  const Case cases[] = {
      {"Shift-JIS", PrinterModel::kJapanese, KanjiCodeSystem::kShiftJis, false, "\x93\xFA\x96\x7B", U"日本"},
      {"JIS", PrinterModel::kJapanese, KanjiCodeSystem::kJis, true, "\x46\x7C\x4B\x5C", U"日本"},
      {"GBK", PrinterModel::kSimplifiedChinese, {}, true, "\xD6\xD0\xCE\xC4", U"中文"},
      {"GB18030 four bytes", PrinterModel::kSimplifiedChinese, {}, true, "\x94\x39\xFC\x36", U"😀"},
      {"Big5", PrinterModel::kTraditionalChinese, {}, true, "\xA4\xA4\xA4\xE5", U"中文"},
      {"EUC-KR", PrinterModel::kKorean, {}, true, "\xC7\xD1\xB1\xB9", U"한국"},
  };
  for (const Case& c : cases) {
    CharsetState s = CharsetState::forModel(c.model);
    s.kanjiSystem = c.system;
    s.setKanji(c.kanji);
    const auto whole = decodeAll(c.bytes, s);
    EXPECT_EQ(codePoints(whole), c.text) << c.what;
    for (const DecodedChar& ch : whole) EXPECT_TRUE(ch.fullWidth) << c.what;
    // Fed a byte at a time, the decoder keeps the lead bytes between calls.
    TextDecoder d;
    std::vector<DecodedChar> pieces;
    for (char b : c.bytes) d.decode(std::string_view(&b, 1), s, pieces);
    EXPECT_FALSE(d.pending()) << c.what;
    EXPECT_EQ(pieces, whole) << c.what;
  }
}

TEST(Charset, KanjiModeMixesHalfWidthCharacters) {
  CharsetState jp = CharsetState::forModel(PrinterModel::kJapanese);
  // Shift-JIS on a Japanese model: ASCII, half-width katakana and Kanji, FS & or not.
  auto chars = decodeAll("A\xB1\x93\xFA", jp);
  EXPECT_EQ(chars, (std::vector<DecodedChar>{{U'A', false}, {U'ｱ', false}, {U'日', true}}));

  // A Chinese model reads its ESC t table until FS &, and ESC R applies to ASCII in Kanji mode.
  CharsetState cn;
  EXPECT_EQ(codePoints(decodeAll("\xD6\xD0", cn)), U"╓╨");
  cn.setKanji(true);
  ASSERT_TRUE(cn.selectInternational(3));
  EXPECT_EQ(codePoints(decodeAll("#\xD6\xD0", cn)), U"£中");
  cn.setKanji(false);
  EXPECT_FALSE(cn.doubleByte());
}

TEST(Charset, ThaiMarksPrintOverTheLetterBefore) {
  CharsetState s;
  ASSERT_TRUE(s.selectTable(21));
  // กั่ก: ko kai, mai han-akat above it, mai ek above that, ko kai.
  EXPECT_EQ(decodeAll("\xA1\xD1\xE8\xA1", s),
            (std::vector<DecodedChar>{{U'ก', false, false}, {U'\u0E31', false, true}, {U'\u0E48', false, true}, {U'ก', false, false}}));
  // The Vietnamese table's tone marks are characters of their own.
  ASSERT_TRUE(s.selectTable(52));
  EXPECT_EQ(decodeAll("a\xCC", s), (std::vector<DecodedChar>{{U'a', false, false}, {U'\u0300', false, false}}));
  ASSERT_TRUE(s.selectEncoding(2));
  EXPECT_EQ(decodeAll("a\xCC\x80", s), (std::vector<DecodedChar>{{U'a', false, false}, {U'\u0300', false, true}}));
}

TEST(Charset, BadDoubleByteCodesGiveOneReplacementEach) {
  CharsetState s;
  s.setKanji(true);
  // A lead byte takes the next byte whatever it is, as the printer reads two bytes a code.
  EXPECT_EQ(decodeAll("\xD6\x20" "A", s), (std::vector<DecodedChar>{{U'\uFFFD', true}, {U'A', false}}));
  // A lead byte cut short by a control byte or the end of the stream.
  TextDecoder d;
  std::vector<DecodedChar> out;
  d.decode("\xD6", s, out);
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(d.pending());
  d.flush(out);
  EXPECT_EQ(out, (std::vector<DecodedChar>{{U'\uFFFD', true}}));
  EXPECT_FALSE(d.pending());
  // 0x80 and 0xFF lead nothing in GB18030: they are the ESC t table's characters.
  EXPECT_EQ(decodeAll("\x80\xFF", s), (std::vector<DecodedChar>{{U'Ç', false}, {U'\u00A0', false}}));
}

TEST(Charset, Utf8ModeDecodesUtf8AndIgnoresTheTables) {
  CharsetState s;
  ASSERT_TRUE(s.selectEncoding(50));
  ASSERT_TRUE(s.selectInternational(3));
  s.setKanji(true);
  const auto chars = decodeAll("#\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", s);
  EXPECT_EQ(chars, (std::vector<DecodedChar>{{U'#', false}, {U'é', false}, {U'中', true}, {U'😀', true}}));
  // Bad sequences: a stray continuation byte, an overlong form, a cut character.
  EXPECT_EQ(codePoints(decodeAll("\x80" "a\xC0\xAF" "b\xE4\xB8", s)), U"\uFFFDa\uFFFD\uFFFDb\uFFFD");
  EXPECT_FALSE(s.selectEncoding(3));
  EXPECT_TRUE(s.selectEncoding(1));
  s.setKanji(false);
  EXPECT_EQ(codePoints(decodeAll("\xC3\xA9", s)), U"├⌐");  // PC437 again
}

TEST(Charset, EscAtRestoresThePowerOnState) {
  CharsetState s = CharsetState::forModel(PrinterModel::kKorean);
  s.selectTable(16);
  s.selectInternational(2);
  s.setKanji(true);
  s.selectKanjiSystem(0);
  s.selectEncoding(2);
  s.reset();
  CharsetState fresh = CharsetState::forModel(PrinterModel::kKorean);
  EXPECT_EQ(s.table, fresh.table);
  EXPECT_EQ(s.international, 0);
  EXPECT_FALSE(s.kanji);
  EXPECT_EQ(s.kanjiSystem, KanjiCodeSystem::kShiftJis);
  EXPECT_EQ(s.encoding, TextEncoding::kSingleByte);
  EXPECT_EQ(s.model, PrinterModel::kKorean);
  EXPECT_EQ(CharsetState::forModel(PrinterModel::kJapanese).table, 1);  // Katakana
  EXPECT_FALSE(s.selectKanjiSystem(2));
}

}  // namespace
}  // namespace receipt
