#include "connection_stream.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "connection_front.hpp"

namespace {

// Reads ahead of the server in pieces of this size (it reads a head byte by byte).
constexpr size_t kReadPiece = 16 << 10;

void address(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                 : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (got != 0) return;
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    port = ntohs(in->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    port = ntohs(in6->sin6_port);
  }
  ip = text;
}

}  // namespace

ConnectionStream::ConnectionStream(int fd, std::string& buffered, StreamTimes times)
    : fd_(fd), buffered_(buffered), times_(times), deadline_(Clock::now() + times.request) {}

ConnectionStream::~ConnectionStream() { buffered_.erase(0, at_); }

bool ConnectionStream::waitFor(short events, std::chrono::milliseconds most) const {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
  int timeout = static_cast<int>(std::max<int64_t>(0, std::min(left, most).count()));
  pollfd p{fd_, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

bool ConnectionStream::is_readable() const { return at_ < buffered_.size() || waitFor(POLLIN, times_.read); }

bool ConnectionStream::is_writable() const { return waitFor(POLLOUT, times_.write); }

ssize_t ConnectionStream::read(char* ptr, size_t size) {
  while (at_ == buffered_.size()) {
    buffered_.clear();
    at_ = 0;
    if (!waitFor(POLLIN, times_.read)) return -1;
    buffered_.resize(kReadPiece);
    ssize_t n = ::recv(fd_, buffered_.data(), kReadPiece, MSG_DONTWAIT);
    buffered_.resize(n > 0 ? static_cast<size_t>(n) : 0);
    if (n == 0) return 0;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
  }
  size_t n = std::min(size, buffered_.size() - at_);
  std::memcpy(ptr, buffered_.data() + at_, n);
  at_ += n;
  taken_ += n;
  return static_cast<ssize_t>(n);
}

ssize_t ConnectionStream::write(const char* ptr, size_t size) {
  for (size_t done = 0; done < size;) {
    if (!waitFor(POLLOUT, times_.write)) return -1;
    ssize_t n = ::send(fd_, ptr + done, size - done, kSendNoSignal | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n <= 0) return -1;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(size);
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const { address(fd_, true, ip, port); }

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const { address(fd_, false, ip, port); }
