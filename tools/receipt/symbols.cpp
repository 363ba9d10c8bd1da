// Barcodes and 2D symbols as an ESC/POS printer draws them. EAN/UPC and
// CODE128 are built here from their code tables, since the printer's code
// words (a check digit kept as sent, code sets chosen by the sender) are not
// what zint would choose; the other symbologies go through zint and
// libqrencode with the printer's rules applied to their input.
#include "symbols.hpp"

#include "qr_model1.hpp"

#include <qrencode.h>
#include <zint.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <optional>

namespace symbols {
namespace {

// ---------------------------------------------------------------- helpers

struct ZintDeleter {
  void operator()(zint_symbol* p) const { ZBarcode_Delete(p); }
};
using ZintPtr = std::unique_ptr<zint_symbol, ZintDeleter>;

struct QrDeleter {
  void operator()(QRcode* q) const { QRcode_free(q); }
};
using QrPtr = std::unique_ptr<QRcode, QrDeleter>;

Error refuse(std::string_view name, std::string_view why) { return Error(std::string(name) + ": " + std::string(why)); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool allDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), isDigit); }

// The GS1 mod-10 check digit of a digit string (weights 3, 1, 3... from the right).
char gs1Check(std::string_view digits) {
  int sum = 0, weight = 3;
  for (size_t i = digits.size(); i-- > 0;) {
    sum += (digits[i] - '0') * weight;
    weight = 4 - weight;
  }
  return static_cast<char>('0' + (10 - sum % 10) % 10);
}

// What a printer prints in the HRI for a data byte: control characters as spaces.
char hriChar(unsigned char c) { return c >= 0x20 && c < 0x7f ? static_cast<char>(c) : ' '; }

Modules linear(const std::string& bits, std::string hri, int quietZone, bool twoWidths = false) {
  Modules m;
  m.columns = static_cast<int>(bits.size());
  m.rows = 1;
  m.dark.reserve(bits.size());
  for (char b : bits) m.dark.push_back(b == '1');
  m.hri = std::move(hri);
  m.quietZone = quietZone;
  m.twoWidths = twoWidths;
  return m;
}

// Runs zint on data with the symbology and options set by `setup`.
template <typename Setup>
Result<ZintPtr> runZint(std::string_view name, int symbology, std::string_view data, Setup&& setup) {
  ZintPtr sym(ZBarcode_Create());
  if (!sym) return refuse(name, "out of memory");
  sym->symbology = symbology;
  sym->input_mode = DATA_MODE;
  setup(*sym);
  int rc = ZBarcode_Encode(sym.get(), reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  if (rc >= ZINT_ERROR) return refuse(name, sym->errtxt[0] ? sym->errtxt : "not encodable");
  if (sym->width <= 0 || sym->rows <= 0) return refuse(name, "not encodable");
  return sym;
}

bool zintModule(const zint_symbol& s, int row, int col) { return (s.encoded_data[row][col >> 3] >> (col & 7)) & 1; }

// A zint symbol's module grid.
Modules fromZint(const zint_symbol& s, int moduleWidth, int moduleHeight, int quietZone) {
  Modules m;
  m.columns = s.width;
  m.rows = s.rows;
  m.moduleWidth = moduleWidth;
  m.moduleHeight = moduleHeight;
  m.quietZone = quietZone;
  m.dark.resize(static_cast<size_t>(s.width) * s.rows);
  for (int r = 0; r < s.rows; ++r)
    for (int c = 0; c < s.width; ++c) m.dark[static_cast<size_t>(r) * s.width + c] = zintModule(s, r, c);
  return m;
}

std::string zintRowBits(const zint_symbol& s, int row) {
  std::string bits;
  for (int c = 0; c < s.width; ++c) bits += zintModule(s, row, c) ? '1' : '0';
  return bits;
}

// The height in dots of each row of a stacked zint symbol: rows of a fixed
// height as zint gives them, the others sharing what remains of its height.
std::vector<int> zintRowHeights(const zint_symbol& s, int dotsPerModule) {
  float fixed = 0;
  int open = 0;
  for (int r = 0; r < s.rows; ++r) {
    if (s.row_height[r] > 0) fixed += s.row_height[r];
    else ++open;
  }
  float rest = open ? std::max(1.0f, (s.height - fixed) / static_cast<float>(open)) : 0;
  std::vector<int> heights;
  for (int r = 0; r < s.rows; ++r) {
    float h = s.row_height[r] > 0 ? s.row_height[r] : rest;
    heights.push_back(std::max(1, static_cast<int>(std::lround(h * static_cast<float>(dotsPerModule)))));
  }
  return heights;
}

// A two-width 1D zint symbol as narrow (1 module) and wide (kWideModules) elements.
Modules twoWidthFromZint(const zint_symbol& s, std::string hri) {
  std::string bits;
  int c = 0;
  while (c < s.width) {
    bool dark = zintModule(s, 0, c);
    int run = 0;
    while (c < s.width && zintModule(s, 0, c) == dark) ++c, ++run;
    bits.append(run > 1 ? kWideModules : 1, dark ? '1' : '0');
  }
  return linear(bits, std::move(hri), 10, true);
}

// ---------------------------------------------------------------- EAN and UPC

// The left-hand odd-parity (set A) patterns; set C is their complement, set B the reverse of set C.
constexpr std::array<const char*, 10> kEanA{"0001101", "0011001", "0010011", "0111101", "0100011",
                                             "0110001", "0101111", "0111011", "0110111", "0001011"};
// EAN-13: which of digits 2..7 take set B, by the first digit.
constexpr std::array<const char*, 10> kEan13Parity{"AAAAAA", "AABABB", "AABBAB", "AABBBA", "ABAABB",
                                                    "ABBAAB", "ABBBAB", "ABABAB", "ABABBA", "ABBABA"};
// UPC-E with number system 0: which of the six digits take set B, by the check digit.
constexpr std::array<const char*, 10> kUpceParity{"BBBAAA", "BBABAA", "BBAABA", "BBAAAB", "BABBAA",
                                                   "BAABBA", "BAAABB", "BABABA", "BABAAB", "BAABAB"};
constexpr int kEanQuietZone = 9;

std::string eanDigit(char d, char set) {
  std::string a = kEanA[d - '0'], c = a;
  for (char& x : c) x = x == '1' ? '0' : '1';
  if (set == 'A') return a;
  if (set == 'C') return c;
  return {c.rbegin(), c.rend()};
}

// EAN-13 (and UPC-A as an EAN-13 with a leading 0) from all 13 digits as given.
std::string ean13Bits(std::string_view d) {
  std::string bits = "101";
  for (int i = 1; i <= 6; ++i) bits += eanDigit(d[i], kEan13Parity[d[0] - '0'][i - 1]);
  bits += "01010";
  for (int i = 7; i <= 12; ++i) bits += eanDigit(d[i], 'C');
  return bits + "101";
}

std::string ean8Bits(std::string_view d) {
  std::string bits = "101";
  for (int i = 0; i < 4; ++i) bits += eanDigit(d[i], 'A');
  bits += "01010";
  for (int i = 4; i < 8; ++i) bits += eanDigit(d[i], 'C');
  return bits + "101";
}

// UPC-E: the six data digits, their parity set by the check digit (number system 0).
std::string upceBits(std::string_view six, char check) {
  std::string bits = "101";
  for (int i = 0; i < 6; ++i) bits += eanDigit(six[i], kUpceParity[check - '0'][i]);
  return bits + "010101";
}

// The UPC-A body (number system + 10 digits) a UPC-E's six digits stand for.
std::string upceExpand(std::string_view e) {
  std::string m, p;
  char last = e[5];
  if (last <= '2') {
    m = {e[0], e[1], last, '0', '0'};
    p = {'0', '0', e[2], e[3], e[4]};
  } else if (last == '3') {
    m = {e[0], e[1], e[2], '0', '0'};
    p = {'0', '0', '0', e[3], e[4]};
  } else if (last == '4') {
    m = {e[0], e[1], e[2], e[3], '0'};
    p = {'0', '0', '0', '0', e[4]};
  } else {
    m = {e[0], e[1], e[2], e[3], e[4]};
    p = {'0', '0', '0', '0', last};
  }
  return "0" + m + p;
}

// The six UPC-E digits of a UPC-A body (number system 0 + 10 digits), when it compresses.
std::optional<std::string> upceCompress(std::string_view a) {
  std::string_view m = a.substr(1, 5), p = a.substr(6, 5);
  if (m.substr(3) == "00" && m[2] <= '2' && p.substr(0, 2) == "00")
    return std::string{m[0], m[1], p[2], p[3], p[4], m[2]};
  if (m.substr(3) == "00" && p.substr(0, 3) == "000") return std::string{m[0], m[1], m[2], p[3], p[4], '3'};
  if (m[4] == '0' && p.substr(0, 4) == "0000") return std::string{m[0], m[1], m[2], m[3], p[4], '4'};
  if (p.substr(0, 4) == "0000" && p[4] >= '5') return std::string{m[0], m[1], m[2], m[3], m[4], p[4]};
  return std::nullopt;
}

// Digits-only data of one of the allowed lengths.
Status checkDigits(std::string_view name, std::string_view data, std::initializer_list<size_t> lengths) {
  if (!allDigits(data)) return refuse(name, "data other than digits");
  if (std::find(lengths.begin(), lengths.end(), data.size()) == lengths.end()) {
    std::string allowed;
    for (size_t n : lengths) allowed += (allowed.empty() ? "" : " or ") + std::to_string(n);
    return refuse(name, std::to_string(data.size()) + " digits (" + allowed + " expected)");
  }
  return {};
}

// A check digit sent with the data is printed as sent, never verified.
Result<Modules> encodeUpcA(std::string_view data) {
  if (auto st = checkDigits("UPC-A", data, {11, 12}); !st) return st.error();
  std::string d(data);
  if (d.size() == 11) d += gs1Check(d);
  return linear(ean13Bits("0" + d), d, kEanQuietZone);
}

Result<Modules> encodeEan13(std::string_view data) {
  if (auto st = checkDigits("EAN-13", data, {12, 13}); !st) return st.error();
  std::string d(data);
  if (d.size() == 12) d += gs1Check(d);
  return linear(ean13Bits(d), d, kEanQuietZone);
}

Result<Modules> encodeEan8(std::string_view data) {
  if (auto st = checkDigits("EAN-8", data, {7, 8}); !st) return st.error();
  std::string d(data);
  if (d.size() == 7) d += gs1Check(d);
  return linear(ean8Bits(d), d, kEanQuietZone);
}

// UPC-E takes its six digits (6), with the number system (7), with the
// check digit as well (8), or the UPC-A form it compresses (11, 12).
Result<Modules> encodeUpcE(std::string_view data) {
  constexpr std::string_view kName = "UPC-E";
  if (auto st = checkDigits(kName, data, {6, 7, 8, 11, 12}); !st) return st.error();
  if (data.size() >= 7 && data[0] != '0') return refuse(kName, "number system " + std::string(1, data[0]) + " (0 expected)");
  std::string six;
  std::optional<char> sentCheck;
  if (data.size() <= 8) {
    six = std::string(data.substr(data.size() == 6 ? 0 : 1, 6));
    if (data.size() == 8) sentCheck = data[7];
  } else {
    auto c = upceCompress(data.substr(0, 11));
    if (!c) return refuse(kName, std::string(data.substr(0, 11)) + " does not compress to UPC-E");
    six = *c;
    if (data.size() == 12) sentCheck = data[11];
  }
  char check = sentCheck ? *sentCheck : gs1Check(upceExpand(six));
  return linear(upceBits(six, check), "0" + six + check, kEanQuietZone);
}

// ---------------------------------------------------------------- CODE128

// Bar and space widths of the 107 CODE128 symbol characters; 106 is the stop.
constexpr std::array<const char*, 107> kCode128{
    "212222", "222122", "222221", "121223", "121322", "131222", "122213", "122312", "132212", "221213", "221312",
    "231212", "112232", "122132", "122231", "113222", "123122", "123221", "223211", "221132", "221231", "213212",
    "223112", "312131", "311222", "321122", "321221", "312212", "322112", "322211", "212123", "212321", "232121",
    "111323", "131123", "131321", "112313", "132113", "132311", "211313", "231113", "231311", "112133", "112331",
    "132131", "113123", "113321", "133121", "313121", "211331", "231131", "213113", "213311", "213131", "311123",
    "311321", "331121", "312113", "312311", "332111", "314111", "221411", "431111", "111224", "111422", "121124",
    "121421", "141122", "141221", "112214", "112412", "122114", "122411", "142112", "142211", "241211", "221114",
    "413111", "241112", "134111", "111242", "121142", "121241", "114212", "124112", "124211", "411212", "421112",
    "421211", "212141", "214121", "412121", "111143", "111341", "131141", "114113", "114311", "411113", "411311",
    "113141", "114131", "311141", "411131", "211412", "211214", "211232", "2331112"};

enum CodeSet { SetA, SetB, SetC };
constexpr int kStartA = 103, kShift = 98, kFnc1 = 102, kFnc2 = 97, kFnc3 = 96, kStop = 106;
constexpr int kCode128QuietZone = 10;
// The code word that switches from one set to another, [from][to].
constexpr int kSwitch[3][3] = {{-1, 100, 99}, {101, -1, 99}, {101, 100, -1}};
constexpr int kFnc4[3] = {101, 100, -1};

// The code word of a byte in code set A or B, or -1 where the set lacks it.
int code128Word(CodeSet set, unsigned char c) {
  if (set == SetA) return c < 0x20 ? c + 64 : c < 0x60 ? c - 32 : -1;
  return c >= 0x20 && c < 0x80 ? c - 32 : -1;
}

std::string code128Bits(const std::vector<int>& words) {
  int sum = words.front();
  for (size_t i = 1; i < words.size(); ++i) sum += static_cast<int>(i) * words[i];
  std::string bits;
  auto put = [&](int w) {
    bool dark = true;
    for (const char* p = kCode128[w]; *p; ++p, dark = !dark) bits.append(static_cast<size_t>(*p - '0'), dark ? '1' : '0');
  };
  for (int w : words) put(w);
  put(sum % 103);
  put(kStop);
  return bits;
}

// CODE128 as the printer takes it: the sender chooses every code set. Data
// starts with {A, {B or {C; {S shifts one character, {1..{4 are FNC1..4,
// {{ is a brace; in code set C each byte is a value 0..99 (one digit pair).
Result<Modules> encodeCode128(std::string_view data) {
  constexpr std::string_view kName = "CODE128";
  if (data.size() < 2 || data[0] != '{' || data[1] < 'A' || data[1] > 'C')
    return refuse(kName, "data does not begin with {A, {B or {C");
  CodeSet set = static_cast<CodeSet>(data[1] - 'A');
  std::vector<int> words{kStartA + set};
  std::string hri;
  bool shifted = false;
  auto literal = [&](unsigned char c) -> Status {
    CodeSet use = shifted ? (set == SetA ? SetB : SetA) : set;
    shifted = false;
    if (use == SetC) {
      if (c > 99) return refuse(kName, "byte " + std::to_string(c) + " in code set C (0..99 expected)");
      words.push_back(c);
      hri += static_cast<char>('0' + c / 10);
      hri += static_cast<char>('0' + c % 10);
      return {};
    }
    int w = code128Word(use, c);
    if (w < 0) return refuse(kName, "byte " + std::to_string(c) + " is not in code set " + std::string(1, "ABC"[use]));
    words.push_back(w);
    hri += hriChar(c);
    return {};
  };
  for (size_t i = 2; i < data.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(data[i]);
    if (c != '{') {
      if (auto st = literal(c); !st) return st.error();
      continue;
    }
    if (++i >= data.size()) return refuse(kName, "data ends in a lone {");
    char e = data[i];
    if (e == '{') {
      if (auto st = literal('{'); !st) return st.error();
    } else if (e >= 'A' && e <= 'C') {
      CodeSet to = static_cast<CodeSet>(e - 'A');
      if (to != set) words.push_back(kSwitch[set][to]);
      set = to;
    } else if (e == 'S') {
      if (set == SetC) return refuse(kName, "{S in code set C");
      words.push_back(kShift);
      shifted = true;
    } else if (e == '1') {
      words.push_back(kFnc1);
    } else if (e >= '2' && e <= '4') {
      if (set == SetC) return refuse(kName, "{" + std::string(1, e) + " in code set C");
      words.push_back(e == '2' ? kFnc2 : e == '3' ? kFnc3 : kFnc4[set]);
    } else {
      return refuse(kName, "unknown escape {" + std::string(1, hriChar(static_cast<unsigned char>(e))));
    }
  }
  if (shifted) return refuse(kName, "{S at the end of the data");
  return linear(code128Bits(words), hri, kCode128QuietZone);
}

// A CODE128 item for the automatic encoder: a byte, or a function character.
struct Item {
  int byte = -1;  // 0..127, or -1 for a function character
  int fnc = 0;    // 1 or 3
};

size_t digitRun(const std::vector<Item>& items, size_t i) {
  size_t n = 0;
  while (i + n < items.size() && items[i + n].byte >= '0' && items[i + n].byte <= '9') ++n;
  return n;
}

// Code sets chosen the usual way: C for runs of 4 or more digits (or data
// that is all an even run of digits), A for control characters, else B.
std::vector<int> code128Auto(const std::vector<Item>& items) {
  auto textSet = [&](size_t from) {
    for (size_t i = from; i < items.size(); ++i) {
      if (items[i].byte >= 0 && items[i].byte < 0x20) return SetA;
      if (items[i].byte >= 0x60) return SetB;
    }
    return SetB;
  };
  auto wantC = [&](size_t i) {
    size_t run = digitRun(items, i);
    return run >= 4 || (run == 2 && i + 2 == items.size() && i == 0);
  };
  std::vector<int> words;
  size_t i = 0;
  // A leading FNC1 (GS1-128) does not decide the start set.
  size_t first = 0;
  while (first < items.size() && items[first].byte < 0) ++first;
  CodeSet set = wantC(first) && digitRun(items, first) % 2 == 0 ? SetC : textSet(first);
  words.push_back(kStartA + set);
  while (i < items.size()) {
    const Item& it = items[i];
    if (it.byte < 0) {
      if (set == SetC && it.fnc != 1) {
        set = textSet(i);
        words.push_back(kSwitch[SetC][set]);
      }
      words.push_back(it.fnc == 1 ? kFnc1 : kFnc3);
      ++i;
      continue;
    }
    size_t run = digitRun(items, i);
    if (set == SetC) {
      if (run >= 2) {
        words.push_back((items[i].byte - '0') * 10 + items[i + 1].byte - '0');
        i += 2;
        continue;
      }
      CodeSet to = textSet(i);
      words.push_back(kSwitch[SetC][to]);
      set = to;
    }
    if (run >= 4 && run % 2 == 0) {
      words.push_back(kSwitch[set][SetC]);
      set = SetC;
      continue;
    }
    if (run >= 5) {  // odd run: one digit here, the rest as pairs
      words.push_back(code128Word(set, static_cast<unsigned char>(it.byte)));
      ++i;
      continue;
    }
    auto c = static_cast<unsigned char>(it.byte);
    if (code128Word(set, c) < 0) {
      CodeSet other = set == SetA ? SetB : SetA;
      bool one = i + 1 >= items.size() || items[i + 1].byte < 0 || code128Word(set, static_cast<unsigned char>(items[i + 1].byte)) >= 0;
      if (one) {
        words.push_back(kShift);
        words.push_back(code128Word(other, c));
        ++i;
        continue;
      }
      words.push_back(kSwitch[set][other]);
      set = other;
    }
    words.push_back(code128Word(set, c));
    ++i;
  }
  return words;
}

// CODE128 with the code sets chosen by the printer (GS k 79).
Result<Modules> encodeCode128Auto(std::string_view data) {
  constexpr std::string_view kName = "CODE128";
  if (data.empty()) return refuse(kName, "no data");
  std::vector<Item> items;
  std::string hri;
  for (char ch : data) {
    auto c = static_cast<unsigned char>(ch);
    if (c > 127) return refuse(kName, "byte " + std::to_string(c) + " (0..127 expected)");
    items.push_back({c, 0});
    hri += hriChar(c);
  }
  return linear(code128Bits(code128Auto(items)), hri, kCode128QuietZone);
}

// GS1-128: the printer adds FNC1 after the start; (AI) parentheses only show
// in the HRI; {1 and {3 are FNC1 and FNC3; {{ {( {) {* are literal; a bare *
// is a check digit the printer works out over the element's digits so far.
Result<Modules> encodeGs1_128(std::string_view data) {
  constexpr std::string_view kName = "GS1-128";
  if (data.size() < 2) return refuse(kName, "less than 2 bytes of data");
  std::vector<Item> items{{-1, 1}};
  std::string hri, element;
  for (size_t i = 0; i < data.size(); ++i) {
    auto c = static_cast<unsigned char>(data[i]);
    if (c > 127) return refuse(kName, "byte " + std::to_string(c) + " (0..127 expected)");
    if (c == '(') {
      size_t close = data.find(')', i);
      std::string_view ai = close == std::string_view::npos ? std::string_view{} : data.substr(i + 1, close - i - 1);
      if (ai.size() < 2 || ai.size() > 4 || !allDigits(ai)) return refuse(kName, "an application identifier that is not 2 to 4 digits");
      for (char d : ai) items.push_back({static_cast<unsigned char>(d), 0});
      hri += "(" + std::string(ai) + ")";
      element.clear();
      i = close;
    } else if (c == '*') {
      std::string digits;
      for (char d : element)
        if (isDigit(d)) digits += d;
      if (digits.empty()) return refuse(kName, "* with no digits before it");
      char check = gs1Check(digits);
      items.push_back({static_cast<unsigned char>(check), 0});
      hri += check;
      element += check;
    } else if (c == '{') {
      if (++i >= data.size()) return refuse(kName, "data ends in a lone {");
      char e = data[i];
      if (e == '1' || e == '3') {
        items.push_back({-1, e - '0'});
        hri += ' ';
        element.clear();
      } else if (e == '{' || e == '(' || e == ')' || e == '*') {
        items.push_back({static_cast<unsigned char>(e), 0});
        hri += e;
        element += e;
      } else {
        return refuse(kName, "unknown escape {" + std::string(1, hriChar(static_cast<unsigned char>(e))));
      }
    } else {
      items.push_back({c, 0});
      hri += hriChar(c);
      element += static_cast<char>(c);
    }
  }
  return linear(code128Bits(code128Auto(items)), hri, kCode128QuietZone);
}

// ---------------------------------------------------------------- zint's 1D codes

Result<Modules> encodeCode39(std::string_view data) {
  constexpr std::string_view kName = "CODE39";
  // The printer takes a leading * as the start character and stops at the next *.
  if (!data.empty() && data.front() == '*') data.remove_prefix(1);
  data = data.substr(0, data.find('*'));
  if (data.empty()) return refuse(kName, "no data");
  for (char c : data)
    if (!(isDigit(c) || (c >= 'A' && c <= 'Z') || std::string_view(" $%+-./").find(c) != std::string_view::npos))
      return refuse(kName, "byte " + std::to_string(static_cast<unsigned char>(c)) + " is not a CODE39 character");
  auto sym = runZint(kName, BARCODE_CODE39, data, [](zint_symbol&) {});
  if (!sym) return sym.error();
  return twoWidthFromZint(**sym, "*" + std::string(data) + "*");
}

Result<Modules> encodeItf(std::string_view data) {
  constexpr std::string_view kName = "ITF";
  if (data.empty() || !allDigits(data)) return refuse(kName, "data other than digits");
  if (data.size() % 2) return refuse(kName, "an odd number of digits");
  auto sym = runZint(kName, BARCODE_C25INTER, data, [](zint_symbol&) {});
  if (!sym) return sym.error();
  return twoWidthFromZint(**sym, std::string(data));
}

Result<Modules> encodeCodabar(std::string_view data) {
  constexpr std::string_view kName = "CODABAR";
  if (data.size() < 2) return refuse(kName, "less than a start and a stop character");
  std::string d(data);
  for (size_t i = 0; i < d.size(); ++i) {
    char& c = d[i];
    bool end = i == 0 || i + 1 == d.size();
    if (end && c >= 'a' && c <= 'd') c = static_cast<char>(c - 'a' + 'A');
    bool startStop = c >= 'A' && c <= 'D';
    if (end != startStop) return refuse(kName, end ? "data does not begin and end with A, B, C or D" : "A, B, C or D inside the data");
    if (!startStop && !isDigit(c) && std::string_view("$+-./:").find(c) == std::string_view::npos)
      return refuse(kName, "byte " + std::to_string(static_cast<unsigned char>(c)) + " is not a CODABAR character");
  }
  auto sym = runZint(kName, BARCODE_CODABAR, d, [](zint_symbol&) {});
  if (!sym) return sym.error();
  return twoWidthFromZint(**sym, std::string(data));
}

Result<Modules> encodeCode93(std::string_view data) {
  constexpr std::string_view kName = "CODE93";
  if (data.empty()) return refuse(kName, "no data");
  std::string hri;
  for (char c : data) {
    if (static_cast<unsigned char>(c) > 127) return refuse(kName, "byte " + std::to_string(static_cast<unsigned char>(c)) + " (0..127 expected)");
    hri += hriChar(static_cast<unsigned char>(c));
  }
  auto sym = runZint(kName, BARCODE_CODE93, data, [](zint_symbol&) {});
  if (!sym) return sym.error();
  return linear(zintRowBits(**sym, 0), hri, 10);
}

// GS1 DataBar Omnidirectional, Truncated and Limited: 13 digits, the (01)
// and the check digit added by the printer. Truncated differs only in
// height, which GS h sets.
Result<Modules> encodeDataBar(std::string_view name, int symbology, std::string_view data, bool limited) {
  if (auto st = checkDigits(name, data, {13}); !st) return st.error();
  if (limited && data[0] > '1') return refuse(name, "first digit " + std::string(1, data[0]) + " (0 or 1 expected)");
  auto sym = runZint(name, symbology, data, [](zint_symbol&) {});
  if (!sym) return sym.error();
  return linear(zintRowBits(**sym, 0), "(01)" + std::string(data) + gs1Check(data), 1);
}

// GS1 data as the printer takes it ((AI) data..., {1 FNC1, a bare * skipped)
// as zint's bracketed form, and its HRI.
struct Gs1Text {
  std::string zint, hri;
};
// The digits of an application identifier (2, 3 or 4) by its first two
// digits, and the length of the data of those whose length is predefined.
struct AiLength {
  int aiDigits, dataDigits;  // 0 aiDigits: no such AI; 0 dataDigits: variable, up to FNC1
};
AiLength aiLength(std::string_view twoDigits) {
  int p = (twoDigits[0] - '0') * 10 + (twoDigits[1] - '0');
  static constexpr std::array<std::pair<int, int>, 12> kFixed{
      {{0, 18}, {1, 14}, {2, 14}, {3, 14}, {4, 16}, {20, 2}, {31, 6}, {32, 6}, {33, 6}, {34, 6}, {35, 6}, {36, 6}}};
  int fixed = p >= 11 && p <= 19 ? 6 : p == 41 ? 13 : 0;
  for (auto [prefix, len] : kFixed)
    if (prefix == p) fixed = len;
  if (p <= 4 || (p >= 10 && p <= 22) || p == 30 || p == 37 || p >= 90) return {2, fixed};
  if ((p >= 23 && p <= 25) || (p >= 40 && p <= 42)) return {3, fixed};
  if ((p >= 31 && p <= 36) || p == 39 || p == 43 || (p >= 70 && p <= 72) || (p >= 80 && p <= 82)) return {4, fixed};
  return {0, 0};
}

// GS1 data with its application identifiers written as plain digits, as the
// printer also takes them ("0195011015300030" for "(01)95011015300030"):
// each AI found by its length, its data by its predefined length or up to {1.
Result<std::string> withParentheses(std::string_view name, std::string_view data) {
  std::string out;
  size_t i = 0;
  while (i < data.size()) {
    AiLength len = data.size() - i >= 2 && allDigits(data.substr(i, 2)) ? aiLength(data.substr(i, 2)) : AiLength{0, 0};
    if (!len.aiDigits || data.size() - i < static_cast<size_t>(len.aiDigits) || !allDigits(data.substr(i, len.aiDigits)))
      return refuse(name, "no application identifier at \"" + std::string(data.substr(i, 4)) + "\"");
    out += "(" + std::string(data.substr(i, len.aiDigits)) + ")";
    i += len.aiDigits;
    size_t end = len.dataDigits ? std::min(data.size(), i + len.dataDigits) : std::min(data.size(), data.find("{1", i));
    out += data.substr(i, end - i);
    i = end;
    if (data.substr(i, 2) == "{1") i += 2;
  }
  return out;
}

Result<Gs1Text> gs1Text(std::string_view name, std::string_view data) {
  if (!data.empty() && isDigit(data[0])) {
    // Plain digits print as sent: the parentheses only structure the data.
    auto parenthesised = withParentheses(name, data);
    if (!parenthesised) return parenthesised.error();
    auto t = gs1Text(name, *parenthesised);
    if (!t) return t.error();
    t->hri.clear();
    for (size_t i = 0; i < data.size(); ++i)
      if (data.substr(i, 2) == "{1") ++i;
      else if (data[i] != '*') t->hri += hriChar(static_cast<unsigned char>(data[i]));
    return t;
  }
  if (data.empty() || data[0] != '(') return refuse(name, "data does not begin with an (application identifier)");
  Gs1Text t;
  for (size_t i = 0; i < data.size(); ++i) {
    char c = data[i];
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 126)
      return refuse(name, "byte " + std::to_string(static_cast<unsigned char>(c)) + " in GS1 data");
    if (c == '(' || c == ')') {
      t.zint += c == '(' ? '[' : ']';
      t.hri += c;
    } else if (c == '*') {
      continue;
    } else if (c == '{') {
      if (++i >= data.size()) return refuse(name, "data ends in a lone {");
      if (data[i] == '1') continue;  // zint separates variable-length fields itself
      if (data[i] != '{') return refuse(name, "unknown escape {" + std::string(1, hriChar(static_cast<unsigned char>(data[i]))));
      t.zint += '{';
      t.hri += '{';
    } else {
      t.zint += c;
      t.hri += c;
    }
  }
  // A GTIN in (01) is checked: the printer refuses a wrong check digit here.
  if (t.zint.rfind("[01]", 0) == 0) {
    std::string_view gtin = std::string_view(t.zint).substr(4, 14);
    if (gtin.size() == 14 && allDigits(gtin) && gs1Check(gtin.substr(0, 13)) != gtin[13])
      return refuse(name, "wrong check digit in (01)");
  }
  return t;
}

Result<Modules> encodeDataBarExpanded(std::string_view data) {
  constexpr std::string_view kName = "GS1 DataBar Expanded";
  auto t = gs1Text(kName, data);
  if (!t) return t.error();
  auto sym = runZint(kName, BARCODE_DBAR_EXP, t->zint, [](zint_symbol& s) { s.input_mode = GS1_MODE | GS1NOCHECK_MODE; });
  if (!sym) return sym.error();
  return linear(zintRowBits(**sym, 0), t->hri, 1);
}

// ---------------------------------------------------------------- 2D settings

Error ignored(int cn, int fn, std::string_view why) {
  return Error("GS ( k " + std::to_string(cn) + " " + std::to_string(fn) + ": " + std::string(why));
}

bool in(int v, int lo, int hi) { return v >= lo && v <= hi; }
// A choice of two that the printer takes as 0/1 or as the digits "0"/"1".
bool flag(int v) { return v == 0 || v == 1 || v == 48 || v == 49; }

// Store (fn 80): m = 48, then the data.
constexpr int kStoreM = 48;

Status storeData(std::string& into, int cn, std::string_view params) {
  if (params.empty() || static_cast<unsigned char>(params[0]) != kStoreM) return ignored(cn, fn::kStore, "m is not 48");
  std::string_view d = params.substr(1);
  if (d.size() > kMaxStoredData) return ignored(cn, fn::kStore, "more data than a GS ( k holds");
  into.assign(d);
  return {};
}

// Data sizes beyond any symbol's capacity are refused before the encoder runs.
constexpr size_t kMaxPdf417Data = 2710, kMaxQrData = 7089, kMaxMicroQrData = 35, kMaxQrModel1Data = 1167, kMaxMaxiData = 138,
                 kMaxAztecData = 3832, kMaxDataMatrixData = 3116, kMaxDataBarData = 255;

Status checkSize(std::string_view name, const std::string& data, size_t max) {
  if (data.empty()) return refuse(name, "no data stored");
  if (data.size() > max) return refuse(name, std::to_string(data.size()) + " bytes do not fit");
  return {};
}

// ---------------------------------------------------------------- 2D encoders

// PDF417's error correction by ratio: the smallest level whose 2^(level+1)
// codewords are at least the ratio (tenths) of the data codewords.
int pdf417LevelForRatio(int dataWords, int ratioTenths) {
  int need = (dataWords * ratioTenths + 9) / 10;
  int level = 0;
  while (level < 8 && (2 << level) < need) ++level;
  return level;
}

Result<Modules> encodePdf417(const Symbol2DSettings::Pdf417& p) {
  constexpr std::string_view kName = "PDF417";
  if (auto st = checkSize(kName, p.data, kMaxPdf417Data); !st) return st.error();
  int symbology = p.truncated ? BARCODE_PDF417COMP : BARCODE_PDF417;
  auto run = [&](int level) {
    return runZint(kName, symbology, p.data, [&](zint_symbol& s) {
      s.option_1 = level;
      s.option_2 = p.columns;
      s.option_3 = p.rows;
    });
  };
  int level = p.eccLevel;
  if (p.eccByRatio) {
    // A first pass at level 0 tells the data codewords (rows x columns less
    // the 2 error correction words, padding included).
    auto probe = run(0);
    if (!probe) return probe.error();
    int cols = p.truncated ? ((*probe)->width - 35) / 17 : ((*probe)->width - 69) / 17;
    level = pdf417LevelForRatio(std::max(1, (*probe)->rows * std::max(1, cols) - 2), p.eccLevel);
  }
  auto sym = run(level);
  if (!sym) return sym.error();
  // zint grows a symbol whose rows or columns are too few; the printer prints nothing then.
  int cols = ((*sym)->width - (p.truncated ? 35 : 69)) / 17;
  if ((p.rows && (*sym)->rows != p.rows) || (p.columns && cols != p.columns))
    return refuse(kName, "the data do not fit " + std::to_string(p.rows) + " rows of " + std::to_string(p.columns) + " columns");
  return fromZint(**sym, p.moduleWidth, p.moduleWidth * p.rowHeight, 2);
}

// QR Code model 1, encoded here: no library has it.
Result<Modules> encodeQrModel1(const Symbol2DSettings::Qr& q, int level) {
  constexpr std::string_view kName = "QR model 1";
  if (auto st = checkSize(kName, q.data, kMaxQrModel1Data); !st) return st.error();
  auto sym = qr1::encode(q.data, static_cast<qr1::Level>(level));
  if (!sym) return refuse(kName, sym.error().text());
  Modules m;
  m.columns = m.rows = sym->size;
  m.moduleWidth = m.moduleHeight = q.moduleSize;
  m.quietZone = 4;
  m.dark = std::move(sym->dark);
  return m;
}

Result<Modules> encodeQr(const Symbol2DSettings::Qr& q) {
  int level = q.eccLevel - 48;  // 0 L .. 3 H
  if (q.model == Symbol2DSettings::Qr::Model1) return encodeQrModel1(q, level);
  if (q.model == Symbol2DSettings::Qr::Micro) {
    constexpr std::string_view kName = "micro QR";
    if (auto st = checkSize(kName, q.data, kMaxMicroQrData); !st) return st.error();
    if (level == 3) return refuse(kName, "error correction level H does not exist for micro QR");
    auto sym = runZint(kName, BARCODE_MICROQR, q.data, [&](zint_symbol& s) { s.option_1 = level + 1; });
    if (!sym) return sym.error();
    return fromZint(**sym, q.moduleSize, q.moduleSize, 2);
  }
  constexpr std::string_view kName = "QR code";
  if (auto st = checkSize(kName, q.data, kMaxQrData); !st) return st.error();
  static constexpr std::array<QRecLevel, 4> kLevels{QR_ECLEVEL_L, QR_ECLEVEL_M, QR_ECLEVEL_Q, QR_ECLEVEL_H};
  const std::string& d = q.data;
  QrPtr code(d.find('\0') != std::string::npos
                 ? QRcode_encodeData(static_cast<int>(d.size()), reinterpret_cast<const unsigned char*>(d.data()), 0, kLevels[level])
                 : QRcode_encodeString(d.c_str(), 0, kLevels[level], QR_MODE_8, 1));
  if (!code) return refuse(kName, std::to_string(d.size()) + " bytes do not fit");
  Modules m;
  m.columns = m.rows = code->width;
  m.moduleWidth = m.moduleHeight = q.moduleSize;
  m.quietZone = 4;
  m.dark.resize(static_cast<size_t>(code->width) * code->width);
  for (size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = code->data[i] & 1;
  return m;
}

// MaxiCode has hexagonal modules and a bullseye: it is drawn by zint at the
// printer's fixed size (about 28 mm square, 239 x 232 dots at 203 dpi) and
// handed on as dots.
constexpr float kMaxiCodeScale = 0.75f;
Result<Modules> encodeMaxiCode(const Symbol2DSettings::MaxiCode& mc) {
  constexpr std::string_view kName = "MaxiCode";
  if (auto st = checkSize(kName, mc.data, kMaxMaxiData); !st) return st.error();
  std::string data = mc.data, primary;
  if (mc.mode == 2 || mc.mode == 3) {
    // The primary message: postal code, country code and service class,
    // each ended by GS, after an optional "[)>RS01GSyy" header.
    static constexpr std::string_view kHeader = "[)>\x1e" "01\x1d";
    size_t at = data.rfind(kHeader, 0) == 0 ? kHeader.size() + 2 : 0;
    std::string fields[3];
    size_t pos = at;
    for (auto& f : fields) {
      size_t gs = data.find('\x1d', pos);
      if (gs == std::string::npos) return refuse(kName, "mode " + std::to_string(mc.mode) + " without postal code, country and service class");
      f = data.substr(pos, gs - pos);
      pos = gs + 1;
    }
    if (mc.mode == 2 && (fields[0].empty() || fields[0].size() > 9 || !allDigits(fields[0])))
      return refuse(kName, "mode 2 needs a postal code of 1 to 9 digits");
    if (mc.mode == 3 && (fields[0].empty() || fields[0].size() > 6))
      return refuse(kName, "mode 3 needs a postal code of 1 to 6 characters");
    if (fields[1].size() != 3 || fields[2].size() != 3 || !allDigits(fields[1]) || !allDigits(fields[2]))
      return refuse(kName, "country code and service class are 3 digits each");
    primary = fields[0] + fields[1] + fields[2];
    data = data.substr(0, at) + data.substr(pos);
  }
  auto sym = runZint(kName, BARCODE_MAXICODE, data, [&](zint_symbol& s) {
    s.option_1 = mc.mode;
    if (!primary.empty()) {
      std::copy(primary.begin(), primary.end(), s.primary);
      s.primary[primary.size()] = '\0';
      if (data.rfind("[)>", 0) == 0) s.option_2 = 0;
    }
    s.scale = kMaxiCodeScale;
  });
  if (!sym) return sym.error();
  if (ZBarcode_Buffer(sym->get(), 0) >= ZINT_ERROR || !(*sym)->bitmap) return refuse(kName, "not drawable");
  const zint_symbol& s = **sym;
  Modules m;
  m.columns = s.bitmap_width;
  m.rows = s.bitmap_height;
  m.quietZone = 8;
  m.dark.resize(static_cast<size_t>(m.columns) * m.rows);
  for (size_t i = 0; i < m.dark.size(); ++i) m.dark[i] = s.bitmap[i * 3] < 128;
  return m;
}

Result<Modules> encodeDataBarStacked(const Symbol2DSettings::DataBar& d) {
  constexpr std::string_view kName = "GS1 DataBar";
  if (auto st = checkSize(kName, d.data, kMaxDataBarData); !st) return st.error();
  std::string data = d.data;
  int symbology = 0;
  int input = DATA_MODE;
  switch (d.type) {
    case Symbol2DSettings::DataBar::Stacked:
    case Symbol2DSettings::DataBar::StackedOmni:
      if (auto st = checkDigits(kName, data, {13}); !st) return st.error();
      symbology = d.type == Symbol2DSettings::DataBar::Stacked ? BARCODE_DBAR_STK : BARCODE_DBAR_OMNSTK;
      break;
    case Symbol2DSettings::DataBar::ExpandedStacked: {
      auto t = gs1Text(kName, data);
      if (!t) return t.error();
      data = t->zint;
      symbology = BARCODE_DBAR_EXPSTK;
      input = GS1_MODE | GS1NOCHECK_MODE;
      break;
    }
    default:
      return refuse(kName, "symbol type " + std::to_string(d.type) + " not drawn");
  }
  auto sym = runZint(kName, symbology, data, [&](zint_symbol& s) {
    s.input_mode = input;
    // Expanded Stacked: as many two-character segment pairs (49 modules) per row as the width allows.
    if (symbology == BARCODE_DBAR_EXPSTK && d.expandedMaxWidth > 0)
      s.option_2 = std::clamp(d.expandedMaxWidth / d.moduleWidth / 49, 1, 11);
  });
  if (!sym) return sym.error();
  Modules m = fromZint(**sym, d.moduleWidth, d.moduleWidth, 1);
  m.rowHeights = zintRowHeights(**sym, d.moduleWidth);
  return m;
}

// zint's Aztec sizes: 1..4 compact with that many layers, 4 + n full-range with n layers.
constexpr int kAztecFullRangeSize = 4;

// A full-range Aztec symbol has a 13 x 13 finder: the ring 5 modules from
// the centre light, the ring 6 modules out dark. A compact one's ring 5
// carries its mode message and orientation marks.
bool aztecFullRange(const zint_symbol& s) {
  int c = s.width / 2;
  if (s.width != s.rows || s.width < 19) return false;
  for (int i = -6; i <= 6; ++i) {
    bool inner = i >= -5 && i <= 5;
    if (inner && (zintModule(s, c - 5, c + i) || zintModule(s, c + 5, c + i) || zintModule(s, c + i, c - 5) ||
                  zintModule(s, c + i, c + 5)))
      return false;
    if (!zintModule(s, c - 6, c + i) || !zintModule(s, c + 6, c + i) || !zintModule(s, c + i, c - 6) ||
        !zintModule(s, c + i, c + 6))
      return false;
  }
  return true;
}

Result<Modules> encodeAztec(const Symbol2DSettings::Aztec& a) {
  constexpr std::string_view kName = "Aztec";
  if (auto st = checkSize(kName, a.data, kMaxAztecData); !st) return st.error();
  // zint's levels stand for at least 10, 23, 36 and 50 percent of error correction.
  int level = a.eccPercent <= 10 ? 1 : a.eccPercent <= 23 ? 2 : a.eccPercent <= 36 ? 3 : 4;
  auto run = [&](int size) {
    return runZint(kName, BARCODE_AZTEC, a.data, [&](zint_symbol& s) {
      if (size) s.option_2 = size;
      else s.option_1 = level;
    });
  };
  auto sym = run(a.layers == 0 ? 0 : a.compact ? a.layers : a.layers + kAztecFullRangeSize);
  if (!sym) return sym.error();
  // zint chooses compact or full-range itself; the printer keeps to the mode set.
  if (a.layers == 0 && aztecFullRange(**sym) == a.compact) {
    if (a.compact) return refuse(kName, "the data do not fit a compact symbol");
    // Full-range with as many layers holds more than the compact symbol zint chose, error correction included.
    int compactLayers = ((*sym)->width - 11) / 4;
    sym = run(compactLayers + kAztecFullRangeSize);
    if (!sym) return sym.error();
  }
  return fromZint(**sym, a.moduleSize, a.moduleSize, 1);
}

// zint's DataMatrix sizes (option_2 1..30) as rows x columns.
constexpr std::array<std::pair<int, int>, 30> kDataMatrixSizes{{
    {10, 10}, {12, 12}, {14, 14}, {16, 16}, {18, 18}, {20, 20}, {22, 22}, {24, 24}, {26, 26}, {32, 32},
    {36, 36}, {40, 40}, {44, 44}, {48, 48}, {52, 52}, {64, 64}, {72, 72}, {80, 80}, {88, 88}, {96, 96},
    {104, 104}, {120, 120}, {132, 132}, {144, 144}, {8, 18}, {8, 32}, {12, 26}, {12, 36}, {16, 36}, {16, 48}}};
constexpr int kFirstRectangle = 25;

Result<Modules> encodeDataMatrix(const Symbol2DSettings::DataMatrix& d) {
  constexpr std::string_view kName = "DataMatrix";
  if (auto st = checkSize(kName, d.data, kMaxDataMatrixData); !st) return st.error();
  // The sizes to try, smallest first: the one asked for, or every size of the shape.
  std::vector<int> sizes;
  for (int i = 0; i < static_cast<int>(kDataMatrixSizes.size()); ++i) {
    auto [r, c] = kDataMatrixSizes[i];
    if ((i + 1 >= kFirstRectangle) != d.rectangle) continue;
    if (d.rows && r != d.rows) continue;
    if (d.columns && c != d.columns) continue;
    sizes.push_back(i + 1);
  }
  if (sizes.empty()) return refuse(kName, "no symbol of " + std::to_string(d.rows) + " x " + std::to_string(d.columns) + " modules");
  if (!d.rectangle && !d.rows && !d.columns) sizes = {0};  // zint's automatic square size
  Result<ZintPtr> sym = refuse(kName, "data do not fit");
  for (int size : sizes) {
    sym = runZint(kName, BARCODE_DATAMATRIX, d.data, [&](zint_symbol& s) {
      s.option_2 = size;
      s.option_3 = DM_SQUARE;
    });
    if (sym) break;
  }
  if (!sym) return sym.error();
  return fromZint(**sym, d.moduleSize, d.moduleSize, 1);
}

// Composite symbols: the store function's element (a) and the linear
// symbol systems (b) with zint's composite symbology for each.
constexpr int kCompositeLinear = 48, kCompositeComponent = 49, kCompositeCcC = 66;
struct CompositeLinear {
  int b;
  int symbology;
  size_t digits;  // the digits the linear element takes, or 0 for GS1 data with (AI)
};
constexpr std::array<CompositeLinear, 13> kCompositeLinears{{
    {65, BARCODE_EANX_CC, 7},        {66, BARCODE_EANX_CC, 12},       {67, BARCODE_UPCA_CC, 11},
    {68, BARCODE_UPCE_CC, 6},        {69, BARCODE_UPCE_CC, 11},       {70, BARCODE_DBAR_OMN_CC, 13},
    {71, BARCODE_DBAR_OMN_CC, 13},   {72, BARCODE_DBAR_STK_CC, 13},   {73, BARCODE_DBAR_OMNSTK_CC, 13},
    {74, BARCODE_DBAR_LTD_CC, 13},   {75, BARCODE_DBAR_EXP_CC, 0},    {76, BARCODE_DBAR_EXPSTK_CC, 0},
    {77, BARCODE_GS1_128_CC, 0},
}};
// zint's primary message holds at most this much of the linear element.
constexpr size_t kMaxCompositeLinear = 127;
constexpr size_t kMaxCompositeComponent = 2361;

// A composite symbol: a linear element with a 2D component (CC-A, CC-B or
// CC-C) above it, both from GS1 data; drawn at the module width set.
Result<Modules> encodeComposite(const Symbol2DSettings::Composite& c) {
  constexpr std::string_view kName = "composite symbol";
  const CompositeLinear* lin = nullptr;
  for (const CompositeLinear& l : kCompositeLinears)
    if (l.b == c.linearType) lin = &l;
  if (!lin || c.linear.empty()) return refuse(kName, "no linear element stored");
  if (auto st = checkSize(kName, c.component, kMaxCompositeComponent); !st) return st.error();
  if (c.linear.size() > kMaxCompositeLinear) return refuse(kName, "linear element too long");
  std::string primary = c.linear;
  if (lin->digits) {
    if (auto st = checkDigits(kName, primary, {lin->digits}); !st) return st.error();
    if (lin->digits == 11 && lin->symbology == BARCODE_UPCE_CC) {
      if (primary[0] != '0') return refuse(kName, "UPC-E number system other than 0");
      auto six = upceCompress(primary);
      if (!six) return refuse(kName, primary + " does not compress to UPC-E");
      primary = *six;
    }
  } else {
    auto t = gs1Text(kName, primary);
    if (!t) return t.error();
    primary = t->zint;
  }
  auto component = gs1Text(kName, c.component);
  if (!component) return component.error();
  int width = c.moduleWidth;
  auto sym = runZint(kName, lin->symbology, component->zint, [&](zint_symbol& s) {
    s.input_mode = GS1_MODE | GS1NOCHECK_MODE;
    std::copy(primary.begin(), primary.end(), s.primary);
    s.primary[primary.size()] = '\0';
    s.option_1 = c.componentType == kCompositeCcC ? 3 : 0;
    if (lin->symbology == BARCODE_DBAR_EXPSTK_CC && c.expandedMaxWidth > 0)
      s.option_3 = std::clamp(c.expandedMaxWidth / width / 49, 1, 11);
  });
  if (!sym) return sym.error();
  Modules m = fromZint(**sym, width, width, 1);
  m.rowHeights = zintRowHeights(**sym, width);
  return m;
}

// The GS k systems by their length-byte m.
using BarcodeEncoder = Result<Modules> (*)(std::string_view);
struct BarcodeSystem {
  int m;
  BarcodeEncoder encode;
};
Result<Modules> dataBarOmni(std::string_view d) { return encodeDataBar("GS1 DataBar Omnidirectional", BARCODE_DBAR_OMN, d, false); }
Result<Modules> dataBarTruncated(std::string_view d) { return encodeDataBar("GS1 DataBar Truncated", BARCODE_DBAR_OMN, d, false); }
Result<Modules> dataBarLimited(std::string_view d) { return encodeDataBar("GS1 DataBar Limited", BARCODE_DBAR_LTD, d, true); }

constexpr std::array<BarcodeSystem, 15> kBarcodeSystems{{
    {barcode::kUpcA, encodeUpcA},
    {barcode::kUpcE, encodeUpcE},
    {barcode::kEan13, encodeEan13},
    {barcode::kEan8, encodeEan8},
    {barcode::kCode39, encodeCode39},
    {barcode::kItf, encodeItf},
    {barcode::kCodabar, encodeCodabar},
    {barcode::kCode93, encodeCode93},
    {barcode::kCode128, encodeCode128},
    {barcode::kGs1_128, encodeGs1_128},
    {barcode::kDataBarOmni, dataBarOmni},
    {barcode::kDataBarTruncated, dataBarTruncated},
    {barcode::kDataBarLimited, dataBarLimited},
    {barcode::kDataBarExpanded, encodeDataBarExpanded},
    {barcode::kCode128Auto, encodeCode128Auto},
}};

// ---------------------------------------------------------------- 2D functions

// The parameters of a GS ( k function after cn and fn; past the end every byte reads 0.
class Params {
 public:
  explicit Params(std::string_view p) : p_(p) {}
  int operator[](size_t i) const { return i < p_.size() ? static_cast<unsigned char>(p_[i]) : 0; }
  size_t size() const { return p_.size(); }
  std::string_view from(size_t i) const { return i < p_.size() ? p_.substr(i) : std::string_view(); }

 private:
  std::string_view p_;
};

// A GS ( k function: the symbol kind, fn, the parameter bytes it needs at
// least, and what it sets. The print and transmit-size functions set nothing.
struct Function2D {
  Kind kind;
  int fn;
  size_t params;
  Status (*apply)(Symbol2DSettings&, const Params&);
};

Error bad(Kind k, int f, std::string_view why) { return ignored(static_cast<int>(k), f, why); }

// A setting of one byte within lo..hi.
Status setIn(int& into, int v, int lo, int hi, Kind k, int f, std::string_view what) {
  if (!in(v, lo, hi)) return bad(k, f, std::string(what) + " out of range");
  into = v;
  return {};
}

Status pdfColumns(Symbol2DSettings& s, const Params& p) {
  return setIn(s.pdf417.columns, p[0], 0, 30, Kind::Pdf417, fn::kPdfColumns, "columns");
}
Status pdfRows(Symbol2DSettings& s, const Params& p) {
  if (p[0] != 0 && !in(p[0], 3, 90)) return bad(Kind::Pdf417, fn::kPdfRows, "rows out of range");
  s.pdf417.rows = p[0];
  return {};
}
Status pdfModuleWidth(Symbol2DSettings& s, const Params& p) {
  return setIn(s.pdf417.moduleWidth, p[0], 2, 8, Kind::Pdf417, fn::kPdfModuleWidth, "module width");
}
Status pdfRowHeight(Symbol2DSettings& s, const Params& p) {
  return setIn(s.pdf417.rowHeight, p[0], 2, 8, Kind::Pdf417, fn::kPdfRowHeight, "row height");
}
// m 48: by level n 48..56; m 49: by ratio n 1..40 (tenths of the data).
Status pdfErrorCorrection(Symbol2DSettings& s, const Params& p) {
  constexpr int kByLevel = 48, kByRatio = 49;
  auto& pdf = s.pdf417;
  if (p[0] == kByLevel && in(p[1], 48, 56)) {
    pdf.eccByRatio = false;
    pdf.eccLevel = p[1] - 48;
  } else if (p[0] == kByRatio && in(p[1], 1, 40)) {
    pdf.eccByRatio = true;
    pdf.eccLevel = p[1];
  } else {
    return bad(Kind::Pdf417, fn::kPdfErrorCorrection, "error correction out of range");
  }
  return {};
}
Status pdfOptions(Symbol2DSettings& s, const Params& p) {
  if (!flag(p[0])) return bad(Kind::Pdf417, fn::kPdfOptions, "option out of range");
  s.pdf417.truncated = p[0] % 48 == 1;
  return {};
}

Status qrModel(Symbol2DSettings& s, const Params& p) {
  using Qr = Symbol2DSettings::Qr;
  return setIn(s.qr.model, p[0], Qr::Model1, Qr::Micro, Kind::Qr, fn::kQrModel, "model");
}
Status qrModuleSize(Symbol2DSettings& s, const Params& p) {
  return setIn(s.qr.moduleSize, p[0], 1, 16, Kind::Qr, fn::kQrModuleSize, "module size");
}
Status qrErrorCorrection(Symbol2DSettings& s, const Params& p) {
  return setIn(s.qr.eccLevel, p[0], 48, 51, Kind::Qr, fn::kQrErrorCorrection, "error correction");
}

Status maxiMode(Symbol2DSettings& s, const Params& p) {
  if (!in(p[0], 50, 54)) return bad(Kind::MaxiCode, fn::kMaxiMode, "mode out of range");
  s.maxiCode.mode = p[0] - 48;
  return {};
}

Status dataBarModuleWidth(Symbol2DSettings& s, const Params& p) {
  return setIn(s.dataBar.moduleWidth, p[0], 2, 8, Kind::DataBar, fn::kDataBarModuleWidth, "module width");
}
Status compositeModuleWidth(Symbol2DSettings& s, const Params& p) {
  return setIn(s.composite.moduleWidth, p[0], 2, 8, Kind::Composite, fn::kDataBarModuleWidth, "module width");
}
// nL [nH]: dots.
int maxWidth(const Params& p) { return p[0] + (p.size() > 1 ? p[1] * 256 : 0); }
Status dataBarMaxWidth(Symbol2DSettings& s, const Params& p) {
  s.dataBar.expandedMaxWidth = maxWidth(p);
  return {};
}
Status compositeMaxWidth(Symbol2DSettings& s, const Params& p) {
  s.composite.expandedMaxWidth = maxWidth(p);
  return {};
}
Status compositeHriFont(Symbol2DSettings& s, const Params& p) {
  s.composite.hriFont = p[0];
  return {};
}

Status aztecMode(Symbol2DSettings& s, const Params& p) {
  if (!flag(p[0])) return bad(Kind::Aztec, fn::kAztecMode, "mode out of range");
  bool compact = p[0] % 48 == 1;
  int layers = p[1];
  if (!(layers == 0 || (compact ? in(layers, 1, 4) : in(layers, 4, 32))))
    return bad(Kind::Aztec, fn::kAztecMode, "layers out of range");
  s.aztec.compact = compact;
  s.aztec.layers = layers;
  return {};
}
Status aztecModuleSize(Symbol2DSettings& s, const Params& p) {
  return setIn(s.aztec.moduleSize, p[0], 2, 16, Kind::Aztec, fn::kAztecModuleSize, "module size");
}
Status aztecErrorCorrection(Symbol2DSettings& s, const Params& p) {
  return setIn(s.aztec.eccPercent, p[0], 5, 95, Kind::Aztec, fn::kAztecErrorCorrection, "error correction");
}

// m 0/48 square, 1/49 rectangle; rows and columns of a size the shape has,
// (0, 0) for automatic, or a rectangle's rows alone.
Status dataMatrixType(Symbol2DSettings& s, const Params& p) {
  if (!flag(p[0])) return bad(Kind::DataMatrix, fn::kDataMatrixType, "type out of range");
  bool rectangle = p[0] % 48 == 1;
  int rows = p[1], columns = p[2];
  bool known = rows == 0 && columns == 0;
  for (size_t i = 0; i < kDataMatrixSizes.size(); ++i) {
    auto [r, c] = kDataMatrixSizes[i];
    if ((static_cast<int>(i) + 1 >= kFirstRectangle) == rectangle && r == rows && (c == columns || (rectangle && columns == 0)))
      known = true;
  }
  if (!known) return bad(Kind::DataMatrix, fn::kDataMatrixType, "no symbol of that size");
  s.dataMatrix.rectangle = rectangle;
  s.dataMatrix.rows = rows;
  s.dataMatrix.columns = columns;
  return {};
}
Status dataMatrixModuleSize(Symbol2DSettings& s, const Params& p) {
  return setIn(s.dataMatrix.moduleSize, p[0], 2, 16, Kind::DataMatrix, fn::kDataMatrixModuleSize, "module size");
}

// Store (fn 80): m = 48, then the data.
Status storeIn(std::string& into, Kind k, const Params& p) {
  return storeData(into, static_cast<int>(k), p.from(0));
}
Status pdfStore(Symbol2DSettings& s, const Params& p) { return storeIn(s.pdf417.data, Kind::Pdf417, p); }
Status qrStore(Symbol2DSettings& s, const Params& p) { return storeIn(s.qr.data, Kind::Qr, p); }
Status maxiStore(Symbol2DSettings& s, const Params& p) { return storeIn(s.maxiCode.data, Kind::MaxiCode, p); }
Status aztecStore(Symbol2DSettings& s, const Params& p) { return storeIn(s.aztec.data, Kind::Aztec, p); }
Status dataMatrixStore(Symbol2DSettings& s, const Params& p) { return storeIn(s.dataMatrix.data, Kind::DataMatrix, p); }

// DataBar: m = 48, the symbol type, then the data.
Status dataBarStore(Symbol2DSettings& s, const Params& p) {
  if (p[0] != kStoreM) return bad(Kind::DataBar, fn::kStore, "m is not 48");
  if (p.size() - 2 > kMaxStoredData) return bad(Kind::DataBar, fn::kStore, "more data than a GS ( k holds");
  s.dataBar.type = p[1];
  s.dataBar.data.assign(p.from(2));
  return {};
}
// Composite: a = 48, the element (48 linear, 49 2D), the symbol type, then the data.
Status compositeStore(Symbol2DSettings& s, const Params& p) {
  if (p[0] != kStoreM) return bad(Kind::Composite, fn::kStore, "m is not 48");
  if (p.size() - 3 > kMaxStoredData) return bad(Kind::Composite, fn::kStore, "more data than a GS ( k holds");
  auto& c = s.composite;
  if (p[1] == kCompositeLinear && in(p[2], 65, 77)) {
    c.linearType = p[2];
    c.linear.assign(p.from(3));
  } else if (p[1] == kCompositeComponent && in(p[2], 65, 66)) {
    c.componentType = p[2];
    c.component.assign(p.from(3));
  } else {
    return bad(Kind::Composite, fn::kStore, "element or symbol type out of range");
  }
  return {};
}

constexpr Function2D k2DFunctions[] = {
    {Kind::Pdf417, fn::kPdfColumns, 1, pdfColumns},
    {Kind::Pdf417, fn::kPdfRows, 1, pdfRows},
    {Kind::Pdf417, fn::kPdfModuleWidth, 1, pdfModuleWidth},
    {Kind::Pdf417, fn::kPdfRowHeight, 1, pdfRowHeight},
    {Kind::Pdf417, fn::kPdfErrorCorrection, 2, pdfErrorCorrection},
    {Kind::Pdf417, fn::kPdfOptions, 1, pdfOptions},
    {Kind::Pdf417, fn::kStore, 1, pdfStore},
    {Kind::Qr, fn::kQrModel, 1, qrModel},
    {Kind::Qr, fn::kQrModuleSize, 1, qrModuleSize},
    {Kind::Qr, fn::kQrErrorCorrection, 1, qrErrorCorrection},
    {Kind::Qr, fn::kStore, 1, qrStore},
    {Kind::MaxiCode, fn::kMaxiMode, 1, maxiMode},
    {Kind::MaxiCode, fn::kStore, 1, maxiStore},
    {Kind::DataBar, fn::kDataBarModuleWidth, 1, dataBarModuleWidth},
    {Kind::DataBar, fn::kDataBarExpandedMaxWidth, 1, dataBarMaxWidth},
    {Kind::DataBar, fn::kStore, 2, dataBarStore},
    {Kind::Composite, fn::kDataBarModuleWidth, 1, compositeModuleWidth},
    {Kind::Composite, fn::kDataBarExpandedMaxWidth, 1, compositeMaxWidth},
    {Kind::Composite, fn::kCompositeHriFont, 1, compositeHriFont},
    {Kind::Composite, fn::kStore, 3, compositeStore},
    {Kind::Aztec, fn::kAztecMode, 2, aztecMode},
    {Kind::Aztec, fn::kAztecModuleSize, 1, aztecModuleSize},
    {Kind::Aztec, fn::kAztecErrorCorrection, 1, aztecErrorCorrection},
    {Kind::Aztec, fn::kStore, 1, aztecStore},
    {Kind::DataMatrix, fn::kDataMatrixType, 3, dataMatrixType},
    {Kind::DataMatrix, fn::kDataMatrixModuleSize, 1, dataMatrixModuleSize},
    {Kind::DataMatrix, fn::kStore, 1, dataMatrixStore},
};

// GS w: the printer's wide element, in dots, for module widths 1..6.
constexpr std::array<int, 7> kWideDots{0, 3, 5, 8, 10, 13, 15};

}  // namespace

BarcodeFraming barcodeFraming(int m) {
  if (m >= 0 && m <= barcode::kNulFormLast) return BarcodeFraming::NulTerminated;
  if (m >= barcode::kUpcA && m <= barcode::kCode128Auto) return BarcodeFraming::LengthByte;
  return BarcodeFraming::Unknown;
}

Result<Modules> encodeBarcode(int m, std::string_view data) {
  BarcodeFraming framing = barcodeFraming(m);
  if (framing == BarcodeFraming::Unknown) return Error("barcode system " + std::to_string(m) + ": not drawn");
  if (data.size() > kMaxBarcodeData) return Error("barcode: " + std::to_string(data.size()) + " bytes of data");
  int key = framing == BarcodeFraming::NulTerminated ? m + barcode::kNulFormOffset : m;
  // The NUL-terminated ITF drops a last odd digit, as the printer does.
  if (key == barcode::kItf && framing == BarcodeFraming::NulTerminated && data.size() % 2) data.remove_suffix(1);
  for (const BarcodeSystem& s : kBarcodeSystems)
    if (s.m == key) return s.encode(data);
  return Error("barcode system " + std::to_string(m) + ": not drawn");
}

std::vector<uint8_t> barcodeRow(const Modules& m, int gsW) {
  gsW = std::clamp(gsW, 1, static_cast<int>(kWideDots.size()) - 1);
  std::vector<uint8_t> dots;
  int c = 0;
  while (c < m.columns) {
    uint8_t dark = m.dark[c];
    int run = 0;
    while (c < m.columns && m.dark[c] == dark) ++c, ++run;
    int width = m.twoWidths ? (run > 1 ? kWideDots[gsW] : gsW) : run * gsW;
    dots.insert(dots.end(), static_cast<size_t>(width), dark);
  }
  return dots;
}

Status apply2DFunction(Symbol2DSettings& s, int cn, int fnCode, std::string_view params) {
  if (fnCode == fn::kPrint || fnCode == fn::kTransmitSize) return {};
  for (const Function2D& row : k2DFunctions) {
    if (static_cast<int>(row.kind) != cn || row.fn != fnCode) continue;
    if (params.size() < row.params) return ignored(cn, fnCode, "parameters missing");
    return row.apply(s, Params(params));
  }
  return ignored(cn, fnCode, "unknown function");
}

Result<Modules> encode2D(const Symbol2DSettings& s, int cn) {
  switch (static_cast<Kind>(cn)) {
    case Kind::Pdf417:
      return encodePdf417(s.pdf417);
    case Kind::Qr:
      return encodeQr(s.qr);
    case Kind::MaxiCode:
      return encodeMaxiCode(s.maxiCode);
    case Kind::DataBar:
      return encodeDataBarStacked(s.dataBar);
    case Kind::Composite:
      return encodeComposite(s.composite);
    case Kind::Aztec:
      return encodeAztec(s.aztec);
    case Kind::DataMatrix:
      return encodeDataMatrix(s.dataMatrix);
  }
  return Error("2D symbol " + std::to_string(cn) + ": not drawn");
}

}  // namespace symbols
