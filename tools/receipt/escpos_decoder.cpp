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
  size_t left = in_.size() - pos_;
  unsigned b = static_cast<unsigned char>(in_[pos_]);
  int p = prefixIndex(b);
  const Row* row = nullptr;
  std::string name;
  if (p >= 0) {
    if (left < 2) {
      name = kPrefixName[p];
    } else {
      unsigned code = static_cast<unsigned char>(in_[pos_ + 1]);
      row = index().prefixed[static_cast<size_t>(p)][code];
      if (!row) {
        // An unknown DLE is ignored alone; another prefix's code is taken with it.
        size_t n = b == DLE ? kOneByte : kUnknownLength;
        if (b != DLE) sink_.marker("unknown " + commandName(kPrefixName[p], code));
        sink_.consumed(pos_, n);
        pos_ += n;
        return true;
      }
    }
  } else {
    row = index().single[b];
    if (!row && (b < 0x20 || b == DEL)) {  // CR and other control bytes: nothing on paper
      sink_.consumed(pos_, 1);
      ++pos_;
      return true;
    }
    if (!row) {
      text();
      return true;
    }
  }
  size_t length = 0;
  bool cutShort = !row;
  if (row && row->frame.fixed) {
    length = row->frame.fixed;
    cutShort = length > left;
  } else if (row) {
    table::Framer f(in_.substr(pos_), p >= 0 ? 2 : kOneByte);
    row->frame.rule(f);
    length = f.length();
    cutShort = f.cutShort();
    name = row->name;
    // A function is named by its letter too: "GS ( k".
    if (row->frame.rule == table::functionRule && left > 2) name = commandName(name, static_cast<unsigned char>(in_[pos_ + 2]));
  }
  if (cutShort) {
    if (name.empty()) name = row->name;
    sink_.marker("cut short: " + name);
    sink_.consumed(pos_, left);
    pos_ = in_.size();
    return false;
  }
  table::Bytes bytes(in_.substr(pos_, length));
  sink_.consumed(pos_, length);
  pos_ += length;
  row->handle(*machine_, bytes);
  return true;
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
      sink_.consumed(pos_, 1);
      ++pos_;
      sink_.userCharacter(static_cast<uint8_t>(c), m.stored.userChars[font][c - 0x20], m.state);
      return;
    }
    ++n;
  }
  std::string_view run = in_.substr(pos_, n);
  sink_.consumed(pos_, n);
  pos_ += n;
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
