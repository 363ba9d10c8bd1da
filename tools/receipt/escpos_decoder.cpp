#include "escpos_decoder.hpp"

#include <algorithm>

#include "symbols.hpp"

namespace escpos {

namespace {

// A hexadecimal byte, e.g. 0x7e.
std::string hexByte(unsigned b) {
  const char* digits = "0123456789abcdef";
  return std::string("0x") + digits[b >> 4 & 15] + digits[b & 15];
}

// The argument of the commands that take 0/1 or '0'/'1' (and 2/'2').
unsigned digitArg(unsigned n) { return n >= '0' ? n - '0' : n; }

// The key of a graphic or logo in a marker: printable key codes as they are.
std::string keyText(std::string_view key) {
  std::string out;
  for (char c : key) out += c > 0x20 && c < 0x7f ? std::string(1, c) : hexByte(static_cast<unsigned char>(c));
  return out;
}

std::string_view storeName(Store s) {
  switch (s) {
    case Store::NvGraphic: return "NV graphic";
    case Store::DownloadGraphic: return "download graphic";
    case Store::NvBitImage: return "logo";
    case Store::DownloadedBitImage: return "downloaded bit image";
    case Store::PrintBuffer: return "graphic in the print buffer";
  }
  return "graphic";
}

// The length of each ESC command of fixed length, its two command bytes included.
constexpr std::array<uint8_t, 128> kEscLength = [] {
  std::array<uint8_t, 128> t{};
  for (char c : std::string_view("@2LSimv<\x0c")) t[static_cast<size_t>(c)] = 2;
  for (char c : std::string_view(" !-3EGMVRatd{JTe%?=KUru")) t[static_cast<size_t>(c)] = 3;
  for (char c : std::string_view("$\\c")) t[static_cast<size_t>(c)] = 4;
  t['p'] = 5;
  t['W'] = 10;
  return t;
}();
// GS commands of one argument byte that change nothing on paper.
constexpr std::string_view kGsQuiet1 = "IabrjTEZ";

}  // namespace

std::string commandName(std::string_view prefix, unsigned byte) {
  return std::string(prefix) + " " +
         (byte > 0x20 && byte < 0x7f ? std::string(1, static_cast<char>(byte)) : hexByte(byte));
}

bool Decoder::have(uint64_t n, std::string_view name) {
  if (n <= left()) return true;
  cutShort_ = std::string(name);
  return false;
}

void Decoder::take(size_t n) {
  sink_.consumed(pos_, n);
  pos_ += n;
}

void Decoder::unknown(std::string_view name, size_t n) {
  sink_.marker("unknown " + std::string(name));
  take(n);
}

void Decoder::run() {
  while (pos_ < in_.size() && !sink_.done()) {
    if (!step()) {
      sink_.marker("cut short: " + cutShort_);
      take(left());
      break;
    }
  }
}

bool Decoder::step() {
  switch (at(0)) {
    case ESC: return esc();
    case GS: return gs();
    case FS: return fs();
    case DLE: return dle();
    case LF:
      take(1);
      sink_.lineFeed(state_);
      return true;
    case FF:
      take(1);
      if (state_.pageMode) {
        state_.pageMode = false;
        sink_.page(Sink::Page::PrintAndLeave, state_);
      } else {
        sink_.printLine(state_);
      }
      return true;
    case HT:
      take(1);
      sink_.tab(state_);
      return true;
    case CAN:
      take(1);
      if (state_.pageMode) sink_.page(Sink::Page::Cancel, state_);
      return true;
    default:
      break;
  }
  if (at(0) < 0x20 || at(0) == DEL) {  // CR and other control bytes: nothing on paper
    take(1);
    return true;
  }
  return text();
}

// A run of printable bytes; with ESC % on, a character ESC & defined is its own event.
bool Decoder::text() {
  size_t n = 0;
  int font = state_.font == Font::A ? 0 : 1;
  while (n < left()) {
    unsigned c = at(n);
    if (c < 0x20 || c == DEL) break;
    if (state_.userCharacters && c < 0x7f && stored_.userDefined[font][c - 0x20]) {
      if (n == 0) {
        take(1);
        sink_.userCharacter(static_cast<uint8_t>(c), stored_.userChars[font][c - 0x20], state_);
        return true;
      }
      break;
    }
    ++n;
  }
  std::string_view run = in_.substr(pos_, n);
  take(n);
  sink_.text(run, state_);
  return true;
}

bool Decoder::esc() {
  if (!have(2, "ESC")) return false;
  unsigned k = at(1);
  std::string name = commandName("ESC", k);
  size_t len = k < kEscLength.size() ? kEscLength[k] : 0;
  if (len > 2 && !have(len, name)) return false;
  unsigned n = left() > 2 ? at(2) : 0;
  PrinterState& s = state_;
  switch (k) {
    case '@': {
      take(2);
      receipt::CharsetState charset = s.charset;
      charset.reset();  // the model is the printer's own
      s = PrinterState{};
      s.charset = charset;
      sink_.initialize(s);
      return true;
    }
    case ' ':
      s.charSpacing = s.dotsX(static_cast<int>(n));
      break;
    case '!':
      s.font = n & 1 ? Font::B : Font::A;
      s.bold = n & 8;
      s.heightMul = n & 16 ? 2 : 1;
      s.widthMul = n & 32 ? 2 : 1;
      s.underline = n & 128 ? 1 : 0;
      break;
    case '-':
      if (digitArg(n) <= 2) s.underline = static_cast<int>(digitArg(n));
      break;
    case 'E':
    case 'G':
      s.bold = n & 1;
      break;
    case 'M':
      if (digitArg(n) <= 2) s.font = digitArg(n) == 0 ? Font::A : Font::B;
      break;
    case '{':
      s.upsideDown = n & 1;
      break;
    case 'V':
      if (digitArg(n) & 1) sink_.marker("ESC V: text turned 90 degrees is drawn upright");
      break;
    case 'a':
      if (digitArg(n) <= 2) s.align = static_cast<Align>(digitArg(n));
      break;
    case '2':
      s.lineSpacing = kDefaultLineSpacing;
      break;
    case '3':
      s.lineSpacing = s.dotsY(static_cast<int>(n));
      break;
    case 't':
      (void)s.charset.selectTable(static_cast<uint8_t>(n));  // a table the printer lacks leaves it as it was
      break;
    case 'R':
      (void)s.charset.selectInternational(static_cast<uint8_t>(n));
      break;
    case '%':
      s.userCharacters = n & 1;
      break;
    case '?':
      if (n >= 0x20 && n < 0x7f) stored_.userDefined[0][n - 0x20] = stored_.userDefined[1][n - 0x20] = false;
      break;
    case 'T':
      s.direction = static_cast<Direction>(digitArg(n) & 3);
      take(3);
      if (s.pageMode) sink_.page(Sink::Page::Area, s);
      return true;
    case 'W': {
      s.pageArea = Area{s.dotsX(static_cast<int>(word(2))), s.dotsY(static_cast<int>(word(4))),
                        s.dotsX(static_cast<int>(word(6))), s.dotsY(static_cast<int>(word(8)))};
      take(10);
      if (s.pageMode) sink_.page(Sink::Page::Area, s);
      return true;
    }
    case 'L':
      take(2);
      if (!s.pageMode) {
        s.pageMode = true;
        sink_.page(Sink::Page::Enter, s);
      }
      return true;
    case 'S':
      take(2);
      if (s.pageMode) {
        s.pageMode = false;
        sink_.page(Sink::Page::Leave, s);
      }
      return true;
    case FF:
      take(2);
      if (s.pageMode) sink_.page(Sink::Page::Print, s);
      return true;
    case 'J':
      take(3);
      sink_.feedDots(s.dotsY(static_cast<int>(n)), s);
      return true;
    case 'd':
      take(3);
      sink_.feedLines(static_cast<int>(n), s);
      return true;
    case '$':
    case '\\': {
      int v = static_cast<int>(word(2));
      if (k == '\\' && v >= 0x8000) v -= 0x10000;  // relative moves may go left
      take(4);
      sink_.moveX(v < 0 ? -s.dotsX(-v) : s.dotsX(v), k == '\\', s);
      return true;
    }
    case 'i':
    case 'm':
      take(2);
      sink_.cut(true, 0, s);
      return true;
    case 'D':
      return tabStops();
    case '*':
      return bitImage();
    case '&':
      return userCharacters();
    case '(':
      if (!have(5, name)) return false;
      return function(name + " " + std::string(1, static_cast<char>(at(2))), 5, word(3));
    case 'K': case 'U': case 'c': case 'e': case 'p': case 'r': case 'u': case '=': case 'v': case '<':
      break;  // reverse feeds, paper sensors, drawer kicks, status: nothing on paper
    default:
      unknown(name, 2);
      return true;
  }
  // The settings above, of the length checked at the start.
  take(len);
  changed();
  return true;
}

// ESC D n1 ... nk NUL: tab stops in columns. The list also ends at a value not
// greater than the one before, or after 32 values; that byte and what follows
// are ordinary data again.
bool Decoder::tabStops() {
  size_t k = 2;
  std::array<uint8_t, kMaxTabs> tabs{};
  int count = 0;
  bool terminated = false;
  while (count < kMaxTabs) {
    if (!have(k + 1, "ESC D")) return false;
    unsigned v = at(k);
    if (v == 0) {
      terminated = true;
      break;
    }
    if (count > 0 && v <= tabs[static_cast<size_t>(count) - 1]) break;
    tabs[static_cast<size_t>(count++)] = static_cast<uint8_t>(v);
    ++k;
  }
  take(terminated ? k + 1 : k);
  state_.tabs = tabs;
  state_.tabCount = count;
  changed();
  return true;
}

// ESC * m nL nH: a bit image in the line, columns of 8 (m 0, 1) or 24 dots (m 32, 33).
bool Decoder::bitImage() {
  if (!have(5, "ESC *")) return false;
  unsigned m = at(2);
  int columns = static_cast<int>(word(3));
  bool tall = m == 32 || m == 33;
  if (m != 0 && m != 1 && !tall) {
    sink_.marker("ESC * with mode " + std::to_string(m));
    take(5);
    return true;
  }
  uint64_t bytes = uint64_t(columns) * (tall ? 3 : 1);
  if (!have(5 + bytes, "ESC *")) return false;
  Image img;
  img.data = in_.substr(pos_ + 5, bytes);
  img.layout = Image::Layout::Columns;
  img.bytesPerLine = tall ? 3 : 1;
  img.width = columns;
  img.height = tall ? 24 : 8;
  img.scaleX = (m == 0 || m == 32) ? 2 : 1;  // single density: each column twice as wide
  img.scaleY = tall ? 1 : 3;                 // 8-dot modes: each dot three rows high
  take(5 + bytes);
  sink_.bitImage(img, state_);
  return true;
}

// ESC & y c1 c2 [x d1 ... d(y*x)]...: characters c1..c2, each x columns of y bytes.
bool Decoder::userCharacters() {
  if (!have(5, "ESC &")) return false;
  unsigned y = at(2), c1 = at(3), c2 = at(4);
  size_t k = 5;
  int font = state_.font == Font::A ? 0 : 1;
  for (unsigned ch = c1; ch <= c2; ++ch) {
    if (!have(k + 1, "ESC &")) return false;
    unsigned x = at(k);
    uint64_t bytes = uint64_t{y} * x;
    if (!have(k + 1 + bytes, "ESC &")) return false;
    if (ch >= 0x20 && ch < 0x7f) {
      Image img{in_.substr(pos_ + k + 1, bytes), static_cast<int>(x), static_cast<int>(y) * 8,
                Image::Layout::Columns, static_cast<int>(y)};
      stored_.userChars[font][ch - 0x20] = img;
      stored_.userDefined[font][ch - 0x20] = true;
    }
    k += 1 + bytes;
  }
  take(k);
  return true;
}

bool Decoder::gs() {
  if (!have(2, "GS")) return false;
  unsigned k = at(1);
  std::string name = commandName("GS", k);
  PrinterState& s = state_;
  auto arg = [&](size_t n) { return have(2 + n, name); };
  switch (k) {
    case 'V': return cutCommand();
    case 'k': return barcode();
    case 'v': return raster();
    case '(':
      if (!arg(3)) return false;
      return function(name + " " + std::string(1, static_cast<char>(at(2))), 5, word(3));
    case '8': {  // GS 8 L: graphics with a four-byte length
      if (!arg(1)) return false;
      if (at(2) != 'L') {
        unknown(name, 2);
        return true;
      }
      if (!arg(5)) return false;
      return function("GS 8 L", 7, word(3) | uint64_t{word(5)} << 16);
    }
    case '*': {  // downloaded bit image: x * 8 columns of y bytes
      if (!arg(2)) return false;
      uint64_t bytes = uint64_t{at(2)} * at(3) * 8;
      if (!have(4 + bytes, name)) return false;
      stored_.downloaded = Image{in_.substr(pos_ + 4, bytes), static_cast<int>(at(2)) * 8,
                                 static_cast<int>(at(3)) * 8, Image::Layout::Columns, static_cast<int>(at(3))};
      stored_.hasDownloaded = true;
      take(4 + bytes);
      sink_.graphicDefined(Store::DownloadedBitImage, "", stored_.downloaded);
      return true;
    }
    case '/': {
      if (!arg(1)) return false;
      unsigned m = digitArg(at(2)) & 3;
      take(3);
      printStored(Store::DownloadedBitImage, "", m & 1 ? 2 : 1, m & 2 ? 2 : 1);
      return true;
    }
    case '$':
    case '\\': {
      if (!arg(2)) return false;
      int v = static_cast<int>(word(2));
      if (k == '\\' && v >= 0x8000) v -= 0x10000;
      take(4);
      sink_.moveY(v < 0 ? -s.dotsY(-v) : s.dotsY(v), k == '\\', s);
      return true;
    }
    case 'L': case 'W': case 'P': {
      if (!arg(2)) return false;
      if (k == 'P') {
        s.unitX = static_cast<int>(at(2));
        s.unitY = static_cast<int>(at(3));
      } else if (k == 'L') {
        s.leftMargin = s.dotsX(static_cast<int>(word(2)));
      } else {
        s.areaWidth = s.dotsX(static_cast<int>(word(2)));
      }
      take(4);
      changed();
      return true;
    }
    case '!': case 'B': case 'h': case 'w': case 'H': case 'f': {
      if (!arg(1)) return false;
      unsigned n = at(2);
      if (k == '!') {
        s.widthMul = static_cast<int>((n >> 4 & 7) + 1);
        s.heightMul = static_cast<int>((n & 7) + 1);
      } else if (k == 'B') {
        s.reverse = n & 1;
      } else if (k == 'h') {
        s.barHeight = std::max(1, static_cast<int>(n));
      } else if (k == 'w') {
        s.barModule = std::clamp(static_cast<int>(n), 1, 6);
      } else if (k == 'H') {
        s.hri = static_cast<HriPosition>(digitArg(n) & 3);
      } else {
        s.hriFont = digitArg(n) & 1 ? Font::B : Font::A;
      }
      take(3);
      changed();
      return true;
    }
    case '^': case 'g': case 'z':  // macros, maintenance counters, paper layout: nothing on paper
      if (!arg(3)) return false;
      take(5);
      return true;
    case ':': case 'c':
      take(2);
      return true;
    default:
      if (kGsQuiet1.find(static_cast<char>(k)) != std::string_view::npos) {
        if (!arg(1)) return false;
        take(3);
        return true;
      }
      unknown(name, 2);
      return true;
  }
}

// GS V m [n]: cut; the "feed and cut" forms carry the feed in dots.
bool Decoder::cutCommand() {
  if (!have(3, "GS V")) return false;
  unsigned m = at(2);
  bool feedForm = m == 65 || m == 66 || m == 97 || m == 98 || m == 103 || m == 104;
  if (!have(feedForm ? 4 : 3, "GS V")) return false;
  int feed = feedForm ? state_.dotsY(static_cast<int>(at(3))) : 0;
  bool partial = feedForm ? (m % 2 == 0) : (digitArg(m) == 1);
  take(feedForm ? 4 : 3);
  sink_.cut(partial, feed, state_);
  return true;
}

// GS v 0 m xL xH yL yH: a raster image, x bytes across and y dots high.
bool Decoder::raster() {
  if (!have(3, "GS v")) return false;
  if (at(2) != '0') {
    unknown(commandName("GS v", at(2)), 3);
    return true;
  }
  if (!have(8, "GS v 0")) return false;
  unsigned m = digitArg(at(3)) & 3;
  uint64_t x = word(4), y = word(6);
  if (!have(8 + x * y, "GS v 0")) return false;
  Image img{in_.substr(pos_ + 8, x * y), static_cast<int>(x) * 8, static_cast<int>(y), Image::Layout::Rows,
            static_cast<int>(x), m & 1 ? 2 : 1, m & 2 ? 2 : 1};
  take(8 + x * y);
  sink_.image(img, state_);
  return true;
}

// GS k: data ends at a NUL (m 0..6) or has its length in front (m 65..79);
// for other m the framing is undefined and the command is its three bytes.
bool Decoder::barcode() {
  if (!have(3, "GS k")) return false;
  unsigned m = at(2);
  symbols::BarcodeFraming framing = symbols::barcodeFraming(static_cast<int>(m));
  if (framing == symbols::BarcodeFraming::Unknown) {
    unknown(commandName("GS k", m), 3);
    return true;
  }
  if (framing == symbols::BarcodeFraming::NulTerminated) {
    size_t end = 3;
    while (end < left() && at(end) != 0) ++end;
    if (!have(end + 1, "GS k")) return false;
    std::string_view data = in_.substr(pos_ + 3, end - 3);
    take(end + 1);
    sink_.barcode(static_cast<int>(m), data, state_);
    return true;
  }
  if (!have(4, "GS k")) return false;
  size_t n = at(3);
  if (!have(4 + n, "GS k")) return false;
  std::string_view data = in_.substr(pos_ + 4, n);
  take(4 + n);
  sink_.barcode(static_cast<int>(m), data, state_);
  return true;
}

// The functions with a length in front: ESC ( x, GS ( x, FS ( x and GS 8 L.
bool Decoder::function(std::string_view name, size_t header, uint64_t length) {
  if (!have(header + length, name)) return false;
  std::string_view body = in_.substr(pos_ + header, length);
  unsigned prefix = at(0), fn = at(2);
  take(header + length);
  if (prefix == FS && fn == 'C' && body.size() >= 2 && body[0] == '0') {  // FS ( C fn 48: the encoding
    (void)state_.charset.selectEncoding(static_cast<uint8_t>(body[1]));
    changed();
  }
  if (prefix != GS) return true;  // the beeper and other settings: nothing on paper
  if (fn == 'k') {
    if (body.size() >= 2)
      sink_.symbol(static_cast<unsigned char>(body[0]), static_cast<unsigned char>(body[1]), body.substr(2), state_);
  } else if (fn == 'L') {
    graphics(body);
  }
  return true;
}

// GS ( L and GS 8 L: graphics defined, stored and printed.
void Decoder::graphics(std::string_view body) {
  namespace g = graphics_fn;
  if (body.size() < 2) return;
  auto b = [&](size_t i) { return i < body.size() ? static_cast<unsigned>(static_cast<unsigned char>(body[i])) : 0u; };
  unsigned fn = b(1);
  auto scale = [](unsigned v) { return v == 2 || v == '2' ? 2 : 1; };
  switch (fn) {
    case g::kStoreRaster:
    case g::kStoreColumns: {  // m fn a bx by c xL xH yL yH data
      if (body.size() < 10) return;
      if (b(2) != 48) {
        sink_.marker("GS ( L: multi-tone graphics are drawn in one tone");
      }
      int x = static_cast<int>(b(6) | b(7) << 8), y = static_cast<int>(b(8) | b(9) << 8);
      bool raster = fn == g::kStoreRaster;
      Image img{body.substr(10), x, y, raster ? Image::Layout::Rows : Image::Layout::Columns,
                raster ? (x + 7) / 8 : (y + 7) / 8, scale(b(3)), scale(b(4))};
      stored_.buffer = img;
      stored_.hasBuffer = true;
      sink_.graphicDefined(Store::PrintBuffer, "", img);
      return;
    }
    case g::kPrintBuffer:
    case g::kPrintBufferOld:
      if (stored_.hasBuffer) sink_.graphicPrinted(Store::PrintBuffer, "", &stored_.buffer, state_);
      stored_.hasBuffer = false;
      return;
    case g::kDefineNvRaster:
    case g::kDefineNvColumns:
    case g::kDefineDownloadRaster:
    case g::kDefineDownloadColumns: {  // m fn a kc1 kc2 b xL xH yL yH c data
      if (body.size() < 11) return;
      int x = static_cast<int>(b(6) | b(7) << 8), y = static_cast<int>(b(8) | b(9) << 8);
      bool raster = fn == g::kDefineNvRaster || fn == g::kDefineDownloadRaster;
      Image img{body.substr(11), x, y, raster ? Image::Layout::Rows : Image::Layout::Columns,
                raster ? (x + 7) / 8 : (y + 7) / 8};
      bool nv = fn == g::kDefineNvRaster || fn == g::kDefineNvColumns;
      storeGraphic(nv ? Store::NvGraphic : Store::DownloadGraphic, body.substr(3, 2), img);
      return;
    }
    case g::kPrintNv:
    case g::kPrintDownload:  // m fn kc1 kc2 x y
      if (body.size() < 6) return;
      printStored(fn == g::kPrintNv ? Store::NvGraphic : Store::DownloadGraphic, body.substr(2, 2), scale(b(4)),
                  scale(b(5)));
      return;
    case 65:  // delete all NV graphics
      stored_.nv.clear();
      return;
    case 81:  // delete all download graphics
      stored_.download.clear();
      return;
    case 66:  // delete one: m fn kc1 kc2
    case 82:
      if (body.size() >= 4) (fn == 66 ? stored_.nv : stored_.download).erase(std::string(body.substr(2, 2)));
      return;
    default:
      return;  // densities, capacities and key lists: nothing on paper
  }
}

void Decoder::storeGraphic(Store where, std::string_view key, const Image& image) {
  auto& map = where == Store::NvGraphic ? stored_.nv : stored_.download;
  auto it = map.find(key);
  if (it == map.end() && map.size() >= kMaxStoredGraphics) {
    sink_.marker(std::string(storeName(where)) + " " + keyText(key) + ": more graphics than are kept");
    return;
  }
  map[std::string(key)] = image;
  sink_.graphicDefined(where, key, image);
}

void Decoder::printStored(Store where, std::string_view key, int scaleX, int scaleY) {
  const Image* found = nullptr;
  Image scaled;
  if (where == Store::NvGraphic || where == Store::DownloadGraphic) {
    auto& map = where == Store::NvGraphic ? stored_.nv : stored_.download;
    if (auto it = map.find(key); it != map.end()) found = &it->second;
  } else if (where == Store::NvBitImage) {
    size_t n = key.empty() ? 0 : static_cast<unsigned char>(key[0]);
    if (n >= 1 && n <= stored_.logos.size()) found = &stored_.logos[n - 1];
  } else if (where == Store::DownloadedBitImage && stored_.hasDownloaded) {
    found = &stored_.downloaded;
  }
  if (found) {
    scaled = found->scaled(scaleX, scaleY);
    sink_.graphicPrinted(where, key, &scaled, state_);
    return;
  }
  std::string name = where == Store::NvBitImage
                         ? "logo " + std::to_string(key.empty() ? 0 : static_cast<unsigned char>(key[0]))
                     : where == Store::DownloadedBitImage ? std::string("downloaded bit image")
                                                          : std::string(storeName(where)) + " \"" + keyText(key) + "\"";
  sink_.graphicPrinted(where, key, nullptr, state_);
  sink_.marker(name + ": stored in the printer by an earlier job");
}

bool Decoder::fs() {
  if (!have(2, "FS")) return false;
  unsigned k = at(1);
  std::string name = commandName("FS", k);
  switch (k) {
    case 'p': {  // FS p n m: print stored logo n
      if (!have(4, name)) return false;
      char n = static_cast<char>(at(2));
      unsigned m = digitArg(at(3)) & 3;
      take(4);
      printStored(Store::NvBitImage, std::string_view(&n, 1), m & 1 ? 2 : 1, m & 2 ? 2 : 1);
      return true;
    }
    case 'q':
      return defineLogos();
    case '&':
    case '.':
      take(2);
      state_.charset.setKanji(k == '&');
      changed();
      return true;
    case 'C':
      if (!have(3, name)) return false;
      (void)state_.charset.selectKanjiSystem(static_cast<uint8_t>(at(2)));
      take(3);
      changed();
      return true;
    case '!': case '-': case 'W':  // Kanji print modes: not drawn apart from the others
      if (!have(3, name)) return false;
      take(3);
      return true;
    case 'S': case '?':
      if (!have(4, name)) return false;
      take(4);
      return true;
    case '2':  // FS 2 c1 c2 and a 24 x 24 character
      if (!have(4 + 72, name)) return false;
      take(4 + 72);
      return true;
    case '(':
      if (!have(5, name)) return false;
      return function(name + " " + std::string(1, static_cast<char>(at(2))), 5, word(3));
    default:
      unknown(name, 2);
      return true;
  }
}

// FS q n [xL xH yL yH d...]: n logos, each x * 8 columns of y * 8 dots; they replace all before.
bool Decoder::defineLogos() {
  if (!have(3, "FS q")) return false;
  size_t k = 3;
  std::vector<Image> logos;
  for (unsigned i = 0, n = at(2); i < n; ++i) {
    if (!have(k + 4, "FS q")) return false;
    uint64_t x = word(k), y = word(k + 2), bytes = x * y * 8;
    if (!have(k + 4 + bytes, "FS q")) return false;
    logos.push_back(Image{in_.substr(pos_ + k + 4, bytes), static_cast<int>(x * 8), static_cast<int>(y * 8),
                          Image::Layout::Columns, static_cast<int>(y)});
    k += 4 + bytes;
  }
  take(k);
  stored_.logos = std::move(logos);
  for (size_t i = 0; i < stored_.logos.size(); ++i) {
    char key = static_cast<char>(i + 1);
    sink_.graphicDefined(Store::NvBitImage, std::string_view(&key, 1), stored_.logos[i]);
  }
  return true;
}

bool Decoder::dle() {
  if (!have(2, "DLE")) return false;
  switch (at(1)) {
    case EOT:  // real-time status and requests: nothing on paper
    case ENQ:
      if (!have(3, "DLE")) return false;
      take(3);
      return true;
    case DC4: {
      if (!have(3, "DLE DC4")) return false;
      unsigned fn = at(2);
      size_t n = fn == 8 ? 10 : fn == 7 ? 4 : fn <= 2 ? 5 : 3;
      if (!have(n, "DLE DC4")) return false;
      take(n);
      return true;
    }
    default:
      take(1);
      return true;
  }
}

}  // namespace escpos
