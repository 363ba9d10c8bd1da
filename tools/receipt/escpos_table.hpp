// The ESC/POS command table's parts, shared by the decoder's files: the
// framing reader, the bounded view a handler gets, the rows, and what the
// handlers work on. Only the decoder includes it.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "escpos_decoder.hpp"

namespace escpos {
namespace table {

// The bytes of one command and nothing past them. Reading past the end gives
// 0, so a handler cannot read another command's bytes.
class Bytes {
 public:
  explicit Bytes(std::string_view b) : b_(b) {}
  size_t size() const { return b_.size(); }
  unsigned operator[](size_t i) const { return i < b_.size() ? static_cast<unsigned char>(b_[i]) : 0u; }
  unsigned word(size_t i) const { return (*this)[i] | (*this)[i + 1] << 8; }
  uint64_t dword(size_t i) const { return word(i) | uint64_t{word(i + 2)} << 16; }
  std::string_view from(size_t i, size_t n = std::string_view::npos) const {
    return i < b_.size() ? b_.substr(i, n) : std::string_view();
  }

 private:
  std::string_view b_;
};

// Reads the framing of a command from the input that is left, after its
// prefix and code. Past the end every read gives 0 and the command is cut
// short; the decoder checks that once, after the rule has run.
class Framer {
 public:
  Framer(std::string_view rest, size_t at) : rest_(rest), at_(at) {}
  unsigned byte() {
    unsigned b = peek();
    skip(1);
    return b;
  }
  unsigned word() {
    unsigned lo = byte();
    return lo | byte() << 8;
  }
  uint64_t dword() {
    uint64_t lo = word();
    return lo | uint64_t{word()} << 16;
  }
  unsigned peek() const { return at_ < rest_.size() ? static_cast<unsigned char>(rest_[at_]) : 0u; }
  void skip(uint64_t n) { at_ = n > rest_.size() - std::min(at_, rest_.size()) ? rest_.size() + 1 : at_ + n; }
  // Up to and including the next NUL.
  void untilNul() {
    size_t nul = at_ < rest_.size() ? rest_.find('\0', at_) : std::string_view::npos;
    at_ = nul == std::string_view::npos ? rest_.size() + 1 : nul + 1;
  }
  bool cutShort() const { return at_ > rest_.size(); }
  size_t length() const { return at_; }
  size_t left() const { return at_ < rest_.size() ? rest_.size() - at_ : 0; }

 private:
  std::string_view rest_;
  size_t at_;
};

struct Machine;
using Rule = void (*)(Framer&);
using Handler = void (*)(Machine&, const Bytes&);

// How a command is framed: a fixed length (prefix and code included), or a
// rule that reads its length from its bytes.
struct Frame {
  uint8_t fixed = 0;
  Rule rule = nullptr;
};
constexpr Frame fixed(uint8_t n) { return {n, nullptr}; }
constexpr Frame framed(Rule r) { return {0, r}; }

// One command: its prefix (ESC, GS, FS, DLE; for a one-byte command the byte
// itself and code 0), code, name in markers, framing and handler.
struct Row {
  uint8_t prefix, code;
  const char* name;
  Frame frame;
  Handler handle;
};

// The functions with a length in front (ESC ( x, GS ( x, FS ( x, GS 8 L): the
// prefix and function letter, and a handler for the body after pL pH.
struct FunctionRow {
  uint8_t prefix, letter;
  const char* name;
  Handler handle;
};

// The printer's memory that a stream fills: graphics, logos, characters.
struct Stored {
  struct Graphic {
    Image image;
    std::string bits;    // the planes' union, when the graphic has more than one
    int planes = 1;      // colours given, at most kMaxPlanes
    size_t dataBytes = 0;  // the planes' bytes in the stream
  };
  static constexpr int kMaxPlanes = 4;
  std::map<std::string, Graphic, std::less<>> nv, download;  // GS ( L keyed graphics
  std::vector<Image> logos;                                    // FS q
  Image downloaded;                                            // GS *
  bool hasDownloaded = false;
  Graphic buffer;  // GS ( L fn 112: the graphic in the print buffer, its planes in one
  bool hasBuffer = false;
  std::array<Image, 95> userChars[2];  // ESC &, per font, codes 0x20..0x7e
  std::array<bool, 95> userDefined[2]{};
};

// What the handlers work on.
struct Machine {
  explicit Machine(Sink& s) : sink(s) {}
  Sink& sink;
  PrinterState state;
  Stored stored;
  void changed() { sink.settings(state); }
};

// The tables, each in its own file.
std::span<const Row> escCommands();
std::span<const Row> gsCommands();
std::span<const Row> otherCommands();  // FS, DLE and the one-byte commands
std::span<const FunctionRow> functions();

// The framing rules the tables share.
void functionRule(Framer& f);    // fn pL pH body
void function32Rule(Framer& f);  // GS 8 L: p1 p2 p3 p4 body
// Runs the function row for the command's prefix and letter, if any.
void runFunction(Machine& m, const Bytes& b);

// Helpers of the handlers.
unsigned digitArg(unsigned n);  // 0/1/2 or '0'/'1'/'2'
std::string hexByte(unsigned b);
void printStored(Machine& m, Store where, std::string_view key, int scaleX, int scaleY);

}  // namespace table
}  // namespace escpos
