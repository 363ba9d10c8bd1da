#include "routes.hpp"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "base64.hpp"
#include "bounded_json.hpp"
#include "dev_page.hpp"
#include "escpos_preview.hpp"
#include "job_store.hpp"
#include "receipt_render.hpp"
#include "render_cache.hpp"
#include "sample_receipt.hpp"
#include "text.hpp"

using nlohmann::json;

namespace {

// The bound of every request body, chunked or not.
constexpr size_t kMaxBody = 16 << 20;
// Bodies up to this size are read at once; larger ones take their share of
// Routes::bodies_ first (a few times their size), waiting at most kBodyWait for it.
constexpr size_t kSmallBody = 64 << 10;
constexpr auto kBodyWait = std::chrono::seconds(1);
// The longest agent and platform names and job formats kept.
constexpr size_t kMaxName = 256;
// The longest rebate reference a job takes: every job's record keeps it, and searches read it.
constexpr size_t kMaxRebateRef = 4 << 10;
// Answers up to this size may be compressed; larger ones cost more to squeeze than to send.
constexpr size_t kMaxCompressed = 64 << 10;
// The header that the page and the CLI send with every operator request that changes
// state; a form or a simple request of another site cannot send it.
constexpr std::string_view kOperatorHeader = "X-Tarnwick-Operator";
// An agent polls every 5 seconds; it is online while seen within two polls.
constexpr std::time_t kOnlineWithin = 2 * 5;
// The longest line the request log writes.
constexpr size_t kMaxLogLine = 2048;

// A time as the JSON API gives it: local time in ISO 8601 with its offset, or "" for never.
std::string isoTime(std::time_t t) {
  if (t == 0) return "";
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  int offset = static_cast<int>(tm.tm_gmtoff / 60);
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", offset < 0 ? '-' : '+', std::abs(offset) / 60, std::abs(offset) % 60);
  return std::string(buf) + zone;
}

// The token as operators see it: enough to tell tokens apart, not enough to use one.
std::string maskToken(const std::string& token) {
  if (token.size() < 16) return std::string(token.size(), '*');
  return token.substr(0, 8) + "…" + token.substr(token.size() - 4);
}

enum class Tokens { Masked, Shown };

// Text for a JSON answer; invalid UTF-8 is replaced rather than thrown on.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// cpp-httplib compresses an answer whose type is exactly one it lists (application/json
// among them) when the client accepts it; the charset parameter keeps large JSON out of that list.
void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  std::string text = dump(body);
  bool small = text.size() <= kMaxCompressed;
  res.set_content(std::move(text), small ? "application/json" : "application/json; charset=utf-8");
}

void fail(httplib::Response& res, int status, std::string_view message) {
  reply(res, status, json{{"error", message}});
}

// An answer given before the request's body was read: the client must not send
// another request on this connection, which still holds that body.
void failAndClose(httplib::Response& res, int status, std::string_view message) {
  fail(res, status, message);
  res.set_header("Connection", "close");
}

const std::string& tooLargeText() {
  static const std::string text = "body too large: the limit is 16 MiB (" + std::to_string(kMaxBody) + " bytes)";
  return text;
}

// A store's refusal: 404 for what does not exist, 500 for a failing system call (the
// random source), 409 for a conflict with the state.
void refuse(httplib::Response& res, const Error& e) {
  fail(res, e.kind() == ErrorKind::NotExist ? 404 : e.sysErrno() ? 500 : 409, e.text());
}

// The body as a JSON object, within the bounds of depth and size; an empty body
// counts as {} when `emptyIsObject`. The text is let go once parsed.
enum class EmptyBody { Refused, IsObject };
std::optional<json> parseObject(std::string& text, httplib::Response& res, EmptyBody empty) {
  if (text.empty() && empty == EmptyBody::IsObject) return json::object();
  Result<json> j = parseBoundedJson(text);
  std::string().swap(text);
  if (!j) {
    fail(res, 400, j.error().text());
    return std::nullopt;
  }
  if (!j->is_object()) {
    fail(res, 400, "body must be a JSON object");
    return std::nullopt;
  }
  return std::move(*j);
}

// Takes an optional text member out of the object, of at most `max` bytes; false
// (with a 400 answer) when it holds anything else.
bool textMember(json& obj, const char* name, std::string* out, httplib::Response& res, size_t max = kMaxBody) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) {
    fail(res, 400, std::string(name) + ": expected a string");
    return false;
  }
  if (it->get_ref<const std::string&>().size() > max) {
    fail(res, 400, std::string(name) + ": at most " + std::to_string(max) + " bytes");
    return false;
  }
  *out = std::move(it->get_ref<std::string&>());
  return true;
}

// The parameters of a list request that make it one of the page's reads, rather than
// the whole list.
constexpr const char* kPageParams[] = {"limit", "before", "since", "state", "q"};

// The page's reads: jobs per page, and the changes one answer carries before
// it asks the page to load afresh.
constexpr uint64_t kPageJobs = 50, kMaxPageJobs = 500;
constexpr size_t kMaxChanges = 500;
// The longest search query, and the longest outside text (error, rebate reference, agent
// name) that a list answer carries: the job's own answer carries it whole.
constexpr size_t kMaxQuery = 200;
constexpr size_t kListText = 1024;
// The bytes of a job that are read for its text, which searches look in.
constexpr size_t kSearchedBytes = 64 << 10;

// A whole number in [min, max] from the query, or `fallback` when absent; nullopt (with a 400) else.
std::optional<uint64_t> uintParam(const httplib::Request& req, const char* name, uint64_t fallback, uint64_t max,
                                  httplib::Response& res) {
  if (!req.has_param(name)) return fallback;
  std::string text = req.get_param_value(name);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n > max) {
    fail(res, 400, std::string(name) + ": expected a whole number up to " + std::to_string(max));
    return std::nullopt;
  }
  return n;
}

// The media type of the request, without parameters.
std::string mediaType(const httplib::Request& req) {
  std::string type = req.get_header_value("Content-Type");
  type = type.substr(0, type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  return toLower(type);
}

// A paper width as the page and the API take it: one of the two paper sizes.
Result<int> paperSize(std::string_view text) {
  Result<int> width = parsePaperWidth(text);
  if (width && (*width == kPaper80mm || *width == kPaper58mm)) return width;
  return Error("paperWidth: expected 80mm or 58mm (576 or 384 dots), not \"" + std::string(clip(text, 40)) + "\"");
}

// A printer model as the API takes it: a receipt::modelName, or "" for none.
Result<std::string> modelChoice(std::string_view text) {
  if (text.empty()) return std::string();
  if (std::optional<receipt::PrinterModel> m = receipt::parseModel(text)) return std::string(receipt::modelName(*m));
  std::string names;
  for (receipt::PrinterModel m : receipt::kAllModels) names += (names.empty() ? "" : ", ") + std::string(receipt::modelName(m));
  return Error("model: expected one of " + names + ", not \"" + std::string(clip(text, 40)) + "\"");
}

std::string statusText(int status) {
  switch (status) {
    case 400: return "bad request (malformed HTTP; a POST without a body needs Content-Length: 0)";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 413: return tooLargeText();
    case 414: return "URI too long";
    case 415: return "unsupported media type";
    case 431: return "request header fields too large";
    default: return "HTTP " + std::to_string(status);
  }
}

// The page's script, style and images are files of its own origin; nothing inline runs.
constexpr std::string_view kPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; connect-src 'self'; "
    "form-action 'self'; base-uri 'none'; frame-ancestors 'none'";

// Headers on every answer: no framing, no type sniffing, no referrer, and a policy that
// lets the page load only its own script, style, images and requests.
void securityHeaders(httplib::Response& res) {
  for (const char* name : {"Content-Security-Policy", "X-Frame-Options", "X-Content-Type-Options", "Referrer-Policy",
                           "Cache-Control"})
    res.headers.erase(name);
  res.set_header("Content-Security-Policy", std::string(kPolicy));
  res.set_header("X-Frame-Options", "DENY");
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_header("Referrer-Policy", "no-referrer");
  res.set_header("Cache-Control", "no-store");
}

// The text with every character that is not printable escaped (line ends, NUL, direction
// controls such as U+202E), so that an outside text cannot forge or hide log lines.
std::string escapeControls(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    DecodedRune r = decodeRune(s);
    std::string_view raw = s.substr(0, r.size);
    s.remove_prefix(r.size);
    if (r.rune == ' ' || (r.rune != kRuneError && isPrint(r.rune))) {
      out.append(raw);
      continue;
    }
    char buf[16];
    if (r.rune == '\n') std::snprintf(buf, sizeof buf, "\\n");
    else if (r.rune == '\r') std::snprintf(buf, sizeof buf, "\\r");
    else if (r.rune == '\t') std::snprintf(buf, sizeof buf, "\\t");
    else if (r.rune == kRuneError && raw.size() == 1) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(raw[0]));
    else if (r.rune < 0x80) std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(r.rune));
    else std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(r.rune));
    out += buf;
  }
  return out;
}

json agentView(const AgentRecord& a, Tokens tokens, std::time_t now) {
  return {{"id", a.id},
          {"name", a.name},
          {"platform", a.platform},
          {"pairedAt", isoTime(a.pairedAt)},
          {"lastSeenAt", isoTime(a.lastSeen)},
          {"online", !a.revoked && now - a.lastSeen <= kOnlineWithin},
          {"token", tokens == Tokens::Shown ? a.token : maskToken(a.token)},
          {"revoked", a.revoked},
          {"model", a.model},
          {"version", a.version}};
}

// The most of a preview given.
constexpr size_t kMaxText = 64 << 10;

// Cuts `text` to at most `max` bytes, not inside a character; true when it did.
bool cutText(std::string& text, size_t max) {
  if (text.size() <= max) return false;
  size_t cut = max;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return true;
}

// A job's text preview, cut after 64 KiB. One of a job over 256 KiB is made while no
// other is: making one takes about twice the job's bytes.
std::string boundedPreview(const std::string& bytes) {
  constexpr size_t kLargeJob = 256 << 10;
  static std::mutex large;
  std::unique_lock lock(large, std::defer_lock);
  if (bytes.size() > kLargeJob) lock.lock();
  std::string text = previewEscpos(bytes);
  if (cutText(text, kMaxText)) text += "\n[the preview ends here: it shows the first 64 KiB of its text]\n";
  return text;
}

// A text of a job's answer: whole, or cut after `max` bytes with "…" (and `clipped` set).
std::string shownText(std::string_view text, size_t max, bool& clipped) {
  if (text.size() <= max) return std::string(text);
  clipped = true;
  return std::string(headOf(text, max)) + "…";
}

// A job's JSON, with its text preview or without. The outside texts (failure text, rebate
// reference, agent name) stop after `texts` bytes with "…", `clipped` says whether one
// did, and `errorSize` is the whole failure text's as the agent reported it.
enum class Preview { Without, With };
json jobView(const JobRecord& j, Preview preview = Preview::With, size_t texts = SIZE_MAX) {
  bool clipped = false;
  json v = {{"id", j.id},
            {"format", j.format},
            {"rebateRef", shownText(j.rebateRef, texts, clipped)},
            {"createdAt", isoTime(j.createdAt)},
            {"updatedAt", isoTime(j.updatedAt)},
            {"status", statusName(j.status)},
            {"error", shownText(*j.error, texts, clipped)},
            {"errorSize", j.errorSize},
            {"agentId", j.agentId},
            {"agentName", shownText(j.agentName, texts, clipped)},
            {"claimedAt", isoTime(j.claimedAt)},
            {"reportedAt", isoTime(j.reportedAt)},
            {"size", j.size},
            {"bytesDropped", j.bytesDropped},
            {"leaseExpiries", j.leaseExpiries},
            {"reprintOf", j.reprintOf},
            {"paperWidth", j.paperWidth},
            {"model", j.model},
            {"version", j.version}};
  v["clipped"] = clipped;
  if (preview == Preview::With) v["preview"] = boundedPreview(*j.bytes);
  return v;
}

// Answers streamed from a job's shared bytes go out in pieces of this size, so
// that no answer holds a copy of a whole job.
constexpr size_t kPiece = 48 << 10;

void streamBytes(httplib::Response& res, std::shared_ptr<const std::string> bytes, const char* type) {
  if (bytes->empty()) return res.set_content("", type);
  res.set_content_provider(bytes->size(), type, [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
    return sink.write(bytes->data() + offset, std::min(length, kPiece));
  });
}

// The claim's answer, its job's bytes as base64 made piece by piece while it goes out.
// Never compressed: squeezing 16 MiB takes longer than the agent waits for it.
void streamClaim(httplib::Response& res, const JobRecord& j) {
  std::string head = dump(json{{"id", j.id}, {"format", j.format}, {"rebateRef", j.rebateRef},
                               {"createdAt", isoTime(j.createdAt)}});
  head.back() = ',';
  head += "\"escposBase64\":\"";
  const std::string tail = "\"}";
  std::shared_ptr<const std::string> bytes = j.bytes;
  const size_t encoded = (bytes->size() + 2) / 3 * 4;
  auto provide = [head, tail, bytes, encoded](size_t offset, size_t, httplib::DataSink& sink) {
    if (offset < head.size()) return sink.write(head.data() + offset, head.size() - offset);
    size_t at = offset - head.size();
    if (at >= encoded) return sink.write(tail.data() + (at - encoded), tail.size() - (at - encoded));
    size_t group = at / 4;  // whole pieces are written, so this is where one begins
    std::string piece = encodeBase64(std::string_view(*bytes).substr(group * 3, kPiece));
    return sink.write(piece.data() + (at - group * 4), piece.size() - (at - group * 4));
  };
  res.set_content_provider(head.size() + encoded + tail.size(), "application/json; charset=utf-8", provide);
}

// A job as a list answer gives it: without its preview, each long text cut.
json listView(const JobRecord& j) { return jobView(j, Preview::Without, kListText); }

// The jobs of each state as the page counts them, and those that pass the whole filter.
json countsView(const JobCounts& counts, const JobFilter& filter) {
  json v = json::object();
  size_t all = 0;
  for (size_t i = 0; i < kJobStatuses; ++i) {
    v[std::string(statusName(static_cast<JobStatus>(i)))] = counts[i];
    all += counts[i];
  }
  v["matched"] = filter.status ? counts[static_cast<size_t>(*filter.status)] : all;
  return v;
}

// The filter of a list request: `state` (a status name) and `q` (words to search for).
std::optional<JobFilter> filterParams(const httplib::Request& req, httplib::Response& res) {
  std::optional<JobStatus> status;
  if (std::string name = req.get_param_value("state"); !name.empty()) {
    status = statusNamed(name);
    if (!status) {
      fail(res, 400, "state: expected queued, printing, done, failed or cancelled, not \"" + clip(name, 40) + "\"");
      return std::nullopt;
    }
  }
  std::string query = req.get_param_value("q");
  if (query.size() > kMaxQuery) {
    fail(res, 400, "q: at most " + std::to_string(kMaxQuery) + " bytes");
    return std::nullopt;
  }
  return jobFilter(status, query);
}

// The agent behind the request's bearer token; answers 401 when there is none.
std::optional<AgentRecord> authorize(JobStore& store, const httplib::Request& req, httplib::Response& res) {
  std::string header = req.get_header_value("Authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (header.compare(0, kBearer.size(), kBearer) != 0 || header.size() == kBearer.size()) {
    fail(res, 401, "missing bearer token");
    return std::nullopt;
  }
  Result<AgentRecord> a = store.agentByToken(std::string_view(header).substr(kBearer.size()));
  if (!a) {
    fail(res, 401, a.error().text());
    return std::nullopt;
  }
  if (a->revoked) {
    fail(res, 401, "token revoked");
    return std::nullopt;
  }
  return *a;
}

}  // namespace

// --- requests from elsewhere ---

bool Routes::refused(Req req, Res res) const {
  const std::string port = std::to_string(port_.load());
  const std::string hosts[] = {"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port};
  auto own = [&](const std::string& host) { return std::find(std::begin(hosts), std::end(hosts), host) != std::end(hosts); };
  // A name that resolves to 127.0.0.1 (DNS rebinding) must not reach the data.
  if (!own(req.get_header_value("Host"))) {
    failAndClose(res, 421, "misdirected request: the Host must be 127.0.0.1:" + port + ", localhost:" + port +
                               " or [::1]:" + port);
    return true;
  }
  const bool changes = req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS";
  const bool page = !changes && (req.path == "/" || req.path == "/operator" || req.path == "/operator/");
  // Browsers say where a request comes from; only the page itself, or the user typing an
  // address, may reach anything but the page.
  std::string site = req.get_header_value("Sec-Fetch-Site");
  if (!site.empty() && site != "same-origin" && site != "none" && !page) {
    failAndClose(res, 403, "refused: a request from another site (Sec-Fetch-Site: " + clip(site, 40) + ")");
    return true;
  }
  if (req.has_header("Origin") && !page) {
    std::string origin = req.get_header_value("Origin");
    if (origin.rfind("http://", 0) != 0 || !own(origin.substr(7))) {
      failAndClose(res, 403, "refused: a request from another origin (" + clip(origin, 80) + ")");
      return true;
    }
  }
  if (changes && req.path.rfind("/operator/", 0) == 0 && req.get_header_value(std::string(kOperatorHeader)) != "1") {
    failAndClose(res, 403, "refused: operator requests that change state need the header " +
                               std::string(kOperatorHeader) + ": 1 (the page and the CLI send it)");
    return true;
  }
  if (mediaType(req) == "multipart/form-data") {
    failAndClose(res, 415, "multipart forms are not taken: send the job's bytes as the body");
    return true;
  }
  // Bodies are read by the routes that take one, within kMaxBody; other requests carry none.
  if (!changes && (req.has_header("Transfer-Encoding") || req.get_header_value<uint64_t>("Content-Length") > 0)) {
    failAndClose(res, 400, req.method + " takes no body");
    return true;
  }
  return false;
}

// --- the agent's requests ---

void Routes::pair(Req req, Res res, Body text) {
  if (mediaType(req) != "application/json") return fail(res, 415, "the pairing request must be application/json");
  std::optional<json> body = parseObject(text, res, EmptyBody::Refused);
  if (!body) return;
  std::string code, name, platform;
  if (!textMember(*body, "code", &code, res, kMaxName) || !textMember(*body, "name", &name, res, kMaxName) ||
      !textMember(*body, "platform", &platform, res, kMaxName))
    return;
  if (code.empty()) return fail(res, 400, "code: required");
  std::optional<AgentRecord> a = judgeCode(code, name, platform, res);
  if (!a) return;
  log("paired " + a->id + " \"" + a->name + "\" (platform " + (platform.empty() ? "unknown" : platform) + ")");
  reply(res, 200, {{"token", a->token}, {"agentId", a->id}, {"agentName", a->name}});
}

void Routes::claim(Req req, Res res) {
  std::optional<AgentRecord> a = authorize(store_, req, res);
  if (!a) return;
  std::optional<JobRecord> j = store_.claim(a->id);
  if (!j) {
    res.status = 204;
    return;
  }
  log(j->id + " claimed by " + a->id + (j->leaseExpiries ? " again, after " + std::to_string(j->leaseExpiries) +
                                                               " lease(s) ran out" : ""));
  streamClaim(res, *j);
}

void Routes::report(Req req, Res res, Body text) {
  std::optional<AgentRecord> a = authorize(store_, req, res);
  if (!a) return;
  std::string id = req.matches[1];
  if (Result<JobRecord> j = store_.job(id); !j)
    return fail(res, 404, "no job " + (id.empty() ? std::string("with an empty id") : id));
  std::optional<json> body = parseObject(text, res, EmptyBody::Refused);
  if (!body) return;
  std::string status, error;
  if (!textMember(*body, "status", &status, res) || !textMember(*body, "error", &error, res)) return;
  if (status != "done" && status != "failed") return fail(res, 400, "status: expected \"done\" or \"failed\"");
  Result<JobRecord> j = store_.report(id, a->id, status == "done" ? JobStatus::Done : JobStatus::Failed, error);
  if (!j) return refuse(res, j.error());
  log(j->id + " " + status + (status == "failed" ? ": " + clip(error, 500) : ""));
  res.status = 204;
}

// --- the operator's requests ---

// Judges a pairing code, unless too many wrong ones came within the last minute:
// then 429, with the seconds until one is judged again. Judging and counting are one step.
std::optional<AgentRecord> Routes::judgeCode(const std::string& code, const std::string& name,
                                             const std::string& platform, Res res) {
  std::lock_guard lock(guessMu_);
  std::time_t now = store_.now();
  if (std::time_t wait = guesses_.waitAt(now)) {
    res.set_header("Retry-After", std::to_string(wait));
    fail(res, 429, "too many wrong pairing codes: none is tried for " + std::to_string(wait) + " s");
    return std::nullopt;
  }
  Result<AgentRecord> a = store_.pair(code, name, platform);
  if (a) return *a;
  if (a.error().kind() == ErrorKind::NotExist) guesses_.wrongAt(now);
  refuse(res, a.error());
  return std::nullopt;
}

void Routes::issueCode(Req, Res res, Body text) {
  std::optional<json> body = parseObject(text, res, EmptyBody::IsObject);
  if (!body) return;
  std::string agentName;
  if (!textMember(*body, "agentName", &agentName, res, kMaxName)) return;
  Result<IssuedCode> issued = store_.issueCode(agentName);
  if (!issued) return fail(res, 500, issued.error().text());
  // The code itself stays out of the log: it is worth a token until it expires.
  log("pairing code issued, valid until " + isoTime(issued->expiresAt));
  reply(res, 201, {{"code", issued->code}, {"expiresAt", isoTime(issued->expiresAt)}});
}

// A new job's query parameters: format, rebateRef, paperWidth and model. False
// when one is refused (the answer is set).
static bool jobParams(const httplib::Request& req, NewJob& j, httplib::Response& res) {
  j.format = req.has_param("format") ? req.get_param_value("format") : "escpos";
  j.rebateRef = req.get_param_value("rebateRef");
  const struct {
    const char* name;
    const std::string& text;
    size_t max;
  } bounded[] = {{"format", j.format, kMaxName}, {"rebateRef", j.rebateRef, kMaxRebateRef}};
  for (const auto& b : bounded) {
    if (b.text.size() <= b.max) continue;
    fail(res, 400, std::string(b.name) + ": at most " + std::to_string(b.max) + " bytes");
    return false;
  }
  if (req.has_param("paperWidth")) {
    Result<int> width = paperSize(req.get_param_value("paperWidth"));
    if (!width) {
      fail(res, 400, width.error().text());
      return false;
    }
    j.paperWidth = *width;
  }
  if (req.has_param("model")) {
    Result<std::string> model = modelChoice(req.get_param_value("model"));
    if (!model) {
      fail(res, 400, model.error().text());
      return false;
    }
    j.model = *model;
  }
  return true;
}

void Routes::queueJob(Req req, Res res, Body raw) {
  NewJob j;
  if (!jobParams(req, j, res)) return;
  std::string type = mediaType(req);
  if (type == "application/json") {
    std::optional<json> body = parseObject(raw, res, EmptyBody::Refused);
    if (!body) return;
    std::string text, b64;
    if (!textMember(*body, "text", &text, res) || !textMember(*body, "escposBase64", &b64, res) ||
        !textMember(*body, "format", &j.format, res, kMaxName) ||
        !textMember(*body, "rebateRef", &j.rebateRef, res, kMaxRebateRef) ||
        !textMember(*body, "model", &j.model, res))
      return;
    Result<std::string> model = modelChoice(j.model);
    if (!model) return fail(res, 400, model.error().text());
    j.model = *model;
    bool hasText = body->contains("text"), hasB64 = body->contains("escposBase64");
    bool sample = false;
    if (auto it = body->find("sample"); it != body->end() && !it->is_null()) {
      if (!it->is_boolean()) return fail(res, 400, "sample: expected true or false");
      sample = it->get<bool>();
    }
    if (auto it = body->find("paperWidth"); it != body->end() && !it->is_null()) {
      Result<int> width = it->is_number_integer() ? paperSize(std::to_string(it->get<long long>()))
                          : it->is_string()       ? paperSize(it->get<std::string>())
                                                  : Result<int>(Error("paperWidth: expected 80mm or 58mm"));
      if (!width) return fail(res, 400, width.error().text());
      j.paperWidth = *width;
    }
    if (hasText + hasB64 + sample != 1)
      return fail(res, 400, "give exactly one of \"text\", \"escposBase64\" and \"sample\"");
    if (hasText && text.empty()) return fail(res, 400, "the job is empty: \"text\" holds nothing to print");
    if (sample) {
      SampleReceipt fields;
      if (!j.rebateRef.empty()) fields.rebateRef = j.rebateRef;
      fields.paperWidth = j.paperWidth;
      j.bytes = sampleReceipt(fields);
    } else if (hasText) {
      j.bytes = textReceipt(text);
    } else {
      Result<std::string> bytes = decodeBase64InPlace(std::move(b64));
      if (!bytes) return fail(res, 400, "escposBase64: " + bytes.error().text());
      j.bytes = std::move(*bytes);
    }
  } else if (type == "text/plain") {
    if (raw.empty()) return fail(res, 400, "the job is empty: the body holds no text to print");
    j.bytes = textReceipt(raw);
  } else {
    j.bytes = std::move(raw);  // raw ESC/POS, whatever the type says
  }
  if (j.bytes.empty()) return fail(res, 400, "the job is empty: the body holds no bytes to print");
  j.text = previewEscpos(std::string_view(j.bytes).substr(0, kSearchedBytes), PreviewStyle::TextOnly);
  Result<JobRecord> added = store_.add(std::move(j));
  if (!added) return fail(res, 507, added.error().text());
  log(added->id + " queued (" + std::to_string(added->size) + " bytes" +
      (added->rebateRef.empty() ? "" : ", rebate " + added->rebateRef) + ")");
  reply(res, 201, jobView(*added));
}

void Routes::reprint(Req req, Res res, Body) {
  Result<JobRecord> j = store_.reprint(req.matches[1].str());
  if (!j) return refuse(res, j.error());
  log(j->id + " queued to print " + j->reprintOf + " again");
  reply(res, 201, jobView(*j));
}

void Routes::cancel(Req req, Res res, Body) {
  Result<JobRecord> j = store_.cancel(req.matches[1].str());
  if (!j) return refuse(res, j.error());
  log(j->id + " cancelled");
  reply(res, 200, jobView(*j));
}

void Routes::listJobs(Req req, Res res) {
  for (const char* name : kPageParams)
    if (req.has_param(name)) return jobFeed(req, res);
  Preview preview = req.get_param_value("preview") == "0" ? Preview::Without : Preview::With;
  // Every job, oldest first, made a piece at a time as the answer goes out: however many
  // jobs there are and however many ask at once, each answer holds about one piece.
  // A job is as it is when its piece is made; jobs queued meanwhile are left out, and
  // those forgotten meanwhile too.
  const size_t last = store_.lastNumber();
  res.set_chunked_content_provider("application/json; charset=utf-8",
                                   [this, preview, last, after = size_t{0}, first = true](size_t, httplib::DataSink& sink) mutable {
                                     std::string piece = first ? "[" : "";
                                     std::optional<JobRecord> j;
                                     while (piece.size() < kPiece && (j = store_.jobAfter(after, last))) {
                                       piece += (first ? "" : ",") + dump(jobView(*j, preview));
                                       after = j->number;
                                       first = false;
                                     }
                                     const bool end = piece.size() < kPiece;
                                     if (end) piece += "]";
                                     if (!sink.write(piece.data(), piece.size())) return false;
                                     if (end) sink.done();
                                     return true;
                                   });
}

// What the page reads: `limit` (and `before`) give a page of jobs, newest first,
// with the cursor of the next older page; `since` gives the jobs changed after
// that store version, or `reset` when the page had better load afresh. Either
// takes a filter (`state`, `q`): then `since` also names the changed jobs that
// no longer pass it (`gone`). Both count the jobs of each state.
void Routes::jobFeed(Req req, Res res) {
  std::optional<uint64_t> limit = uintParam(req, "limit", kPageJobs, kMaxPageJobs, res);
  std::optional<uint64_t> before = uintParam(req, "before", 0, UINT64_MAX, res);
  std::optional<uint64_t> since = uintParam(req, "since", 0, UINT64_MAX, res);
  if (!limit || !before || !since) return;
  if (*limit == 0) return fail(res, 400, "limit: expected at least 1");
  std::optional<JobFilter> filter = filterParams(req, res);
  if (!filter) return;
  // One read at a time: each copies up to 500 jobs with their texts.
  std::lock_guard lock(feedMu_);
  auto views = [](const std::vector<JobRecord>& jobs) {
    json list = json::array();
    for (const JobRecord& j : jobs) list.push_back(listView(j));
    return list;
  };
  if (req.has_param("since")) {
    JobStore::JobChanges changes = store_.changedSince(*since, kMaxChanges, *filter);
    return reply(res, 200, {{"version", changes.version}, {"total", changes.total}, {"jobs", views(changes.jobs)},
                            {"gone", changes.gone}, {"reset", changes.reset},
                            {"counts", countsView(changes.counts, *filter)}});
  }
  JobStore::JobPage page = store_.page(*limit, *before, *filter);
  reply(res, 200, {{"version", page.version}, {"total", page.total}, {"jobs", views(page.jobs)},
                   {"next", page.next ? json(page.next) : json(nullptr)}, {"counts", countsView(page.counts, *filter)}});
}

void Routes::showJob(Req req, Res res) {
  Result<JobRecord> j = store_.job(req.matches[1].str());
  if (!j) return refuse(res, j.error());
  reply(res, 200, jobView(*j));
}

void Routes::jobBytes(Req req, Res res) {
  Result<JobRecord> j = store_.job(req.matches[1].str());
  if (!j) return refuse(res, j.error());
  if (j->bytesDropped) return fail(res, 410, j->id + "'s bytes were dropped to keep the store within its bound");
  streamBytes(res, j->bytes, "application/octet-stream");
  res.set_header("Content-Disposition", "attachment; filename=\"" + j->id + ".bin\"");
}

// The job's receipt as the printer would print it, at the job's paper width or the one asked for.
void Routes::receiptImage(Req req, Res res) {
  Result<JobRecord> j = store_.job(req.matches[1].str());
  if (!j) return refuse(res, j.error());
  int width = j->paperWidth;
  if (req.has_param("paperWidth")) {
    Result<int> w = paperSize(req.get_param_value("paperWidth"));
    if (!w) return fail(res, 400, w.error().text());
    width = *w;
  }
  std::string model = store_.modelOf(*j);
  if (req.has_param("model")) {
    Result<std::string> m = modelChoice(req.get_param_value("model"));
    if (!m) return fail(res, 400, m.error().text());
    model = *m;
  }
  if (j->bytesDropped) return fail(res, 410, j->id + "'s bytes were dropped to keep the store within its bound");
  Result<RenderCache::Png> png = renders_.png(j->id, width, *j->bytes, model);
  if (!png) return fail(res, 500, png.error().text());
  res.set_content(**png, "image/png");
}

void Routes::listAgents(Req req, Res res) {
  Tokens tokens = req.get_param_value("showTokens") == "1" ? Tokens::Shown : Tokens::Masked;
  json list = json::array();
  std::time_t now = store_.now();
  for (const AgentRecord& a : store_.agents()) list.push_back(agentView(a, tokens, now));
  reply(res, 200, list);
}

void Routes::revoke(Req req, Res res, Body) {
  Result<AgentRecord> a = store_.revoke(req.matches[1].str());
  if (!a) return refuse(res, a.error());
  log("token of " + a->id + " revoked");
  reply(res, 200, agentView(*a, Tokens::Masked, store_.now()));
}

// Reads the body within kMaxBody, chunked or not: over the bound it answers 413 and
// reads no further. One over kSmallBody is read only with its share of the budget,
// taken whole for a declared length and as it grows for a chunked one; 503 when
// the share does not come within kBodyWait. False when it answered.
bool Routes::readBody(Req q, Res s, const httplib::ContentReader& reader, ByteBudget::Share& share, Body body) {
  const uint64_t declared = q.get_header_value<uint64_t>("Content-Length");
  // What the handler makes of a body as it works, over the body itself: a JSON text's
  // parser holds each string twice more, and a text job is a receipt made from it.
  const size_t factor = mediaType(q) == "application/json" ? 4 : 2;
  // A declared length over the bound is read and thrown away by the server, so that
  // the client, still sending, gets the answer.
  const bool declaredOver = declared > kMaxBody;
  const auto deadline = std::chrono::steady_clock::now() + kBodyWait;
  bool over = false, waited = false;
  if (!declaredOver && declared > kSmallBody && !share.growTo(factor * declared, deadline)) waited = true;
  if (!waited) body.reserve(declaredOver ? 0 : declared);
  bool read = !waited && reader([&](const char* data, size_t n) {
    size_t size = body.size() + n;
    if (size > kMaxBody) return !(over = true);
    // A chunked body takes its share a MiB at a time.
    if (size > kSmallBody && !share.growTo(factor * std::min(kMaxBody, (size | 0xFFFFF) + 1), deadline))
      return !(waited = true);
    body.append(data, n);
    return true;
  });
  if (over || declaredOver) failAndClose(s, 413, tooLargeText());
  else if (waited) {
    s.set_header("Retry-After", "1");
    failAndClose(s, 503, "busy: other large bodies are being read; try again");
  } else if (!read) failAndClose(s, 400, "the body could not be read");
  return !over && !declaredOver && !waited && read;
}

std::string Routes::loggedPath(const std::string& path, const httplib::Response& res) {
  // An agent's requests may name it by its token: the log names it by its id, or not at all.
  constexpr std::string_view kAgents = "/operator/agents/";
  std::string_view p = path;
  if (p.substr(0, kAgents.size()) != kAgents) return clip(path, 300);
  std::string_view named = p.substr(kAgents.size(), p.find('/', kAgents.size()) - kAgents.size());
  if (named.empty() || named.substr(0, 6) == "agent-") return clip(path, 300);
  json answer = res.status == 200 ? json::parse(res.body, nullptr, false) : json();
  std::string id = answer.is_object() && answer.contains("id") && answer["id"].is_string()
                       ? answer["id"].get<std::string>()
                       : "(a token)";
  return clip(std::string(kAgents) + id + std::string(p.substr(kAgents.size() + named.size())), 300);
}

namespace {

// The requests with small answers, by method and path as sent; "*" stands for one
// segment of the path.
constexpr struct {
  std::string_view method, path;
} kLightRequests[] = {
    {"GET", "/"},
    {"GET", "/page.js"},
    {"GET", "/page.css"},
    {"GET", "/favicon.svg"},
    {"GET", "/favicon.ico"},
    {"GET", "/operator"},
    {"GET", "/operator/"},
    {"GET", "/operator/agents"},
    {"GET", "/operator/models"},
    {"POST", "/api/print-agent/pair"},
    {"PATCH", "/api/print-agent/jobs/*"},
    {"POST", "/operator/codes"},
    {"POST", "/operator/jobs"},
    {"POST", "/operator/jobs/*/reprint"},
    {"POST", "/operator/jobs/*/cancel"},
    {"POST", "/operator/agents/*/revoke"},
    {"POST", "/operator/agents/*/model"},
};

bool pathMatches(std::string_view path, std::string_view pattern) {
  for (;;) {
    size_t star = pattern.find('*');
    if (star == std::string_view::npos) return path == pattern;
    if (path.substr(0, star) != pattern.substr(0, star)) return false;
    size_t segment = path.find('/', star);
    if (segment == star) return false;  // an empty segment
    path.remove_prefix(segment == std::string_view::npos ? path.size() : segment);
    pattern.remove_prefix(star + 1);
  }
}

// Whether the query names a parameter of the page's reads.
bool pageRead(std::string_view query) {
  while (!query.empty()) {
    std::string_view pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    for (const char* name : kPageParams)
      if (pair.substr(0, pair.find('=')) == name) return true;
  }
  return false;
}

}  // namespace

bool Routes::answersLight(std::string_view requestLine) {
  std::string_view method = requestLine.substr(0, requestLine.find(' '));
  std::string_view target = requestLine.substr(std::min(requestLine.size(), method.size() + 1));
  target = target.substr(0, target.find(' '));
  std::string_view path = target.substr(0, target.find('?'));
  std::string_view query = target.substr(std::min(target.size(), path.size() + 1));
  if (method == "HEAD") method = "GET";
  if (method == "GET" && path == "/operator/jobs") return pageRead(query);
  for (const auto& r : kLightRequests)
    if (r.method == method && pathMatches(path, r.path)) return true;
  return false;
}

std::string Routes::earlyAnswer(std::string_view requestLine, int status, std::string_view message) {
  httplib::Response res;
  securityHeaders(res);
  fail(res, status, message);
  // "GET /path?query HTTP/1.1" logs as the server's own lines do: method and path.
  std::string_view method = requestLine.substr(0, requestLine.find(' '));
  std::string_view target = requestLine.substr(std::min(requestLine.size(), method.size() + 1));
  std::string path(target.substr(0, target.find_first_of(" ?")));
  log(std::string(clip(method, 20)) + " " + loggedPath(path, res) + " → " + std::to_string(status) + " (" +
      std::string(message) + ")");
  const char* reason = status == 408 ? "Request Timeout" : status == 431 ? "Request Header Fields Too Large"
                       : status == 503 ? "Service Unavailable" : "Bad Request";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const auto& [name, value] : res.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(res.body.size()) + "\r\nConnection: close\r\n";
  if (status == 503) out += "Retry-After: 1\r\n";
  return out + "\r\n" + res.body;
}

// The printer model an agent's jobs are drawn for: {"model"} or ?model=, "" or null for none.
void Routes::agentModel(Req req, Res res, Body text) {
  std::string name = req.get_param_value("model");
  if (!req.has_param("model")) {
    std::optional<json> body = parseObject(text, res, EmptyBody::Refused);
    if (!body || !textMember(*body, "model", &name, res)) return;
  }
  Result<std::string> model = modelChoice(name);
  if (!model) return fail(res, 400, model.error().text());
  Result<AgentRecord> a = store_.setAgentModel(req.matches[1].str(), *model);
  if (!a) return refuse(res, a.error());
  log(a->id + "'s jobs are drawn for " + (a->model.empty() ? std::string("the default model") : "the " + a->model + " model"));
  reply(res, 200, agentView(*a, Tokens::Masked, store_.now()));
}

// The printer models a job or an agent may name, for the page's choices.
void Routes::listModels(Req, Res res) {
  json list = json::array();
  for (receipt::PrinterModel m : receipt::kAllModels)
    list.push_back({{"name", receipt::modelName(m)}, {"title", receipt::modelTitle(m)}});
  reply(res, 200, {{"models", list}, {"default", receipt::modelName(receipt::kDefaultModel)}});
}

void Routes::log(const std::string& line) {
  std::string escaped = escapeControls(line);
  log_(escaped.size() > kMaxLogLine ? clip(escaped, kMaxLogLine) : escaped);
}

void Routes::install(httplib::Server& server) {
  auto to = [this](void (Routes::*handler)(Req, Res)) {
    return [this, handler](Req q, Res s) { (this->*handler)(q, s); };
  };
  // A handler that takes a body gets it whole (see readBody), and holds its share of
  // the bodies' budget until it has answered.
  auto withBody = [this](void (Routes::*handler)(Req, Res, Body)) {
    return [this, handler](Req q, Res s, const httplib::ContentReader& reader) {
      ByteBudget::Share share(bodies_);
      std::string body;
      if (readBody(q, s, reader, share, body)) (this->*handler)(q, s, body);
    };
  };
  // Any other request with a body is answered 404 before the body is read.
  auto noSuchEndpoint = [](Req q, Res s, const httplib::ContentReader&) {
    failAndClose(s, 404, "no such endpoint: " + q.method + " " + clip(q.path, 200));
  };

  server.set_pre_routing_handler([this](Req q, Res s) {
    securityHeaders(s);
    return refused(q, s) ? httplib::Server::HandlerResponse::Handled : httplib::Server::HandlerResponse::Unhandled;
  });
  server.Post("/api/print-agent/pair", withBody(&Routes::pair));
  server.Get("/api/print-agent/jobs", to(&Routes::claim));
  server.Patch(R"(/api/print-agent/jobs/([^/]*))", withBody(&Routes::report));
  server.Post("/operator/codes", withBody(&Routes::issueCode));
  server.Post("/operator/jobs", withBody(&Routes::queueJob));
  server.Post(R"(/operator/jobs/([^/]+)/reprint)", withBody(&Routes::reprint));
  server.Post(R"(/operator/jobs/([^/]+)/cancel)", withBody(&Routes::cancel));
  server.Post(R"(/operator/agents/([^/]+)/revoke)", withBody(&Routes::revoke));
  server.Post(R"(/operator/agents/([^/]+)/model)", withBody(&Routes::agentModel));
  // After every route that takes a body: the first route that matches answers.
  server.Post(".*", noSuchEndpoint);
  server.Put(".*", noSuchEndpoint);
  server.Patch(".*", noSuchEndpoint);
  server.Delete(".*", noSuchEndpoint);
  // The page's files; /favicon.ico, which browsers ask for on their own, is its icon.
  server.Get(R"(/|/[a-z]+\.(css|js|svg)|/favicon\.ico)", [](Req q, Res s) {
    const PageFile* f = pageFile(q.path == "/favicon.ico" ? "/favicon.svg" : q.path);
    if (!f) return fail(s, 404, "no such endpoint: GET " + clip(q.path, 200));
    s.set_content(f->body.data(), f->body.size(), std::string(f->type).c_str());
  });
  server.Get("/operator/?", [](Req, Res s) { s.set_redirect("/"); });
  server.Get("/operator/jobs", to(&Routes::listJobs));
  server.Get(R"(/operator/jobs/([^/]+))", to(&Routes::showJob));
  server.Get(R"(/operator/jobs/([^/]+)/escpos)", to(&Routes::jobBytes));
  server.Get(R"(/operator/jobs/([^/]+)/receipt\.png)", to(&Routes::receiptImage));
  server.Get("/operator/agents", to(&Routes::listAgents));
  server.Get("/operator/models", to(&Routes::listModels));

  server.set_payload_max_length(kMaxBody);
  // Statuses the server sets on its own (no route, a body too large) get a JSON body too.
  server.set_error_handler(httplib::Server::HandlerWithResponse([](Req q, Res s) {
    securityHeaders(s);
    if (!s.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
    std::string what =
        s.status == 404 ? "no such endpoint: " + q.method + " " + clip(q.path, 200) : statusText(s.status);
    s.set_content(dump(json{{"error", what}}), "application/json");
    return httplib::Server::HandlerResponse::Handled;
  }));
  server.set_exception_handler([](Req, Res s, std::exception_ptr) {
    s.status = 500;
    securityHeaders(s);
    s.set_content(dump(json{{"error", "internal error"}}), "application/json");
  });
  server.set_logger([this](Req q, const httplib::Response& s) {
    std::string line = q.method + " " + loggedPath(q.path, s) + " → " + std::to_string(s.status);
    if (s.status >= 400) {
      json body = json::parse(s.body, nullptr, false);
      if (body.is_object() && body.contains("error") && body["error"].is_string())
        line += " (" + body["error"].get<std::string>() + ")";
    }
    log(line);
  });
}
