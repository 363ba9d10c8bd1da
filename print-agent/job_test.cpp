#include "job.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base64.hpp"

namespace {

std::string show(const std::string& text) {
  return ::testing::PrintToString(text.size() > 300 ? text.substr(0, 300) + "..." : text);
}

// Reads `text` with both readers and expects the same job, or the same error
// with the body left as it was. Gives the fast reader's result.
Result<Job> expectSameAsRecordReader(const std::string& text) {
  Result<Job> general = parseJob(text);
  std::string body = text;
  Result<Job> fast = readJob(body);
  EXPECT_EQ(fast.ok(), general.ok()) << show(text) << ": "
                                     << (general.ok() ? fast.error().text() : general.error().text());
  if (fast.ok() != general.ok()) return fast;
  if (!general.ok()) {
    EXPECT_EQ(fast.error().text(), general.error().text()) << show(text);
    EXPECT_EQ(body, text);
    return fast;
  }
  EXPECT_EQ(fast->ID, general->ID) << show(text);
  EXPECT_EQ(fast->Format, general->Format) << show(text);
  EXPECT_EQ(fast->RebateRef, general->RebateRef) << show(text);
  EXPECT_EQ(fast->EscposBase64, general->EscposBase64) << show(text);
  EXPECT_EQ(fast->CreatedAt, general->CreatedAt) << show(text);
  EXPECT_TRUE(body.empty()) << show(text);
  return fast;
}

}  // namespace

TEST(ReadJob, AcceptedBodies) {
  struct Case {
    std::string text;
    std::string id, payload;
  } cases[] = {
      {R"({"id":"j1","format":"escpos","rebateRef":"R-9","escposBase64":"G0AbYQE=","createdAt":"2026-04-20"})",
       "j1", "G0AbYQE="},
      // Escapes in the payload, as JSON writers emit them.
      {R"({"escposBase64":"AP8A\/w==","id":"s"})", "s", "AP8A/w=="},
      {R"({"escposBase64":"\u002B\/\u002b/"})", "", "+/+/"},
      {R"({"escposBase64":"QU\r\nJD\n"})", "", "QU\r\nJD\n"},
      {R"({"escposBase64":"\"\\\b\f\t\u0000\u00e9\u20ac\ud83d\ude00"})", "",
       std::string("\"\\\b\f\t\0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 15)},
      // Names: exact first, else without regard to case, escapes decoded; later members win.
      {R"({"ESCPOSBASE64":"QQ==","Id":"fold"})", "fold", "QQ=="},
      {R"({"EscPosBase64":"QQ==","escposBase64":"QUI=","ESCPOSBASE64":"QUJD"})", "", "QUJD"},
      {R"({"escpos\u0042ase64":"QQ==","\u0069d":"esc"})", "esc", "QQ=="},
      {"{\"\xC4\xB0" "d\":\"dotted capital I\"}", "dotted capital I", ""},
      // Null leaves a field as it is; nested and unknown members are passed over.
      {R"({"escposBase64":"QQ==","escposBase64":null,"id":"a","id":null})", "a", "QQ=="},
      {R"({"x":{"escposBase64":"bad","id":[1,{"id":2}]},"escposBase64":"QQ==","y":[]})", "", "QQ=="},
      {R"({"n":[-0.5e+10,0,1E3,-12,3.25E-2,1e-400,true,false,null,{},[],[[]],{"a":{}}],"id":"n"})", "n", ""},
      {R"({"n":[)" + std::string(300, '9') + "." + std::string(400, '9') + ",0.9e300," + std::string(400, '9') +
           R"(e-200],"id":"long"})",
       "long", ""},
      {" \t\r\n{ \"id\" : \"ws\" , \"escposBase64\" :\n\"QQ==\" } \r\n", "ws", "QQ=="},
      {"{\"id\":\"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80 \x7f\"}", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80 \x7f", ""},
      {"{}", "", ""},
      {"null", "", ""},
      {" null ", "", ""},
      {"\xEF\xBB\xBF{\"id\":\"bom\"}", "bom", ""},
  };
  for (const Case& c : cases) {
    Result<Job> job = expectSameAsRecordReader(c.text);
    ASSERT_TRUE(job.ok()) << show(c.text) << ": " << job.error().text();
    EXPECT_EQ(job->ID, c.id) << show(c.text);
    EXPECT_EQ(job->EscposBase64, c.payload) << show(c.text);
  }
}

TEST(ReadJob, FailuresKeepTheBodyAndTheRecordReadersTexts) {
  const std::string cases[] = {
      "",
      "   ",
      "{",
      "[]",
      R"("s")",
      "nullx",
      "<html>oops</html>",
      R"({"id":1})",
      R"({"escposBase64":5})",
      R"({"escposBase64":["QQ=="]})",
      R"({"escposBase64":{"a":"b"}})",
      R"({"EscposBase64":true})",
      R"({"id":1,)",
      R"({"id":"a"} x)",
      R"({"id":"a"}{})",
      R"({"id":"a",})",
      R"({,})",
      R"({"id" "a"})",
      R"({"a":01})",
      R"({"a":1.})",
      R"({"a":-})",
      R"({"a":1e})",
      R"({"a":tru})",
      // Numbers beyond a double's range.
      R"({"a":1e999})",
      R"({"a":[-1E+400]})",
      R"({"a":)" + std::string(400, '9') + "}",
      R"({"a":0.)" + std::string(400, '0') + "1e99999}",
      R"({"a":-0.000001e99999999999999999999})",
      R"({"a":[1,]})",
      R"({"a":{"b"}})",
      R"({"a":[}})",
      R"({"escposBase64":"QQ==)",
      R"({"escposBase64":"QQ\x=="})",
      R"({"escposBase64":"QQ\u00"})",
      R"({"escposBase64":"\ud800"})",
      R"({"escposBase64":"\ud800\u0041"})",
      R"({"escposBase64":"\udc00\ud800"})",
      "{\"escposBase64\":\"QQ\x01==\"}",
      "{\"escposBase64\":\"QQ\n==\"}",
      "{\"escposBase64\":\"QQ\xC3(\"}",
      "{\"escposBase64\":\"\xED\xA0\x80\"}",
      "{\"escposBase64\":\"\xC0\xAF\"}",
      "{\"escposBase64\":\"\xE0\x9F\xBF\"}",
      "{\"escposBase64\":\"\xF0\x8F\xBF\xBF\"}",
      "{\"escposBase64\":\"\xF4\x90\x80\x80\"}",
      "{\"id\":\"\xF0\x9F\x98\"}",
      "{\"k\xFF\":1}",
  };
  for (const std::string& text : cases) {
    Result<Job> job = expectSameAsRecordReader(text);
    EXPECT_FALSE(job.ok()) << show(text);
  }
}

TEST(ReadJob, DeepNestingIsLeftToTheRecordReader) {
  for (size_t depth : {size_t{511}, size_t{512}, size_t{513}, size_t{5000}}) {
    std::string ok = R"({"x":)" + std::string(depth, '[') + std::string(depth, ']') + R"(,"id":"deep"})";
    EXPECT_TRUE(expectSameAsRecordReader(ok).ok()) << depth;
    std::string broken = R"({"x":)" + std::string(depth, '[') + std::string(depth - 1, ']') + "}";
    EXPECT_FALSE(expectSameAsRecordReader(broken).ok()) << depth;
  }
}

TEST(ReadJob, ThePayloadTakesTheBodysBufferAndDecodesInPlace) {
  std::mt19937 rng(7);
  std::string bytes(1 << 20, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  std::string payload = encodeBase64(bytes);
  for (bool escapeSlashes : {false, true}) {
    std::string json;
    for (char c : payload) {
      if (c == '/' && escapeSlashes) json += '\\';
      json += c;
    }
    std::string body = R"({"id":"big","format":"escpos","escposBase64":")" + json + R"(","createdAt":"now"})";
    const char* buffer = body.data();
    Result<Job> job = readJob(body);
    ASSERT_TRUE(job.ok()) << job.error().text();
    EXPECT_TRUE(job->EscposBase64 == payload) << escapeSlashes;
    EXPECT_EQ(job->EscposBase64.data(), buffer);
    EXPECT_EQ(job->CreatedAt, "now");
    Result<std::string> decoded = decodeBase64InPlace(std::move(job->EscposBase64));
    ASSERT_TRUE(decoded.ok()) << decoded.error().text();
    EXPECT_TRUE(*decoded == bytes);
    EXPECT_EQ(decoded->data(), buffer);
  }
}

namespace {

// Random job-like documents, valid at first and then often damaged, for
// comparing the two readers.
class DocumentMaker {
 public:
  explicit DocumentMaker(uint32_t seed) : rng_(seed) {}

  std::string document() {
    std::string doc;
    if (chance(2)) doc += space();
    if (chance(40)) {
      doc += "null";
    } else {
      object(doc, 0, true);
    }
    if (chance(2)) doc += space();
    if (chance(2)) damage(doc);
    return doc;
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool chance(size_t oneIn) { return pick(oneIn) == 0; }

  std::string space() {
    static const char* const kinds[] = {"", " ", "\n", "\r\n\t ", "  "};
    return kinds[pick(5)];
  }

  std::string name() {
    static const char* const names[] = {"id",           "format",      "rebateRef", "escposBase64",
                                        "createdAt",    "ID",          "Format",    "ESCPOSBASE64",
                                        "escposbase64", "escpos\\u0042ase64",       "\\u0069d",
                                        ("\xC4\xB0" "D"), "other",       "",          "id\\u0000"};
    return std::string("\"") + names[pick(std::size(names))] + "\"";
  }

  std::string stringValue() {
    static const char* const pieces[] = {"QUJD", "QQ==", "\\/", "\\u002B", "\\u002b", "+/", "\\r\\n", "\\n",
                                         "=",    "A",    "\\\"", "\\\\",   "\\t",     "caf\xC3\xA9",
                                         "\xF0\x9F\x98\x80", "\\ud83d\\ude00", "\\u00e9", "\x7f", "<&>", " "};
    std::string s = "\"";
    size_t n = pick(12);
    for (size_t i = 0; i < n; ++i) s += pieces[pick(std::size(pieces))];
    return s + "\"";
  }

  void value(std::string& out, int depth) {
    switch (depth > 4 ? pick(3) : pick(6)) {
      case 0:
      case 1: out += stringValue(); break;
      case 2: {
        static const char* const scalars[] = {"null", "true", "false", "0",     "-1.5e+3",
                                              "42",   "1E2",  "-0",    "1e999", "-2.5E-999"};
        out += scalars[pick(std::size(scalars))];
        break;
      }
      case 3: object(out, depth + 1, false); break;
      default: {
        out += '[';
        size_t n = pick(4);
        for (size_t i = 0; i < n; ++i) {
          if (i) out += ',';
          out += space();
          value(out, depth + 1);
        }
        out += ']';
      }
    }
  }

  void object(std::string& out, int depth, bool top) {
    out += '{';
    size_t n = pick(top ? 8 : 4);
    for (size_t i = 0; i < n; ++i) {
      if (i) out += ',';
      out += space() + name() + space() + ':' + space();
      // Top-level members mostly hold strings, so that most documents are jobs.
      if (top && chance(2)) {
        out += stringValue();
      } else {
        value(out, depth);
      }
      out += space();
    }
    out += '}';
  }

  void damage(std::string& doc) {
    static const char kBytes[] = {'"', '\\', '{', '}', '[', ']', ',', ':', 'u', '/', 'n', '0', '-', '.',
                                  'e', ' ', '\0', '\x1f', '\x80', '\xA0', '\xC0', '\xC3', '\xE0', '\xED', '\xF0', '\xF4', '\xFF', 'A'};
    size_t edits = 1 + pick(3);
    for (size_t k = 0; k < edits && !doc.empty(); ++k) {
      size_t at = pick(doc.size());
      switch (pick(4)) {
        case 0: doc[at] = kBytes[pick(sizeof kBytes)]; break;
        case 1: doc.erase(at, 1); break;
        case 2: doc.insert(doc.begin() + static_cast<ptrdiff_t>(at), kBytes[pick(sizeof kBytes)]); break;
        default: doc.resize(at); break;
      }
    }
  }

  std::mt19937 rng_;
};

}  // namespace

TEST(ReadJob, RandomDocumentsReadAsTheRecordReaderReadsThem) {
  DocumentMaker maker(20260420);
  size_t accepted = 0;
  size_t longPayloads = 0;  // beyond the string's inner buffer
  size_t keptBuffers = 0;   // of those, read without a copy
  for (int i = 0; i < 20000; ++i) {
    std::string doc = maker.document();
    Result<Job> job = expectSameAsRecordReader(doc);
    if (::testing::Test::HasFailure()) FAIL() << "document " << i << ": " << show(doc);
    if (!job.ok()) continue;
    ++accepted;
    if (job->EscposBase64.size() > 15) {
      std::string body = doc;
      const char* buffer = body.data();
      Result<Job> again = readJob(body);
      ++longPayloads;
      keptBuffers += again->EscposBase64.data() == buffer ? 1 : 0;
    }
    // The payload decodes alike from a view and in place.
    Result<std::string> copy = decodeBase64(job->EscposBase64);
    Result<std::string> inPlace = decodeBase64InPlace(std::move(job->EscposBase64));
    ASSERT_EQ(copy.ok(), inPlace.ok()) << show(doc);
    if (copy.ok()) {
      EXPECT_EQ(*copy, *inPlace) << show(doc);
    } else {
      EXPECT_EQ(copy.error().text(), inPlace.error().text()) << show(doc);
    }
  }
  // Both kinds of outcome are well represented.
  EXPECT_GT(accepted, 4000u);
  EXPECT_LT(accepted, 15000u);
  // The fast path itself read them, rather than the record reader behind it.
  EXPECT_GT(longPayloads, 300u);
  EXPECT_GE(keptBuffers, longPayloads * 99 / 100);
}
