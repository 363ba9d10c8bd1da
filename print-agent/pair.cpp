#include "pair.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>

#include "http.hpp"
#include "json.hpp"
#include "log.hpp"
#include "text.hpp"

namespace {

constexpr size_t kMinCodeBytes = 6;
constexpr auto kPairTimeout = std::chrono::seconds(15);

// Reads standard input through a buffer kept across calls, a line at a time.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}

  // The next line with its line feed. Input that ends before a line feed is
  // an "EOF" error, and what was read of that line is dropped.
  Result<std::string> readLine() {
    std::string line;
    for (;;) {
      if (pos_ < len_) {
        const char* start = buf_ + pos_;
        const char* nl = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
        size_t take = nl ? static_cast<size_t>(nl - start) + 1 : len_ - pos_;
        line.append(start, take);
        pos_ += take;
        if (nl) return line;
      }
      ssize_t n = ::read(fd_, buf_, sizeof buf_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Error::fromErrno("read /dev/stdin", errno);
      if (n == 0) return Error("EOF", ErrorKind::EndOfFile);
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
  }

 private:
  int fd_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
};

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

std::string normalizeCode(std::string_view code) {
  std::string kept;
  for (char c : trimSpace(code))
    if (c != ' ' && c != '-') kept.push_back(c);
  return toUpper(kept);
}

Result<std::string> promptCode() {
  LineReader in(STDIN_FILENO);
  for (;;) {
    writeConsole("  Enter pairing code (8 characters): ");
    Result<std::string> line = in.readLine();
    if (!line) return Error::wrap("read stdin: ", line.error());
    std::string code = normalizeCode(*line);
    if (code.size() >= kMinCodeBytes) return code;
    writeConsole("  ! Codes are 8 characters. Try again.\n");
  }
}

Result<Config> pairWithCode(std::string_view backend, std::string_view typed) {
  std::string code = normalizeCode(typed);
  if (code.size() < kMinCodeBytes) return Error("pairing code too short (expected 8 characters)");
  std::string name = hostName();
  if (name.empty()) name = "Print Agent";
  std::string body = jsonCompactObject({{"code", code}, {"name", name}, {"platform", "darwin"}});

  HttpClient client(kPairTimeout);
  std::string url = std::string(trimTrailingSlashes(backend)) + "/api/print-agent/pair";
  Result<HttpRequest> request = newRequest("POST", url, std::move(body));
  if (!request) return Error::wrap("build request: ", request.error());
  request->headers.emplace_back("Content-Type", "application/json");
  Result<HttpResponse> answer = client.Do(*request);
  if (!answer) return Error::wrap("POST /pair: ", answer.error());

  if (answer->status != 200)
    return Error("pairing failed: HTTP " + std::to_string(answer->status) + " \xE2\x80\x94 " + truncate(answer->body));
  std::string token, agentId, agentName;
  Status parsed = readJsonRecord(answer->body, {{"token", &token}, {"agentId", &agentId}, {"agentName", &agentName}});
  if (!parsed)
    return Error("parse response: " + parsed.error().text() + " \xE2\x80\x94 body=" + answer->body, parsed.error());
  if (token.empty()) return Error("pairing response missing token");

  Config config{token, std::string(backend), "", agentName};
  if (Status saved = SaveConfig(config); !saved) return Error::wrap("save config: ", saved.error());
  return config;
}

Result<Config> pair(std::string_view backend) {
  writeConsole(
      "\n"
      "  Tarnwick Print Agent \xE2\x80\x94 first-run setup\n"
      "  ---------------------------------------\n"
      "  1. Open the Tarnwick app on your phone.\n"
      "  2. Tap the \xE2\x9A\x99 gear (top-right of Home) \xE2\x86\x92 PRINT AGENT.\n"
      "  3. Tap GENERATE CODE.\n"
      "\n");
  Result<std::string> code = promptCode();
  if (!code) return code.error();
  Result<Config> config = pairWithCode(backend, *code);
  if (!config) return config.error();
  writeConsole("\n  \xE2\x9C\x93 Paired as \"" + config->AgentName +
               "\"\n"
               "  The agent will now poll for print jobs every 5 seconds.\n"
               "  Press Ctrl-C to stop.\n"
               "\n");
  return config;
}
