#include "dev_backend_api.hpp"

#include <chrono>

using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// `key` of a JSON object answered with `status`, or "".
std::string answered(const httplib::Result& r, int status, const char* key) {
  if (!r || r->status != status) return "";
  json j = json::parse(r->body, nullptr, false);
  return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
}

std::string bearer(const std::string& token) { return "Bearer " + token; }

}  // namespace

httplib::Client DevBackendApi::client() const {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(60s);
  return c;
}

httplib::Result DevBackendApi::operatorPost(const std::string& path, const std::string& body,
                                            const std::string& type) const {
  return client().Post(path, {{"X-Tarnwick-Operator", "1"}}, body, type);
}

std::string DevBackendApi::queue(const json& job) const { return answered(operatorPost("/operator/jobs", job.dump()), 201, "id"); }

std::string DevBackendApi::pairWithCode(const std::string& code, const std::string& name, const std::string& platform) const {
  json body = {{"code", code}, {"name", name}, {"platform", platform}};
  return answered(client().Post("/api/print-agent/pair", body.dump(), "application/json"), 200, "token");
}

std::string DevBackendApi::pair(const std::string& name, const std::string& platform) const {
  std::string code = answered(operatorPost("/operator/codes", "{}"), 201, "code");
  return code.empty() ? "" : pairWithCode(code, name, platform);
}

std::string DevBackendApi::claim(const std::string& token) const {
  return answered(client().Get("/api/print-agent/jobs", {{"Authorization", bearer(token)}}), 200, "id");
}

int DevBackendApi::report(const std::string& token, const std::string& id, const json& outcome) const {
  auto r = client().Patch("/api/print-agent/jobs/" + id, {{"Authorization", bearer(token)}}, outcome.dump(),
                          "application/json");
  return r ? r->status : 0;
}
