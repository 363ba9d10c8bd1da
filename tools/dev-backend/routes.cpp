#include "routes.hpp"

#include <httplib.h>

#include <charconv>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>

#include "base64.hpp"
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
// among them) when the client accepts it; the charset parameter keeps JSON out of that list.
enum class Compress { IfSmall, Never };
void reply(httplib::Response& res, int status, const json& body, Compress compress = Compress::IfSmall) {
  res.status = status;
  std::string text = dump(body);
  bool small = compress == Compress::IfSmall && text.size() <= kMaxCompressed;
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

// A store's refusal: 404 for what does not exist, 409 for a conflict with the state.
void refuse(httplib::Response& res, const Error& e) { fail(res, e.kind() == ErrorKind::NotExist ? 404 : 409, e.text()); }

// The body as a JSON object; an empty body counts as {} when `emptyIsObject`.
enum class EmptyBody { Refused, IsObject };
std::optional<json> parseObject(const std::string& text, httplib::Response& res, EmptyBody empty) {
  if (text.empty() && empty == EmptyBody::IsObject) return json::object();
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) {
    fail(res, 400, "body is not valid JSON");
    return std::nullopt;
  }
  if (!j.is_object()) {
    fail(res, 400, "body must be a JSON object");
    return std::nullopt;
  }
  return j;
}

// Reads an optional text member; false (with a 400 answer) when it holds anything else.
bool textMember(const json& obj, const char* name, std::string* out, httplib::Response& res) {
  auto it = obj.find(name);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) {
    fail(res, 400, std::string(name) + ": expected a string");
    return false;
  }
  *out = it->get<std::string>();
  return true;
}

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

enum class Preview { Without, With };
json jobView(const JobRecord& j, Preview preview = Preview::With) {
  json v = {{"id", j.id},
            {"format", j.format},
            {"rebateRef", j.rebateRef},
            {"createdAt", isoTime(j.createdAt)},
            {"updatedAt", isoTime(j.updatedAt)},
            {"status", statusName(j.status)},
            {"error", j.error},
            {"agentId", j.agentId},
            {"agentName", j.agentName},
            {"claimedAt", isoTime(j.claimedAt)},
            {"reportedAt", isoTime(j.reportedAt)},
            {"size", j.size},
            {"bytesDropped", j.bytesDropped},
            {"leaseExpiries", j.leaseExpiries},
            {"reprintOf", j.reprintOf},
            {"paperWidth", j.paperWidth},
            {"model", j.model},
            {"version", j.version}};
  if (preview == Preview::With) v["preview"] = previewEscpos(*j.bytes);
  return v;
}

// A job as a list answer gives it: without its preview, each long text cut (`clipped`),
// and the whole error's size.
json listView(const JobRecord& j) {
  json v = jobView(j, Preview::Without);
  bool clipped = false;
  for (const char* name : {"error", "rebateRef", "agentName"}) {
    const std::string& text = v[name].get_ref<const std::string&>();
    if (text.size() <= kListText) continue;
    v[name] = std::string(headOf(text, kListText)) + "…";
    clipped = true;
  }
  v["clipped"] = clipped;
  v["errorSize"] = j.error.size();
  return v;
}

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
  if (!textMember(*body, "code", &code, res) || !textMember(*body, "name", &name, res) ||
      !textMember(*body, "platform", &platform, res))
    return;
  if (code.empty()) return fail(res, 400, "code: required");
  Result<AgentRecord> a = store_.pair(code, name, platform);
  if (!a) return refuse(res, a.error());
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
  // Never compressed: squeezing 16 MiB takes longer than the agent waits for it.
  reply(res, 200, {{"id", j->id}, {"format", j->format}, {"rebateRef", j->rebateRef},
                   {"escposBase64", encodeBase64(*j->bytes)}, {"createdAt", isoTime(j->createdAt)}},
        Compress::Never);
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

void Routes::issueCode(Req, Res res, Body text) {
  std::optional<json> body = parseObject(text, res, EmptyBody::IsObject);
  if (!body) return;
  std::string agentName;
  if (!textMember(*body, "agentName", &agentName, res)) return;
  std::string code = store_.issueCode(agentName);
  log("pairing code " + code + " issued");
  reply(res, 201, {{"code", code}});
}

// A new job's query parameters: format, rebateRef, paperWidth and model. False
// when one is refused (the answer is set).
static bool jobParams(const httplib::Request& req, NewJob& j, httplib::Response& res) {
  j.format = req.has_param("format") ? req.get_param_value("format") : "escpos";
  j.rebateRef = req.get_param_value("rebateRef");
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
        !textMember(*body, "format", &j.format, res) || !textMember(*body, "rebateRef", &j.rebateRef, res) ||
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
      Result<std::string> bytes = decodeBase64(b64);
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
  for (const char* name : {"limit", "before", "since", "state", "q"})
    if (req.has_param(name)) return jobFeed(req, res);
  Preview preview = req.get_param_value("preview") == "0" ? Preview::Without : Preview::With;
  json list = json::array();
  for (const JobRecord& j : store_.jobs()) list.push_back(jobView(j, preview));
  reply(res, 200, list);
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
  res.set_content(*j->bytes, "application/octet-stream");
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
  // A handler that takes a body gets it whole, read within kMaxBody whether it is
  // chunked or not; over the bound it answers 413 and reads no further.
  auto withBody = [this](void (Routes::*handler)(Req, Res, Body)) {
    return [this, handler](Req q, Res s, const httplib::ContentReader& reader) {
      // A declared length over the bound is read and thrown away by the server, so that
      // the client, still sending, gets the answer.
      bool declaredOver = q.get_header_value<uint64_t>("Content-Length") > kMaxBody;
      std::string body;
      body.reserve(declaredOver ? 0 : q.get_header_value<uint64_t>("Content-Length"));
      bool over = false;
      bool read = reader([&](const char* data, size_t n) {
        if (body.size() + n > kMaxBody) return !(over = true);
        body.append(data, n);
        return true;
      });
      if (over || declaredOver) return failAndClose(s, 413, tooLargeText());
      if (!read) return failAndClose(s, 400, "the body could not be read");
      (this->*handler)(q, s, body);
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
    std::string line = q.method + " " + clip(q.path, 300) + " → " + std::to_string(s.status);
    if (s.status >= 400) {
      json body = json::parse(s.body, nullptr, false);
      if (body.is_object() && body.contains("error") && body["error"].is_string())
        line += " (" + body["error"].get<std::string>() + ")";
    }
    log(line);
  });
}
