#include "connection_front.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace {

// Connections taken from the listening socket at one wake: connections waiting
// for their head are read between batches, before new ones can push them out.
constexpr int kAcceptBatch = 64;
// When no connection can be taken (the bound reached with none waiting, or no file
// descriptor free), the listening socket rests this long.
constexpr auto kAcceptPause = std::chrono::milliseconds(50);
// Reads of one draining connection at one wake, so that a fast sender cannot keep the front.
constexpr int kDrainReads = 16;

// Line ends before a request line are ignored, as HTTP allows.
void dropLeadingLineEnds(std::string& s) {
  size_t n = 0;
  while (n < s.size() && (s[n] == '\n' || (s[n] == '\r' && n + 1 < s.size() && s[n + 1] == '\n'))) n += s[n] == '\r' ? 2 : 1;
  s.erase(0, n);
}

std::string_view firstLine(std::string_view s) {
  s = s.substr(0, s.find('\n'));
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

void sendBestEffort(int fd, const std::string& bytes) {
  // A small answer to a socket whose send buffer holds nothing of ours: it fits, or the client is gone.
  (void)::send(fd, bytes.data(), bytes.size(), kSendNoSignal | MSG_DONTWAIT);
}

// A socket of ours: closed on exec, never blocking, raising no SIGPIPE.
Status ownSocket(int fd) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return Error::fromErrno("fcntl", errno);
  TRY(setNonBlocking(fd, true));
#ifdef SO_NOSIGPIPE
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on) != 0) return Error::fromErrno("setsockopt", errno);
#endif
  return okStatus();
}

}  // namespace

struct ConnectionFront::Waiting {
  Connection c;
  HeadScanner scanner;
  Clock::time_point since;  // when it began to wait
  bool started = false;     // a byte of the head has come
  bool draining = false;    // refused: its input is read and dropped until it closes
  size_t wanted = 0;        // once its head is whole: the bytes to read, head and body, before it goes on
};

std::string_view Connection::requestLine() const { return firstLine(buffered); }

ConnectionFront::ConnectionFront(FrontLimits limits, Ready ready, Refusal refusal)
    : limits_(limits), ready_(std::move(ready)), refusal_(std::move(refusal)) {}

ConnectionFront::~ConnectionFront() = default;

Result<int> ConnectionFront::bind(int port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!fd.valid()) return Error::fromErrno("socket", errno);
  TRY(ownSocket(fd.get()));
  int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string where = "127.0.0.1:" + std::to_string(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return Error::fromErrno("bind " + where, errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return Error::fromErrno("listen " + where, errno);
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return Error::fromErrno("getsockname", errno);
  Result<Pipe> wake = makePipe();
  if (!wake) return wake.error();
  TRY(setNonBlocking(wake->read.get(), true));
  TRY(setNonBlocking(wake->write.get(), true));
  wakeRead_ = std::move(wake->read);
  wakeWrite_ = std::move(wake->write);
  listener_ = std::move(fd);
  return static_cast<int>(ntohs(addr.sin_port));
}

void ConnectionFront::stop() {
  stopping_ = true;
  if (wakeWrite_.valid()) (void)::write(wakeWrite_.get(), "s", 1);
}

void ConnectionFront::giveBack(Connection c, Then then) {
  if (stopping_) return;  // closed here
  {
    std::lock_guard lock(mu_);
    returned_.emplace_back(std::move(c), then);
  }
  (void)::write(wakeWrite_.get(), "r", 1);
}

void ConnectionFront::takeReturned() {
  std::vector<std::pair<Connection, Then>> returned;
  {
    std::lock_guard lock(mu_);
    returned.swap(returned_);
  }
  for (auto& [c, then] : returned) {
    if (then == Then::Keep) {
      wait(std::move(c), Clock::now());
      continue;
    }
    // The answer is out; the client reads it while what it still sends is dropped.
    ::shutdown(c.fd(), SHUT_WR);
    waiting_.push_back({std::move(c), HeadScanner(limits_.head), Clock::now(), true, true});
  }
}

void ConnectionFront::wait(Connection c, Clock::time_point now) {
  c.headSize = 0;
  c.bodyRead = false;
  waiting_.push_back({std::move(c), HeadScanner(limits_.head), now});
  // What a kept-alive connection sent past its last request may be its next head already.
  Waiting& w = waiting_.back();
  if (!w.c.buffered.empty() && !readFrom(w, false)) waiting_.pop_back();
}

void ConnectionFront::refuse(Waiting& w, int status, const std::string& message) {
  sendBestEffort(w.c.fd(), refusal_(firstLine(w.c.buffered), status, message));
  ::shutdown(w.c.fd(), SHUT_WR);
  std::string().swap(w.c.buffered);
  w.draining = true;
  w.since = Clock::now();
}

// Reads what came; false when the connection is done with here (handed on or closed).
bool ConnectionFront::readFrom(Waiting& w, bool receive) {
  if (w.draining) return drain(w);
  if (receive) {
    // At most to the head's bound while it comes, then to the end of the body read with it.
    const size_t want = w.wanted ? w.wanted : limits_.head.bytes + 1;
    char buf[16 << 10];
    ssize_t n = ::recv(w.c.fd(), buf, std::min(sizeof buf, want - std::min(w.c.buffered.size(), want - 1)),
                       MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    if (n < 0) return true;
    w.c.buffered.append(buf, static_cast<size_t>(n));
  }
  if (!w.wanted && !headWhole(w)) return true;
  if (w.c.buffered.size() < w.wanted) return true;
  ready_(std::move(w.c));
  return false;
}

// Reads and drops what a refused client still sends; false once it closed.
bool ConnectionFront::drain(Waiting& w) {
  char buf[16 << 10];
  for (int reads = 0; reads < kDrainReads; ++reads) {
    ssize_t n = ::recv(w.c.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return false;
    if (n < 0) return true;
  }
  return true;
}

// Scans the head as far as it came; once it is whole, sets what is read with it: a body
// of at most limits_.body given plainly, else none (the server reads it). False while
// the head is not whole, or when it was refused.
bool ConnectionFront::headWhole(Waiting& w) {
  if (!w.started) {
    dropLeadingLineEnds(w.c.buffered);
    w.started = !w.c.buffered.empty();
    if (!w.started) return false;
  }
  HeadScan head = w.scanner.scan(w.c.buffered);
  if (head.state == HeadScan::TooLarge) refuse(w, 431, "request header fields too large: " + head.problem);
  if (head.state != HeadScan::Whole) return false;
  HeadBody body = bodyOf(std::string_view(w.c.buffered).substr(0, head.size));
  w.c.headSize = head.size;
  w.c.bodyRead = body.kind == HeadBody::None || (body.kind == HeadBody::Length && body.length <= limits_.body);
  w.wanted = head.size + (w.c.bodyRead ? body.length : 0);
  if (w.wanted > w.c.buffered.size()) w.c.buffered.reserve(w.wanted);
  return true;
}

void ConnectionFront::evictOldest() {
  Waiting& w = waiting_.front();
  if (!w.draining && w.started)
    sendBestEffort(w.c.fd(), refusal_(firstLine(w.c.buffered), 503,
                                      "too many connections are sending their requests: this one waited longest"));
  waiting_.pop_front();
}

void ConnectionFront::acceptNew() {
  for (int i = 0; i < kAcceptBatch; ++i) {
    int fd = ::accept(listener_.get(), nullptr, nullptr);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of file descriptors: one that waited longest makes room, or the listener rests.
      if (errno == EMFILE || errno == ENFILE) {
        if (!waiting_.empty()) evictOldest();
        else acceptPausedUntil_ = Clock::now() + kAcceptPause;
      }
      return;
    }
    Fd owned(fd);
    if (!ownSocket(fd).ok()) continue;
    int on = 1;
    // Without it, Nagle's algorithm meets the client's delayed acknowledgement and
    // every answer on a kept-alive connection waits about 40 ms.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    ++open_;
    wait(Connection(std::move(owned), &open_), Clock::now());
    if (open_ > limits_.connections && !waiting_.empty()) evictOldest();
  }
}

// Closes what waited too long: a silent connection quietly, a head cut short with 408.
void ConnectionFront::expire(Clock::time_point now) {
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    if (now < deadline(*it)) {
      ++it;
      continue;
    }
    if (!it->draining && it->started)
      sendBestEffort(it->c.fd(), refusal_(firstLine(it->c.buffered), 408,
                                          std::string(it->wanted ? "the request body" : "the request head") +
                                              " did not come whole within " +
                                              std::to_string(limits_.headTime.count() / 1000) + " s"));
    it = waiting_.erase(it);
  }
}

ConnectionFront::Clock::time_point ConnectionFront::deadline(const Waiting& w) const {
  if (w.draining) return w.since + limits_.drainTime;
  if (!w.started && w.c.served > 0) return w.since + limits_.idleTime;
  return w.since + limits_.headTime;
}

void ConnectionFront::pollOnce() {
  const Clock::time_point now = Clock::now();
  const bool accepting = now >= acceptPausedUntil_ && (open_ < limits_.connections || !waiting_.empty());
  std::vector<pollfd> fds{{wakeRead_.get(), POLLIN, 0}, {accepting ? listener_.get() : -1, POLLIN, 0}};
  std::vector<std::list<Waiting>::iterator> of;
  // Not accepting: the listener rests until its pause ends, or a while when the bound was reached.
  Clock::time_point next = accepting                  ? Clock::time_point::max()
                           : acceptPausedUntil_ > now ? acceptPausedUntil_
                                                      : now + kAcceptPause;
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    fds.push_back({it->c.fd(), POLLIN, 0});
    of.push_back(it);
    next = std::min(next, deadline(*it));
  }
  int timeout = -1;
  if (next != Clock::time_point::max())
    timeout = static_cast<int>(
        std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(next - now).count()));
  if (::poll(fds.data(), fds.size(), timeout) < 0) return;  // EINTR: the loop comes round again
  if (fds[0].revents) {
    char buf[256];
    while (::read(wakeRead_.get(), buf, sizeof buf) > 0) {
    }
  }
  for (size_t i = 0; i < of.size(); ++i)
    if (fds[i + 2].revents && !readFrom(*of[i], true)) waiting_.erase(of[i]);
  if (fds[1].revents) acceptNew();
  expire(Clock::now());
}

Status ConnectionFront::run() {
  if (!listener_.valid()) return Error("serve: not bound");
  while (!stopping_) {
    takeReturned();
    pollOnce();
  }
  // New clients are refused from now on, rather than left waiting in the backlog.
  listener_.reset();
  waiting_.clear();
  std::lock_guard lock(mu_);
  returned_.clear();
  return okStatus();
}
