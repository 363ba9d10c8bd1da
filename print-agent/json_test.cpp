#include "json.hpp"

#include <gtest/gtest.h>

TEST(JsonWrite, StringEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\s/", "\"q\\\"b\\\\s/\""},
      {"\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
      {std::string("\x01\x1f\0", 3), "\"\\u0001\\u001f\\u0000\""},
      {"<a href=x>&amp;", "\"\\u003ca href=x\\u003e\\u0026amp;\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", "\"\\u2028|\\u2029\""},
      {"bad\xFF\xC3(", "\"bad\\ufffd\\ufffd(\""},
      {"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80 \x7f", "\"caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80 \x7f\""},
  };
  for (const Case& c : cases) EXPECT_EQ(jsonQuote(c.in), c.out) << c.in;
}

TEST(JsonWrite, Objects) {
  EXPECT_EQ(jsonCompactObject({{"code", "AB12CD34"}, {"name", "shop-mac"}, {"platform", "darwin"}}),
            R"({"code":"AB12CD34","name":"shop-mac","platform":"darwin"})");
  std::map<std::string, std::string> report{{"status", "failed"}, {"error", "lp <x> & \"y\""}};
  EXPECT_EQ(jsonCompactMap(report), R"({"error":"lp \u003cx\u003e \u0026 \"y\"","status":"failed"})");
  EXPECT_EQ(jsonCompactMap(std::map<std::string, std::string>{{"status", "done"}}), R"({"status":"done"})");
  EXPECT_EQ(jsonIndentedObject({{"agentToken", "t"}, {"backend", ""}}),
            "{\n  \"agentToken\": \"t\",\n  \"backend\": \"\"\n}");
}

namespace {

struct Rec {
  std::string id, format;
};

Status readRec(std::string_view text, Rec& r) {
  return readJsonRecord(text, {{"id", &r.id}, {"format", &r.format}});
}

}  // namespace

TEST(JsonRead, AcceptedDocuments) {
  struct Case {
    std::string text, id, format;
  } cases[] = {
      {R"({"id":"j1","format":"escpos"})", "j1", "escpos"},
      {" \n{ \"ID\" : \"upper\" ,\n \"other\": [1, {\"id\": 5}], \"x\": {\"format\": 3} }\n ", "upper", ""},
      {R"({"Id":"fold","id":"exact"})", "exact", ""},
      {R"({"id":"exact","ID":"later wins"})", "later wins", ""},
      {R"({"id":null,"format":"f"})", "", "f"},
      {"null", "", ""},
      {"{}", "", ""},
      {R"({"id":"\u00e9\ud83d\ude00\n"})", "\xC3\xA9\xF0\x9F\x98\x80\n", ""},
  };
  for (const Case& c : cases) {
    Rec r;
    Status s = readRec(c.text, r);
    ASSERT_TRUE(s.ok()) << c.text << ": " << s.error().text();
    EXPECT_EQ(r.id, c.id) << c.text;
    EXPECT_EQ(r.format, c.format) << c.text;
  }
}

TEST(JsonRead, ParseFailures) {
  const char* cases[] = {
      "",
      "   ",
      "<html>oops</html>",
      R"({"id":"a"} x)",
      R"({"id":"a"}{})",
      R"({"id":1})",
      R"({"ID":true})",
      R"({"format":{"a":"b"}})",
      R"({"id":["a"]})",
      R"("just a string")",
      "[]",
      "42",
      R"({"id":"a",})",
      "{\"id\":\"a\x01\"}",
  };
  for (const char* text : cases) {
    Rec r;
    Status s = readRec(text, r);
    EXPECT_FALSE(s.ok()) << text;
    if (!s.ok()) {
      EXPECT_FALSE(s.error().text().empty());
    }
  }
  Rec r;
  Status s = readRec(R"({"id":1})", r);
  EXPECT_EQ(s.error().text(), "cannot read number into field \"id\" of type string");
  s = readRec("", r);
  EXPECT_EQ(s.error().text().find("[json.exception"), std::string::npos) << s.error().text();
}

TEST(JsonRead, ErrorsKeepThePositionAndNeverTheTextRead) {
  struct Case {
    std::string text, error;
  } cases[] = {
      // A file cut off mid-write, and a line break inside the token.
      {"{\"agentToken\": \"SECRET-1234",
       "parse error at line 1, column 28: syntax error while parsing value - invalid string: missing closing quote"},
      {"{\n  \"agentToken\": \"SECRET-1234\n\"}",
       "parse error at line 3, column 0: syntax error while parsing value - invalid string: control character "
       "U+000A (LF) must be escaped to \\u000A or \\n"},
      {"{SECRET-1234", "parse error at line 1, column 2: syntax error while parsing object key - invalid literal; "
                       "expected string literal"},
      // A fragment that imitates the library's own ending is not taken for it.
      {"{\"a\": \"SECRET'; expected end of input", "parse error at line 1, column 38: syntax error while parsing "
                                                   "value - invalid string: missing closing quote"},
  };
  for (const Case& c : cases) {
    std::string token;
    Status s = readJsonRecord(c.text, {{"agentToken", &token}});
    ASSERT_FALSE(s.ok()) << c.text;
    EXPECT_EQ(s.error().text(), c.error);
    EXPECT_EQ(s.error().text().find("SECRET"), std::string::npos);
  }
  // A long document that fails late gives a short message.
  std::string big = "{\"agentToken\": \"" + std::string(1 << 20, 'x');
  std::string token;
  Status s = readJsonRecord(big, {{"agentToken", &token}});
  ASSERT_FALSE(s.ok());
  EXPECT_LT(s.error().text().size(), 200u) << s.error().text().substr(0, 300);
}
