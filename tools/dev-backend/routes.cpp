#include "routes.hpp"

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "base64.hpp"
#include "dev_page.hpp"
#include "escpos_preview.hpp"
#include "job_store.hpp"
#include "receipt_render.hpp"
#include "render_cache.hpp"
#include "sample_receipt.hpp"

using nlohmann::json;

namespace {

constexpr size_t kMaxBody = 16 << 20;

// A time as the JSON API gives it: UTC in ISO 8601, or empty for "never".
std::string isoTime(std::time_t t) {
  if (t == 0) return "";
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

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

// A store's refusal: 404 for what does not exist, 409 for a conflict with the state.
void refuse(httplib::Response& res, const Error& e) { fail(res, e.kind() == ErrorKind::NotExist ? 404 : 409, e.text()); }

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

json agentView(const AgentRecord& a, Tokens tokens) {
  return {{"id", a.id},
          {"name", a.name},
          {"platform", a.platform},
          {"pairedAt", isoTime(a.pairedAt)},
          {"lastSeenAt", isoTime(a.lastSeen)},
          {"token", tokens == Tokens::Shown ? a.token : maskToken(a.token)},
          {"revoked", a.revoked}};
}

enum class Preview { Without, With };
json jobView(const JobRecord& j, Preview preview = Preview::With) {
  json v = {{"id", j.id},
            {"format", j.format},
            {"rebateRef", j.rebateRef},
            {"createdAt", isoTime(j.createdAt)},
            {"status", statusName(j.status)},
            {"error", j.error},
            {"agentId", j.agentId},
            {"claimedAt", isoTime(j.claimedAt)},
            {"reportedAt", isoTime(j.reportedAt)},
            {"size", j.bytes->size()},
            {"paperWidth", j.paperWidth}};
  if (preview == Preview::With) v["preview"] = previewEscpos(*j.bytes);
  return v;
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

// --- the agent's requests ---

void Routes::pair(Req req, Res res) {
  std::optional<json> body = parseObject(req, res, EmptyBody::Refused);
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
  log(j->id + " claimed by " + a->id);
  reply(res, 200, {{"id", j->id}, {"format", j->format}, {"rebateRef", j->rebateRef},
                   {"escposBase64", encodeBase64(*j->bytes)}, {"createdAt", isoTime(j->createdAt)}});
}

void Routes::report(Req req, Res res) {
  std::optional<AgentRecord> a = authorize(store_, req, res);
  if (!a) return;
  std::string id = req.matches[1];
  if (Result<JobRecord> j = store_.job(id); !j)
    return fail(res, 404, "no job " + (id.empty() ? std::string("with an empty id") : id));
  std::optional<json> body = parseObject(req, res, EmptyBody::Refused);
  if (!body) return;
  std::string status, error;
  if (!textMember(*body, "status", &status, res) || !textMember(*body, "error", &error, res)) return;
  if (status != "done" && status != "failed") return fail(res, 400, "status: expected \"done\" or \"failed\"");
  Result<JobRecord> j = store_.report(id, a->id, status == "done" ? JobStatus::Done : JobStatus::Failed, error);
  if (!j) return refuse(res, j.error());
  log(j->id + " " + status + (status == "failed" ? ": " + error : ""));
  res.status = 204;
}

// --- the operator's requests ---

void Routes::issueCode(Req req, Res res) {
  std::optional<json> body = parseObject(req, res, EmptyBody::IsObject);
  if (!body) return;
  std::string agentName;
  if (!textMember(*body, "agentName", &agentName, res)) return;
  std::string code = store_.issueCode(agentName);
  log("pairing code " + code + " issued");
  reply(res, 201, {{"code", code}});
}

void Routes::queueJob(Req req, Res res) {
  NewJob j;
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
  JobRecord added = store_.add(std::move(j));
  log(added.id + " queued (" + std::to_string(added.bytes->size()) + " bytes" +
      (added.rebateRef.empty() ? "" : ", rebate " + added.rebateRef) + ")");
  reply(res, 201, jobView(added));
}

void Routes::listJobs(Req req, Res res) {
  Preview preview = req.get_param_value("preview") == "0" ? Preview::Without : Preview::With;
  json list = json::array();
  for (const JobRecord& j : store_.jobs()) list.push_back(jobView(j, preview));
  reply(res, 200, list);
}

void Routes::showJob(Req req, Res res) {
  Result<JobRecord> j = store_.job(req.matches[1].str());
  if (!j) return refuse(res, j.error());
  reply(res, 200, jobView(*j));
}

void Routes::jobBytes(Req req, Res res) {
  Result<JobRecord> j = store_.job(req.matches[1].str());
  if (!j) return refuse(res, j.error());
  res.set_content(*j->bytes, "application/octet-stream");
  res.set_header("Content-Disposition", "attachment; filename=\"" + j->id + ".bin\"");
}

// The job's receipt as the printer would print it, at the job's paper width or the one asked for.
void Routes::receiptImage(Req req, Res res) {
  Result<JobRecord> j = store_.job(req.matches[1].str());
  if (!j) return refuse(res, j.error());
  int width = j->paperWidth;
  if (req.has_param("paperWidth")) {
    Result<int> w = parsePaperWidth(req.get_param_value("paperWidth"));
    if (!w) return fail(res, 400, w.error().text());
    width = *w;
  }
  Result<RenderCache::Png> png = renders_.png(j->id, width, *j->bytes);
  if (!png) return fail(res, 500, png.error().text());
  res.set_content(**png, "image/png");
}

void Routes::listAgents(Req req, Res res) {
  Tokens tokens = req.get_param_value("showTokens") == "1" ? Tokens::Shown : Tokens::Masked;
  json list = json::array();
  for (const AgentRecord& a : store_.agents()) list.push_back(agentView(a, tokens));
  reply(res, 200, list);
}

void Routes::revoke(Req req, Res res) {
  Result<AgentRecord> a = store_.revoke(req.matches[1].str());
  if (!a) return refuse(res, a.error());
  log("token of " + a->id + " revoked");
  reply(res, 200, agentView(*a, Tokens::Masked));
}

void Routes::install(httplib::Server& server) {
  auto to = [this](void (Routes::*handler)(Req, Res)) {
    return [this, handler](Req q, Res s) { (this->*handler)(q, s); };
  };
  server.Post("/api/print-agent/pair", to(&Routes::pair));
  server.Get("/api/print-agent/jobs", to(&Routes::claim));
  server.Patch(R"(/api/print-agent/jobs/([^/]*))", to(&Routes::report));
  server.Post("/operator/codes", to(&Routes::issueCode));
  server.Post("/operator/jobs", to(&Routes::queueJob));
  server.Get("/", [](Req, Res s) { s.set_content(std::string(kDevPage), "text/html; charset=utf-8"); });
  server.Get("/operator/?", [](Req, Res s) { s.set_redirect("/"); });
  server.Get("/operator/jobs", to(&Routes::listJobs));
  server.Get(R"(/operator/jobs/([^/]+))", to(&Routes::showJob));
  server.Get(R"(/operator/jobs/([^/]+)/escpos)", to(&Routes::jobBytes));
  server.Get(R"(/operator/jobs/([^/]+)/receipt\.png)", to(&Routes::receiptImage));
  server.Get("/operator/agents", to(&Routes::listAgents));
  server.Post(R"(/operator/agents/([^/]+)/revoke)", to(&Routes::revoke));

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
