#include "charset.hpp"

#include "code_tables.hpp"

#include <iconv.h>
#include <utf8proc.h>
#ifdef RECEIPT_HAVE_ICU
#include <unicode/ucnv.h>
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <iterator>
#include <mutex>
#include <optional>

namespace receipt {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// The ESC t tables of the command reference: the table's name and the iconv
// charset that holds it, or else ICU's converter of it; null where no library
// here knows the table.
struct TableInfo {
  uint8_t n;
  const char* name;
  const char* charset;
  const char* icu = nullptr;  // for the IBM code pages glibc lacks
};

// Epson's Thai character codes lay the Thai letters out as TIS-620 does; their
// 0x80..0xA0 extras differ by table and are read as Windows' CP874 has them.
constexpr TableInfo kTables[] = {
    {0, "PC437", "CP437"},
    {1, "Katakana", nullptr},  // code_tables.cpp: JIS X 0201 katakana and the chart's graphics
    {2, "PC850", "CP850"},
    {3, "PC860", "CP860"},
    {4, "PC863", "CP863"},
    {5, "PC865", "CP865"},
    {6, "Hiragana", nullptr},
    {7, "One-pass Kanji", nullptr},
    {8, "One-pass Kanji", nullptr},
    {11, "PC851", "CP851"},
    {12, "PC853", nullptr},
    {13, "PC857", "CP857"},
    {14, "PC737", "CP737"},
    {15, "ISO8859-7", "ISO-8859-7"},
    {16, "WPC1252", "CP1252"},
    {17, "PC866", "CP866"},
    {18, "PC852", "CP852"},
    {19, "PC858", "CP858"},
    {20, "Thai 42", "CP874"},
    {21, "Thai 11", "CP874"},
    {22, "Thai 13", "CP874"},
    {23, "Thai 14", "CP874"},
    {24, "Thai 16", "CP874"},
    {25, "Thai 17", "CP874"},
    {26, "Thai 18", "CP874"},
    {30, "TCVN-3", nullptr},
    {31, "TCVN-3 capitals", nullptr},
    {32, "PC720", nullptr, "ibm-720"},
    {33, "WPC775", "CP775"},
    {34, "PC855", "CP855"},
    {35, "PC861", "CP861"},
    {36, "PC862", "CP862"},
    {37, "PC864", "CP864"},
    {38, "PC869", "CP869"},
    {39, "ISO8859-2", "ISO-8859-2"},
    {40, "ISO8859-15", "ISO-8859-15"},
    {41, "PC1098", nullptr, "ibm-1098"},
    {42, "PC1118", nullptr},
    {43, "PC1119", nullptr},
    {44, "PC1125", "CP1125"},
    {45, "WPC1250", "CP1250"},
    {46, "WPC1251", "CP1251"},
    {47, "WPC1253", "CP1253"},
    {48, "WPC1254", "CP1254"},
    {49, "WPC1255", "CP1255"},
    {50, "WPC1256", "CP1256"},
    {51, "WPC1257", "CP1257"},
    {52, "WPC1258", "CP1258"},
    {53, "KZ-1048", "RK1048"},
    {66, "Devanagari", nullptr},
    {67, "Bengali", nullptr},
    {68, "Tamil", nullptr},
    {69, "Telugu", nullptr},
    {70, "Assamese", nullptr},
    {71, "Oriya", nullptr},
    {72, "Kannada", nullptr},
    {73, "Malayalam", nullptr},
    {74, "Gujarati", nullptr},
    {75, "Punjabi", nullptr},
    {82, "Marathi", nullptr},
    {254, "Page 254", nullptr},
    {255, "Page 255", nullptr},  // user-defined
};

const TableInfo* findTable(uint8_t n) {
  auto it = std::find_if(std::begin(kTables), std::end(kTables), [n](const TableInfo& t) { return t.n == n; });
  return it == std::end(kTables) ? nullptr : &*it;
}

// The 12 positions an ESC R set may change.
constexpr std::array<uint8_t, 12> kNationalBytes = {0x23, 0x24, 0x40, 0x5B, 0x5C, 0x5D,
                                                    0x5E, 0x60, 0x7B, 0x7C, 0x7D, 0x7E};

// An ESC R set: glibc's ISO 646 national variant nearest to it, and the
// positions where the command reference's chart differs from that variant.
struct NationalSet {
  uint8_t n;
  const char* charset;  // null: ASCII
  struct Change {
    uint8_t byte;
    char32_t cp;
  };
  std::array<Change, 7> changes;  // byte 0 ends the list
};

constexpr NationalSet kNationalSets[] = {
    {0, nullptr, {}},                                  // USA
    {1, "ISO646-FR1", {{{0x23, U'#'}}}},               // France (NF Z 62-010 of 1973, with '#')
    {2, "ISO646-DE", {}},                              // Germany (DIN 66003)
    {3, "ISO646-GB", {{{0x7E, U'~'}}}},                // UK (BS 4730, with '~')
    {4, "ISO646-DK", {}},                              // Denmark I (DS 2089)
    {5, "ISO646-SE2", {}},                             // Sweden (SEN 850200 C)
    {6, "ISO646-IT", {{{0x23, U'#'}, {0x40, U'@'}, {0x5C, U'\\'}}}},  // Italy
    {7, "ISO646-ES", {{{0x23, U'\u20A7'}, {0x40, U'@'}, {0x60, U'`'}, {0x7B, U'\u00A8'}, {0x7D, U'}'}}}},  // Spain I
    {8, "ISO646-JP", {{{0x7E, U'~'}}}},                // Japan (JIS C 6220, with '~')
    {9, "ISO646-NO", {{{0x24, U'\u00A4'}, {0x40, U'\u00C9'}, {0x5E, U'\u00DC'}, {0x60, U'\u00E9'}, {0x7E, U'\u00FC'}}}},  // Norway
    {10, "ISO646-DK", {{{0x40, U'\u00C9'}, {0x5E, U'\u00DC'}, {0x60, U'\u00E9'}, {0x7E, U'\u00FC'}}}},  // Denmark II
    {11, "ISO646-ES", {{{0x23, U'#'}, {0x40, U'\u00E1'}, {0x5E, U'\u00E9'}, {0x7B, U'\u00ED'}, {0x7D, U'\u00F3'}, {0x7E, U'\u00FA'}}}},  // Spain II
    {12, "ISO646-ES", {{{0x23, U'#'}, {0x40, U'\u00E1'}, {0x5E, U'\u00E9'}, {0x60, U'\u00FC'}, {0x7B, U'\u00ED'}, {0x7D, U'\u00F3'}, {0x7E, U'\u00FA'}}}},  // Latin America
    {13, "ISO646-KR", {}},                             // Korea (KS C 5636)
    {14, "ISO646-YU", {}},                             // Slovenia/Croatia (JUS I.B1.002)
    {15, "ISO646-CN", {{{0x7E, U'~'}}}},               // China (GB 1988, with '~')
    {16, nullptr, {{{0x24, U'\u20AB'}}}},              // Vietnam
    {17, nullptr, {}},                                 // Arabia
};
// The Indic sets 66..75 and 82 change characters above 0x7F that the Indic
// tables hold, which are not mapped; their ASCII half is the USA set.
constexpr uint8_t kIndicSets[] = {66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 82};

// One iconv conversion to UTF-32 in the machine's order, owned.
class Iconv {
 public:
  explicit Iconv(const char* from) : cd_(iconv_open("UTF-32LE", from)) {}
  ~Iconv() {
    if (ok()) iconv_close(cd_);
  }
  Iconv(const Iconv&) = delete;
  Iconv& operator=(const Iconv&) = delete;
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }

  // The one character that `bytes` make, or nothing when they make none,
  // more than one, or are not valid.
  std::optional<char32_t> one(std::string_view bytes) {
    if (!ok()) return std::nullopt;
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char in[8];
    const size_t n = std::min(bytes.size(), sizeof in);
    std::copy_n(bytes.data(), n, in);
    unsigned char out[16];
    char* inp = in;
    char* outp = reinterpret_cast<char*>(out);
    size_t inLeft = n, outLeft = sizeof out;
    if (iconv(cd_, &inp, &inLeft, &outp, &outLeft) == static_cast<size_t>(-1) || inLeft != 0) return std::nullopt;
    // Some charsets (CP1258) hold a base letter back for a combining mark to follow.
    if (iconv(cd_, nullptr, nullptr, &outp, &outLeft) == static_cast<size_t>(-1)) return std::nullopt;
    if (sizeof out - outLeft != 4) return std::nullopt;
    return static_cast<char32_t>(out[0] | out[1] << 8 | out[2] << 16 | static_cast<uint32_t>(out[3]) << 24);
  }

 private:
  iconv_t cd_;
};

#ifdef RECEIPT_HAVE_ICU
struct ConverterCloser {
  void operator()(UConverter* c) const { ucnv_close(c); }
};
using Converter = std::unique_ptr<UConverter, ConverterCloser>;

// An ICU converter that stops at a byte its table leaves undefined.
Converter openIcu(const char* name) {
  UErrorCode err = U_ZERO_ERROR;
  Converter c(ucnv_open(name, &err));
  if (U_FAILURE(err)) return nullptr;
  ucnv_setToUCallBack(c.get(), UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &err);
  return U_FAILURE(err) ? nullptr : std::move(c);
}
#endif

// Fills the upper half of a table from the library that holds it; false when none does.
bool loadUpperHalf(const TableInfo& t, std::array<char32_t, 128>& upper) {
  if (const CodeTable* own = codeTable(t.n)) {
    for (size_t i = 0; i < upper.size(); ++i)
      if (own->upper[i] != 0) upper[i] = own->upper[i];
    return true;
  }
  // A character below U+00A0 (ASCII or a C1 control) is not a printable
  // character of the table, nor is a private-use one, which no font draws
  // (ICU maps some of PC1098's letter forms there).
  auto keep = [&](int b, std::optional<char32_t> cp) {
    if (cp && *cp >= 0xA0 && !(*cp >= 0xE000 && *cp <= 0xF8FF)) upper[b - 0x80] = *cp;
  };
  if (t.charset) {
    Iconv cd(t.charset);
    if (cd.ok()) {
      for (int b = 0x80; b <= 0xFF; ++b) {
        const char byte = static_cast<char>(b);
        keep(b, cd.one(std::string_view(&byte, 1)));
      }
      return true;
    }
  }
#ifdef RECEIPT_HAVE_ICU
  if (t.icu) {
    if (Converter c = openIcu(t.icu)) {
      for (int b = 0x80; b <= 0xFF; ++b) {
        const char byte = static_cast<char>(b);
        UChar out[4];
        UErrorCode err = U_ZERO_ERROR;
        ucnv_reset(c.get());
        const int32_t n = ucnv_toUChars(c.get(), out, 4, &byte, 1, &err);
        keep(b, U_SUCCESS(err) && n == 1 && !U16_IS_SURROGATE(out[0]) ? std::optional<char32_t>(out[0]) : std::nullopt);
      }
      return true;
    }
  }
#endif
  return false;
}

// The upper halves of the single-byte tables, each built once on first use.
struct TableCache {
  std::array<std::once_flag, 256> once;
  std::array<bool, 256> loaded{};
  std::array<std::array<char32_t, 128>, 256> upper{};
};
TableCache& tableCache() {
  static TableCache cache;
  return cache;
}

const std::array<char32_t, 128>& upperHalf(uint8_t n, bool* loaded = nullptr) {
  TableCache& cache = tableCache();
  std::call_once(cache.once[n], [&] {
    cache.upper[n].fill(kReplacement);
    if (const TableInfo* t = findTable(n)) cache.loaded[n] = loadUpperHalf(*t, cache.upper[n]);
  });
  if (loaded) *loaded = cache.loaded[n];
  return cache.upper[n];
}

constexpr bool nationalSetsInOrder() {
  for (size_t i = 0; i < std::size(kNationalSets); ++i)
    if (kNationalSets[i].n != i) return false;
  return true;
}
static_assert(nationalSetsInOrder(), "kNationalSets[n] is the set ESC R n");

// The printable ASCII half of each ESC R set, each built once on first use.
struct NationalCache {
  std::array<std::once_flag, std::size(kNationalSets)> once;
  std::array<std::array<char32_t, 12>, std::size(kNationalSets)> sets{};
};

void buildNationalSet(const NationalSet& s, std::array<char32_t, 12>& chars) {
  std::optional<Iconv> cd;
  if (s.charset) cd.emplace(s.charset);
  for (size_t i = 0; i < kNationalBytes.size(); ++i) {
    const char byte = static_cast<char>(kNationalBytes[i]);
    std::optional<char32_t> cp;
    if (cd) cp = cd->one(std::string_view(&byte, 1));
    chars[i] = cp.value_or(kNationalBytes[i]);
    for (const auto& c : s.changes)
      if (c.byte == kNationalBytes[i]) chars[i] = c.cp;
  }
}

const std::array<char32_t, 12>* nationalSet(uint8_t n) {
  static NationalCache cache;
  if (n >= std::size(kNationalSets)) return nullptr;
  std::call_once(cache.once[n], [n] { buildNationalSet(kNationalSets[n], cache.sets[n]); });
  return &cache.sets[n];
}

bool validInternational(uint8_t n) {
  return n < std::size(kNationalSets) || std::find(std::begin(kIndicSets), std::end(kIndicSets), n) != std::end(kIndicSets);
}

// The iconv charset of each double-byte model. JIS codes are read through
// EUC-JP, which is JIS with the high bits set.
const char* doubleByteCharset(PrinterModel model, KanjiCodeSystem system) {
  switch (model) {
    case PrinterModel::kJapanese: return system == KanjiCodeSystem::kJis ? "EUC-JP" : "CP932";
    case PrinterModel::kTraditionalChinese: return "BIG5";
    case PrinterModel::kKorean: return "CP949";
    default: return "GB18030";
  }
}

struct ModelInfo {
  PrinterModel model;
  const char* name;
  const char* title;
};
constexpr ModelInfo kModels[] = {
    {PrinterModel::kJapanese, "japanese", "Japanese (Shift-JIS, JIS)"},
    {PrinterModel::kSimplifiedChinese, "simplified-chinese", "Simplified Chinese (GB18030)"},
    {PrinterModel::kTraditionalChinese, "traditional-chinese", "Traditional Chinese (Big5)"},
    {PrinterModel::kKorean, "korean", "Korean (KS X 1001)"},
    {PrinterModel::kThai, "thai", "Thai"},
    {PrinterModel::kSouthAsian, "south-asian", "South Asian"},
};
const ModelInfo& modelInfo(PrinterModel m) {
  for (const ModelInfo& i : kModels)
    if (i.model == m) return i;
  return kModels[1];
}

bool in(uint8_t b, uint8_t lo, uint8_t hi) { return b >= lo && b <= hi; }

// The Thai tables print a mark over the letter before it, in three passes.
bool printsOver(uint8_t table) { return in(table, 20, 26); }

bool nonspacing(char32_t cp) {
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return category == UTF8PROC_CATEGORY_MN || category == UTF8PROC_CATEGORY_ME;
}

// How many bytes the character that starts with `lead` takes in a double-byte
// encoding: 1 for a single-byte character, 0 when more bytes must be seen to tell.
size_t sequenceLength(PrinterModel model, KanjiCodeSystem system, std::string_view seq) {
  const auto b0 = static_cast<uint8_t>(seq[0]);
  switch (model) {
    case PrinterModel::kJapanese:
      if (system == KanjiCodeSystem::kJis) return in(b0, 0x21, 0x7E) ? 2 : 1;
      return in(b0, 0x81, 0x9F) || in(b0, 0xE0, 0xFC) ? 2 : 1;
    case PrinterModel::kSimplifiedChinese:
      if (!in(b0, 0x81, 0xFE)) return 1;
      if (seq.size() < 2) return 0;
      return in(static_cast<uint8_t>(seq[1]), 0x30, 0x39) ? 4 : 2;
    case PrinterModel::kTraditionalChinese:
    case PrinterModel::kKorean:
      return in(b0, 0x81, 0xFE) ? 2 : 1;
    default:
      return 1;
  }
}

}  // namespace

bool CharsetState::doubleByte() const {
  if (encoding == TextEncoding::kUtf8 || model == PrinterModel::kThai || model == PrinterModel::kSouthAsian) return false;
  return kanji || (model == PrinterModel::kJapanese && kanjiSystem == KanjiCodeSystem::kShiftJis);
}

const char* modelName(PrinterModel m) { return modelInfo(m).name; }
const char* modelTitle(PrinterModel m) { return modelInfo(m).title; }

std::optional<PrinterModel> parseModel(std::string_view name) {
  for (const ModelInfo& i : kModels) {
    const std::string_view n = i.name;
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) { return a == (b >= 'A' && b <= 'Z' ? b + 32 : b); }))
      return i.model;
  }
  return std::nullopt;
}

bool CharsetState::selectTable(uint8_t n) {
  if (tableSupport(n) == TableSupport::kUnknown) return false;
  table = n;
  return true;
}

bool CharsetState::selectInternational(uint8_t n) {
  if (!validInternational(n)) return false;
  international = n;
  return true;
}

bool CharsetState::selectKanjiSystem(uint8_t n) {
  switch (n) {
    case 0: case 48: kanjiSystem = KanjiCodeSystem::kJis; break;
    case 1: case 49: kanjiSystem = KanjiCodeSystem::kShiftJis; break;
    default: return false;
  }
  if (!modelChosen) model = PrinterModel::kJapanese;
  return true;
}

bool CharsetState::selectEncoding(uint8_t m) {
  switch (m) {
    case 1: case 49: encoding = TextEncoding::kSingleByte; return true;
    case 2: case 50: encoding = TextEncoding::kUtf8; return true;
    default: return false;
  }
}

TableSupport tableSupport(uint8_t n) {
  if (!findTable(n)) return TableSupport::kUnknown;
  // A table whose charset this machine's libraries lack is not mapped either.
  bool loaded = false;
  upperHalf(n, &loaded);
  return loaded ? TableSupport::kMapped : TableSupport::kUnmapped;
}

const char* tableName(uint8_t n) {
  const TableInfo* t = findTable(n);
  return t ? t->name : nullptr;
}

char32_t tableChar(uint8_t table, uint8_t byte) {
  if (byte < 0x80) return internationalChar(0, byte);
  return upperHalf(table)[byte - 0x80];
}

char32_t internationalChar(uint8_t set, uint8_t byte) {
  const auto* chars = nationalSet(set);
  if (!chars) return byte;
  auto it = std::find(kNationalBytes.begin(), kNationalBytes.end(), byte);
  return it == kNationalBytes.end() ? byte : (*chars)[it - kNationalBytes.begin()];
}

std::vector<uint8_t> mappedTables() {
  std::vector<uint8_t> out;
  for (const TableInfo& t : kTables)
    if (tableSupport(t.n) == TableSupport::kMapped) out.push_back(t.n);
  return out;
}

struct TextDecoder::Impl {
  // The start of a multi-byte character, and what it was read as.
  std::string pending;
  bool pendingUtf8 = false;
  // One conversion per double-byte charset, opened on first use.
  struct Open {
    const char* charset;
    std::unique_ptr<Iconv> cd;
  };
  std::vector<Open> opened;

  Iconv& converter(const char* charset) {
    for (Open& o : opened)
      if (o.charset == charset) return *o.cd;
    opened.push_back({charset, std::make_unique<Iconv>(charset)});
    return *opened.back().cd;
  }

  void single(uint8_t b, const CharsetState& s, std::vector<DecodedChar>& out) {
    const char32_t cp = b < 0x80 ? internationalChar(s.international, b) : tableChar(s.table, b);
    out.push_back({cp, false, b >= 0x80 && printsOver(s.table) && nonspacing(cp)});
  }

  // A complete double-byte (or GB18030 four-byte) code.
  void wide(const CharsetState& s, std::vector<DecodedChar>& out) {
    const char* charset = doubleByteCharset(s.model, s.kanjiSystem);
    std::string bytes = pending;
    if (s.model == PrinterModel::kJapanese && s.kanjiSystem == KanjiCodeSystem::kJis)
      for (char& c : bytes) c = static_cast<char>(static_cast<uint8_t>(c) | 0x80);
    out.push_back({converter(charset).one(bytes).value_or(kReplacement), true});
    pending.clear();
  }

  void utf8(uint8_t b, std::vector<DecodedChar>& out) {
    if (!pending.empty() && (b & 0xC0) != 0x80) flush(out);
    pending.push_back(static_cast<char>(b));
    pendingUtf8 = true;
    const auto lead = static_cast<uint8_t>(pending[0]);
    const size_t need = lead < 0x80 ? 1 : in(lead, 0xC2, 0xDF) ? 2 : in(lead, 0xE0, 0xEF) ? 3 : in(lead, 0xF0, 0xF4) ? 4 : 1;
    if (pending.size() < need) return;
    utf8proc_int32_t cp = -1;
    const auto* data = reinterpret_cast<const utf8proc_uint8_t*>(pending.data());
    if (utf8proc_iterate(data, static_cast<utf8proc_ssize_t>(pending.size()), &cp) != static_cast<utf8proc_ssize_t>(pending.size()))
      cp = -1;
    const char32_t c = cp < 0 ? kReplacement : static_cast<char32_t>(cp);
    out.push_back({c, cp >= 0 && utf8proc_charwidth(cp) == 2, nonspacing(c)});
    pending.clear();
  }

  void flush(std::vector<DecodedChar>& out) {
    if (pending.empty()) return;
    out.push_back({kReplacement, !pendingUtf8});
    pending.clear();
  }
};

TextDecoder::TextDecoder() : impl_(std::make_unique<Impl>()) {}
TextDecoder::~TextDecoder() = default;
TextDecoder::TextDecoder(TextDecoder&&) noexcept = default;
TextDecoder& TextDecoder::operator=(TextDecoder&&) noexcept = default;

void TextDecoder::decode(std::string_view bytes, const CharsetState& state, std::vector<DecodedChar>& out) {
  Impl& d = *impl_;
  for (char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    if (state.encoding == TextEncoding::kUtf8) {
      if (!d.pendingUtf8) d.flush(out);  // the encoding changed under a cut double-byte code
      d.utf8(b, out);
      continue;
    }
    if (d.pendingUtf8) d.flush(out);  // the encoding changed under a cut UTF-8 character
    if (!state.doubleByte()) {
      d.flush(out);
      d.single(b, state, out);
      continue;
    }
    d.pending.push_back(c);
    d.pendingUtf8 = false;
    const size_t need = sequenceLength(state.model, state.kanjiSystem, d.pending);
    if (need == 1) {
      d.pending.clear();
      d.single(b, state, out);
    } else if (need != 0 && d.pending.size() >= need) {
      d.wide(state, out);
    }
  }
}

void TextDecoder::flush(std::vector<DecodedChar>& out) { impl_->flush(out); }

bool TextDecoder::pending() const { return !impl_->pending.empty(); }

}  // namespace receipt
