// The command table: one row per ESC, GS, FS and DLE command and per
// one-byte command, with its framing and its handler. A handler sees only
// its command's bytes: b[0] is the prefix, b[1] the code.
#include <algorithm>

#include "escpos_table.hpp"
#include "symbols.hpp"

namespace escpos {
namespace table {

namespace {

// ---------------------------------------------------------------- numbers

// ESC * m: 8 dots high at single and double density, 24 dots high likewise.
constexpr unsigned kBits8Single = 0, kBits8Double = 1, kBits24Single = 32, kBits24Double = 33;
// GS V m: the forms that feed n dots before the cut (full and partial, three pairs).
constexpr unsigned kFeedCutModes[] = {65, 66, 97, 98, 103, 104};
// DLE DC4 fn: the requests with parameters (fn 1 and 2 pulse, 7 and 8 buffer and clear).
constexpr unsigned kPulseLast = 2, kBufferRequest = 7, kClearRequest = 8;

// ---------------------------------------------------------------- shared

int dotsX(const PrinterState& s, unsigned n) { return s.dotsX(static_cast<int>(n)); }
int dotsY(const PrinterState& s, unsigned n) { return s.dotsY(static_cast<int>(n)); }
// A signed relative move (ESC \, GS \), in dots.
int relative(unsigned v, int (*dots)(const PrinterState&, unsigned), const PrinterState& s) {
  int n = static_cast<int>(v);
  if (n >= 0x8000) return -dots(s, static_cast<unsigned>(0x10000 - n));
  return dots(s, v);
}
int scaleOf(unsigned m, unsigned bit) { return digitArg(m) & bit ? 2 : 1; }

// Commands that change nothing on paper (status, sensors, drawer kicks,
// macros, counters): framed and passed over.
void nothing(Machine&, const Bytes&) {}

// A vendor's command that no reference we follow documents: framed by its
// longest known form and shown as not drawn.
void vendor(Machine& m, const Bytes& b) {
  m.sink.marker("vendor command " + commandName(b[0] == GS ? "GS" : "ESC", b[1]) + ": not drawn");
}

// ---------------------------------------------------------------- one-byte

void lineFeed(Machine& m, const Bytes&) { m.sink.lineFeed(m.state); }
void formFeed(Machine& m, const Bytes&) {
  if (!m.state.pageMode) return m.sink.printLine(m.state);
  m.state.pageMode = false;
  m.sink.page(Sink::Page::PrintAndLeave, m.state);
}
void tab(Machine& m, const Bytes&) { m.sink.tab(m.state); }
void cancel(Machine& m, const Bytes&) {
  if (m.state.pageMode) m.sink.page(Sink::Page::Cancel, m.state);
}

// ---------------------------------------------------------------- ESC

void initialize(Machine& m, const Bytes&) {
  receipt::CharsetState charset = m.state.charset;
  charset.reset();  // the model is the printer's own
  m.state = PrinterState{};
  m.state.charset = charset;
  m.sink.initialize(m.state);
}
void charSpacing(Machine& m, const Bytes& b) {
  m.state.charSpacing = dotsX(m.state, b[2]);
  m.changed();
}
void printMode(Machine& m, const Bytes& b) {
  PrinterState& s = m.state;
  unsigned n = b[2];
  s.font = n & 1 ? Font::B : Font::A;
  s.bold = n & 8;
  s.heightMul = n & 16 ? 2 : 1;
  s.widthMul = n & 32 ? 2 : 1;
  s.underline = n & 128 ? 1 : 0;
  m.changed();
}
void underline(Machine& m, const Bytes& b) {
  if (digitArg(b[2]) <= 2) m.state.underline = static_cast<int>(digitArg(b[2]));
  m.changed();
}
void bold(Machine& m, const Bytes& b) {
  m.state.bold = b[2] & 1;
  m.changed();
}
void font(Machine& m, const Bytes& b) {
  if (digitArg(b[2]) <= 2) m.state.font = digitArg(b[2]) == 0 ? Font::A : Font::B;
  m.changed();
}
void upsideDown(Machine& m, const Bytes& b) {
  m.state.upsideDown = b[2] & 1;
  m.changed();
}
void turned(Machine& m, const Bytes& b) {
  if (digitArg(b[2]) & 1) m.sink.marker("ESC V: text turned 90 degrees is drawn upright");
  m.changed();
}
void align(Machine& m, const Bytes& b) {
  if (digitArg(b[2]) <= 2) m.state.align = static_cast<Align>(digitArg(b[2]));
  m.changed();
}
void defaultLineSpacing(Machine& m, const Bytes&) {
  m.state.lineSpacing = kDefaultLineSpacing;
  m.changed();
}
void lineSpacing(Machine& m, const Bytes& b) {
  m.state.lineSpacing = dotsY(m.state, b[2]);
  m.changed();
}
void codeTable(Machine& m, const Bytes& b) {
  (void)m.state.charset.selectTable(static_cast<uint8_t>(b[2]));  // a table the printer lacks leaves it as it was
  m.changed();
}
void international(Machine& m, const Bytes& b) {
  (void)m.state.charset.selectInternational(static_cast<uint8_t>(b[2]));
  m.changed();
}
void userCharactersOn(Machine& m, const Bytes& b) {
  m.state.userCharacters = b[2] & 1;
  m.changed();
}
void cancelUserCharacter(Machine& m, const Bytes& b) {
  unsigned n = b[2];
  if (n >= 0x20 && n < 0x7f) m.stored.userDefined[0][n - 0x20] = m.stored.userDefined[1][n - 0x20] = false;
  m.changed();
}
void pageDirection(Machine& m, const Bytes& b) {
  m.state.direction = static_cast<Direction>(digitArg(b[2]) & 3);
  if (m.state.pageMode) m.sink.page(Sink::Page::Area, m.state);
}
void pageArea(Machine& m, const Bytes& b) {
  PrinterState& s = m.state;
  s.pageArea = Area{dotsX(s, b.word(2)), dotsY(s, b.word(4)), dotsX(s, b.word(6)), dotsY(s, b.word(8))};
  if (s.pageMode) m.sink.page(Sink::Page::Area, s);
}
void pageMode(Machine& m, const Bytes&) {
  if (m.state.pageMode) return;
  m.state.pageMode = true;
  m.sink.page(Sink::Page::Enter, m.state);
}
void standardMode(Machine& m, const Bytes&) {
  if (!m.state.pageMode) return;
  m.state.pageMode = false;
  m.sink.page(Sink::Page::Leave, m.state);
}
void printPage(Machine& m, const Bytes&) {
  if (m.state.pageMode) m.sink.page(Sink::Page::Print, m.state);
}
void feedDots(Machine& m, const Bytes& b) { m.sink.feedDots(dotsY(m.state, b[2]), m.state); }
void feedLines(Machine& m, const Bytes& b) { m.sink.feedLines(static_cast<int>(b[2]), m.state); }
void absoluteX(Machine& m, const Bytes& b) { m.sink.moveX(dotsX(m.state, b.word(2)), false, m.state); }
void relativeX(Machine& m, const Bytes& b) { m.sink.moveX(relative(b.word(2), dotsX, m.state), true, m.state); }
void partialCut(Machine& m, const Bytes&) { m.sink.cut(true, 0, m.state); }

// ESC r n: the print colour, n 0/1/48/49. A byte that starts a command is no
// colour: the command ends before it, as printers take it.
bool isColour(unsigned n) { return n == 0 || n == 1 || n == '0' || n == '1'; }
void colourRule(Framer& f) {
  unsigned n = f.peek();
  bool startsCommand = n == ESC || n == GS || n == FS || n == DLE;
  if (f.left() > 0 && !isColour(n) && startsCommand) return;
  f.skip(1);
}
void colour(Machine& m, const Bytes& b) {
  if (b.size() < 3) m.sink.marker("ESC r without its colour");
}

// ESC D n1 ... nk NUL: tab stops in columns. The list also ends at a value not
// greater than the one before, or after 32 values; that byte and what follows
// are ordinary data again.
void tabStopsRule(Framer& f) {
  for (unsigned count = 0, last = 0; count < kMaxTabs; ++count) {
    unsigned v = f.peek();  // 0 at the end: read as the NUL, and the command is cut short
    if (v == 0) return f.skip(1);
    if (count > 0 && v <= last) return;
    last = v;
    f.skip(1);
  }
}
void tabStops(Machine& m, const Bytes& b) {
  std::array<uint8_t, kMaxTabs> tabs{};
  int count = 0;
  for (size_t i = 2; i < b.size() && b[i] != 0; ++i) tabs[static_cast<size_t>(count++)] = static_cast<uint8_t>(b[i]);
  m.state.tabs = tabs;
  m.state.tabCount = count;
  m.changed();
}

// ESC * m nL nH: a bit image in the line, columns of 8 (m 0, 1) or 24 dots (m 32, 33).
bool tallImage(unsigned m) { return m == kBits24Single || m == kBits24Double; }
bool knownImageMode(unsigned m) { return m == kBits8Single || m == kBits8Double || tallImage(m); }
void bitImageRule(Framer& f) {
  unsigned m = f.byte();
  uint64_t columns = f.word();
  if (knownImageMode(m)) f.skip(columns * (tallImage(m) ? 3 : 1));
}
void bitImage(Machine& m, const Bytes& b) {
  unsigned mode = b[2];
  if (!knownImageMode(mode)) return m.sink.marker("ESC * with mode " + std::to_string(mode));
  bool tall = tallImage(mode);
  Image img;
  img.data = b.from(5);
  img.layout = Image::Layout::Columns;
  img.bytesPerLine = tall ? 3 : 1;
  img.width = static_cast<int>(b.word(3));
  img.height = tall ? 24 : 8;
  img.scaleX = (mode == kBits8Single || mode == kBits24Single) ? 2 : 1;  // single density: each column twice as wide
  img.scaleY = tall ? 1 : 3;                       // 8-dot modes: each dot three rows high
  m.sink.bitImage(img, m.state);
}

// ESC & y c1 c2 [x d1 ... d(y*x)]...: characters c1..c2, each x columns of y bytes.
void userCharactersRule(Framer& f) {
  unsigned y = f.byte(), c1 = f.byte(), c2 = f.byte();
  for (unsigned ch = c1; ch <= c2 && !f.cutShort(); ++ch) f.skip(uint64_t{y} * f.byte());
}
void userCharacters(Machine& m, const Bytes& b) {
  unsigned y = b[2], c1 = b[3], c2 = b[4];
  int font = m.state.font == Font::A ? 0 : 1;
  size_t k = 5;
  for (unsigned ch = c1; ch <= c2; ++ch) {
    unsigned x = b[k];
    size_t bytes = size_t{y} * x;
    if (ch >= 0x20 && ch < 0x7f) {
      m.stored.userChars[font][ch - 0x20] = Image{b.from(k + 1, bytes), static_cast<int>(x), static_cast<int>(y) * 8,
                                                  Image::Layout::Columns, static_cast<int>(y)};
      m.stored.userDefined[font][ch - 0x20] = true;
    }
    k += 1 + bytes;
  }
}

// ---------------------------------------------------------------- GS

// GS V m [n]: cut; the "feed and cut" forms carry the feed in dots.
bool feedAndCut(unsigned m) { return std::find(std::begin(kFeedCutModes), std::end(kFeedCutModes), m) != std::end(kFeedCutModes); }
void cutRule(Framer& f) {
  if (feedAndCut(f.byte())) f.skip(1);
}
void cut(Machine& m, const Bytes& b) {
  unsigned mode = b[2];
  bool feedForm = feedAndCut(mode);
  int feed = feedForm ? dotsY(m.state, b[3]) : 0;
  m.sink.cut(feedForm ? mode % 2 == 0 : digitArg(mode) == 1, feed, m.state);
}

// GS k: data ends at a NUL (m 0..6) or has its length in front (m 65..79);
// for other m the framing is undefined and the command is its three bytes.
void barcodeRule(Framer& f) {
  switch (symbols::barcodeFraming(static_cast<int>(f.byte()))) {
    case symbols::BarcodeFraming::NulTerminated: return f.untilNul();
    case symbols::BarcodeFraming::LengthByte: return f.skip(f.byte());
    case symbols::BarcodeFraming::Unknown: return;
  }
}
void barcode(Machine& m, const Bytes& b) {
  int mode = static_cast<int>(b[2]);
  switch (symbols::barcodeFraming(mode)) {
    case symbols::BarcodeFraming::NulTerminated: return m.sink.barcode(mode, b.from(3, b.size() - 4), m.state);
    case symbols::BarcodeFraming::LengthByte: return m.sink.barcode(mode, b.from(4), m.state);
    case symbols::BarcodeFraming::Unknown: return m.sink.marker("unknown " + commandName("GS k", b[2]));
  }
}

// GS v 0 m xL xH yL yH: a raster image, x bytes across and y dots high; other
// GS v forms are three bytes.
void rasterRule(Framer& f) {
  if (f.byte() != '0') return;
  f.skip(1);
  uint64_t x = f.word(), y = f.word();
  f.skip(x * y);
}
void raster(Machine& m, const Bytes& b) {
  if (b[2] != '0') return m.sink.marker("unknown " + commandName("GS v", b[2]));
  unsigned mode = b[3];
  int x = static_cast<int>(b.word(4)), y = static_cast<int>(b.word(6));
  Image img{b.from(8), x * 8, y, Image::Layout::Rows, x, scaleOf(mode, 1), scaleOf(mode, 2)};
  m.sink.image(img, m.state);
}

// GS 8 L: the graphics functions with a four-byte length; another GS 8 is two bytes.
void gs8Rule(Framer& f) {
  if (f.left() == 0) return f.skip(1);
  if (f.peek() == 'L') function32Rule(f);
}
void gs8(Machine& m, const Bytes& b) {
  if (b.size() == 2) return m.sink.marker("unknown GS 8");
  runFunction(m, b);
}

// GS * x y d...: the downloaded bit image, x * 8 columns of y bytes.
void downloadRule(Framer& f) {
  uint64_t x = f.byte(), y = f.byte();
  f.skip(x * y * 8);
}
void download(Machine& m, const Bytes& b) {
  Stored& st = m.stored;
  st.downloaded = Image{b.from(4), static_cast<int>(b[2]) * 8, static_cast<int>(b[3]) * 8, Image::Layout::Columns,
                        static_cast<int>(b[3])};
  st.hasDownloaded = true;
  m.sink.graphicDefined(Store::DownloadedBitImage, "", st.downloaded);
}
void printDownload(Machine& m, const Bytes& b) {
  printStored(m, Store::DownloadedBitImage, "", scaleOf(b[2], 1), scaleOf(b[2], 2));
}

void absoluteY(Machine& m, const Bytes& b) { m.sink.moveY(dotsY(m.state, b.word(2)), false, m.state); }
void relativeY(Machine& m, const Bytes& b) { m.sink.moveY(relative(b.word(2), dotsY, m.state), true, m.state); }
void leftMargin(Machine& m, const Bytes& b) {
  m.state.leftMargin = dotsX(m.state, b.word(2));
  m.changed();
}
void areaWidth(Machine& m, const Bytes& b) {
  m.state.areaWidth = dotsX(m.state, b.word(2));
  m.changed();
}
void motionUnits(Machine& m, const Bytes& b) {
  m.state.unitX = static_cast<int>(b[2]);
  m.state.unitY = static_cast<int>(b[3]);
  m.changed();
}
void size(Machine& m, const Bytes& b) {
  m.state.widthMul = static_cast<int>((b[2] >> 4 & 7) + 1);
  m.state.heightMul = static_cast<int>((b[2] & 7) + 1);
  m.changed();
}
void reverse(Machine& m, const Bytes& b) {
  m.state.reverse = b[2] & 1;
  m.changed();
}
void barHeight(Machine& m, const Bytes& b) {
  m.state.barHeight = std::max(1, static_cast<int>(b[2]));
  m.changed();
}
void barModule(Machine& m, const Bytes& b) {
  m.state.barModule = std::clamp(static_cast<int>(b[2]), 1, 6);
  m.changed();
}
void hriPosition(Machine& m, const Bytes& b) {
  m.state.hri = static_cast<HriPosition>(digitArg(b[2]) & 3);
  m.changed();
}
void hriFont(Machine& m, const Bytes& b) {
  m.state.hriFont = digitArg(b[2]) & 1 ? Font::B : Font::A;
  m.changed();
}

// ---------------------------------------------------------------- FS

void printLogo(Machine& m, const Bytes& b) {
  char n = static_cast<char>(b[2]);
  printStored(m, Store::NvBitImage, std::string_view(&n, 1), scaleOf(b[3], 1), scaleOf(b[3], 2));
}

// FS q n [xL xH yL yH d...]: n logos, each x * 8 columns of y * 8 dots; they replace all before.
void logosRule(Framer& f) {
  for (unsigned i = 0, n = f.byte(); i < n && !f.cutShort(); ++i) {
    uint64_t x = f.word(), y = f.word();
    f.skip(x * y * 8);
  }
}
void defineLogos(Machine& m, const Bytes& b) {
  std::vector<Image> logos;
  size_t k = 3;
  for (unsigned i = 0, n = b[2]; i < n; ++i) {
    size_t x = b.word(k), y = b.word(k + 2), bytes = x * y * 8;
    logos.push_back(Image{b.from(k + 4, bytes), static_cast<int>(x * 8), static_cast<int>(y * 8),
                          Image::Layout::Columns, static_cast<int>(y)});
    k += 4 + bytes;
  }
  m.stored.logos = std::move(logos);
  for (size_t i = 0; i < m.stored.logos.size(); ++i) {
    char key = static_cast<char>(i + 1);
    m.sink.graphicDefined(Store::NvBitImage, std::string_view(&key, 1), m.stored.logos[i]);
  }
}
void kanjiOn(Machine& m, const Bytes& b) {
  m.state.charset.setKanji(b[1] == '&');
  m.changed();
}
void kanjiSystem(Machine& m, const Bytes& b) {
  (void)m.state.charset.selectKanjiSystem(static_cast<uint8_t>(b[2]));
  m.changed();
}

// ---------------------------------------------------------------- DLE

// DLE DC4 fn ...: real-time requests, of a length by fn.
void realTimeRule(Framer& f) {
  unsigned fn = f.byte();
  f.skip(fn == kClearRequest ? 7 : fn == kBufferRequest ? 1 : fn <= kPulseLast ? 2 : 0);
}

// ---------------------------------------------------------------- the rows

constexpr Row kEsc[] = {
    {ESC, '@', "ESC @", fixed(2), initialize},
    {ESC, ' ', "ESC SP", fixed(3), charSpacing},
    {ESC, '!', "ESC !", fixed(3), printMode},
    {ESC, '-', "ESC -", fixed(3), underline},
    {ESC, 'E', "ESC E", fixed(3), bold},
    {ESC, 'G', "ESC G", fixed(3), bold},
    {ESC, 'M', "ESC M", fixed(3), font},
    {ESC, '{', "ESC {", fixed(3), upsideDown},
    {ESC, 'V', "ESC V", fixed(3), turned},
    {ESC, 'a', "ESC a", fixed(3), align},
    {ESC, '2', "ESC 2", fixed(2), defaultLineSpacing},
    {ESC, '3', "ESC 3", fixed(3), lineSpacing},
    {ESC, 't', "ESC t", fixed(3), codeTable},
    {ESC, 'R', "ESC R", fixed(3), international},
    {ESC, '%', "ESC %", fixed(3), userCharactersOn},
    {ESC, '?', "ESC ?", fixed(3), cancelUserCharacter},
    {ESC, '&', "ESC &", framed(userCharactersRule), userCharacters},
    {ESC, 'D', "ESC D", framed(tabStopsRule), tabStops},
    {ESC, 'T', "ESC T", fixed(3), pageDirection},
    {ESC, 'W', "ESC W", fixed(10), pageArea},
    {ESC, 'L', "ESC L", fixed(2), pageMode},
    {ESC, 'S', "ESC S", fixed(2), standardMode},
    {ESC, FF, "ESC FF", fixed(2), printPage},
    {ESC, 'J', "ESC J", fixed(3), feedDots},
    {ESC, 'd', "ESC d", fixed(3), feedLines},
    {ESC, '$', "ESC $", fixed(4), absoluteX},
    {ESC, '\\', "ESC \\", fixed(4), relativeX},
    {ESC, 'i', "ESC i", fixed(2), partialCut},
    {ESC, 'm', "ESC m", fixed(2), partialCut},
    {ESC, '*', "ESC *", framed(bitImageRule), bitImage},
    {ESC, '(', "ESC (", framed(functionRule), runFunction},
    {ESC, 'r', "ESC r", framed(colourRule), colour},
    // Reverse feeds, paper sensors, panel buttons, drawer kicks, status: nothing on paper.
    {ESC, 'K', "ESC K", fixed(3), nothing},
    {ESC, 'U', "ESC U", fixed(3), nothing},
    {ESC, 'c', "ESC c", fixed(4), nothing},
    {ESC, 'e', "ESC e", fixed(3), nothing},
    {ESC, 'p', "ESC p", fixed(5), nothing},
    {ESC, 'u', "ESC u", fixed(3), nothing},
    {ESC, '=', "ESC =", fixed(3), nothing},
    {ESC, 'v', "ESC v", fixed(2), nothing},
    {ESC, '<', "ESC <", fixed(2), nothing},
};

constexpr Row kGs[] = {
    {GS, 'V', "GS V", framed(cutRule), cut},
    {GS, 'k', "GS k", framed(barcodeRule), barcode},
    {GS, 'v', "GS v 0", framed(rasterRule), raster},
    {GS, '(', "GS (", framed(functionRule), runFunction},
    {GS, '8', "GS 8 L", framed(gs8Rule), gs8},
    {GS, '*', "GS *", framed(downloadRule), download},
    {GS, '/', "GS /", fixed(3), printDownload},
    {GS, '$', "GS $", fixed(4), absoluteY},
    {GS, '\\', "GS \\", fixed(4), relativeY},
    {GS, 'L', "GS L", fixed(4), leftMargin},
    {GS, 'W', "GS W", fixed(4), areaWidth},
    {GS, 'P', "GS P", fixed(4), motionUnits},
    {GS, '!', "GS !", fixed(3), size},
    {GS, 'B', "GS B", fixed(3), reverse},
    {GS, 'h', "GS h", fixed(3), barHeight},
    {GS, 'w', "GS w", fixed(3), barModule},
    {GS, 'H', "GS H", fixed(3), hriPosition},
    {GS, 'f', "GS f", fixed(3), hriFont},
    // Macros, counters, paper layout, status and symbol settings: nothing on paper.
    {GS, '^', "GS ^", fixed(5), nothing},
    {GS, 'g', "GS g", fixed(5), nothing},
    {GS, 'z', "GS z", fixed(5), nothing},
    {GS, ':', "GS :", fixed(2), nothing},
    {GS, 'c', "GS c", fixed(2), nothing},
    {GS, 'I', "GS I", fixed(3), nothing},
    {GS, 'a', "GS a", fixed(3), nothing},
    {GS, 'b', "GS b", fixed(3), nothing},
    {GS, 'r', "GS r", fixed(3), nothing},
    {GS, 'j', "GS j", fixed(3), nothing},
    {GS, 'T', "GS T", fixed(3), nothing},
    {GS, 'E', "GS E", fixed(3), nothing},
    {GS, 'Z', "GS Z", fixed(3), nothing},
    // Vendors' settings that their encoders send: GS U m n1 n2 and GS 0xf9 m n.
    {GS, 'U', "GS U", fixed(5), vendor},
    {GS, 0xf9, "GS 0xf9", fixed(4), vendor},
};

constexpr Row kOther[] = {
    {LF, 0, "LF", fixed(1), lineFeed},
    {FF, 0, "FF", fixed(1), formFeed},
    {HT, 0, "HT", fixed(1), tab},
    {CAN, 0, "CAN", fixed(1), cancel},
    {FS, 'p', "FS p", fixed(4), printLogo},
    {FS, 'q', "FS q", framed(logosRule), defineLogos},
    {FS, '&', "FS &", fixed(2), kanjiOn},
    {FS, '.', "FS .", fixed(2), kanjiOn},
    {FS, 'C', "FS C", fixed(3), kanjiSystem},
    {FS, '(', "FS (", framed(functionRule), runFunction},
    // Kanji print modes (not drawn apart from the others), Kanji spacing, a user Kanji (FS 2 c1 c2 and 72 bytes).
    {FS, '!', "FS !", fixed(3), nothing},
    {FS, '-', "FS -", fixed(3), nothing},
    {FS, 'W', "FS W", fixed(3), nothing},
    {FS, 'S', "FS S", fixed(4), nothing},
    {FS, '?', "FS ?", fixed(4), nothing},
    {FS, '2', "FS 2", fixed(4 + 72), nothing},
    // Real-time status and requests: nothing on paper.
    {DLE, EOT, "DLE EOT", fixed(3), nothing},
    {DLE, ENQ, "DLE ENQ", fixed(3), nothing},
    {DLE, DC4, "DLE DC4", framed(realTimeRule), nothing},
};

}  // namespace

std::span<const Row> escCommands() { return kEsc; }
std::span<const Row> gsCommands() { return kGs; }
std::span<const Row> otherCommands() { return kOther; }

}  // namespace table
}  // namespace escpos
