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

DiskSync systemDiskSync() {
  DiskSync sync;
#ifdef F_FULLFSYNC
  sync.fullSync = [](int fd) { return ::fcntl(fd, F_FULLFSYNC); };
#endif
  sync.fsync = [](int fd) { return ::fsync(fd); };
  return sync;
}

namespace {

// Makes the call again while a signal interrupts it; gives 0 or errno.
int untilNotInterrupted(const std::function<int(int)>& call, int fd) {
  for (;;) {
    if (call(fd) == 0) return 0;
    if (errno != EINTR) return errno;
  }
}

// The answers of a file system that has no full sync (network and FAT file
// systems on macOS).
bool refusesFullSync(int err) {
  return err == ENOTSUP || err == EOPNOTSUPP || err == EINVAL || err == ENOTTY;
}

}  // namespace

Status syncToDisk(int fd, const std::string& what, const DiskSync& sync) {
  if (sync.fullSync) {
    int err = untilNotInterrupted(sync.fullSync, fd);
    if (err == 0) return {};
    if (!refusesFullSync(err)) return Error::fromErrno(what, err);
  }
  if (int err = untilNotInterrupted(sync.fsync, fd); err != 0) return Error::fromErrno(what, err);
  return {};
}
