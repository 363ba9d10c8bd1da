#include "pair.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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

constexpr std::string_view kMask = "***";

// One past the closing quote of the JSON string that opens at `open`, or npos
// when the text ends first.
size_t stringEnd(std::string_view s, size_t open) {
  for (size_t i = open + 1; i < s.size(); i += s[i] == '\\' ? 2 : 1)
    if (s[i] == '"') return i + 1;
  return std::string_view::npos;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The inside of a JSON string with its escapes undone, loosely: enough to see
// a member's name as the JSON reader sees it.
std::string unescape(std::string_view inside) {
  std::string out;
  for (size_t i = 0; i < inside.size(); ++i) {
    if (inside[i] != '\\' || i + 1 == inside.size()) {
      out.push_back(inside[i]);
      continue;
    }
    char e = inside[++i];
    if (e != 'u') {
      out.push_back(e);
      continue;
    }
    char32_t rune = 0;
    size_t digits = 0;
    for (; digits < 4 && i + 1 < inside.size(); ++digits) {
      int v = hexValue(inside[i + 1]);
      if (v < 0) break;
      rune = rune * 16 + static_cast<char32_t>(v);
      ++i;
    }
    appendRune(out, digits == 4 && (rune < 0xD800 || rune > 0xDFFF) ? rune : kRuneError);
  }
  return out;
}

bool isSpaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// POSIX's least bound on a host name's length (_POSIX_HOST_NAME_MAX), and macOS's
// (MAXHOSTNAMELEN less one); macOS has no HOST_NAME_MAX, Linux's is 64.
constexpr size_t kHostNameMax = 255;

}  // namespace

std::string pairingName(const HostNameCall& call) {
  long max = ::sysconf(_SC_HOST_NAME_MAX);
  size_t size = std::clamp(max > 0 ? static_cast<size_t>(max) : 0, kHostNameMax, size_t{4095}) + 1;
  // One byte more than the call may fill: a name cut short without its NUL still ends.
  std::string buf(size + 1, '\0');
  if (call(buf.data(), size) != 0) return "Print Agent";
  buf.resize(std::strlen(buf.c_str()));
  return buf.empty() ? "Print Agent" : buf;
}

std::string normalizeCode(std::string_view code) {
  std::string kept;
  for (char c : trimSpace(code))
    if (c != ' ' && c != '-') kept.push_back(c);
  return toUpper(kept);
}

std::string maskToken(std::string_view answer, std::string_view token) {
  std::string out;
  out.reserve(answer.size());
  size_t i = 0;
  while (i < answer.size()) {
    size_t open = answer.find('"', i);
    size_t close = open == std::string_view::npos ? open : stringEnd(answer, open);
    if (close == std::string_view::npos) {
      out.append(answer.substr(i));
      break;
    }
    out.append(answer.substr(i, close - i));
    i = close;
    size_t colon = i;
    while (colon < answer.size() && isSpaceByte(answer[colon])) ++colon;
    if (colon == answer.size() || answer[colon] != ':') continue;
    if (toLower(unescape(answer.substr(open + 1, close - open - 2))).find("token") == std::string::npos) continue;
    // A member whose name holds "token": its value goes, string or not.
    size_t value = colon + 1;
    while (value < answer.size() && isSpaceByte(answer[value])) ++value;
    out.append(answer.substr(i, value - i));
    if (value < answer.size() && answer[value] == '"') {
      size_t end = stringEnd(answer, value);
      out.append("\"").append(kMask);
      if (end != std::string_view::npos) out.push_back('"');
      i = end == std::string_view::npos ? answer.size() : end;
    } else {
      size_t end = answer.find_first_of(",}]\r\n", value);
      out.append(kMask);
      i = end == std::string_view::npos ? answer.size() : end;
    }
  }
  if (token.empty()) return out;
  for (size_t at = out.find(token); at != std::string::npos; at = out.find(token, at + kMask.size()))
    out.replace(at, token.size(), kMask);
  // Only a token made of the mask itself can survive that.
  if (out.find(token) != std::string::npos) return "(hidden: it holds the token)";
  return out;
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
  std::string name = pairingName(::gethostname);
  std::string body = jsonCompactObject({{"code", code}, {"name", name}, {"platform", "darwin"}});

  HttpClient client(kPairTimeout);
  std::string url = std::string(trimTrailingSlashes(backend)) + "/api/print-agent/pair";
  Result<HttpRequest> request = newRequest("POST", url, std::move(body));
  if (!request) return Error::wrap("build request: ", request.error());
  request->headers.emplace_back("Content-Type", "application/json");
  Result<HttpResponse> answer = client.send(*request);
  if (!answer) return Error::wrap("POST /pair: ", answer.error());

  // A quoted answer never shows a token, whatever the answer holds.
  if (answer->status != 200)
    return Error("pairing failed: HTTP " + std::to_string(answer->status) + " \xE2\x80\x94 " +
                 truncate(maskToken(answer->body, "")));
  std::string token, agentId, agentName;
  Status parsed = readJsonRecord(answer->body, {{"token", &token}, {"agentId", &agentId}, {"agentName", &agentName}});
  if (!parsed)
    return Error("parse response: " + parsed.error().text() + " \xE2\x80\x94 body=" +
                     clip(maskToken(answer->body, token)),
                 parsed.error());
  if (token.empty()) return Error("pairing response missing token");
  // Every request sends the token as a header value.
  if (!isHeaderSafe(token)) return Error("pairing response token holds CR, LF or NUL");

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
  writeConsole("\n  \xE2\x9C\x93 Paired as \"" + clip(config->AgentName) +
               "\"\n"
               "  The agent will now poll for print jobs every 5 seconds.\n"
               "  Press Ctrl-C to stop.\n"
               "\n");
  return config;
}
