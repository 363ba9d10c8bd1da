#include "escpos_decoder.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "escpos_writer.hpp"
#include "test_util.hpp"

using namespace std::string_literals;

namespace {

// Writes each event as a word or two, and checks that the pieces of the input
// follow each other without a gap or an overlap.
class Recorder final : public escpos::Sink {
 public:
  std::string log;
  size_t next = 0;
  bool contiguous = true;

  void consumed(size_t offset, size_t length) override {
    contiguous = contiguous && offset == next && length > 0;
    next = offset + length;
  }
  void text(std::string_view bytes, const escpos::PrinterState&) override { add("text " + std::string(bytes)); }
  void tab(const escpos::PrinterState&) override { add("tab"); }
  void lineFeed(const escpos::PrinterState&) override { add("LF"); }
  void feedDots(int dots, const escpos::PrinterState&) override { add("feed " + std::to_string(dots)); }
  void moveX(int dots, bool relative, const escpos::PrinterState&) override {
    add(std::string(relative ? "right " : "x ") + std::to_string(dots));
  }
  void moveY(int dots, bool relative, const escpos::PrinterState&) override {
    add(std::string(relative ? "down " : "y ") + std::to_string(dots));
  }
  void cut(bool partial, int feed, const escpos::PrinterState&) override {
    add(std::string(partial ? "partial cut " : "cut ") + std::to_string(feed));
  }
  void barcode(int m, std::string_view data, const escpos::PrinterState&) override {
    add("barcode " + std::to_string(m) + " " + std::string(data));
  }
  void symbol(int cn, int fn, std::string_view params, const escpos::PrinterState&) override {
    add("symbol " + std::to_string(cn) + " " + std::to_string(fn) + " " + std::string(params));
  }
  void image(const escpos::Image& img, const escpos::PrinterState&) override {
    add("image " + std::to_string(img.width) + "x" + std::to_string(img.height));
  }
  void graphicPrinted(escpos::Store, std::string_view, const escpos::Image* img, const escpos::PrinterState&) override {
    add(img ? "graphic " + std::to_string(img->width * img->scaleX) + "x" + std::to_string(img->height * img->scaleY)
            : "graphic missing");
  }
  void page(Page p, const escpos::PrinterState& s) override {
    add("page " + std::to_string(static_cast<int>(p)) + " " + std::to_string(s.pageArea.width) + "x" +
        std::to_string(s.pageArea.height) + " dir " + std::to_string(static_cast<int>(s.direction)));
  }
  void marker(std::string_view text) override { add("marker " + std::string(text)); }

 private:
  void add(const std::string& e) { log += (log.empty() ? "" : "; ") + e; }
};

struct Decoded {
  std::string log;
  escpos::PrinterState state;
};

Decoded decode(const std::string& bytes) {
  Recorder r;
  escpos::Decoder d(bytes, r);
  d.run();
  EXPECT_TRUE(r.contiguous) << testing::PrintToString(bytes);
  EXPECT_EQ(r.next, bytes.size()) << testing::PrintToString(bytes);
  return {r.log, d.state()};
}

std::vector<int> tabs(const escpos::PrinterState& s) { return {s.tabs.begin(), s.tabs.begin() + s.tabCount}; }

}  // namespace

// ESC D ends its list at NUL, at a value not above the one before, or after 32
// values; the byte that ends it without a NUL is ordinary data again.
TEST(EscposDecoder, TabStopListsEndAsThePrinterEndsThem) {
  std::string ascending;
  for (int i = 1; i <= 33; ++i) ascending += static_cast<char>(i + 0x20);
  std::vector<int> first32;
  for (int i = 1; i <= 32; ++i) first32.push_back(i + 0x20);
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> tabs;
    std::string log;
  } cases[] = {
      {"ended by NUL", "\x1b" "D\x04\x08\x00" "ab"s, {4, 8}, "text ab"},
      {"cleared by NUL alone", "\x1b" "D\x00" "ab"s, {}, "text ab"},
      {"ended by a smaller value", "\x1b" "Dbac", {'b'}, "text ac"},
      {"ended by an equal value", "\x1b" "D\x10\x20\x20" "x", {0x10, 0x20}, "text  x"},
      {"ended after 32 values", "\x1b" "D" + ascending + "z", first32, "text Az"},
      {"text after a list without NUL", "\x1b" "D\x05\x0aTotal\n", {5, 10, 'T', 'o', 't'}, "text al; LF"},
  };
  for (const Case& c : cases) {
    Decoded r = decode(c.bytes);
    EXPECT_EQ(tabs(r.state), c.tabs) << c.name;
    EXPECT_EQ(r.log, c.log) << c.name;
  }
  EXPECT_EQ(decode("\x1b" "D\x04\x08").log, "marker cut short: ESC D");
}

// Every command's length, including the ones whose arguments look like text.
TEST(EscposDecoder, FramesEachCommandByItsLength) {
  struct Case {
    const char* name;
    std::string bytes, log;
  } cases[] = {
      {"settings take their arguments", "\x1b!0\x1b" "a1\x1d!\x11\x1b-1\x1b" "E1\x1bM1\x1b{1\x1bt\x10\x1bR\x03x", "text x"},
      {"counters, layout and symbol type", "\x1dg0\x00\x14\x00\x1dz0\x01\x02\x1dZ\x02x"s, "text x"},
      {"GS 8 with another function is two bytes", "\x1d" "8Ax", "marker unknown GS 8; text Ax"},
      {"GS k, NUL form", "\x1dk\x04R-1\x00x"s, "barcode 4 R-1; text x"},
      {"GS k, length form", "\x1dkI\x03{BAx", "barcode 73 {BA; text x"},
      {"GS ( k", "\x1d(k\x04\x00" "1P0ax"s, "symbol 49 80 0a; text x"},
      {"feed-and-cut carries a byte", "\x1dVB\x30x", "partial cut 48; text x"},
      {"DLE DC4", "\x10\x14\x01\x00\x05x"s, "text x"},
      {"unknown ESC", "\x1b~x", "marker unknown ESC ~; text x"},
      {"a vendor's GS 0xf9 m n", "\x1d\xf9\x35\x30x", "marker vendor command GS 0xf9: not drawn; text x"},
      {"a vendor's GS U m n1 n2", "\x1dUB\x02\x18x", "marker vendor command GS U: not drawn; text x"},
      {"ESC J feeds", "\x1bJ\x18x", "feed 24; text x"},
      {"ESC r takes its colour", "\x1br1x", "text x"},
      {"ESC r before a command has no colour", "\x1br\x1dT\x01x", "marker ESC r without its colour; text x"},
      {"cut short", "ok\x1d(k\xff\x00" "1P0"s, "text ok; marker cut short: GS ( k"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode(c.bytes).log, c.log) << c.name;
}

// GS P sets the motion units of ESC $, ESC \, GS L, GS W, ESC W, GS $ and the feeds.
TEST(EscposDecoder, MotionUnitsScalePositionsAndAreas) {
  escpos::Writer w;
  w.position(10).motionUnits(101, 150).position(10).bytes({escpos::ESC, '\\', 0xf6, 0xff}).feedDots(20);
  w.leftMargin(50).areaWidth(100);
  w.pageMode().pageArea(0, 0, 100, 200).pageY(30).printPage();
  Decoded r = decode(w.str());
  EXPECT_EQ(r.log,
            "x 10; x 20; right -20; feed 27; page 0 0x0 dir 0; page 1 201x271 dir 0; y 41; page 2 201x271 dir 0");
  EXPECT_EQ(r.state.leftMargin, 100);
  EXPECT_EQ(r.state.areaWidth, 201);
}

TEST(EscposDecoder, StoredGraphicsAreKeptForTheirPrintFunctions) {
  escpos::Writer w;
  // NV graphic "G1": 16 x 2 dots, raster; printed at double width.
  w.function(escpos::GS, 'L', "0C0G1\x01\x10\x00\x02\x00" "1\xff\xff\x0f\x0f"s);
  w.function(escpos::GS, 'L', "0EG1\x02\x01"s);
  // One the stream never defined.
  w.function(escpos::GS, 'L', "0EZZ\x01\x01"s);
  // GS * then GS /, and FS p without FS q.
  w.bytes({escpos::GS, '*', 1, 1}).text(std::string(8, '\x81')).bytes({escpos::GS, '/', 3});
  w.bytes({escpos::FS, 'p', 2, 0});
  EXPECT_EQ(decode(w.str()).log,
            "graphic 32x2; graphic missing; marker NV graphic \"ZZ\": stored in the printer by an earlier job; "
            "graphic 16x16; graphic missing; marker logo 2: stored in the printer by an earlier job");
}

namespace {

// Stops a decoder that does not move on: every step must take a byte.
class Bounded final : public escpos::Sink {
 public:
  explicit Bounded(size_t size) : limit_(size + 1) {}
  size_t next = 0;
  bool contiguous = true;
  mutable bool spun = false;
  void consumed(size_t offset, size_t length) override {
    contiguous = contiguous && offset == next && length > 0;
    next = offset + length;
  }
  bool done() const override {
    if (++steps_ > limit_) spun = true;
    return spun;
  }

 private:
  size_t limit_;
  mutable size_t steps_ = 0;
};

// Decodes bytes and every beginning of them; gives the first that did not advance.
std::string firstStuck(const std::string& bytes) {
  for (size_t n = 0; n <= bytes.size(); ++n) {
    std::string in = bytes.substr(0, n);
    Bounded sink(in.size());
    escpos::Decoder(in, sink).run();
    if (sink.spun || !sink.contiguous || sink.next != in.size()) return in;
  }
  return "";
}

}  // namespace

// Every command of every prefix, and every function letter, with arguments of
// each kind, cut at every length: the decoder takes each byte once, in order,
// and never stops moving on, whether the table knows the command or not.
TEST(EscposDecoder, AdvancesOnEveryInput) {
  const std::string tails[] = {"", std::string(12, '\0'), std::string(12, '\xff'), "0L1\x02\x00" "0p1\x01\x00\x01\x00z"s};
  const std::string heads[] = {"\x1b", "\x1d", "\x1c", "\x10", "\x1d(", "\x1b(", "\x1c(", "\x1d" "8", "\x1dv", "\x1dk"};
  for (const std::string& head : heads)
    for (int code = 0; code < 256; ++code)
      for (const std::string& tail : tails) {
        std::string bytes = head + static_cast<char>(code) + tail;
        EXPECT_EQ(firstStuck(bytes), "") << testing::PrintToString(bytes);
      }
  // The fuzz targets' seeds: real receipts and their commands.
  for (const auto& seed : std::filesystem::directory_iterator(FUZZ_CORPUS "/receipt")) {
    std::string bytes = readFile(seed.path());
    EXPECT_EQ(firstStuck(bytes), "") << seed.path();
  }
}

namespace {

// The graphics printed, dot by dot: "#" ink, "." paper.
class Dots final : public escpos::Sink {
 public:
  std::vector<std::string> printed;
  void marker(std::string_view text) override { printed.push_back(std::string(text)); }
  void graphicPrinted(escpos::Store, std::string_view, const escpos::Image* img, const escpos::PrinterState&) override {
    std::string rows;
    for (int y = 0; img && y < img->height * img->scaleY; ++y) {
      for (int x = 0; x < img->width * img->scaleX; ++x) rows += img->dot(x / img->scaleX, y / img->scaleY) ? '#' : '.';
      rows += '/';
    }
    printed.push_back(rows);
  }
};

std::vector<std::string> printed(const std::string& bytes) {
  Dots d;
  escpos::Decoder(bytes, d).run();
  return d.printed;
}

}  // namespace

// A graphic of two colours prints, on a printer of one, both planes in black
// at one place: in the print buffer (fn 112 once per colour) and stored (b = 2).
TEST(EscposDecoder, GraphicsOfTwoColoursPrintBothPlanes) {
  escpos::Writer buffer;
  // 8 x 2 dots: colour 1 has the left half of row 0, colour 2 the right half of row 1.
  buffer.function(escpos::GS, 'L', "0p0\x01\x01" "1\x08\x00\x02\x00" "\xf0\x00"s);
  buffer.function(escpos::GS, 'L', "0p0\x01\x01" "2\x08\x00\x02\x00" "\x00\x0f"s);
  buffer.function(escpos::GS, 'L', "02"s);
  // Printed once: the buffer is empty after.
  buffer.function(escpos::GS, 'L', "02"s);
  EXPECT_EQ(printed(buffer.str()), std::vector<std::string>{"####..../....####/"});

  escpos::Writer stored;
  stored.function(escpos::GS, 'L', "0C0K1\x02\x08\x00\x02\x00" "1\xf0\x00" "2\x00\x0f"s);
  stored.function(escpos::GS, 'L', "0EK1\x01\x01"s);
  // A new graphic in the buffer starts with its first colour again.
  stored.function(escpos::GS, 'L', "0p0\x01\x01" "1\x08\x00\x01\x00" "\x81"s).function(escpos::GS, 'L', "02"s);
  EXPECT_EQ(printed(stored.str()), (std::vector<std::string>{"####..../....####/", "#......#/"}));

  // Planes whose union would be far larger than their data (65535 dots each
  // way, two bytes each) are not joined: the later one prints alone.
  escpos::Writer apart;
  apart.function(escpos::GS, 'L', "0p0\x01\x01" "1\xff\xff\xff\xff" "\x80\x00"s);
  apart.function(escpos::GS, 'L', "0q0\x01\x01" "2\x01\x00\xff\xff" "\x80\x00"s);
  EXPECT_EQ(printed(apart.str()), std::vector<std::string>{"graphic: planes of sizes too far apart to print as one"});
}
