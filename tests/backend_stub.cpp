#include "backend_stub.hpp"

#include <cctype>

BackendStub::BackendStub() { route(); }

BackendStub::BackendStub(const std::string& certFile, const std::string& keyFile)
    : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str()), "https") {
  route();
}

namespace {

void answer(const CannedAnswer& a, httplib::Response& res) {
  if (a.respond) return a.respond(res);
  res.status = a.status;
  res.set_content(a.body, "application/json");
}

}  // namespace

void BackendStub::route() {
  auto record = [this](const httplib::Request& req) {
    RecordedRequest r{req.method, req.target, {}, req.body};
    for (const auto& [k, v] : req.headers) {
      std::string name = k;
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = v;
    }
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(r));
    cv_.notify_all();
  };
  server_.http().Post("/api/print-agent/pair", [this, record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard lock(mu_);
    answer(pair_, res);
  });
  server_.http().Get("/api/print-agent/jobs", [this, record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard lock(mu_);
    if (claims_.empty()) {
      res.status = 204;
      return;
    }
    CannedAnswer a = claims_.front();
    claims_.pop_front();
    answer(a, res);
  });
  server_.http().Patch(R"(/api/print-agent/jobs/.*)", [this, record](const httplib::Request& req, httplib::Response& res) {
    record(req);
    std::lock_guard lock(mu_);
    res.status = reportStatus_;
  });
  server_.start();
}

BackendStub::~BackendStub() { server_.stop(); }

std::string BackendStub::url() const { return server_.url(); }

void BackendStub::queueClaimAnswer(CannedAnswer answer) {
  std::lock_guard lock(mu_);
  claims_.push_back(std::move(answer));
}

void BackendStub::setPairAnswer(CannedAnswer answer) {
  std::lock_guard lock(mu_);
  pair_ = std::move(answer);
}

void BackendStub::setReportStatus(int status) {
  std::lock_guard lock(mu_);
  reportStatus_ = status;
}

std::vector<RecordedRequest> BackendStub::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool BackendStub::waitFor(const std::function<bool(const RecordedRequest&)>& match, size_t count,
                          std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    size_t n = 0;
    for (const auto& r : requests_) n += match(r) ? 1 : 0;
    return n >= count;
  });
}
