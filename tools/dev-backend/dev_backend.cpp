#include "dev_backend.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "job_store.hpp"
#include "log.hpp"
#include "render_cache.hpp"
#include "routes.hpp"

namespace {

// Threads that answer connections, and connections taken at once (the others wait
// in the listening socket's backlog). Slow clients hold a thread each until their
// read timeout; there are far more threads than a browser opens connections.
constexpr size_t kWorkers = 32;
constexpr size_t kMaxWaitingConnections = 64;
// A request's header lines and body must keep coming: a client silent for this
// long is dropped, as is an idle kept-alive connection.
constexpr auto kReadTimeout = std::chrono::seconds(2);
constexpr auto kKeepAliveTimeout = std::chrono::seconds(2);
constexpr auto kWriteTimeout = std::chrono::seconds(5);

// The server's connection queue: kWorkers threads, and at most
// kMaxWaitingConnections accepted connections waiting for one.
class ConnectionPool : public httplib::TaskQueue {
 public:
  explicit ConnectionPool(std::atomic<bool>& stopping) : stopping_(stopping) {
    for (size_t i = 0; i < kWorkers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~ConnectionPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    // Blocks the accepting thread while too many wait; stopping lets it through.
    while (waiting_.size() >= kMaxWaitingConnections && !stopping_)
      room_.wait_for(lock, std::chrono::milliseconds(100));
    waiting_.push_back(std::move(fn));
    ready_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mu_);
      if (done_) return;
      done_ = true;
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void work() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return !waiting_.empty() || done_; });
        if (waiting_.empty()) return;
        fn = std::move(waiting_.front());
        waiting_.pop_front();
      }
      room_.notify_one();
      fn();
    }
  }

  std::atomic<bool>& stopping_;
  std::mutex mu_;
  std::condition_variable ready_, room_;
  std::deque<std::function<void()>> waiting_;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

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

  Impl(DevBackendOptions o, JobStoreLimits limits)
      : options(withDefaults(std::move(o))), store(options.clock, limits), routes(store, renders, options.log) {
    routes.install(server);
    server.new_task_queue = [this] { return new ConnectionPool(stopRequested); };
    // Without it, Nagle's algorithm meets the client's delayed acknowledgement and
    // every answer on a kept-alive connection waits about 40 ms.
    server.set_tcp_nodelay(true);
    server.set_read_timeout(kReadTimeout);
    server.set_write_timeout(kWriteTimeout);
    server.set_keep_alive_timeout(kKeepAliveTimeout.count());
  }
};

DevBackend::DevBackend(DevBackendOptions options, JobStoreLimits limits)
    : impl_(std::make_unique<Impl>(std::move(options), limits)) {}

DevBackend::~DevBackend() { stop(); }

Result<int> DevBackend::bind(int port) {
  if (port == 0) {
    int got = impl_->server.bind_to_any_port("127.0.0.1");
    if (got <= 0) return Error("bind 127.0.0.1: no free port");
    impl_->routes.setPort(got);
    return got;
  }
  if (!impl_->server.bind_to_port("127.0.0.1", port))
    return Error("bind 127.0.0.1:" + std::to_string(port) + ": address in use or not permitted");
  impl_->routes.setPort(port);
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
