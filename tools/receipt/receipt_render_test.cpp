#include "receipt_render.hpp"

#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "escpos_preview.hpp"
#include "escpos_writer.hpp"
#include "test_util.hpp"

using namespace std::string_literals;

namespace {

const std::string ESC = "\x1b", GS = "\x1d", FS = "\x1c";

std::string two(unsigned n) { return {static_cast<char>(n & 0xff), static_cast<char>(n >> 8 & 0xff)}; }

// A GS v 0 raster of w x h dots, each set where `ink` says.
template <typename Ink>
std::string raster(int w, int h, unsigned mode, Ink ink) {
  std::string bits(static_cast<size_t>((w + 7) / 8 * h), '\0');
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (ink(x, y)) bits[static_cast<size_t>(y * ((w + 7) / 8) + x / 8)] |= static_cast<char>(0x80 >> (x % 8));
  return GS + "v0" + static_cast<char>(mode) + two((w + 7) / 8) + two(h) + bits;
}

// Column data (ESC *, FS q): each column `bytes` bytes high, top bit first.
template <typename Ink>
std::string columns(int w, int bytes, Ink ink) {
  std::string out(static_cast<size_t>(w * bytes), '\0');
  for (int x = 0; x < w; ++x)
    for (int y = 0; y < bytes * 8; ++y)
      if (ink(x, y)) out[static_cast<size_t>(x * bytes + y / 8)] |= static_cast<char>(0x80 >> (y % 8));
  return out;
}

bool ring(int x, int y, int cx, int cy, int r) {
  int d = (x - cx) * (x - cx) + (y - cy) * (y - cy);
  return d <= r * r && d >= (r - 4) * (r - 4);
}

// A coupon in page mode: two areas, one of them turned, a position set with
// GS $, an area cleared with CAN, and standard mode before and after.
std::string pageModeFixture() {
  using escpos::Direction;
  escpos::Writer w;
  w.initialize().line("Standard before");
  w.pageMode().pageArea(0, 0, 270, 110).pageDirection(Direction::LeftToRight);
  w.size(2, 2).line("COUPON").size(1, 1).line("10% off all rebates");
  w.pageY(84).text("Code R-2041");
  w.pageArea(280, 0, 104, 150).pageDirection(Direction::BottomToTop).line("cleared");
  w.bytes({escpos::CAN}).line("VALID").line("2026");
  w.pageArea(0, 116, 270, 34).pageDirection(Direction::RightToLeft).line("upside down");
  w.endPage();
  w.line("Standard after");
  return w.take();
}

// Graphics defined and printed in the same stream, user-defined characters,
// and a logo the stream never defined (a marker naming it).
std::string storedGraphicsFixture() {
  escpos::Writer w;
  w.initialize().align(escpos::Align::Center);
  auto ringBits = [](int x, int y) { return ring(x, y, 32, 16, 15) || (x / 8 + y / 8) % 2 == 0; };
  std::string nv;
  for (int y = 0; y < 32; ++y)
    for (int bx = 0; bx < 8; ++bx) {
      char b = 0;
      for (int i = 0; i < 8; ++i)
        if (ringBits(bx * 8 + i, y)) b |= static_cast<char>(0x80 >> i);
      nv += b;
    }
  w.function(escpos::GS, 'L', "0C0N1\x01"s + two(64) + two(32) + "1" + nv);  // NV graphic "N1", raster
  std::string cols = columns(32, 4, [](int x, int y) { return x == y || x == 31 - y || x == 0 || y == 31; });
  w.bytes({escpos::GS, '8', 'L'}).text(two(static_cast<unsigned>(11 + cols.size())) + two(0));
  w.text("0T0D1\x01"s + two(32) + two(32) + "1" + cols);  // download graphic "D1", columns
  w.function(escpos::GS, 'L', "0EN1\x01\x01"s);
  w.function(escpos::GS, 'L', "0UD1\x02\x02"s);
  w.bytes({escpos::GS, '*', 2, 2}).text(columns(16, 2, [](int x, int y) { return (x + y) % 5 == 0; }));
  w.bytes({escpos::GS, '/', 0});
  // ESC &: 'A' a filled box, 'B' a cross, printed in place of the built-in ones with ESC % 1.
  w.bytes({escpos::ESC, '&', 3, 'A', 'B', 12}).text(columns(12, 3, [](int x, int y) { return x > 1 && y > 2 && y < 21; }));
  w.bytes({12}).text(columns(12, 3, [](int x, int y) { return x * 2 == y || x * 2 == 23 - y; }));
  w.bytes({escpos::ESC, '%', 1}).text("ABBA").bytes({escpos::ESC, '%', 0}).line(" ABBA");
  w.bytes({escpos::FS, 'p', 1, 0}).line("after the logo");
  return w.take();
}

// A driver's raster in bands with ESC J between them, tab stops (and a list
// that ends at a smaller value), and GS P units for GS L and ESC $.
std::string bandsAndTabsFixture() {
  escpos::Writer w;
  w.initialize();
  for (int band = 0; band < 3; ++band) {
    w.text(raster(128, 16, 0, [band](int x, int y) { return ring(x, y + band * 16, 64, 24, 22) || (x + y) % 16 == 0; }));
    w.feedDots(16);
  }
  w.tabStops({6, 14}).line("a\tb\tc");
  w.bytes({escpos::ESC, 'D', 8, 20, 4}).line("x\ty\tz");
  w.motionUnits(101, 0).leftMargin(50).line("margin of 50/101 inch").leftMargin(0);
  w.position(150).line("at 150/101 inch");
  return w.take();
}

// A CODE39 in a turned page-mode area, placed by GS $ near the area's far
// edge: it stands on that position, 40 dots high with its text below, turned
// with the area; a second one stands on the area's start.
std::string pageModeBarcodeFixture() {
  using escpos::Direction;
  escpos::Writer w;
  w.initialize().line("Before the page");
  w.pageMode().pageArea(0, 0, 200, 300).pageDirection(Direction::BottomToTop);
  w.barcodeHeight(40).barcodeModule(2).hri(escpos::HriPosition::Below);
  w.pageY(190).barcode(4, "TW-2041");
  w.pageY(0).line("after");
  w.pageArea(220, 0, 150, 300).pageDirection(Direction::TopToBottom).barcode(4, "R-7");
  w.endPage();
  w.line("After the page");
  return w.take();
}

struct Fixture {
  const char* name;
  int width;
  std::string bytes;
};

std::vector<Fixture> fixtures() {
  std::vector<Fixture> out;
  out.push_back({"text_styles", kPaper58mm,
                 ESC + "@" + "Font A, 12x24\n" + ESC + "E\x01" + "Bold" + ESC + "E\x00"s + " " + ESC + "-\x01" +
                     "under" + ESC + "-\x02" + "line" + ESC + "-\x00"s + " " + GS + "B\x01" + "reverse" + GS +
                     "B\x00"s + "\n" + ESC + "!\x30" + "Double" + ESC + "!\x00"s + "\n" + GS + "!\x11" + "2x2" + GS +
                     "!\x02" + "1x3" + GS + "!\x00"s + "\n" + ESC + "M\x01" + "Font B, a 9x17 cell, 42 columns" + ESC +
                     "M\x00"s + "\n" + ESC + "{\x01" + "Upside down\n" + ESC + "{\x00"s + ESC + "a\x01" + "Centred\n" +
                     ESC + "a\x02" + "Right\n" + ESC + "a\x00"s + GS + "L\x30\x00"s + "Margin 48\n" + GS +
                     "L\x00\x00"s + ESC + " \x06" + "Spaced" + ESC + " \x00"s + "\n" + "a\tb\tc\n" + ESC + "t\x10" +
                     "caf\xe9 \x80 5" + ESC + "t\x00"s + " \xc9\xcd\xd1\xcd\xbb \xb0\xb1\xb2\xdb\n" +
                     "This line is longer than the paper and wraps\n"});
  out.push_back({"raster_logo", kPaper58mm,
                 ESC + "@" + ESC + "a\x01" +
                     raster(96, 64, 0, [](int x, int y) { return ring(x, y, 48, 32, 30) || (x + y) % 16 < 3; }) +
                     raster(24, 12, 3, [](int x, int y) { return (x / 4 + y / 4) % 2 == 0; }) + ESC + "a\x00"s + ESC +
                     "3\x18" + ESC + "*\x21" + two(48) +
                     columns(48, 3, [](int x, int y) { return ring(x, y, 24, 12, 11); }) + ESC + "*\x00"s + two(24) +
                     columns(24, 1, [](int x, int y) { return (x + y) % 4 == 0; }) + "\n" + ESC + "2" + FS + "q\x01" +
                     two(4) + two(3) + columns(32, 3, [](int x, int y) { return x == y || x == 31 - y; }) + FS +
                     "p\x01\x00"s + GS + "(L" + two(10 + 4 * 16) + "\x30\x70\x30\x01\x01\x31" + two(32) + two(16) +
                     std::string(4 * 16, '\x0f') + GS + "(L" + two(2) + "\x30\x32"});
  std::string qr = "tarnwick:rebate/R-2041";
  out.push_back({"qr_code", kPaper58mm,
                 ESC + "@" + ESC + "a\x01" + GS + "(k" + two(3) + "\x31\x43\x04" + GS + "(k" + two(3) + "\x31\x45\x31" +
                     GS + "(k" + two(static_cast<unsigned>(qr.size() + 3)) + "\x31\x50\x30" + qr + GS + "(k" + two(3) +
                     "\x31\x51\x30" + "QR above\n" + GS + "h\x30" + GS + "w\x02" + GS + "H\x02" + GS + "kC\x0c" +
                     "590123412345" + GS + "H\x01" + GS + "f\x01" + GS + "kI\x08" + "{BR-2041"});
  out.push_back({"cut", kPaper58mm,
                 ESC + "@" + "First receipt\n" + GS + "V\x01" + "Second, after a partial cut\n" + ESC + "d\x02" + GS +
                     "V\x00"s + "Third\n" + GS + "VA\x0a"});
  out.push_back({"markers", kPaper58mm,
                 ESC + "@" + "before" + ESC + "~" + "after\n" + GS + "k\x02" + "12ab" + '\0' + FS + "p\x01\x00"s +
                     "cut short next\n" + GS + "v0\x00"s + two(4) + two(100) + "\xff\xff"});
  out.push_back({"page_mode", kPaper58mm, pageModeFixture()});
  out.push_back({"page_mode_barcode", kPaper58mm, pageModeBarcodeFixture()});
  out.push_back({"stored_graphics", kPaper58mm, storedGraphicsFixture()});
  out.push_back({"bands_and_tabs", kPaper58mm, bandsAndTabsFixture()});
  return out;
}

struct Rgba {
  int width = 0, height = 0;
  std::vector<unsigned char> px;
};

Rgba decode(const std::string& png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  Rgba out;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return out;
  image.format = PNG_FORMAT_RGBA;
  out.px.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, out.px.data(), 0, nullptr)) return {};
  out.width = static_cast<int>(image.width);
  out.height = static_cast<int>(image.height);
  return out;
}

}  // namespace

// Each fixture is drawn and compared dot for dot with its expected picture in
// testdata/. RECEIPT_UPDATE_FIXTURES=1 writes the pictures instead (look at each).
TEST(ReceiptRender, FixturesMatchTheirExpectedPictures) {
  for (const Fixture& f : fixtures()) {
    SCOPED_TRACE(f.name);
    ReceiptOptions options;
    options.paperWidth = f.width;
    Result<std::string> png = receiptPng(renderReceipt(f.bytes, options));
    ASSERT_TRUE(png.ok()) << png.error().text();
    std::filesystem::path expectedPath = std::filesystem::path(RECEIPT_TESTDATA) / (std::string(f.name) + ".png");
    if (const char* update = std::getenv("RECEIPT_UPDATE_FIXTURES"); update && std::string(update) == "1") {
      writeFile(expectedPath, *png);
      continue;
    }
    Rgba actual = decode(*png), expected = decode(readFile(expectedPath));
    ASSERT_GT(expected.width, 0) << "cannot read " << expectedPath;
    std::filesystem::path actualPath = std::filesystem::path(RECEIPT_ACTUAL_DIR) / (std::string(f.name) + ".png");
    std::filesystem::create_directories(actualPath.parent_path());
    EXPECT_EQ(actual.width, expected.width);
    EXPECT_EQ(actual.height, expected.height) << "actual picture: " << actualPath;
    if (actual.width != expected.width || actual.height != expected.height) {
      writeFile(actualPath, *png);
      continue;
    }
    size_t differ = 0, first = 0;
    for (size_t i = 0; i < actual.px.size(); i += 4)
      if (std::memcmp(&actual.px[i], &expected.px[i], 4) != 0 && differ++ == 0) first = i / 4;
    if (differ) writeFile(actualPath, *png);
    EXPECT_EQ(differ, 0u) << "first at x=" << first % actual.width << " y=" << first / actual.width
                          << "; actual picture: " << actualPath;
  }
}

TEST(ReceiptRender, TextRowsFollowLineSpacingAndWrapAtTheCharacterWidth) {
  struct Case {
    const char* name;
    std::string bytes;
    int width, height;
  } cases[] = {
      {"one line", "x\n", 576, 30},
      {"48 characters fill 80 mm", std::string(48, 'x') + "\n", 576, 30},
      {"the 49th wraps", std::string(49, 'x') + "\n", 576, 60},
      {"32 characters fill 58 mm", std::string(33, 'x') + "\n", 384, 60},
      {"font B: 64 on 80 mm", ESC + "M\x01" + std::string(64, 'x') + "\n", 576, 30},
      {"double height is taller than the spacing", ESC + "!\x10x\n", 576, 48},
      {"ESC 3 sets the spacing", ESC + "3\x40x\ny\n", 576, 128},
      {"ESC J feeds dots", ESC + "J\x07", 576, 7},
      {"ESC d feeds lines", ESC + "d\x03", 576, 90},
      {"a cut adds its teeth", "x\n" + GS + "V\x00"s, 576, 36},
      {"unprinted text is printed at the end", "no line feed", 576, 24},
      {"nothing at all", "", 576, 1},
      {"odd widths are kept", "x\n", 100, 30},
      {"too narrow is widened", "x\n", 8, 30},
  };
  for (const Case& c : cases) {
    ReceiptOptions o;
    o.paperWidth = c.width;
    ReceiptPicture p = renderReceipt(c.bytes, o);
    EXPECT_EQ(p.width, std::max(c.width, kMinPaperWidth)) << c.name;
    EXPECT_EQ(p.height, c.height) << c.name;
    EXPECT_TRUE(p.notes.empty()) << c.name << ": " << p.notes[0];
  }
}

TEST(ReceiptRender, MarksWhatItDoesNotDrawAndGoesOn) {
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> notes;
  } cases[] = {
      {"unknown commands", ESC + "~" + GS + "\x01" + FS + "Z" + "text", {"unknown ESC ~", "unknown GS 0x01", "unknown FS Z"}},
      {"a raster cut short", GS + "v0\x00\x10\x00\x10\x00"s + "abc", {"cut short: GS v 0"}},
      {"a command cut short", "ok\n" + ESC + "!", {"cut short: ESC !"}},
      {"a barcode wider than the paper", GS + "w\x06" + GS + "kI\x30{B" + std::string(46, 'A'),
       {"CODE128 wider than the print area"}},
      {"CODE128 without a code set, which the printer refuses", GS + "kI\x02" + "AB",
       {"CODE128: data does not begin with {A, {B or {C"}},
      {"a barcode system that does not exist", GS + "kZ" + "x", {"unknown GS k Z"}},
      {"a logo kept by the printer", FS + "p\x01\x30", {"logo 1: stored in the printer by an earlier job"}},
      {"a PDF417 without data", GS + "(k\x03\x00\x30\x51\x30"s, {"PDF417: no data stored"}},
      {"a QR code without data", GS + "(k\x03\x00\x31\x51\x30"s, {"QR code: no data stored"}},
  };
  for (const Case& c : cases) {
    ReceiptPicture p = renderReceipt(c.bytes);
    EXPECT_EQ(p.notes, c.notes) << c.name;
    bool red = std::find(p.dots.begin(), p.dots.end(), kMarkInk) != p.dots.end();
    EXPECT_TRUE(red) << c.name << ": no marker drawn";
  }
  // A code table the printer lacks is ignored, as the printer ignores it.
  EXPECT_EQ(renderReceipt(ESC + "t\x63" + "x").notes, std::vector<std::string>{});

  // What follows an unknown command is still drawn.
  ReceiptPicture p = renderReceipt(ESC + "~" + "\n" + GS + "v0\x00\x01\x00\x02\x00\xff\xff"s);
  EXPECT_EQ(p.at(0, p.height - 1), kInk);
}

TEST(ReceiptRender, StaysWithinItsLimits) {
  ReceiptOptions o;
  o.maxHeight = 2000;
  // Endless feeds stop at the limit, under a marker.
  std::string feeds;
  for (int i = 0; i < 1000; ++i) feeds += ESC + "d\xff";
  ReceiptPicture p = renderReceipt(feeds, o);
  EXPECT_EQ(p.height, 2000);
  EXPECT_EQ(p.notes, std::vector<std::string>{"longer than 2000 dots: the rest is not drawn"});

  // A raster far wider and taller than the paper is clipped to both.
  std::string huge = GS + "v0\x03"s + two(1000) + two(2000) + std::string(2000000, '\xff');
  p = renderReceipt(huge, o);
  EXPECT_EQ(p.paperWidth, 576);
  EXPECT_EQ(p.height, 2000);
  EXPECT_EQ(p.at(575, 100), kInk);

  // A declared size with no data behind it allocates nothing for it.
  p = renderReceipt(GS + "v0\x00\xff\xff\xff\xff"s, o);
  EXPECT_EQ(p.height, 19);
  EXPECT_EQ(p.notes, std::vector<std::string>{"cut short: GS v 0"});

  // The same QR code printed over and over is encoded once and stops at the limit too.
  std::string qr = GS + "(k\x05\x00\x31\x50\x30"s + "ab";
  for (int i = 0; i < 20000; ++i) qr += GS + "(k\x03\x00\x31\x51\x30"s;
  p = renderReceipt(qr, o);
  EXPECT_EQ(p.height, 2000);

  // One too large for any QR code is refused each time without encoding again;
  // its markers stand beside the paper, at most 100 and within the height limit.
  std::string tooLarge = GS + "(k" + two(8003) + "\x31\x50\x30" + std::string(8000, 'x');
  for (int i = 0; i < 20000; ++i) tooLarge += GS + "(k\x03\x00\x31\x51\x30"s;
  p = renderReceipt(tooLarge, o);
  EXPECT_LE(p.height, 2000);
  EXPECT_EQ(p.notes.size(), 100u);
  ASSERT_FALSE(p.notes.empty());
  EXPECT_EQ(p.notes[0], "QR code: 8000 bytes do not fit");

  // Characters piled up in one place by moving back are printed before they fill memory.
  std::string pile;
  for (int i = 0; i < 200000; ++i) pile += ESC + "$\x00\x00"s + "W";
  p = renderReceipt(pile, o);
  EXPECT_GT(p.height, 30);
  EXPECT_LE(p.height, 2000);
}

TEST(ReceiptRender, PngAndPaperWidths) {
  ReceiptPicture p = renderReceipt("x\n");
  Result<std::string> png = receiptPng(p);
  ASSERT_TRUE(png.ok());
  Rgba rgba = decode(*png);
  EXPECT_EQ(rgba.width, 576);
  EXPECT_EQ(rgba.height, 30);
  p.dots.pop_back();
  EXPECT_EQ(receiptPng(p).error().text(), "png: the picture's size does not match its dots");

  // Each dot keeps its colour, at one, two and four bits a dot and at a width
  // that fills no whole byte.
  ReceiptPicture odd;
  odd.width = odd.paperWidth = 13;
  odd.height = 3;
  for (uint8_t highest : {kInk, kNoPaper, kMarkPaper}) {
    odd.dots.clear();
    for (int i = 0; i < odd.width * odd.height; ++i) odd.dots.push_back(static_cast<uint8_t>(i * 7 % (highest + 1)));
    Rgba px = decode(*receiptPng(odd));
    ASSERT_EQ(px.width, 13);
    ReceiptPicture single;
    single.width = single.height = single.paperWidth = 1;
    for (size_t i = 0; i < odd.dots.size(); ++i) {
      single.dots = {odd.dots[i]};
      Rgba one = decode(*receiptPng(single));
      EXPECT_TRUE(std::equal(one.px.begin(), one.px.end(), px.px.begin() + static_cast<ptrdiff_t>(i) * 4))
          << "dot " << i << " of colour " << int(odd.dots[i]);
    }
  }

  struct Case {
    std::string text;
    int width;
  } cases[] = {{"80mm", 576}, {"58mm", 384}, {"64", 64}, {"2048", 2048}, {"63", 0}, {"2049", 0}, {"", 0},
               {"576 ", 0},   {"-1", 0},     {"99999999999", 0}};
  for (const Case& c : cases) {
    Result<int> w = parsePaperWidth(c.text);
    EXPECT_EQ(w.ok() ? *w : 0, c.width) << c.text;
  }
  EXPECT_EQ(parsePaperWidth("72mm").error().text(),
            "paper width: expected 80mm, 58mm or 64 to 2048 dots, not \"72mm\"");
}

// The renderer and the text preview share the decoder and the character sets:
// both read the same characters from every fixture.
TEST(ReceiptRender, DrawsTheCharactersThePreviewReads) {
  for (const Fixture& f : fixtures()) {
    std::string preview;
    for (char c : previewEscpos(f.bytes, PreviewStyle::TextOnly))
      if (c != '\n' && c != '\t') preview += c;
    EXPECT_EQ(renderReceipt(f.bytes).text, preview) << f.name;
  }
  ReceiptPicture p = renderReceipt("\x1bt\x10" "caf\xe9 \x80\n");
  EXPECT_EQ(p.text, "café €");
}

TEST(ReceiptRender, TheModelChoosesTheDoubleByteSetAndIsNamedUnderThePaper) {
  using receipt::PrinterModel;
  const std::string sjis = "\x90\xA2\x8A\x45";  // 世界 in Shift-JIS, 悽奅 when read as GB18030
  struct Case {
    const char* name;
    std::optional<PrinterModel> model;
    std::string bytes, text;
    PrinterModel assumed;
    bool shown;
  } cases[] = {
      {"FS C 1 alone reads Shift-JIS", {}, FS + "C1" + sjis, "世界", PrinterModel::kJapanese, true},
      {"FS C 1 and FS &", {}, FS + "&" + FS + "C\x01" + sjis, "世界", PrinterModel::kJapanese, true},
      {"FS & alone on the default model", {}, FS + "&" + sjis, "悽奅", PrinterModel::kSimplifiedChinese, true},
      {"a chosen model keeps FS C from changing it", PrinterModel::kSimplifiedChinese, FS + "C1" + FS + "&\xD6\xD0",
       "中", PrinterModel::kSimplifiedChinese, true},
      {"Korean", PrinterModel::kKorean, ESC + "@" + FS + "&\xC7\xD1\xB1\xB9", "한국", PrinterModel::kKorean, true},
      {"Big5", PrinterModel::kTraditionalChinese, FS + "&\xA4\xA4\xA4\xE5", "中文", PrinterModel::kTraditionalChinese,
       true},
      {"a Thai model has no Kanji mode", PrinterModel::kThai, FS + "&" + "A", "A", PrinterModel::kThai, false},
      {"single-byte text does not name it", {}, "Hello", "Hello", PrinterModel::kSimplifiedChinese, false},
  };
  for (const Case& c : cases) {
    ReceiptOptions o;
    o.model = c.model;
    ReceiptPicture p = renderReceipt(c.bytes + "\n", o);
    EXPECT_EQ(p.text, c.text) << c.name;
    EXPECT_EQ(p.model, c.assumed) << c.name;
    EXPECT_EQ(p.modelShown, c.shown) << c.name;
    EXPECT_TRUE(p.notes.empty()) << c.name;
    // The note is a grey line with dark text under the paper.
    EXPECT_EQ(p.at(p.width - 1, p.height - 1) == kNoPaper, c.shown) << c.name;
  }
  // The Japanese model starts in the Katakana table.
  ReceiptOptions jp;
  jp.model = PrinterModel::kJapanese;
  EXPECT_EQ(renderReceipt("\xB1\n", jp).text, "ｱ");
  for (PrinterModel m : receipt::kAllModels) EXPECT_EQ(receipt::parseModel(receipt::modelName(m)), m);
  EXPECT_EQ(receipt::parseModel("Korean"), PrinterModel::kKorean);
  EXPECT_FALSE(receipt::parseModel("klingon"));
}

TEST(ReceiptRender, MarksOnlyCharactersItCannotDraw) {
  // ESC t 255 is always followed by another ESC t; a table's ASCII half is known.
  EXPECT_TRUE(renderReceipt(ESC + "t\xFF" + ESC + "t\x00"s + "caf\x82\n").notes.empty());
  EXPECT_TRUE(renderReceipt(ESC + "t\x06" + "plain ASCII\n" + ESC + "t\x07" + "more\n").notes.empty());
  // Its upper half is not: one marker for the table, however often it comes.
  ReceiptPicture p = renderReceipt(ESC + "t\x06" + "\xA1\n\xA2\n" + ESC + "t\x00"s + ESC + "t\x06" + "\xA3\n");
  EXPECT_EQ(p.notes, std::vector<std::string>{"code table 6 (Hiragana): its characters are not known here and print as boxes"});
  // A character no font has: one marker for them all.
  ReceiptPicture u = renderReceipt(FS + "(C\x02\x00\x30\x02"s + "\xF3\xB0\x80\x80\xF3\xB0\x80\x81\n");
  EXPECT_EQ(u.notes, std::vector<std::string>{"no font here has U+F0000: such characters print as boxes"});
}

// Thai vowels and tone marks are drawn in their consonant's cell, a tone mark
// above an upper vowel, as a Thai printer prints them.
TEST(ReceiptRender, ThaiMarksShareTheirConsonantsCell) {
  auto inkBox = [](const std::string& text) {
    ReceiptPicture p = renderReceipt(ESC + "t\x15" + text + "\n");
    int top = p.height, right = -1;
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.paperWidth; ++x)
        if (p.at(x, y) == kInk) top = std::min(top, y), right = std::max(right, x);
    return std::pair{top, right};
  };
  const auto ko = inkBox("\xA1"), koI = inkBox("\xA1\xD5"), koIEk = inkBox("\xA1\xD5\xE8"), koEk = inkBox("\xA1\xE8");
  for (auto box : {koI, koIEk, koEk}) EXPECT_LT(box.second, 12) << "a mark took a cell of its own";
  EXPECT_LT(koI.first, ko.first);     // sara ii above ko kai
  EXPECT_LT(koIEk.first, koI.first);  // mai ek above sara ii
  EXPECT_GT(koEk.first, koIEk.first);  // without the vowel, mai ek sits lower
  // Text in UTF-8 combines the same way; a mark that starts a line keeps a cell.
  EXPECT_EQ(renderReceipt(FS + "(C\x02\x00\x30\x02"s + "\xE0\xB8\x81\xE0\xB8\xB5\xE0\xB9\x88\n").text, "กี่");
  EXPECT_GT(inkBox("\xE8").second, -1);
}

// Characters written over others (ESC $ back) add their ink to what lies
// under them, and their paper lets it through: also where a reversed
// character's mark, drawn into its cell afterwards, made paper of its ink.
TEST(ReceiptRender, CharactersOverOthersLetThemThroughTheirPaper) {
  // Full blocks (PC437) under a reversed Thai letter with a tone mark over it.
  const std::string under = "\xDB\xDB", over = GS + "B\x01" + ESC + "t\x15\xCA\xE8" + GS + "B\x00"s;
  const ReceiptPicture alone = renderReceipt(under + "\n"), top = renderReceipt(over + "\n");
  const ReceiptPicture both = renderReceipt(under + ESC + "$\x00\x00"s + over + "\n");
  ASSERT_EQ(both.dots.size(), alone.dots.size());
  ASSERT_EQ(both.dots.size(), top.dots.size());
  size_t through = 0;
  for (size_t i = 0; i < both.dots.size(); ++i) {
    EXPECT_EQ(both.dots[i], top.dots[i] == kInk ? uint8_t{kInk} : alone.dots[i]) << "dot " << i % 576 << ", " << i / 576;
    through += top.dots[i] != kInk && alone.dots[i] == kInk && i % 576 < 12;
  }
  EXPECT_GT(through, 0u) << "the block under the reversed cell shows nowhere";
}

// A picture whose rows take several pieces of deflate input keeps every dot,
// at one, two and four bits a dot.
TEST(ReceiptRender, PngOfATallPictureKeepsEveryDot) {
  auto colour = [](uint8_t dot) {
    ReceiptPicture one;
    one.width = one.height = one.paperWidth = 1;
    one.dots = {dot};
    return decode(*receiptPng(one)).px;
  };
  for (uint8_t highest : {kInk, kNoPaper, kMarkPaper}) {
    ReceiptPicture p;
    p.width = p.paperWidth = 577;
    p.height = 2000;  // 145 KB and more of rows: three pieces and more
    for (int i = 0; i < p.width * p.height; ++i)
      p.dots.push_back(i / p.width % 300 < 100 ? uint8_t{kPaper} : static_cast<uint8_t>(i * 7 / 5 % (highest + 1)));
    const Rgba px = decode(*receiptPng(p));
    ASSERT_EQ(px.width, p.width);
    ASSERT_EQ(px.height, p.height);
    std::vector<std::vector<unsigned char>> colours;
    for (uint8_t d = 0; d <= highest; ++d) colours.push_back(colour(d));
    size_t differ = 0;
    for (size_t i = 0; i < p.dots.size(); ++i)
      differ += !std::equal(colours[p.dots[i]].begin(), colours[p.dots[i]].end(), px.px.begin() + static_cast<ptrdiff_t>(i) * 4);
    EXPECT_EQ(differ, 0u) << "at most colour " << int(highest);
  }
}
