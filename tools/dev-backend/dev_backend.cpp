#include "dev_backend.hpp"

#include <httplib.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>

#include "connection_front.hpp"
#include "connection_stream.hpp"
#include "job_store.hpp"
#include "log.hpp"
#include "render_cache.hpp"
#include "routes.hpp"
#include "worker_pool.hpp"

namespace {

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

// How long a request may wait on its client. A light one never waits to read (the front
// holds all it sent) and its small answer goes out at once, unless the client stops
// reading: then it is cut short soon. A heavy one reads its body and sends its answer
// within the server's usual bounds.
constexpr StreamTimes kLightTimes{std::chrono::milliseconds(0), std::chrono::milliseconds(1000),
                                  std::chrono::milliseconds(3000)};
constexpr StreamTimes kHeavyTimes{};

}  // namespace

struct DevBackend::Impl {
  DevBackendOptions options;
  JobStore store;
  RenderCache renders;
  Routes routes;
  HttpServer server;
  ConnectionFront front;
  // A connection holds one of these threads only while its request is served: its head,
  // and a small body, are read by the front, which holds the waiting ones, however slow.
  WorkerPool workers;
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
            FrontLimits{},
            [this](Connection c) {
              const bool light = c.bodyRead && Routes::answersLight(c.requestLine());
              workers.add(std::move(c), light ? Lane::Light : Lane::Heavy);
            },
            [this](std::string_view line, int status, std::string_view message) {
              return routes.earlyAnswer(line, status, message);
            }),
        workers(
            WorkerLimits{}, [this](Connection c, Lane lane) { serveConnection(std::move(c), lane); },
            [this](Connection c) { refuseBusy(std::move(c)); }) {
    routes.install(server);
    server.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
      if (res.get_header_value("Connection") == "close") tCloseAfter = true;
    });
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    server.set_keep_alive_max_count(kRequestsPerConnection);
  }

  // Answers the request whose whole head the connection holds, and gives it back to
  // the front: to wait for the next request, or to close once the client has the answer.
  void serveConnection(Connection c, Lane lane) {
    const bool last = stopRequested || ++c.served >= kRequestsPerConnection;
    bool clientClosed = false;
    tCloseAfter = false;
    bool answered = false;
    size_t taken = 0;
    {
      ConnectionStream strm(c.fd(), c.buffered, lane == Lane::Light ? kLightTimes : kHeavyTimes);
      answered = server.serveOne(strm, last, clientClosed);
      taken = strm.taken();
    }
    if (!answered || stopRequested) return;
    // A head refused outright is read only in part: what is left of it is no request.
    bool keep = !clientClosed && !tCloseAfter && !last && taken >= c.headSize;
    front.giveBack(std::move(c), keep ? ConnectionFront::Then::Keep : ConnectionFront::Then::Close);
  }

  // A heavy request that found no worker of its share in time: 503, and the connection
  // closed once the client has read it.
  void refuseBusy(Connection c) {
    const std::string answer = routes.earlyAnswer(
        c.requestLine(), 503, "busy: large requests and slow clients hold the workers they may have; try again");
    (void)::send(c.fd(), answer.data(), answer.size(), kSendNoSignal | MSG_DONTWAIT);
    front.giveBack(std::move(c), ConnectionFront::Then::Close);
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
