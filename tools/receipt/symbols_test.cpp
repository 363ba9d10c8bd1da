#include "symbols.hpp"

#define ZX_USE_UTF8
#include <ZXing/ReadBarcode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

namespace {

using ZXing::BarcodeFormat;

// A symbol drawn as the printer would (GS w 2 for 1D codes, the settings'
// module sizes for 2D ones) on white paper with a quiet zone around it.
struct Picture {
  int width = 0, height = 0;
  std::vector<uint8_t> gray;  // 0 black, 255 white
};

constexpr int kMargin = 24;
constexpr int kBarHeight = 80;

Picture draw(const symbols::Modules& m) {
  Picture p;
  if (m.rows == 1 && m.moduleHeight == 1 && m.rowHeights.empty() && !m.hri.empty()) {
    std::vector<uint8_t> row = symbols::barcodeRow(m, 2);
    p.width = static_cast<int>(row.size()) + 2 * kMargin;
    p.height = kBarHeight + 2 * kMargin;
    p.gray.assign(static_cast<size_t>(p.width) * p.height, 255);
    for (int y = kMargin; y < kMargin + kBarHeight; ++y)
      for (size_t x = 0; x < row.size(); ++x)
        if (row[x]) p.gray[static_cast<size_t>(y) * p.width + kMargin + x] = 0;
    return p;
  }
  std::vector<int> heights(static_cast<size_t>(m.rows), m.moduleHeight);
  if (!m.rowHeights.empty()) heights = m.rowHeights;
  int h = 0;
  for (int v : heights) h += v;
  p.width = m.columns * m.moduleWidth + 2 * kMargin;
  p.height = h + 2 * kMargin;
  p.gray.assign(static_cast<size_t>(p.width) * p.height, 255);
  int top = kMargin;
  for (int r = 0; r < m.rows; ++r) {
    for (int y = top; y < top + heights[r]; ++y)
      for (int x = 0; x < m.columns * m.moduleWidth; ++x)
        if (m.dark[static_cast<size_t>(r) * m.columns + x / m.moduleWidth])
          p.gray[static_cast<size_t>(y) * p.width + kMargin + x] = 0;
    top += heights[r];
  }
  return p;
}

struct Decoded {
  BarcodeFormat format = BarcodeFormat::None;
  std::string text;
};

Decoded decode(const symbols::Modules& m, BarcodeFormat format) {
  Picture p = draw(m);
  ZXing::DecodeHints hints;
  hints.setFormats(format);
  hints.setReturnCodabarStartEnd(true);
  hints.setTryCode39ExtendedMode(false);
  hints.setIsPure(format == BarcodeFormat::MaxiCode);
  ZXing::Result r = ZXing::ReadBarcode(ZXing::ImageView(p.gray.data(), p.width, p.height, ZXing::ImageFormat::Lum), hints);
  if (!r.isValid()) return {};
  const ZXing::ByteArray& b = r.bytes();
  return {r.format(), std::string(b.begin(), b.end())};
}

std::string bits(const symbols::Modules& m) {
  std::string s;
  for (uint8_t d : m.dark) s += d ? '1' : '0';
  return s;
}

// ------------------------------------------------------------------ GS k

struct BarcodeCase {
  const char* what;
  int m;
  std::string data;
  BarcodeFormat format;
  std::string decoded;  // what a scanner reads from the printed symbol
  std::string hri;      // what the printer prints under it
};

class Barcodes : public testing::TestWithParam<BarcodeCase> {};

TEST_P(Barcodes, DecodeToWhatThePrinterPrints) {
  const BarcodeCase& c = GetParam();
  auto m = symbols::encodeBarcode(c.m, c.data);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->hri, c.hri);
  Decoded d = decode(*m, c.format);
  EXPECT_EQ(d.format, c.format);
  EXPECT_EQ(d.text, c.decoded);
}

INSTANTIATE_TEST_SUITE_P(
    Symbologies, Barcodes,
    testing::Values(
        // UPC-A: 11 digits get their check digit, 12 are printed as sent.
        BarcodeCase{"upca_nul_11", 0, "03600029145", BarcodeFormat::UPCA, "036000291452", "036000291452"},
        BarcodeCase{"upca_12", 65, "036000291452", BarcodeFormat::UPCA, "036000291452", "036000291452"},
        // EAN-13 in both forms.
        BarcodeCase{"ean13_12", 67, "400638133393", BarcodeFormat::EAN13, "4006381333931", "4006381333931"},
        BarcodeCase{"ean13_nul_13", 2, "4006381333931", BarcodeFormat::EAN13, "4006381333931", "4006381333931"},
        // EAN-8 with 7 or 8 digits is an EAN-8, never an EAN-13.
        BarcodeCase{"ean8_7", 68, "9638507", BarcodeFormat::EAN8, "96385074", "96385074"},
        BarcodeCase{"ean8_nul_8", 3, "96385074", BarcodeFormat::EAN8, "96385074", "96385074"},
        // UPC-E in every form the printer takes.
        BarcodeCase{"upce_6", 66, "425261", BarcodeFormat::UPCE, "04252614", "04252614"},
        BarcodeCase{"upce_nul_7", 1, "0425261", BarcodeFormat::UPCE, "04252614", "04252614"},
        BarcodeCase{"upce_8", 66, "04252614", BarcodeFormat::UPCE, "04252614", "04252614"},
        BarcodeCase{"upce_11_rule_0to2", 66, "04210000526", BarcodeFormat::UPCE, "04252614", "04252614"},
        BarcodeCase{"upce_12_rule_0to2", 66, "042100005264", BarcodeFormat::UPCE, "04252614", "04252614"},
        BarcodeCase{"upce_11_rule_3", 66, "01230000045", BarcodeFormat::UPCE, "01234531", "01234531"},
        BarcodeCase{"upce_11_rule_4", 66, "01234000005", BarcodeFormat::UPCE, "01234543", "01234543"},
        BarcodeCase{"upce_11_rule_5to9", 66, "01234500006", BarcodeFormat::UPCE, "01234565", "01234565"},
        // CODE128: the sender's code sets, {C bytes as digit pairs, escapes.
        BarcodeCase{"code128_b_then_c", 73, "{BNo.{C\x0c\x22\x38", BarcodeFormat::Code128, "No.123456", "No.123456"},
        BarcodeCase{"code128_c", 73, "{C\x01\x63\x00"s, BarcodeFormat::Code128, "019900", "019900"},
        BarcodeCase{"code128_a_control", 73, "{AAB\x09Z", BarcodeFormat::Code128, "AB\tZ", "AB Z"},
        BarcodeCase{"code128_shift", 73, "{Bab{S\x0d" "cd", BarcodeFormat::Code128, "ab\rcd", "ab cd"},
        BarcodeCase{"code128_brace", 73, "{Bx{{y", BarcodeFormat::Code128, "x{y", "x{y"},
        BarcodeCase{"code128_a_to_b", 73, "{AAB{Bcd", BarcodeFormat::Code128, "ABcd", "ABcd"},
        BarcodeCase{"code128_auto", 79, "Invoice 0012345678 ok", BarcodeFormat::Code128, "Invoice 0012345678 ok",
                    "Invoice 0012345678 ok"},
        // GS1-128: (AI) only in the HRI, * as a computed check digit, {1 as FNC1.
        BarcodeCase{"gs1_128", 74, "(01)0950110153000*(10)AB12{1(21)77", BarcodeFormat::Code128,
                    "010950110153000310AB12\x1d" "2177", "(01)09501101530003(10)AB12 (21)77"},
        // Two-width codes.
        BarcodeCase{"code39_nul", 4, "CODE-39 $", BarcodeFormat::Code39, "CODE-39 $", "*CODE-39 $*"},
        BarcodeCase{"code39_stars", 69, "*AB12*", BarcodeFormat::Code39, "AB12", "*AB12*"},
        BarcodeCase{"itf", 70, "0012345678", BarcodeFormat::ITF, "0012345678", "0012345678"},
        BarcodeCase{"itf_nul_odd_drops_last", 5, "1234567", BarcodeFormat::ITF, "123456", "123456"},
        BarcodeCase{"codabar", 6, "A40156B", BarcodeFormat::Codabar, "A40156B", "A40156B"},
        BarcodeCase{"codabar_lower_start_stop", 71, "a31-17d", BarcodeFormat::Codabar, "A31-17D", "a31-17d"},
        BarcodeCase{"code93", 72, "CODE 93", BarcodeFormat::Code93, "CODE 93", "CODE 93"},
        BarcodeCase{"code93_full_ascii", 72, "ab\x01", BarcodeFormat::Code93, "ab\x01", "ab "},
        // GS1 DataBar: the (01) and the check digit added by the printer.
        BarcodeCase{"databar_omni", 75, "0950110153000", BarcodeFormat::DataBar, "09501101530003", "(01)09501101530003"},
        BarcodeCase{"databar_truncated", 76, "0950110153000", BarcodeFormat::DataBar, "09501101530003",
                    "(01)09501101530003"},
        BarcodeCase{"databar_expanded", 78, "(01)09501101530003(10)AB-123", BarcodeFormat::DataBarExpanded,
                    "(01)09501101530003(10)AB-123", "(01)09501101530003(10)AB-123"},
        // The same with its AIs as plain digits: fixed-length (01) and (3103), variable (10) ended by {1.
        // The same with its AIs as plain digits: fixed-length (01) and (3103), variable (10) ended by {1.
        BarcodeCase{"databar_expanded_plain", 78, "010950110153000310AB-123", BarcodeFormat::DataBarExpanded,
                    "(01)09501101530003(10)AB-123", "010950110153000310AB-123"},
        BarcodeCase{"databar_expanded_plain_ais", 78, "01095011015300033103001234" "10AB{1" "2177",
                    BarcodeFormat::DataBarExpanded, "(01)09501101530003(3103)001234(10)AB(21)77",
                    "01095011015300033103001234" "10AB" "2177"}),
    [](const testing::TestParamInfo<BarcodeCase>& i) { return std::string(i.param.what); });

// A check digit sent with the data is printed as sent, wrong or right: the
// scanner rejects such a symbol, so the modules are compared with the code
// tables of EAN/UPC instead.
TEST(Barcodes, WrongCheckDigitIsPrintedAsSent) {
  auto upca = symbols::encodeBarcode(symbols::barcode::kUpcA, "036000291453");
  ASSERT_TRUE(upca.ok()) << upca.error().text();
  EXPECT_EQ(upca->hri, "036000291453");
  EXPECT_EQ(bits(*upca).substr(85, 7), "1000010");  // right-hand 3

  auto ean13 = symbols::encodeBarcode(symbols::barcode::kEan13, "4006381333932");
  ASSERT_TRUE(ean13.ok()) << ean13.error().text();
  EXPECT_EQ(ean13->hri, "4006381333932");
  EXPECT_EQ(bits(*ean13).substr(85, 7), "1101100");  // right-hand 2

  // UPC-E carries its check digit in the parity of its six digits: 5 is B A A B B A.
  auto upce = symbols::encodeBarcode(symbols::barcode::kUpcE, "04252615");
  ASSERT_TRUE(upce.ok()) << upce.error().text();
  EXPECT_EQ(upce->hri, "04252615");
  EXPECT_EQ(bits(*upce), "101" "0011101" "0010011" "0110001" "0011011" "0000101" "0011001" "010101");
}

// CODE128 keeps the sender's code set even where another would be shorter:
// {A 1234 is four code set A characters, not two of code set C.
TEST(Barcodes, Code128KeepsTheSendersCodeWords) {
  auto a = symbols::encodeBarcode(symbols::barcode::kCode128, "{A1234");
  ASSERT_TRUE(a.ok()) << a.error().text();
  EXPECT_EQ(a->columns, 11 * (1 + 4 + 1) + 13);  // start, 4 characters, check, stop
  EXPECT_EQ(decode(*a, BarcodeFormat::Code128).text, "1234");
  auto c = symbols::encodeBarcode(symbols::barcode::kCode128, "{C\x0c\x22");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->columns, 11 * (1 + 2 + 1) + 13);
  // Every code set B character, to check the whole pattern table once.
  std::string all = "{B";
  for (int ch = 0x20; ch < 0x80; ++ch) all += ch == '{' ? "{{"s : std::string(1, static_cast<char>(ch));
  auto b = symbols::encodeBarcode(symbols::barcode::kCode128, all);
  ASSERT_TRUE(b.ok()) << b.error().text();
  std::string expected;
  for (int ch = 0x20; ch < 0x80; ++ch) expected += static_cast<char>(ch);
  EXPECT_EQ(decode(*b, BarcodeFormat::Code128).text, expected);
  // And the code set A control characters and function characters.
  auto ctl = symbols::encodeBarcode(symbols::barcode::kCode128, "{A\x01\x1f{3{2{4_{C\x5f\x60\x61\x62");
  ASSERT_TRUE(ctl.ok()) << ctl.error().text();
  EXPECT_EQ(decode(*ctl, BarcodeFormat::Code128).text.substr(0, 2), "\x01\x1f");
}

struct Refusal {
  int m;
  std::string data;
  std::string error;
};

// What a printer refuses is refused, with the reason.
TEST(Barcodes, RefusesWhatThePrinterRefuses) {
  const Refusal cases[] = {
      {symbols::barcode::kEan8, "123456789", "EAN-8: 9 digits (7 or 8 expected)"},
      {symbols::barcode::kEan13, "40063813339", "EAN-13: 11 digits (12 or 13 expected)"},
      {symbols::barcode::kUpcA, "03600029145A", "UPC-A: data other than digits"},
      {symbols::barcode::kUpcE, "01234567890", "UPC-E: 01234567890 does not compress to UPC-E"},
      {symbols::barcode::kUpcE, "1425261", "UPC-E: number system 1 (0 expected)"},
      {symbols::barcode::kUpcE, "12345", "UPC-E: 5 digits (6 or 7 or 8 or 11 or 12 expected)"},
      {symbols::barcode::kCode128, "ABC", "CODE128: data does not begin with {A, {B or {C"},
      {symbols::barcode::kCode128, "{Aabc", "CODE128: byte 97 is not in code set A"},
      {symbols::barcode::kCode128, "{C\x64", "CODE128: byte 100 in code set C (0..99 expected)"},
      {symbols::barcode::kCode128, "{Bab{X", "CODE128: unknown escape {X"},
      {symbols::barcode::kCode128, "{Bab{", "CODE128: data ends in a lone {"},
      {symbols::barcode::kCode128, "{C{S\x01", "CODE128: {S in code set C"},
      {symbols::barcode::kItf, "12345", "ITF: an odd number of digits"},
      {symbols::barcode::kCodabar, "1234", "CODABAR: data does not begin and end with A, B, C or D"},
      {symbols::barcode::kCode39, "abc", "CODE39: byte 97 is not a CODE39 character"},
      {symbols::barcode::kDataBarLimited, "2501234567890", "GS1 DataBar Limited: first digit 2 (0 or 1 expected)"},
      {symbols::barcode::kDataBarOmni, "095011015300", "GS1 DataBar Omnidirectional: 12 digits (13 expected)"},
      {symbols::barcode::kDataBarExpanded, "(01)09501101530004", "GS1 DataBar Expanded: wrong check digit in (01)"},
      {symbols::barcode::kDataBarExpanded, "0109501101530004", "GS1 DataBar Expanded: wrong check digit in (01)"},
      {symbols::barcode::kDataBarExpanded, "5812", "GS1 DataBar Expanded: no application identifier at \"5812\""},
      {symbols::barcode::kGs1_128, "(1)23", "GS1-128: an application identifier that is not 2 to 4 digits"},
      {80, "123", "barcode system 80: not drawn"},
      {7, "123", "barcode system 7: not drawn"},
  };
  for (const Refusal& c : cases) {
    auto m = symbols::encodeBarcode(c.m, c.data);
    ASSERT_FALSE(m.ok()) << c.m << " " << c.data;
    EXPECT_EQ(m.error().text(), c.error);
  }
  EXPECT_FALSE(symbols::encodeBarcode(symbols::barcode::kCode93, std::string(300, 'A')).ok());
}

// DataBar Limited has no reader here: its width and guard pattern come from
// the symbology (79 modules, starting 0101 after one space module... as zint
// lays it out), the HRI from the printer's rule.
TEST(Barcodes, DataBarLimited) {
  auto m = symbols::encodeBarcode(symbols::barcode::kDataBarLimited, "1501234567890");
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ(m->hri, "(01)15012345678907");
  EXPECT_EQ(m->columns, 79);
  EXPECT_EQ(bits(*m).substr(0, 2), "01");  // left guard: one space, one bar
}

// GS w n: module width n dots; for two-width codes a wide element of the printer's table.
TEST(Barcodes, RowFollowsGsW) {
  auto ean = symbols::encodeBarcode(symbols::barcode::kEan8, "96385074");
  ASSERT_TRUE(ean.ok());
  EXPECT_EQ(symbols::barcodeRow(*ean, 3).size(), 67u * 3);
  auto itf = symbols::encodeBarcode(symbols::barcode::kItf, "12");
  ASSERT_TRUE(itf.ok());
  // Start (4 narrow), a pair (2 wide + 3 narrow bars, 2 wide + 3 narrow spaces), stop (wide bar, 2 narrow).
  EXPECT_EQ(symbols::barcodeRow(*itf, 2).size(), 4u * 2 + (4 * 5 + 6 * 2) + (5 + 2 * 2));
  EXPECT_EQ(symbols::barcodeRow(*itf, 3).size(), 4u * 3 + (4 * 8 + 6 * 3) + (8 + 2 * 3));
}

TEST(Barcodes, Framing) {
  EXPECT_EQ(symbols::barcodeFraming(0), symbols::BarcodeFraming::NulTerminated);
  EXPECT_EQ(symbols::barcodeFraming(6), symbols::BarcodeFraming::NulTerminated);
  EXPECT_EQ(symbols::barcodeFraming(65), symbols::BarcodeFraming::LengthByte);
  EXPECT_EQ(symbols::barcodeFraming(79), symbols::BarcodeFraming::LengthByte);
  EXPECT_EQ(symbols::barcodeFraming(7), symbols::BarcodeFraming::Unknown);
  EXPECT_EQ(symbols::barcodeFraming(80), symbols::BarcodeFraming::Unknown);
}

// ------------------------------------------------------------------ GS ( k

using symbols::Kind;
namespace fn = symbols::fn;

// Applies a function, which must be taken.
void apply(symbols::Symbol2DSettings& s, Kind kind, int f, std::string params) {
  auto st = symbols::apply2DFunction(s, static_cast<int>(kind), f, params);
  ASSERT_TRUE(st.ok()) << st.error().text();
}

void store(symbols::Symbol2DSettings& s, Kind kind, const std::string& data) { apply(s, kind, fn::kStore, "0" + data); }

struct SymbolCase {
  const char* what;
  Kind kind;
  std::vector<std::pair<int, std::string>> settings;  // function, parameters
  std::string data;
  BarcodeFormat format;
  std::string decoded;
};

class Symbols2D : public testing::TestWithParam<SymbolCase> {};

TEST_P(Symbols2D, DecodeToTheStoredData) {
  const SymbolCase& c = GetParam();
  symbols::Symbol2DSettings s;
  for (const auto& [f, params] : c.settings) apply(s, c.kind, f, params);
  store(s, c.kind, c.data);
  auto m = symbols::encode2D(s, static_cast<int>(c.kind));
  ASSERT_TRUE(m.ok()) << m.error().text();
  Decoded d = decode(*m, c.format);
  EXPECT_EQ(d.format, c.format);
  EXPECT_EQ(d.text, c.decoded);
}

const std::string kUrl = "https://example.com/r/2026-12-16/0042";

INSTANTIATE_TEST_SUITE_P(
    Kinds, Symbols2D,
    testing::Values(
        SymbolCase{"qr_defaults", Kind::Qr, {}, kUrl, BarcodeFormat::QRCode, kUrl},
        SymbolCase{"qr_level_h_size_4", Kind::Qr, {{fn::kQrErrorCorrection, "3"}, {fn::kQrModuleSize, "\x04"}}, kUrl,
                   BarcodeFormat::QRCode, kUrl},
        SymbolCase{"qr_binary", Kind::Qr, {}, "a\0b\xff"s, BarcodeFormat::QRCode, "a\0b\xff"s},
        SymbolCase{"micro_qr", Kind::Qr, {{fn::kQrModel, "3\0"s}}, "12345", BarcodeFormat::MicroQRCode, "12345"},
        SymbolCase{"micro_qr_text", Kind::Qr, {{fn::kQrModel, "3\0"s}, {fn::kQrErrorCorrection, "1"}}, "TOTAL 12.34",
                   BarcodeFormat::MicroQRCode, "TOTAL 12.34"},
        SymbolCase{"pdf417_defaults", Kind::Pdf417, {}, "Receipt 0042, total 12.34 EUR", BarcodeFormat::PDF417,
                   "Receipt 0042, total 12.34 EUR"},
        SymbolCase{"pdf417_columns_level", Kind::Pdf417,
                   {{fn::kPdfColumns, "\x04"}, {fn::kPdfErrorCorrection, "05"}, {fn::kPdfModuleWidth, "\x02"},
                    {fn::kPdfRowHeight, "\x04"}},
                   kUrl, BarcodeFormat::PDF417, kUrl},
        SymbolCase{"pdf417_ratio", Kind::Pdf417, {{fn::kPdfErrorCorrection, "1\x14"s}}, kUrl, BarcodeFormat::PDF417,
                   kUrl},
        SymbolCase{"datamatrix_square", Kind::DataMatrix, {}, kUrl, BarcodeFormat::DataMatrix, kUrl},
        SymbolCase{"datamatrix_rectangle", Kind::DataMatrix, {{fn::kDataMatrixType, "\x01\0\0"s}}, "RECT 42",
                   BarcodeFormat::DataMatrix, "RECT 42"},
        SymbolCase{"datamatrix_fixed", Kind::DataMatrix, {{fn::kDataMatrixType, "\0\x20\x20"s}}, "small",
                   BarcodeFormat::DataMatrix, "small"},
        SymbolCase{"datamatrix_rectangle_rows", Kind::DataMatrix, {{fn::kDataMatrixType, "1\x0c\0"s}}, "RECT 12",
                   BarcodeFormat::DataMatrix, "RECT 12"},
        SymbolCase{"pdf417_truncated", Kind::Pdf417, {{fn::kPdfOptions, "1"}}, "TRUNCATED 42", BarcodeFormat::PDF417,
                   "TRUNCATED 42"},
        SymbolCase{"aztec_defaults", Kind::Aztec, {}, kUrl, BarcodeFormat::Aztec, kUrl},
        SymbolCase{"aztec_compact_layers", Kind::Aztec, {{fn::kAztecMode, "\x01\x03"}, {fn::kAztecErrorCorrection, "\x32"}},
                   "Aztec 42", BarcodeFormat::Aztec, "Aztec 42"},
        SymbolCase{"aztec_full_range_layers", Kind::Aztec, {{fn::kAztecMode, "\0\x06"s}}, "Aztec 42",
                   BarcodeFormat::Aztec, "Aztec 42"},
        SymbolCase{"maxicode_mode4", Kind::MaxiCode, {{fn::kMaxiMode, "4"}}, "THANK YOU 0042", BarcodeFormat::MaxiCode,
                   "THANK YOU 0042"},
        // Modes 2 and 3 take postal code, country and service class first, with or without the message header.
        SymbolCase{"maxicode_mode2", Kind::MaxiCode, {}, "152382802\x1d" "840\x1d" "001\x1d" "PARCEL 7",
                   BarcodeFormat::MaxiCode, "152382802\x1d" "840\x1d" "001\x1d" "PARCEL 7"},
        SymbolCase{"maxicode_mode3_header", Kind::MaxiCode, {{fn::kMaxiMode, "3"}},
                   "[)>\x1e" "01\x1d" "96" "B1050\x1d" "056\x1d" "999\x1d" "PARCEL 8", BarcodeFormat::MaxiCode,
                   "[)>\x1e" "01\x1d" "96" "B1050 \x1d" "056\x1d" "999\x1d" "PARCEL 8"},
        SymbolCase{"databar_stacked", Kind::DataBar, {}, "H0950110153000", BarcodeFormat::DataBar, "09501101530003"},
        SymbolCase{"databar_stacked_omni", Kind::DataBar, {}, "I0950110153000", BarcodeFormat::DataBar,
                   "09501101530003"},
        SymbolCase{"databar_expanded_stacked", Kind::DataBar, {{fn::kDataBarModuleWidth, "\x03"}},
                   "L(01)09501101530003(10)LOT-42(21)1234567", BarcodeFormat::DataBarExpanded,
                   "(01)09501101530003(10)LOT-42(21)1234567"}),
    [](const testing::TestParamInfo<SymbolCase>& i) { return std::string(i.param.what); });

// Composite symbols: the linear element decodes as the printer prints it;
// the 2D component above it has no reader here, so its rows are checked.
// (DataBar composites are left out: the reader here ignores their linkage flag.)
TEST(Symbols2D, Composite) {
  struct Case {
    std::string linear;  // b, then the data
    BarcodeFormat format;
    std::string decoded;
  };
  const Case cases[] = {
      {"B331234567890", BarcodeFormat::EAN13, "3312345678903"},
      {"C03600029145", BarcodeFormat::UPCA, "036000291452"},
      {"M(01)09501101530003", BarcodeFormat::Code128, "0109501101530003"},
  };
  for (const Case& c : cases) {
    symbols::Symbol2DSettings s;
    apply(s, Kind::Composite, fn::kStore, "00" + c.linear);
    apply(s, Kind::Composite, fn::kStore, "01A(10)LOT42(11)261216");
    auto m = symbols::encode2D(s, static_cast<int>(Kind::Composite));
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_EQ(m->moduleWidth, 2);
    ASSERT_EQ(m->rowHeights.size(), static_cast<size_t>(m->rows));
    EXPECT_EQ(m->rowHeights.front(), 4);  // component rows are 2 modules high
    EXPECT_GT(m->rowHeights.back(), 20);  // the linear element is as tall as its symbology asks
    Decoded d = decode(*m, c.format);
    EXPECT_EQ(d.text, c.decoded) << c.linear;
  }
  symbols::Symbol2DSettings s;
  EXPECT_FALSE(symbols::apply2DFunction(s, static_cast<int>(Kind::Composite), fn::kStore, "00N123").ok());
  EXPECT_FALSE(symbols::apply2DFunction(s, static_cast<int>(Kind::Composite), fn::kStore, "01C(10)A").ok());
  apply(s, Kind::Composite, fn::kStore, "00B33123456789");
  apply(s, Kind::Composite, fn::kStore, "01A(10)LOT42");
  auto wrong = symbols::encode2D(s, static_cast<int>(Kind::Composite));
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().text(), "composite symbol: 11 digits (12 expected)");
}

// Aztec keeps to the mode set: short data in full-range mode (the default)
// makes a full-range symbol (15 x 15 finder, 19 modules or more a side)
// where a compact one would do, and compact mode a compact one.
TEST(Symbols2D, AztecKeepsItsMode) {
  symbols::Symbol2DSettings s;
  store(s, Kind::Aztec, "A1");
  auto full = symbols::encode2D(s, static_cast<int>(Kind::Aztec));
  ASSERT_TRUE(full.ok()) << full.error().text();
  EXPECT_EQ(full->columns, 19);
  EXPECT_EQ(decode(*full, BarcodeFormat::Aztec).text, "A1");
  apply(s, Kind::Aztec, fn::kAztecMode, "1\0"s);
  auto compact = symbols::encode2D(s, static_cast<int>(Kind::Aztec));
  ASSERT_TRUE(compact.ok()) << compact.error().text();
  EXPECT_EQ(compact->columns, 15);
  EXPECT_EQ(decode(*compact, BarcodeFormat::Aztec).text, "A1");
  store(s, Kind::Aztec, std::string(200, 'x'));
  auto big = symbols::encode2D(s, static_cast<int>(Kind::Aztec));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), "Aztec: the data do not fit a compact symbol");
}

TEST(Symbols2D, DefaultsAreThePrintersPowerOnSettings) {
  symbols::Symbol2DSettings s;
  EXPECT_EQ(s.qr.model, symbols::Symbol2DSettings::Qr::Model2);
  EXPECT_EQ(s.qr.moduleSize, 3);
  EXPECT_EQ(s.qr.eccLevel, 48);
  EXPECT_EQ(s.pdf417.moduleWidth, 3);
  EXPECT_TRUE(s.pdf417.eccByRatio);
  EXPECT_EQ(s.maxiCode.mode, 2);
  EXPECT_EQ(s.aztec.eccPercent, 23);
}

// Module sizes come from the settings.
TEST(Symbols2D, ModuleSizes) {
  symbols::Symbol2DSettings s;
  apply(s, Kind::Pdf417, fn::kPdfModuleWidth, "\x04");
  apply(s, Kind::Pdf417, fn::kPdfRowHeight, "\x05");
  store(s, Kind::Pdf417, "x");
  auto pdf = symbols::encode2D(s, static_cast<int>(Kind::Pdf417));
  ASSERT_TRUE(pdf.ok());
  EXPECT_EQ(pdf->moduleWidth, 4);
  EXPECT_EQ(pdf->moduleHeight, 20);
  apply(s, Kind::Qr, fn::kQrModuleSize, "\x07");
  store(s, Kind::Qr, "x");
  auto qr = symbols::encode2D(s, static_cast<int>(Kind::Qr));
  ASSERT_TRUE(qr.ok());
  EXPECT_EQ(qr->moduleWidth, 7);
  EXPECT_EQ(qr->columns, 21);
}

// A setting out of range is ignored and leaves the settings as they were.
TEST(Symbols2D, OutOfRangeSettingsAreIgnored) {
  const std::pair<Kind, std::pair<int, std::string>> cases[] = {
      {Kind::Qr, {fn::kQrModuleSize, "\x11"}},     {Kind::Qr, {fn::kQrModuleSize, ""}},
      {Kind::Qr, {fn::kQrErrorCorrection, "4"}},   {Kind::Qr, {fn::kQrModel, "4\0"s}},
      {Kind::Pdf417, {fn::kPdfColumns, "\x1f"}},    {Kind::Pdf417, {fn::kPdfRows, "\x02"}},
      {Kind::Pdf417, {fn::kPdfErrorCorrection, "09"}}, {Kind::Pdf417, {fn::kPdfErrorCorrection, "1\x29"}},
      {Kind::MaxiCode, {fn::kMaxiMode, "7"}},      {Kind::Aztec, {fn::kAztecMode, "\x01\x05"}},
      {Kind::Aztec, {fn::kAztecErrorCorrection, "\x04"}}, {Kind::DataMatrix, {fn::kDataMatrixModuleSize, "\x01"}},
      {Kind::Qr, {fn::kStore, "1abc"}},            {Kind::Qr, {99, "x"}},
      {Kind::DataMatrix, {fn::kDataMatrixType, "\0\x0b\x0b"s}}, {Kind::DataMatrix, {fn::kDataMatrixType, "1\x08\x13"s}},
      {Kind::DataMatrix, {fn::kDataMatrixType, "\x02\0\0"s}}, {Kind::Pdf417, {fn::kPdfOptions, "\x02"}},
  };
  for (const auto& [kind, f] : cases) {
    symbols::Symbol2DSettings s;
    EXPECT_FALSE(symbols::apply2DFunction(s, static_cast<int>(kind), f.first, f.second).ok()) << f.first;
    symbols::Symbol2DSettings fresh;
    EXPECT_EQ(s.qr.moduleSize, fresh.qr.moduleSize);
    EXPECT_EQ(s.qr.model, fresh.qr.model);
    EXPECT_EQ(s.qr.data, fresh.qr.data);
    EXPECT_EQ(s.pdf417.columns, fresh.pdf417.columns);
    EXPECT_EQ(s.pdf417.eccLevel, fresh.pdf417.eccLevel);
    EXPECT_EQ(s.aztec.layers, fresh.aztec.layers);
    EXPECT_EQ(s.maxiCode.mode, fresh.maxiCode.mode);
  }
}

TEST(Symbols2D, Refusals) {
  symbols::Symbol2DSettings s;
  auto none = symbols::encode2D(s, static_cast<int>(Kind::Qr));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "QR code: no data stored");

  store(s, Kind::Qr, "model one");
  apply(s, Kind::Qr, fn::kQrModel, "1\0"s);
  auto model1 = symbols::encode2D(s, static_cast<int>(Kind::Qr));  // drawn: see qr_model1_test.cpp
  ASSERT_TRUE(model1.ok()) << model1.error().text();
  EXPECT_EQ(model1->columns, 21);

  apply(s, Kind::Qr, fn::kQrModel, "3\0"s);
  store(s, Kind::Qr, std::string(36, '1'));
  EXPECT_FALSE(symbols::encode2D(s, static_cast<int>(Kind::Qr)).ok());

  apply(s, Kind::Qr, fn::kQrModel, "2\0"s);
  store(s, Kind::Qr, std::string(8000, 'x'));
  auto big = symbols::encode2D(s, static_cast<int>(Kind::Qr));
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().text(), "QR code: 8000 bytes do not fit");

  // Rows and columns fixed too small for the data: the printer prints nothing.
  apply(s, Kind::Pdf417, fn::kPdfColumns, "\x01");
  apply(s, Kind::Pdf417, fn::kPdfRows, "\x03");
  store(s, Kind::Pdf417, kUrl);
  EXPECT_FALSE(symbols::encode2D(s, static_cast<int>(Kind::Pdf417)).ok());

  apply(s, Kind::DataMatrix, fn::kDataMatrixType, "\0\x0a\x0a"s);
  store(s, Kind::DataMatrix, kUrl);
  EXPECT_FALSE(symbols::encode2D(s, static_cast<int>(Kind::DataMatrix)).ok());

  store(s, Kind::MaxiCode, "no primary message");
  auto maxi = symbols::encode2D(s, static_cast<int>(Kind::MaxiCode));
  ASSERT_FALSE(maxi.ok());
  EXPECT_EQ(maxi.error().text(), "MaxiCode: mode 2 without postal code, country and service class");

  EXPECT_FALSE(symbols::encode2D(s, static_cast<int>(Kind::Composite)).ok());
  EXPECT_FALSE(symbols::encode2D(s, 55).ok());
}

}  // namespace
