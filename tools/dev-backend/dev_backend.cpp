#include "dev_backend.hpp"

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "connection_front.hpp"
#include "connection_stream.hpp"
#include "job_store.hpp"
#include "log.hpp"
#include "render_cache.hpp"
#include "routes.hpp"

namespace {

// Threads that answer requests. A connection holds one only while its request is
// served: its head is read by the front, which holds the waiting ones, however slow.
constexpr size_t kWorkers = 32;
// Requests answered on one kept-alive connection before it is closed.
constexpr int kRequestsPerConnection = 100;
// What a kept-alive connection is told of the front's idle time, in seconds.
constexpr time_t kKeepAliveSeconds = 2;

// cpp-httplib's server, its request handling opened to the connections the front reads.
class HttpServer : public httplib::Server {
 public:
  // Answers the request whose head starts the stream; false when the connection failed.
  bool serveOne(httplib::Stream& strm, bool last, bool& clientClosed) {
    return process_request(strm, last, clientClosed, nullptr);
  }
  // Answers streamed in pieces go on while this holds a socket: the listening one, until stop.
  void setListening(int fd) { svr_sock_ = fd; }
};

// Set while a request is served when its answer says "Connection: close".
thread_local bool tCloseAfter = false;

// The worker threads and the connections with whole heads that wait for one.
class Workers {
 public:
  explicit Workers(std::function<void(Connection)> serve) : serve_(std::move(serve)) {}
  ~Workers() { shutdown(); }

  void start() {
    std::lock_guard lock(mu_);
    done_ = false;
    for (size_t i = 0; i < kWorkers; ++i) threads_.emplace_back([this] { work(); });
  }
  void add(Connection c) {
    {
      std::lock_guard lock(mu_);
      waiting_.push_back(std::move(c));
    }
    ready_.notify_one();
  }
  // Joins the threads once they have answered what they hold; closes what waits.
  void shutdown() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      waiting_.clear();
    }
    ready_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

 private:
  void work() {
    for (;;) {
      Connection c;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [&] { return !waiting_.empty() || done_; });
        if (done_) return;
        c = std::move(waiting_.front());
        waiting_.pop_front();
      }
      serve_(std::move(c));
    }
  }

  std::function<void(Connection)> serve_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Connection> waiting_;
  bool done_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

struct DevBackend::Impl {
  DevBackendOptions options;
  JobStore store;
  RenderCache renders;
  Routes routes;
  HttpServer server;
  ConnectionFront front;
  Workers workers;
  std::atomic<bool> stopRequested{false};

  static DevBackendOptions withDefaults(DevBackendOptions o) {
    if (!o.log) o.log = [](std::string_view line) { logPrint(line); };
    if (!o.clock) o.clock = [] { return std::time(nullptr); };
    return o;
  }

  Impl(DevBackendOptions o, JobStoreLimits limits)
      : options(withDefaults(std::move(o))),
        store(options.clock, limits, options.log),
        routes(store, renders, options.log),
        front(
            FrontLimits{}, [this](Connection c) { workers.add(std::move(c)); },
            [this](std::string_view line, int status, std::string_view message) {
              return routes.earlyAnswer(line, status, message);
            }),
        workers([this](Connection c) { serveConnection(std::move(c)); }) {
    routes.install(server);
    server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.get_header_value("Connection") == "close") tCloseAfter = true;
    });
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    server.set_keep_alive_max_count(kRequestsPerConnection);
  }

  // Answers the request whose whole head the connection holds, and gives it back to
  // the front: to wait for the next request, or to close once the client has the answer.
  void serveConnection(Connection c) {
    const bool last = stopRequested || ++c.served >= kRequestsPerConnection;
    bool clientClosed = false;
    tCloseAfter = false;
    bool answered = false;
    size_t taken = 0;
    {
      ConnectionStream strm(c.fd(), c.buffered, StreamTimes{});
      answered = server.serveOne(strm, last, clientClosed);
      taken = strm.taken();
    }
    if (!answered || stopRequested) return;
    // A head refused outright is read only in part: what is left of it is no request.
    bool keep = !clientClosed && !tCloseAfter && !last && taken >= c.headSize;
    front.giveBack(std::move(c), keep ? ConnectionFront::Then::Keep : ConnectionFront::Then::Close);
  }
};

DevBackend::DevBackend(DevBackendOptions options, JobStoreLimits limits)
    : impl_(std::make_unique<Impl>(std::move(options), limits)) {}

DevBackend::~DevBackend() {
  stop();
  impl_->workers.shutdown();
}

Result<int> DevBackend::bind(int port) {
  Result<int> bound = impl_->front.bind(port);
  if (!bound) return bound.error();
  impl_->routes.setPort(*bound);
  impl_->server.setListening(impl_->front.listeningFd());
  return bound;
}

Status DevBackend::serve() {
  if (impl_->stopRequested) return okStatus();
  impl_->workers.start();
  Status ran = impl_->front.run();
  impl_->workers.shutdown();
  return ran;
}

void DevBackend::stop() {
  impl_->stopRequested = true;
  // Cuts short the answers streamed in pieces, and ends the front's loop.
  impl_->server.setListening(-1);
  impl_->front.stop();
}
