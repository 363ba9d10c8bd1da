#include "escpos_preview.hpp"

#include <cstdint>
#include <map>

#include "text.hpp"

const std::string_view kCutLine = "✂ ✂ ✂ ✂ ✂ ✂ ✂ ✂ ✂ ✂ ✂ ✂ ✂ ✂ ✂ ✂";

namespace {

constexpr unsigned kLF = 0x0a, kHT = 0x09, kFF = 0x0c, kESC = 0x1b, kGS = 0x1d, kFS = 0x1c,
                   kDLE = 0x10, kDEL = 0x7f;

// Walks the byte stream once. Every command knows its own length, so its
// arguments (which may hold any byte) are never mistaken for text.
class Renderer {
 public:
  explicit Renderer(std::string_view in) : in_(in) {}

  std::string run() {
    while (pos_ < in_.size() && step()) {
    }
    return std::move(out_);
  }

 private:
  size_t left() const { return in_.size() - pos_; }
  unsigned at(size_t k) const { return static_cast<unsigned char>(in_[pos_ + k]); }
  unsigned word(size_t k) const { return at(k) | at(k + 1) << 8; }
  // Consumes n bytes; false, consuming nothing, when the data ends first.
  bool take(uint64_t n) {
    if (n > left()) return false;
    pos_ += static_cast<size_t>(n);
    return true;
  }

  void endLine() {
    if (!out_.empty() && out_.back() != '\n') out_ += '\n';
  }
  void note(std::string_view what, std::string_view data) {
    endLine();
    out_ += '[';
    out_ += what;
    if (!data.empty()) {
      out_ += ' ';
      for (char c : data) out_ += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    out_ += "]\n";
  }
  void cut() {
    endLine();
    out_ += kCutLine;
    out_ += '\n';
  }

  bool step() {
    unsigned c = at(0);
    switch (c) {
      case kESC:
        return esc();
      case kGS:
        return gs();
      case kFS:
        return fs();
      case kDLE:
        return dle();
      case kLF:
      case kFF:
        out_ += '\n';
        return take(1);
      case kHT:
        out_ += '\t';
        return take(1);
      default:
        break;
    }
    if (c < 0x20 || c == kDEL) return take(1);
    if (c < 0x80) {
      out_ += static_cast<char>(c);
      return take(1);
    }
    DecodedRune r = decodeRune(in_.substr(pos_));
    if (r.size > 1) {
      out_.append(in_.substr(pos_, r.size));
      return take(r.size);
    }
    out_ += '?';
    return take(1);
  }

  // Offset of the first NUL at or after k, or 0 when there is none.
  size_t nulFrom(size_t k) const {
    for (size_t i = k; pos_ + i < in_.size(); ++i)
      if (at(i) == 0) return i;
    return 0;
  }

  bool esc() {
    if (left() < 2) return false;
    switch (at(1)) {
      case 'i':  // partial and full cut, older form
      case 'm':
        cut();
        return take(2);
      case 'd':  // print and feed n lines
        if (left() < 3) return false;
        out_.append(at(2), '\n');
        return take(3);
      case 'J':  // print and feed n dots
        if (left() < 3) return false;
        out_ += '\n';
        return take(3);
      case '!': case '-': case '3': case 'E': case 'G': case 'M': case 'R': case 'U': case 'V':
      case 'a': case 't': case '{': case 'r': case ' ': case '%': case '?': case '=': case 'e':
      case 'K': case 'T': case 'u':
        return take(3);
      case '$':  // absolute and relative position
      case '\\':
      case 'c':  // paper sensors and panel buttons: ESC c 3 n, ESC c 4 n, ESC c 5 n
        return take(4);
      case 'p':  // drawer kick
        return take(5);
      case 'W':  // print area in page mode
        return take(10);
      case 'D': {  // tab stops, up to a NUL
        size_t end = nulFrom(2);
        return end != 0 && take(end + 1);
      }
      case '*': {  // bit image: width in columns, 1 or 3 bytes per column
        if (left() < 5) return false;
        unsigned m = at(2);
        return take(5 + uint64_t{word(3)} * (m == 32 || m == 33 ? 3 : 1));
      }
      case '&': {  // user-defined characters: y bytes high, c1..c2, each with its width
        if (left() < 5) return false;
        unsigned y = at(2), c1 = at(3), c2 = at(4);
        size_t k = 5;
        for (unsigned ch = c1; ch <= c2; ++ch) {
          if (k >= left()) return false;
          k += 1 + size_t{y} * at(k);
        }
        return take(k);
      }
      case '(': {  // function with a two-byte length
        if (left() < 5) return false;
        return take(5 + uint64_t{word(3)});
      }
      default:  // ESC @ (initialise) and other commands without arguments
        return take(2);
    }
  }

  bool gs() {
    if (left() < 2) return false;
    switch (at(1)) {
      case 'V': {  // cut; the "feed and cut" forms carry one more byte
        if (left() < 3) return false;
        unsigned m = at(2);
        bool feedForm = m == 65 || m == 66 || m == 97 || m == 98 || m == 103 || m == 104;
        if (!take(feedForm ? 4 : 3)) return false;
        cut();
        return true;
      }
      case '!': case 'B': case 'H': case 'I': case 'a': case 'b': case 'f': case 'h': case 'w':
      case 'r': case 'j': case 'T': case 'E': case '/':
        return take(3);
      case 'P': case 'L': case 'W': case '$': case '\\':
        return take(4);
      case '^':
        return take(5);
      case '*': {  // downloaded bit image, x * y * 8 bytes
        if (left() < 4) return false;
        return take(4 + uint64_t{at(2)} * at(3) * 8);
      }
      case 'v': {  // raster image: GS v 0 m xL xH yL yH, x bytes wide, y dots high
        if (left() < 8) return false;
        uint64_t x = word(4), y = word(6);
        if (!take(8 + x * y)) return false;
        note("image", std::to_string(x * 8) + "x" + std::to_string(y));
        return true;
      }
      case 'k':
        return barcode();
      case '(': {  // function with a two-byte length
        if (left() < 5) return false;
        size_t len = word(3);
        if (len > left() - 5) return false;
        if (at(2) == 'k' && len >= 3) symbol(at(5), at(6), in_.substr(pos_ + 8, len - 3));
        return take(5 + len);
      }
      case '8': {  // GS 8 L with a four-byte length
        if (left() < 7) return false;
        uint64_t len = at(3) | at(4) << 8 | at(5) << 16 | uint64_t{at(6)} << 24;
        return take(7 + len);
      }
      default:
        return take(2);
    }
  }

  // GS k: the data ends at a NUL (forms 0..6) or has its length in front (65..73).
  bool barcode() {
    if (left() < 3) return false;
    unsigned m = at(2);
    if (m <= 6) {
      size_t end = nulFrom(3);
      if (end == 0 || !take(end + 1)) return false;
      note("barcode", in_.substr(pos_ - end - 1 + 3, end - 3));
      return true;
    }
    if (left() < 4) return false;
    size_t n = at(3);
    if (!take(4 + n)) return false;
    note("barcode", in_.substr(pos_ - n, n));
    return true;
  }

  // GS ( k: a 2D symbol's data is stored first (fn 80) and printed later (fn 81).
  void symbol(unsigned cn, unsigned fn, std::string_view data) {
    if (fn == 80) {
      stored_[cn] = std::string(data);
    } else if (fn == 81) {
      note(cn == 49 ? "QR code" : "2D code", stored_[cn]);
    }
  }

  bool fs() {
    if (left() < 2) return false;
    switch (at(1)) {
      case 'p':  // print a stored logo
        if (!take(4)) return false;
        note("logo", "");
        return true;
      case '!': case '-': case 'C': case 'W':
        return take(3);
      case 'S':
        return take(4);
      case '2':
        return take(4 + 72);
      case '(': {
        if (left() < 5) return false;
        return take(5 + uint64_t{word(3)});
      }
      case 'q': {  // define stored logos: n images, each x * y * 8 bytes
        if (left() < 3) return false;
        size_t k = 3;
        for (unsigned i = 0, n = at(2); i < n; ++i) {
          if (left() < k + 4) return false;
          k += 4 + size_t{word(k)} * word(k + 2) * 8;
        }
        return take(k);
      }
      default:
        return take(2);
    }
  }

  bool dle() {
    if (left() < 2) return false;
    switch (at(1)) {
      case 0x04:  // real-time status and requests
      case 0x05:
        return take(3);
      case 0x14: {
        if (left() < 3) return false;
        unsigned fn = at(2);
        return take(fn == 8 ? 10 : fn == 7 ? 4 : fn <= 2 ? 5 : 3);
      }
      default:
        return take(1);
    }
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::string out_;
  std::map<unsigned, std::string> stored_;
};

}  // namespace

std::string previewEscpos(std::string_view bytes) { return Renderer(bytes).run(); }

std::string textReceipt(std::string_view text) {
  std::string out = "\x1b@";
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
  if (out.size() > 2 && out.back() != '\n') out += '\n';
  out += "\x1dV\x42";  // feed to the cutter, then a partial cut
  out += '\0';
  return out;
}
