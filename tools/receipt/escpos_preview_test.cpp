#include "escpos_preview.hpp"

#include <gtest/gtest.h>

#include <random>

namespace {

using namespace std::string_literals;

const std::string kCut = std::string(kCutLine) + "\n";

}  // namespace

TEST(EscposPreview, RendersTextAndSkipsCommands) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"plain lines", "Hello\nWorld\n", "Hello\nWorld\n"},
      {"carriage returns dropped", "a\r\nb\rc", "a\nbc"},
      {"tab and form feed", "a\tb\fc", "a\tb\nc"},
      {"other controls dropped", "a\x07\x7f" "b\x00" "c"s, "abc"},
      // Arguments that happen to be printable must not leak into the text.
      {"styles with printable arguments", "\x1b@\x1b!8Big\n\x1b" "a1\x1b" "E1Bold\x1b-1\n", "Big\nBold\n"},
      {"feed n lines", "x\x1b" "d\x03y", "x\n\n\ny"},
      {"feed dots", "x\x1bJAy", "x\ny"},
      {"positions and spacing", "\x1b$AB\x1b\\AB\x1b" "3A\x1b M" "a", "a"},
      {"tab stops", "\x1b" "D\x08\x10\x00" "a\tb"s, "a\tb"},
      {"drawer kick", "\x1bp0AB" "done", "done"},
      {"bit image", "\x1b*!\x02\x00" "AAAAAA" "x"s, "x"},
      {"user-defined characters", "\x1b&\x01" "AB\x02" "AA\x01" "Ax"s, "x"},
      {"beeper function", "\x1b(A\x03\x00" "ABCx"s, "x"},
      {"stored logo", "\x1cp\x01\x00" "x"s, "[logo]\nx"},
      {"define logos", "\x1cq\x01\x01\x00\x01\x00" "AAAAAAAAx"s, "x"},
      // Both sinks share the decoder's framing: no stray argument bytes.
      {"counters, paper layout and symbol type", "\x1dg0\x00\x14\x00" "\x1dz0\x01\x02" "\x1dZ\x02" "ok"s, "ok"},
      {"GS 8 with another function", "\x1d" "8Aok"s, "Aok"},
      {"status requests", "\x10\x04\x01\x10\x14\x01\x00\x01x"s, "x"},
      // High bytes read as the printer's code table does: PC437 unless ESC t chose another.
      {"code table PC437", "caf\x82 \xe9t\xe9", "café ΘtΘ"},
      {"code table WPC1252", "\x1bt\x10" "caf\xe9 \x80"s, "café €"},
  };
  for (const Case& c : cases) EXPECT_EQ(previewEscpos(c.in), c.out) << c.name;
}

TEST(EscposPreview, CutsBecomeScissorLines) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"GS V 0", "ab\x1dV\x00" "cd"s, "ab\n" + kCut + "cd"},
      {"GS V 1 after a line feed", "ab\n\x1dV1", "ab\n" + kCut},
      // The feed-and-cut forms carry one more byte, here a printable one.
      {"GS V 66 n", "ab\x1dV\x42" "Acd", "ab\n" + kCut + "cd"},
      {"GS V 65 n", "\x1dVAA", kCut},
      {"ESC i and ESC m", "a\x1bi" "b\x1bm", "a\n" + kCut + "b\n" + kCut},
  };
  for (const Case& c : cases) EXPECT_EQ(previewEscpos(c.in), c.out) << c.name;
}

TEST(EscposPreview, ShowsBarcodesSymbolsAndImages) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"barcode ended by NUL: CODE39 prints its start and stop", "x\x1dk\x04" "R-2041\x00y"s,
       "x\n[barcode *R-2041*]\ny"},
      {"refused barcode: the data as sent", "\x1dkI\x03" "ABC", "[barcode ABC]\n"},
      {"CODE128 code sets resolved", "\x1dkI\x0a" "{BABC{C\x0c\x22\x38"s, "[barcode ABC123456]\n"},
      {"EAN-13 with its check digit computed", "\x1dkC\x0c" "400638133393", "[barcode 4006381333931]\n"},
      {"QR code stored, then printed",
       "\x1d(k\x03\x00" "1A2" "\x1d(k\x08\x00" "1P0" "hello" "\x1d(k\x03\x00" "1Q0"s,
       "[QR code hello]\n"},
      {"raster image", "\x1dv0\x00\x02\x00\x03\x00" "AAAAAA" "x"s, "[image 16x3]\nx"},
      {"GS 8 L graphics", "\x1d" "8L\x02\x00\x00\x00" "AB" "x"s, "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(previewEscpos(c.in), c.out) << c.name;
}

TEST(EscposPreview, TruncatedCommandEndsThePreview) {
  const std::string cases[] = {
      "ok\x1b",
      "ok\x1b" "d",
      "ok\x1dv0\x00\xff\xff\xff\xff" "AB"s,
      "ok\x1dk\x04" "12",
      "ok\x1dkI\x05" "AB",
      "ok\x1d(k\xff\x00" "1P0",
      "ok\x1b&\x03" "AB\x05" "AAA",
      "ok\x1d" "8L\xff\xff\xff\xff",
      "ok\x1cq\x02\x01\x00\x01\x00" "AAAAAAAA" "\x01",
  };
  for (const std::string& in : cases) EXPECT_EQ(previewEscpos(in), "ok") << testing::PrintToString(in);
}

// Random streams rich in command bytes: the renderer must stay within the data.
TEST(EscposPreview, SurvivesRandomInput) {
  std::mt19937 rng(7);
  const std::string alphabet = "\x1b\x1d\x1c\x10\x00\n\xff\x80" "@!dVkv(8*&Dq"s;
  for (int round = 0; round < 20000; ++round) {
    std::string in(rng() % 64, '\0');
    for (char& c : in)
      c = rng() % 2 ? alphabet[rng() % alphabet.size()] : static_cast<char>(rng() % 256);
    (void)previewEscpos(in);
  }
}

TEST(TextReceipt, WrapsTextBetweenInitialiseAndCut) {
  EXPECT_EQ(textReceipt("Line 1\r\nLine 2\rLine 3"),
            "\x1b@Line 1\nLine 2\nLine 3\n\x1dVB\x00"s);
  EXPECT_EQ(textReceipt("done\n"), "\x1b@done\n\x1dVB\x00"s);
  EXPECT_EQ(textReceipt(""), "\x1b@\x1dVB\x00"s);
  EXPECT_EQ(previewEscpos(textReceipt("Total  12.50\nThanks")), "Total  12.50\nThanks\n" + kCut);
}
