// A backend for end-to-end tests: a real HTTP server on 127.0.0.1 that answers
// the agent's pairing, claim and report requests and records every request.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "test_server.hpp"

struct RecordedRequest {
  std::string method;
  std::string path;  // as sent, not decoded
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct CannedAnswer {
  int status = 200;
  std::string body;
  // When set, makes the answer in place of status and body (a redirect, a
  // streamed or encoded body).
  std::function<void(httplib::Response&)> respond = {};
};

class BackendStub {
 public:
  BackendStub();
  // Over TLS with this certificate and key: url() then begins with "https://".
  BackendStub(const std::string& certFile, const std::string& keyFile);
  ~BackendStub();
  BackendStub(const BackendStub&) = delete;
  BackendStub& operator=(const BackendStub&) = delete;

  // "http://127.0.0.1:PORT" (or https)
  std::string url() const;
  // The next claims are answered with these, in order; then 204.
  void queueClaimAnswer(CannedAnswer answer);
  // Every pairing request is answered with this.
  void setPairAnswer(CannedAnswer answer);
  // Every report is answered with this status (204 by default).
  void setReportStatus(int status);

  std::vector<RecordedRequest> requests() const;
  // Waits until `count` requests satisfy `match`; false on timeout.
  bool waitFor(const std::function<bool(const RecordedRequest&)>& match, size_t count = 1,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  void route();

  LocalServer server_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  std::deque<CannedAnswer> claims_;
  CannedAnswer pair_{200, R"({"token":"tok-new","agentId":"a1","agentName":"Front Desk"})"};
  int reportStatus_ = 204;
};
