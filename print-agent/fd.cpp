#include "fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);  // the result of close is of no use here
  fd_ = fd;
}

Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe(fds) != 0) return Error::fromErrno("pipe", errno);
  Pipe p{Fd(fds[0]), Fd(fds[1])};
  for (int fd : fds)
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return Error::fromErrno("fcntl", errno);
  return p;
}

Status setNonBlocking(int fd, bool on) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return Error::fromErrno("fcntl", errno);
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd, F_SETFL, flags) != 0) return Error::fromErrno("fcntl", errno);
  return {};
}
