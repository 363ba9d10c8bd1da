#include "socket_printer.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

Status closeOnExec(int fd) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) return Error::fromErrno("fcntl(FD_CLOEXEC)", errno);
  return okStatus();
}

Result<Fd> tcpSocket() {
  Fd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!fd.valid()) return Error::fromErrno("socket", errno);
  if (Status s = closeOnExec(fd.get()); !s) return s.error();
  int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
    return Error::fromErrno("setsockopt(SO_REUSEADDR)", errno);
  return fd;
}

Status bindLoopback(int fd, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0)
    return Error::fromErrno("bind 127.0.0.1:" + std::to_string(port), errno);
  return okStatus();
}

Status listenOn(int fd) {
  if (::listen(fd, 8) < 0) return Error::fromErrno("listen", errno);
  return okStatus();
}

Result<int> boundPort(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) < 0)
    return Error::fromErrno("getsockname", errno);
  return static_cast<int>(ntohs(addr.sin_port));
}

Result<Fd> acceptOne(int fd) {
  for (;;) {
    Fd conn(::accept(fd, nullptr, nullptr));
    if (conn.valid()) {
      if (Status s = closeOnExec(conn.get()); !s) return s.error();
      return conn;
    }
    if (errno != EINTR) return Error::fromErrno("accept", errno);
  }
}

// Waits until `fd` is readable (true) or the context ends (false).
Result<bool> readableOrDone(const Context& ctx, int fd) {
  pollfd pfds[2] = {{fd, POLLIN, 0}, {ctx.cancelFd(), POLLIN, 0}};
  for (;;) {
    if (ctx.done()) return false;
    int n = ::poll(pfds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::fromErrno("poll", errno);
    if (pfds[1].revents) return false;
    if (pfds[0].revents) return true;
  }
}

// The number N of a name "job-N.prn", or 0.
int jobNumber(const std::string& name) {
  if (name.rfind("job-", 0) != 0 || name.size() <= 8 || name.compare(name.size() - 4, 4, ".prn") != 0) return 0;
  int n = 0;
  for (size_t i = 4; i < name.size() - 4; ++i) {
    if (name[i] < '0' || name[i] > '9' || n > 100000000) return 0;
    n = n * 10 + (name[i] - '0');
  }
  return n;
}

}  // namespace

Result<SocketPrinter> SocketPrinter::listen(int port, fs::path dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Error("mkdir " + dir.string() + ": " + ec.message());
  Result<Fd> fd = tcpSocket();
  if (!fd) return fd.error();
  if (Status s = bindLoopback(fd->get(), port); !s) return s.error();
  if (Status s = listenOn(fd->get()); !s) return s.error();
  Result<int> bound = boundPort(fd->get());
  if (!bound) return bound.error();
  SocketPrinter printer(std::move(*fd), *bound, std::move(dir));
  for (const fs::directory_entry& e : fs::directory_iterator(printer.dir_, ec))
    printer.next_ = std::max(printer.next_, jobNumber(e.path().filename().string()) + 1);
  return printer;
}

Status SocketPrinter::serve(const Context& ctx, const OnJob& onJob) {
  for (;;) {
    Result<bool> ready = readableOrDone(ctx, listener_.get());
    if (!ready) return ready.error();
    if (!*ready) return okStatus();
    Result<Fd> conn = acceptOne(listener_.get());
    if (!conn) return conn.error();
    Result<std::string> bytes = receive(ctx, *conn);
    if (!bytes) return bytes.error();
    conn->reset();  // the printer closes once the host is done
    if (bytes->empty()) continue;  // a probe of the port, not a job
    Result<fs::path> file = store(*bytes);
    if (!file) return file.error();
    if (onJob) onJob(*file, *bytes);
  }
}

Result<std::string> SocketPrinter::receive(const Context& ctx, const Fd& conn) {
  std::string data;
  char buf[65536];
  for (;;) {
    Result<bool> ready = readableOrDone(ctx, conn.get());
    if (!ready) return ready.error();
    if (!*ready) return data;
    ssize_t n = ::read(conn.get(), buf, sizeof buf);
    if (n == 0) return data;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno == ECONNRESET) return data;
      return Error::fromErrno("read", errno);
    }
    data.append(buf, static_cast<size_t>(n));
  }
}

Result<fs::path> SocketPrinter::store(std::string_view bytes) {
  fs::path file = dir_ / ("job-" + std::to_string(next_++) + ".prn");
  fs::path part = file;
  part += ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) return Error("write " + part.string() + ": failed");
  }
  // Whole files only: a reader never sees a job half written.
  std::error_code ec;
  fs::rename(part, file, ec);
  if (ec) return Error("rename " + part.string() + ": " + ec.message());
  return file;
}
