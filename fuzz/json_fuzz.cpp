// The JSON reader on the records the agent reads from outside (a claimed job,
// a pairing answer, the configuration file), and the writer's objects read
// back by the reader.
#include <cstdint>
#include <string>
#include <string_view>

#include "config.hpp"
#include "fuzz_check.hpp"
#include "json.hpp"
#include "text.hpp"

namespace {

// What the writer makes of a text: each byte that is not valid UTF-8 becomes U+FFFD.
std::string asWritten(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    DecodedRune d = decodeRune(s);
    if (d.rune == kRuneError && d.size == 1)
      appendRune(out, kRuneError);
    else
      out.append(s.substr(0, d.size));
    s.remove_prefix(d.size);
  }
  return out;
}

void checkError(const Status& s) {
  if (s.ok()) return;
  // Short, and never the text the reader last read.
  FUZZ_CHECK(s.error().text().size() <= kMaxQuotedBytes + 3);
  FUZZ_CHECK(s.error().text().find("last read") == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  std::string id, format, rebate, payload, created;
  checkError(readJsonRecord(text, {{"id", &id},
                                   {"format", &format},
                                   {"rebateRef", &rebate},
                                   {"escposBase64", &payload},
                                   {"createdAt", &created}}));
  std::string token, agentId, agentName;
  checkError(readJsonRecord(text, {{"token", &token}, {"agentId", &agentId}, {"agentName", &agentName}}));
  Config read;
  checkError(readJsonRecord(text, {{"agentToken", &read.AgentToken},
                                   {"backend", &read.Backend},
                                   {"printerName", &read.PrinterName},
                                   {"agentName", &read.AgentName}}));

  // The input as four texts, split at 0x1f bytes, written and read back.
  std::string parts[4];
  size_t part = 0;
  for (char c : text) {
    if (c == '\x1f' && part < 3)
      ++part;
    else
      parts[part].push_back(c);
  }
  Config written{parts[0], parts[1], parts[2], parts[3]};
  Config back;
  Status s = readJsonRecord(encodeConfig(written), {{"agentToken", &back.AgentToken},
                                                    {"backend", &back.Backend},
                                                    {"printerName", &back.PrinterName},
                                                    {"agentName", &back.AgentName}});
  FUZZ_CHECK(s.ok());
  FUZZ_CHECK(back.AgentToken == asWritten(written.AgentToken));
  FUZZ_CHECK(back.Backend == asWritten(written.Backend));
  FUZZ_CHECK(back.PrinterName == asWritten(written.PrinterName));
  FUZZ_CHECK(back.AgentName == asWritten(written.AgentName));

  std::string code, name, platform;
  s = readJsonRecord(jsonCompactObject({{"code", parts[0]}, {"name", parts[1]}, {"platform", parts[2]}}),
                     {{"code", &code}, {"name", &name}, {"platform", &platform}});
  FUZZ_CHECK(s.ok());
  FUZZ_CHECK(code == asWritten(parts[0]) && name == asWritten(parts[1]) && platform == asWritten(parts[2]));

  std::string error, status;
  s = readJsonRecord(jsonCompactMap({{"status", parts[0]}, {"error", parts[1]}}),
                     {{"error", &error}, {"status", &status}});
  FUZZ_CHECK(s.ok());
  FUZZ_CHECK(error == asWritten(parts[1]) && status == asWritten(parts[0]));
  return 0;
}
