// Owners of file descriptors.
#pragma once

#include <functional>
#include <string>
#include <utility>

#include "errors.hpp"

// A move-only owner of one file descriptor; closes it on destruction.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

// A pipe whose ends are closed on exec.
Result<Pipe> makePipe();
// Sets or clears O_NONBLOCK.
Status setNonBlocking(int fd, bool on);

// The calls that flush a file to stable storage, as syncToDisk makes them;
// each answers 0, or -1 with errno set.
struct DiskSync {
  // fcntl(F_FULLFSYNC) on macOS, which also flushes the drive's own cache
  // (fsync there stops at the drive); empty where the system has none.
  std::function<int(int fd)> fullSync;
  std::function<int(int fd)> fsync;
};
// This system's calls.
DiskSync systemDiskSync();
// Flushes the file's data to stable storage: with the full sync where there
// is one, else, or when the file system refuses it, with fsync. A failure
// reads "WHAT: reason".
Status syncToDisk(int fd, const std::string& what, const DiskSync& sync = systemDiskSync());
