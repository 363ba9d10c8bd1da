// The character sets of an ESC/POS printer: which table, international set and
// double-byte encoding turn the text bytes of a stream into characters, and a
// decoder that does so. The bytes are mapped to Unicode with iconv at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace receipt {

// The market a printer model is made for. It chooses the double-byte
// encoding that Kanji mode (FS &) reads and the power-on code table; a stream
// does not say which model it was written for, so the caller chooses.
enum class PrinterModel : uint8_t {
  kJapanese,            // JIS X 0208 as Shift-JIS (Windows-31J) or as 7-bit JIS (FS C); starts in Katakana
  kSimplifiedChinese,   // GB18030 (GBK and GB2312 are subsets), 2 and 4 bytes
  kTraditionalChinese,  // Big5
  kKorean,              // KS X 1001 as CP949 (EUC-KR is a subset)
  kThai,                // no double-byte set: FS & is ignored
  kSouthAsian,          // no double-byte set: FS & is ignored
};
inline constexpr PrinterModel kDefaultModel = PrinterModel::kSimplifiedChinese;
inline constexpr PrinterModel kAllModels[] = {PrinterModel::kJapanese,           PrinterModel::kSimplifiedChinese,
                                              PrinterModel::kTraditionalChinese, PrinterModel::kKorean,
                                              PrinterModel::kThai,               PrinterModel::kSouthAsian};
// The model's name in options and JSON: "japanese", "simplified-chinese",
// "traditional-chinese", "korean", "thai", "south-asian".
const char* modelName(PrinterModel m);
// Its name for people, with the double-byte set it reads: "Japanese (Shift-JIS)".
const char* modelTitle(PrinterModel m);
// The model of a name as modelName() gives it, case aside; nothing for another text.
std::optional<PrinterModel> parseModel(std::string_view name);

// FS C n: how a Japanese model reads double-byte codes.
enum class KanjiCodeSystem : uint8_t {
  kJis,       // n = 0 or 48: two bytes 0x21..0x7E each
  kShiftJis,  // n = 1 or 49: lead byte 0x81..0x9F or 0xE0..0xFC
};

// FS ( C function 48: the character encoding of newer printers.
enum class TextEncoding : uint8_t {
  kSingleByte,  // m = 1 or 49: the ESC t table, or double-byte codes in Kanji mode
  kUtf8,        // m = 2 or 50: UTF-8; ESC t, ESC R and Kanji mode do not apply
};

// What a code table number of ESC t is to us.
enum class TableSupport : uint8_t {
  kMapped,    // a known character set: bytes 0x80..0xFF map to Unicode
  kUnmapped,  // a table printers have, but whose characters no library here knows
              // (user-defined pages, the printer makers' own Thai and Indic tables):
              // its bytes 0x80..0xFF decode to U+FFFD
  kUnknown,   // not a table number of the command reference: the printer ignores ESC t
};

// The settings of a printer that choose characters, with their power-on
// defaults. ESC @ resets all of them but `model`, which is the printer's own.
//
// Every model starts in single-byte mode, so that a stream that never sends
// FS & prints its ESC t table on any model. A Japanese model in the Shift-JIS
// code system reads double-byte codes whether Kanji mode is on or not, as the
// command reference says (FS & works only in JIS), so its ESC t tables lose
// the lead bytes 0x81..0x9F and 0xE0..0xFC. FS C is a Japanese model's
// command: on a model the caller did not choose (`modelChosen` false), it
// makes the printer a Japanese one, as the stream was plainly written for one.
struct CharsetState {
  uint8_t table = 0;          // ESC t n (0: PC437)
  uint8_t international = 0;  // ESC R n (0: USA)
  bool kanji = false;         // Kanji (double-byte) mode: FS & sets it, FS . clears it
  KanjiCodeSystem kanjiSystem = KanjiCodeSystem::kShiftJis;      // FS C n
  TextEncoding encoding = TextEncoding::kSingleByte;             // FS ( C fn 48
  PrinterModel model = kDefaultModel;  // not set by the stream, but for FS C
  bool modelChosen = false;            // the caller chose the model: FS C does not change it

  // The power-on state of a printer of `model`: Japanese models start in the
  // Katakana table, the others in PC437.
  static CharsetState forModel(PrinterModel m, bool chosen = true) {
    CharsetState s;
    s.model = m;
    s.modelChosen = chosen;
    if (m == PrinterModel::kJapanese) s.table = 1;
    return s;
  }
  // ESC @: back to the power-on state, keeping the model.
  void reset() { *this = forModel(model, modelChosen); }
  // Whether text is read as double-byte codes now: in Kanji mode on a model
  // with a double-byte set, or always on a Japanese model in the Shift-JIS
  // code system (and never in UTF-8).
  bool doubleByte() const;

  // Each setter takes the command's raw parameter and returns false when the
  // printer would ignore the command (an out-of-range n); the state is then
  // unchanged.
  bool selectTable(uint8_t n);          // ESC t n: accepted when tableSupport(n) != kUnknown
  bool selectInternational(uint8_t n);  // ESC R n: the sets 0..17 and the Indic 66..75, 82
  void setKanji(bool on) { kanji = on; }  // FS & (true), FS . (false)
  bool selectKanjiSystem(uint8_t n);    // FS C n: 0, 48 JIS; 1, 49 Shift-JIS (a Japanese model from then on)
  bool selectEncoding(uint8_t m);       // FS ( C fn 48 m: 1, 49 single-byte; 2, 50 UTF-8
};

// What we know of code table n of ESC t, and its name (e.g. "PC437", "WPC1252").
TableSupport tableSupport(uint8_t n);
// The table's name as the command reference gives it; null for kUnknown.
const char* tableName(uint8_t n);

// One printed character: a Unicode code point (U+FFFD where the printer has
// none or the bytes are not valid) and whether it takes a double (full-width)
// cell, as the double-byte characters of Kanji mode and wide UTF-8 characters do.
struct DecodedChar {
  char32_t codePoint = 0;
  bool fullWidth = false;
  // A combining mark that the printer prints over the previous character's
  // cell, taking no cell of its own: the vowels above and below and the tone
  // marks of the Thai tables, and nonspacing marks in UTF-8.
  bool combining = false;
  bool operator==(const DecodedChar&) const = default;
};

// Turns text bytes into characters under the state given with each call. It
// holds the start of a multi-byte character across calls, so a stream may be
// fed in pieces. Control bytes never reach it: the caller passes printable
// bytes only (0x20..0xFF, and 0x7F). One decoder per stream and thread.
class TextDecoder {
 public:
  TextDecoder();
  ~TextDecoder();
  TextDecoder(TextDecoder&&) noexcept;
  TextDecoder& operator=(TextDecoder&&) noexcept;

  // Appends the characters that `bytes` complete to `out`.
  void decode(std::string_view bytes, const CharsetState& state, std::vector<DecodedChar>& out);
  // Ends a character cut short (by a control byte, a state change or the end
  // of the stream): appends U+FFFD for it, if any, and forgets it.
  void flush(std::vector<DecodedChar>& out);
  // Whether the start of a multi-byte character is held.
  bool pending() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The Unicode character that byte 0x80..0xFF of table n stands for; U+FFFD
// where the table leaves the byte undefined or is not mapped. Loaded from
// iconv once per table and process.
char32_t tableChar(uint8_t table, uint8_t byte);
// The character that byte 0x20..0x7F prints under international set n.
char32_t internationalChar(uint8_t set, uint8_t byte);

// Every ESC t number whose table is kMapped, ascending (for tests and tools).
std::vector<uint8_t> mappedTables();

}  // namespace receipt
