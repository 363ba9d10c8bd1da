#include "dev_backend.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "base64.hpp"
#include "dev_page.hpp"
#include "escpos_preview.hpp"
#include "log.hpp"
#include "receipt_render.hpp"
#include "sample_receipt.hpp"

using nlohmann::json;

namespace {

constexpr size_t kMaxBody = 16 << 20;

struct Agent {
  std::string id, name, platform, token, pairedAt, lastSeenAt;
  bool revoked = false;
};

struct JobRecord {
  std::string id, format, rebateRef, createdAt;
  std::string bytes;
  int paperWidth = kPaper80mm;
  std::string status = "queued";  // queued, printing, done or failed
  std::string error, agentId, claimedAt, reportedAt;
  std::map<int, std::string> png;  // the receipt drawn at a paper width, once asked for
};

// The token as operators see it: enough to tell tokens apart, not enough to use one.
std::string maskToken(const std::string& token) {
  if (token.size() < 16) return std::string(token.size(), '*');
  return token.substr(0, 8) + "…" + token.substr(token.size() - 4);
}

enum class Tokens { Masked, Shown };

// Text for a JSON answer; invalid UTF-8 is replaced rather than thrown on.
std::string dump(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dump(body), "application/json");
}

void fail(httplib::Response& res, int status, std::string_view message) {
  reply(res, status, json{{"error", message}});
}

// Upper case without blanks and dashes, as codes are compared.
std::string normalizeCode(std::string_view code) {
  std::string out;
  for (char c : code) {
    if (c == ' ' || c == '-' || c == '\t' || c == '\r' || c == '\n') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

// The body as a JSON object; an empty body counts as {} when `emptyIsObject`.
enum class EmptyBody { Refused, IsObject };
std::optional<json> parseObject(const httplib::Request& req, httplib::Response& res, EmptyBody empty) {
  if (req.body.empty() && empty == EmptyBody::IsObject) return json::object();
  json j = json::parse(req.body, nullptr, false);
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

std::string statusText(int status) {
  switch (status) {
    case 400: return "bad request (malformed HTTP; a POST without a body needs Content-Length: 0)";
    case 404: return "not found";
    case 405: return "method not allowed";
    case 413: return "body too large";
    case 415: return "unsupported media type";
    default: return "HTTP " + std::to_string(status);
  }
}

}  // namespace

struct DevBackend::Impl {
  DevBackendOptions options;
  httplib::Server server;
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> serving{false};

  std::mutex mu;  // guards everything below
  std::vector<Agent> agents;
  std::map<std::string, std::string> codes;  // pending code → agent name chosen by the operator
  std::deque<JobRecord> jobs;
  int nextJob = 1;
  std::mt19937_64 rng{std::random_device{}()};

  explicit Impl(DevBackendOptions o) : options(std::move(o)) {
    if (!options.log) options.log = [](std::string_view line) { logPrint(line); };
    if (!options.clock) options.clock = [] { return std::time(nullptr); };
    routes();
  }

  void log(const std::string& line) { options.log(line); }

  std::string now() {
    std::time_t t = options.clock();
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
  }

  std::string randomText(std::string_view alphabet, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += alphabet[rng() % alphabet.size()];
    return out;
  }

  Agent* agentByToken(std::string_view token) {
    for (Agent& a : agents)
      if (a.token == token) return &a;
    return nullptr;
  }

  JobRecord* job(std::string_view id) {
    for (JobRecord& j : jobs)
      if (j.id == id) return &j;
    return nullptr;
  }

  // The agent behind the request's bearer token; answers 401 when there is none.
  Agent* authorize(const httplib::Request& req, httplib::Response& res) {
    std::string header = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    if (header.compare(0, kBearer.size(), kBearer) != 0 || header.size() == kBearer.size()) {
      fail(res, 401, "missing bearer token");
      return nullptr;
    }
    Agent* a = agentByToken(std::string_view(header).substr(kBearer.size()));
    if (!a) {
      fail(res, 401, "unknown token");
      return nullptr;
    }
    a->lastSeenAt = now();
    if (a->revoked) {
      fail(res, 401, "token revoked");
      return nullptr;
    }
    return a;
  }

  static json agentView(const Agent& a, Tokens tokens) {
    return {{"id", a.id},
            {"name", a.name},
            {"platform", a.platform},
            {"pairedAt", a.pairedAt},
            {"lastSeenAt", a.lastSeenAt},
            {"token", tokens == Tokens::Shown ? a.token : maskToken(a.token)},
            {"revoked", a.revoked}};
  }

  enum class Preview { Without, With };
  static json jobView(const JobRecord& j, Preview preview = Preview::With) {
    json v = {{"id", j.id},
            {"format", j.format},
            {"rebateRef", j.rebateRef},
            {"createdAt", j.createdAt},
            {"status", j.status},
            {"error", j.error},
            {"agentId", j.agentId},
            {"claimedAt", j.claimedAt},
            {"reportedAt", j.reportedAt},
            {"size", j.bytes.size()},
            {"paperWidth", j.paperWidth}};
    if (preview == Preview::With) v["preview"] = previewEscpos(j.bytes);
    return v;
  }

  // --- the agent's requests ---

  void pair(const httplib::Request& req, httplib::Response& res) {
    std::optional<json> body = parseObject(req, res, EmptyBody::Refused);
    if (!body) return;
    std::string code, name, platform;
    if (!textMember(*body, "code", &code, res) || !textMember(*body, "name", &name, res) ||
        !textMember(*body, "platform", &platform, res))
      return;
    if (code.empty()) return fail(res, 400, "code: required");
    std::lock_guard lock(mu);
    auto it = codes.find(normalizeCode(code));
    if (it == codes.end()) return fail(res, 404, "unknown or already used pairing code");
    Agent a;
    a.id = "agent-" + std::to_string(agents.size() + 1);
    a.name = !it->second.empty() ? it->second : !name.empty() ? name : "Print Agent " + a.id.substr(6);
    a.platform = platform;
    a.token = "twa_" + randomText("0123456789abcdef", 40);
    a.pairedAt = a.lastSeenAt = now();
    codes.erase(it);
    agents.push_back(a);
    log("paired " + a.id + " \"" + a.name + "\" (platform " + (platform.empty() ? "unknown" : platform) + ")");
    reply(res, 200, {{"token", a.token}, {"agentId", a.id}, {"agentName", a.name}});
  }

  void claim(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    Agent* a = authorize(req, res);
    if (!a) return;
    for (JobRecord& j : jobs) {
      if (j.status != "queued") continue;
      j.status = "printing";
      j.agentId = a->id;
      j.claimedAt = now();
      log(j.id + " claimed by " + a->id);
      reply(res, 200, {{"id", j.id}, {"format", j.format}, {"rebateRef", j.rebateRef},
                       {"escposBase64", encodeBase64(j.bytes)}, {"createdAt", j.createdAt}});
      return;
    }
    res.status = 204;
  }

  void report(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    Agent* a = authorize(req, res);
    if (!a) return;
    std::string id = req.matches[1];
    JobRecord* j = job(id);
    if (!j) return fail(res, 404, "no job " + (id.empty() ? "with an empty id" : id));
    std::optional<json> body = parseObject(req, res, EmptyBody::Refused);
    if (!body) return;
    std::string status, error;
    if (!textMember(*body, "status", &status, res) || !textMember(*body, "error", &error, res)) return;
    if (status != "done" && status != "failed")
      return fail(res, 400, "status: expected \"done\" or \"failed\"");
    if (j->status == "queued") return fail(res, 409, j->id + " has not been claimed");
    if (j->status != "printing") return fail(res, 409, j->id + " is already " + j->status);
    if (j->agentId != a->id) return fail(res, 409, j->id + " was claimed by " + j->agentId);
    j->status = status;
    j->error = status == "failed" ? error : "";
    j->reportedAt = now();
    log(j->id + " " + status + (status == "failed" ? ": " + error : ""));
    res.status = 204;
  }

  // --- the operator's requests ---

  void issueCode(const httplib::Request& req, httplib::Response& res) {
    std::optional<json> body = parseObject(req, res, EmptyBody::IsObject);
    if (!body) return;
    std::string agentName;
    if (!textMember(*body, "agentName", &agentName, res)) return;
    std::lock_guard lock(mu);
    std::string code;
    do {
      // No 0, O, 1 or I, which are easily mistaken for one another.
      code = randomText("ABCDEFGHJKLMNPQRSTUVWXYZ23456789", 8);
    } while (codes.count(code));
    codes[code] = agentName;
    log("pairing code " + code + " issued");
    reply(res, 201, {{"code", code}});
  }

  void queueJob(const httplib::Request& req, httplib::Response& res) {
    JobRecord j;
    j.format = req.has_param("format") ? req.get_param_value("format") : "escpos";
    j.rebateRef = req.get_param_value("rebateRef");
    if (req.has_param("paperWidth")) {
      Result<int> width = parsePaperWidth(req.get_param_value("paperWidth"));
      if (!width) return fail(res, 400, width.error().text());
      j.paperWidth = *width;
    }
    std::string type = req.get_header_value("Content-Type");
    type = type.substr(0, type.find(';'));
    if (type == "application/json") {
      std::optional<json> body = parseObject(req, res, EmptyBody::Refused);
      if (!body) return;
      std::string text, b64;
      if (!textMember(*body, "text", &text, res) || !textMember(*body, "escposBase64", &b64, res) ||
          !textMember(*body, "format", &j.format, res) || !textMember(*body, "rebateRef", &j.rebateRef, res))
        return;
      bool hasText = body->contains("text"), hasB64 = body->contains("escposBase64");
      bool sample = false;
      if (auto it = body->find("sample"); it != body->end() && !it->is_null()) {
        if (!it->is_boolean()) return fail(res, 400, "sample: expected true or false");
        sample = it->get<bool>();
      }
      if (auto it = body->find("paperWidth"); it != body->end() && !it->is_null()) {
        Result<int> width = it->is_number_integer() ? parsePaperWidth(std::to_string(it->get<long long>()))
                            : it->is_string()       ? parsePaperWidth(it->get<std::string>())
                                                    : Result<int>(Error("paperWidth: expected a number of dots"));
        if (!width) return fail(res, 400, width.error().text());
        j.paperWidth = *width;
      }
      if (hasText + hasB64 + sample != 1)
        return fail(res, 400, "give exactly one of \"text\", \"escposBase64\" and \"sample\"");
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
      j.bytes = textReceipt(req.body);
    } else {
      j.bytes = req.body;  // raw ESC/POS, whatever the type says
    }
    std::lock_guard lock(mu);
    j.id = "job-" + std::to_string(nextJob++);
    j.createdAt = now();
    log(j.id + " queued (" + std::to_string(j.bytes.size()) + " bytes" +
        (j.rebateRef.empty() ? "" : ", rebate " + j.rebateRef) + ")");
    jobs.push_back(std::move(j));
    reply(res, 201, jobView(jobs.back()));
  }

  void listJobs(const httplib::Request& req, httplib::Response& res) {
    Preview preview = req.get_param_value("preview") == "0" ? Preview::Without : Preview::With;
    std::lock_guard lock(mu);
    json list = json::array();
    for (const JobRecord& j : jobs) list.push_back(jobView(j, preview));
    reply(res, 200, list);
  }

  // The job's receipt as the printer would print it, at the job's paper width or the one asked for.
  void receiptImage(const httplib::Request& req, httplib::Response& res) {
    std::string id = req.matches[1];
    std::string bytes;
    int width = 0;
    {
      std::lock_guard lock(mu);
      const JobRecord* j = job(id);
      if (!j) return fail(res, 404, "no job " + id);
      width = j->paperWidth;
      if (req.has_param("paperWidth")) {
        Result<int> w = parsePaperWidth(req.get_param_value("paperWidth"));
        if (!w) return fail(res, 400, w.error().text());
        width = *w;
      }
      if (auto it = j->png.find(width); it != j->png.end()) return res.set_content(it->second, "image/png");
      bytes = j->bytes;
    }
    ReceiptOptions options;
    options.paperWidth = width;
    Result<std::string> png = receiptPng(renderReceipt(bytes, options));
    if (!png) return fail(res, 500, png.error().text());
    std::lock_guard lock(mu);
    if (JobRecord* j = job(id); j && j->png.size() < 4) j->png[width] = *png;
    res.set_content(*png, "image/png");
  }

  void showJob(const httplib::Request& req, httplib::Response& res, bool raw) {
    std::lock_guard lock(mu);
    std::string id = req.matches[1];
    const JobRecord* j = job(id);
    if (!j) return fail(res, 404, "no job " + id);
    if (!raw) return reply(res, 200, jobView(*j));
    res.set_content(j->bytes, "application/octet-stream");
    res.set_header("Content-Disposition", "attachment; filename=\"" + j->id + ".bin\"");
  }

  void listAgents(const httplib::Request& req, httplib::Response& res) {
    Tokens tokens = req.get_param_value("showTokens") == "1" ? Tokens::Shown : Tokens::Masked;
    std::lock_guard lock(mu);
    json list = json::array();
    for (const Agent& a : agents) list.push_back(agentView(a, tokens));
    reply(res, 200, list);
  }

  void revoke(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    std::string key = req.matches[1];
    for (Agent& a : agents) {
      if (a.id != key && a.token != key) continue;
      a.revoked = true;
      log("token of " + a.id + " revoked");
      return reply(res, 200, agentView(a, Tokens::Masked));
    }
    fail(res, 404, "no agent with the id or token " + key);
  }

  void routes() {
    using Req = const httplib::Request&;
    using Res = httplib::Response&;
    server.Post("/api/print-agent/pair", [this](Req q, Res s) { pair(q, s); });
    server.Get("/api/print-agent/jobs", [this](Req q, Res s) { claim(q, s); });
    server.Patch(R"(/api/print-agent/jobs/([^/]*))", [this](Req q, Res s) { report(q, s); });
    server.Post("/operator/codes", [this](Req q, Res s) { issueCode(q, s); });
    server.Post("/operator/jobs", [this](Req q, Res s) { queueJob(q, s); });
    server.Get("/", [](Req, Res s) { s.set_content(std::string(kDevPage), "text/html; charset=utf-8"); });
    server.Get("/operator/?", [](Req, Res s) { s.set_redirect("/"); });
    server.Get("/operator/jobs", [this](Req q, Res s) { listJobs(q, s); });
    server.Get(R"(/operator/jobs/([^/]+))", [this](Req q, Res s) { showJob(q, s, false); });
    server.Get(R"(/operator/jobs/([^/]+)/escpos)", [this](Req q, Res s) { showJob(q, s, true); });
    server.Get(R"(/operator/jobs/([^/]+)/receipt\.png)", [this](Req q, Res s) { receiptImage(q, s); });
    server.Get("/operator/agents", [this](Req q, Res s) { listAgents(q, s); });
    server.Post(R"(/operator/agents/([^/]+)/revoke)", [this](Req q, Res s) { revoke(q, s); });

    server.set_payload_max_length(kMaxBody);
    // Statuses the server sets on its own (no route, a body too large) get a JSON body too.
    server.set_error_handler(httplib::Server::HandlerWithResponse([](Req q, Res s) {
      if (!s.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
      std::string what = s.status == 404 ? "no such endpoint: " + q.method + " " + q.path : statusText(s.status);
      s.set_content(dump(json{{"error", what}}), "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }));
    server.set_exception_handler([](Req, Res s, std::exception_ptr) {
      s.status = 500;
      s.set_content(dump(json{{"error", "internal error"}}), "application/json");
    });
    server.set_logger([this](Req q, const httplib::Response& s) {
      std::string line = q.method + " " + q.path + " → " + std::to_string(s.status);
      if (s.status >= 400) {
        json body = json::parse(s.body, nullptr, false);
        if (body.is_object() && body.contains("error") && body["error"].is_string())
          line += " (" + body["error"].get<std::string>() + ")";
      }
      log(line);
    });
  }
};

DevBackend::DevBackend(DevBackendOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

DevBackend::~DevBackend() { stop(); }

Result<int> DevBackend::bind(int port) {
  if (port == 0) {
    int got = impl_->server.bind_to_any_port("127.0.0.1");
    if (got <= 0) return Error("bind 127.0.0.1: no free port");
    return got;
  }
  if (!impl_->server.bind_to_port("127.0.0.1", port))
    return Error("bind 127.0.0.1:" + std::to_string(port) + ": address in use or not permitted");
  return port;
}

Status DevBackend::serve() {
  impl_->serving = true;
  if (impl_->stopRequested) {
    impl_->serving = false;
    return okStatus();
  }
  bool ok = impl_->server.listen_after_bind();
  impl_->serving = false;
  if (!ok && !impl_->stopRequested) return Error("serve: the listening socket failed");
  return okStatus();
}

void DevBackend::stop() {
  impl_->stopRequested = true;
  // The server ignores stop() until its loop has begun; wait for that when serve() is under way.
  while (impl_->serving && !impl_->server.is_running())
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->server.stop();
}
