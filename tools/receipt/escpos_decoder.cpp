#include "escpos_decoder.hpp"

#include "escpos_table.hpp"

namespace escpos {

using table::Row;

namespace {

constexpr size_t kPrefixes = 4;
constexpr uint8_t kPrefix[kPrefixes] = {ESC, GS, FS, DLE};
constexpr const char* kPrefixName[kPrefixes] = {"ESC", "GS", "FS", "DLE"};

int prefixIndex(unsigned b) {
  for (size_t i = 0; i < kPrefixes; ++i)
    if (kPrefix[i] == b) return static_cast<int>(i);
  return -1;
}

// The rows by their first two bytes; the one-byte commands by their byte.
struct Index {
  std::array<std::array<const Row*, 256>, kPrefixes> prefixed{};
  std::array<const Row*, 256> single{};
};

const Index& index() {
  static const Index built = [] {
    Index ix;
    for (auto rows : {table::escCommands(), table::gsCommands(), table::otherCommands()})
      for (const Row& r : rows) {
        int p = prefixIndex(r.prefix);
        (p >= 0 ? ix.prefixed[static_cast<size_t>(p)][r.code] : ix.single[r.prefix]) = &r;
      }
    return ix;
  }();
  return built;
}

// The one-byte commands' framing: the byte alone.
constexpr uint8_t kOneByte = 1, kUnknownLength = 2;

}  // namespace

std::string commandName(std::string_view prefix, unsigned byte) {
  return std::string(prefix) + " " +
         (byte > 0x20 && byte < 0x7f ? std::string(1, static_cast<char>(byte)) : table::hexByte(byte));
}

Decoder::Decoder(std::string_view bytes, Sink& sink, const receipt::CharsetState& charset)
    : in_(bytes), sink_(sink), machine_(std::make_unique<table::Machine>(sink)) {
  machine_->state.charset = charset;
}
Decoder::~Decoder() = default;

const PrinterState& Decoder::state() const { return machine_->state; }

void Decoder::run() {
  while (pos_ < in_.size() && !sink_.done())
    if (!step()) break;
}

// One command, a run of text or an ignored byte. False when a command is cut
// short: the rest of the input is its, under one marker.
bool Decoder::step() {
  unsigned b = static_cast<unsigned char>(in_[pos_]);
  int p = prefixIndex(b);
  if (p < 0) {
    if (const Row* row = index().single[b]) return command(*row, kOneByte);
    if (b < 0x20 || b == DEL) {  // CR and other control bytes: nothing on paper
      take(1);
      return true;
    }
    text();
    return true;
  }
  if (in_.size() - pos_ < 2) return cutShort(kPrefixName[p]);
  unsigned code = static_cast<unsigned char>(in_[pos_ + 1]);
  if (const Row* row = index().prefixed[static_cast<size_t>(p)][code]) return command(*row, 2);
  // An unknown DLE is ignored alone; another prefix's code is taken with it.
  if (b != DLE) sink_.marker("unknown " + commandName(kPrefixName[p], code));
  take(b == DLE ? kOneByte : kUnknownLength);
  return true;
}

// Frames a row's command from its bytes after `start`, checks its length
// once and gives the handler its bytes.
bool Decoder::command(const Row& row, size_t start) {
  size_t left = in_.size() - pos_, length = row.frame.fixed;
  if (!length) {
    table::Framer f(in_.substr(pos_), start);
    row.frame.rule(f);
    if (f.cutShort()) {
      // A function is named by its letter too: "GS ( k".
      bool letter = row.frame.rule == table::functionRule && left > 2;
      return cutShort(letter ? commandName(row.name, static_cast<unsigned char>(in_[pos_ + 2])) : row.name);
    }
    length = f.length();
  }
  if (length > left) return cutShort(row.name);
  table::Bytes bytes(in_.substr(pos_, length));
  take(length);
  row.handle(*machine_, bytes);
  return true;
}

bool Decoder::cutShort(const std::string& name) {
  sink_.marker("cut short: " + name);
  take(in_.size() - pos_);
  return false;
}

void Decoder::take(size_t n) {
  sink_.consumed(pos_, n);
  pos_ += n;
}

// A run of printable bytes; with ESC % on, a character ESC & defined is its own event.
void Decoder::text() {
  table::Machine& m = *machine_;
  size_t n = 0, left = in_.size() - pos_;
  int font = m.state.font == Font::A ? 0 : 1;
  const auto& defined = m.stored.userDefined[font];
  bool user = m.state.userCharacters;
  while (n < left) {
    unsigned c = static_cast<unsigned char>(in_[pos_ + n]);
    if (c < 0x20 || c == DEL) break;
    if (user && c < 0x7f && defined[c - 0x20]) {
      if (n > 0) break;
      take(1);
      sink_.userCharacter(static_cast<uint8_t>(c), m.stored.userChars[font][c - 0x20], m.state);
      return;
    }
    ++n;
  }
  std::string_view run = in_.substr(pos_, n);
  take(n);
  sink_.text(run, m.state);
}

namespace table {

std::string hexByte(unsigned b) {
  const char* digits = "0123456789abcdef";
  return std::string("0x") + digits[b >> 4 & 15] + digits[b & 15];
}

unsigned digitArg(unsigned n) { return n >= '0' ? n - '0' : n; }

}  // namespace table

}  // namespace escpos
