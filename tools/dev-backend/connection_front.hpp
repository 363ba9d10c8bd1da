// The dev backend's connections while no request of theirs is being served:
// from their accept until their request head is whole, with its body when that
// is small, and between requests on a kept-alive one. One thread waits on all of
// them with poll, within bounds of time, bytes and number, and hands each whole
// request to the workers; so a client that sends its head or a small body slowly,
// or never, holds no worker, and a head too large for its bounds is refused (431)
// before it takes any memory to speak of.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.hpp"
#include "fd.hpp"
#include "http_head.hpp"

#ifdef MSG_NOSIGNAL
// What send() on a connection passes so that a client gone raises no SIGPIPE.
inline constexpr int kSendNoSignal = MSG_NOSIGNAL;
#else
inline constexpr int kSendNoSignal = 0;  // macOS: the socket's SO_NOSIGPIPE does it
#endif

// An accepted connection, counted among the front's open ones until it is closed.
class Connection {
 public:
  Connection() = default;
  Connection(Fd fd, std::atomic<size_t>* open) : fd_(std::move(fd)), open_(open) {}
  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&& other) noexcept {
    close();
    fd_ = std::move(other.fd_);
    open_ = other.open_;
    buffered = std::move(other.buffered);
    headSize = other.headSize;
    bodyRead = other.bodyRead;
    served = other.served;
    return *this;
  }
  ~Connection() { close(); }

  int fd() const { return fd_.get(); }
  void close() {
    if (!fd_.valid()) return;
    fd_.reset();
    if (open_) --*open_;
  }

  // The head's first line, while `buffered` holds the head.
  std::string_view requestLine() const;

  std::string buffered;  // read and not yet taken by a request: a whole head first, when handed out
  size_t headSize = 0;   // that head's length
  bool bodyRead = false; // when handed out: `buffered` holds the request's whole body too
  int served = 0;        // requests answered on it

 private:
  Fd fd_;
  std::atomic<size_t>* open_ = nullptr;
};

struct FrontLimits {
  HeadLimits head;
  // From a connection's accept, or the end of its last answer, to its whole head, and
  // its body when the front reads that.
  std::chrono::milliseconds headTime{5000};
  // A body of at most this length, given plainly, is read with its head.
  size_t body = 64 << 10;
  // A kept-alive connection with no byte of its next request yet is closed after this.
  std::chrono::milliseconds idleTime{2000};
  // After a refusal, how long the rest of what the client sends is read and dropped,
  // so that it gets the answer before the connection closes.
  std::chrono::milliseconds drainTime{2000};
  // Connections open at once, waiting and served together; at the bound, each new
  // one closes the one that has waited longest for its head.
  size_t connections = 512;
};

class ConnectionFront {
 public:
  // Takes a connection with a whole head; must not block.
  using Ready = std::function<void(Connection)>;
  // The bytes of an answer to a refused head, given its first line.
  using Refusal = std::function<std::string(std::string_view requestLine, int status, std::string_view message)>;

  ConnectionFront(FrontLimits limits, Ready ready, Refusal refusal);
  ~ConnectionFront();
  ConnectionFront(const ConnectionFront&) = delete;
  ConnectionFront& operator=(const ConnectionFront&) = delete;

  // Listens on 127.0.0.1 at `port`, or at a free port when it is 0; gives the port.
  [[nodiscard]] Result<int> bind(int port);
  int listeningFd() const { return listener_.get(); }
  // Waits on the connections until stop(); closes them all then. Call after bind().
  [[nodiscard]] Status run();
  // Ends run(); safe from any thread, also before run() has begun.
  void stop();

  // A served connection back: kept alive for its next request, or closed once the
  // client has read its answer. Safe from any thread.
  enum class Then { Keep, Close };
  void giveBack(Connection c, Then then);

  // Connections open now, waiting and served together.
  size_t open() const { return open_; }

 private:
  using Clock = std::chrono::steady_clock;
  struct Waiting;
  void takeReturned();
  void wait(Connection c, Clock::time_point now);
  void pollOnce();
  void acceptNew();
  bool readFrom(Waiting& w, bool receive);
  bool drain(Waiting& w);
  bool headWhole(Waiting& w);
  void refuse(Waiting& w, int status, const std::string& message);
  void evictOldest();
  void expire(Clock::time_point now);
  Clock::time_point deadline(const Waiting& w) const;

  FrontLimits limits_;
  Ready ready_;
  Refusal refusal_;
  Fd listener_;
  Fd wakeRead_, wakeWrite_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> open_{0};
  // The front thread's own: the connections waiting, oldest first.
  std::list<Waiting> waiting_;
  Clock::time_point acceptPausedUntil_;
  std::mutex mu_;               // guards returned_
  std::vector<std::pair<Connection, Then>> returned_;
};
