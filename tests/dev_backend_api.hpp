// The dev backend's HTTP API on 127.0.0.1 as the page's operator and a paired
// agent use it, for the tests, the screenshots and the benchmark: each call on
// a connection of its own, its answer waited for up to 60 s.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string>

class DevBackendApi {
 public:
  explicit DevBackendApi(int port = 0) : port_(port) {}

  // An operator's request, with the header the page sends.
  httplib::Result operatorPost(const std::string& path, const std::string& body,
                               const std::string& type = "application/json") const;
  // The queued job's id, or "".
  std::string queue(const nlohmann::json& job) const;
  // The token of an agent paired with `code`, or "".
  std::string pairWithCode(const std::string& code, const std::string& name, const std::string& platform = "linux") const;
  // The token of an agent paired with a code asked for now, or "".
  std::string pair(const std::string& name, const std::string& platform = "linux") const;
  // The id of the job the agent claimed, or "" when none was queued.
  std::string claim(const std::string& token) const;
  // The status of the report's answer; 0 without an answer.
  int report(const std::string& token, const std::string& id, const nlohmann::json& outcome) const;

 private:
  httplib::Client client() const;
  int port_;
};
