#include "dev_backend.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "job_store.hpp"
#include "log.hpp"
#include "render_cache.hpp"
#include "routes.hpp"

struct DevBackend::Impl {
  DevBackendOptions options;
  JobStore store;
  RenderCache renders;
  Routes routes;
  httplib::Server server;
  std::atomic<bool> stopRequested{false};
  std::atomic<bool> serving{false};

  static DevBackendOptions withDefaults(DevBackendOptions o) {
    if (!o.log) o.log = [](std::string_view line) { logPrint(line); };
    if (!o.clock) o.clock = [] { return std::time(nullptr); };
    return o;
  }

  explicit Impl(DevBackendOptions o)
      : options(withDefaults(std::move(o))), store(options.clock), routes(store, renders, options.log) {
    routes.install(server);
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
