#include "log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "fd.hpp"

namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing log
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The rotation of boundedFileSink, after each line. Where a step fails, the lines
// go on to the file that fd writes to: the log is never lost for its bound.
void rotateWhenFull(const std::string& path, long long maxBytes, int fd, int sharedFd) {
  struct stat written {};
  if (::fstat(fd, &written) != 0 || !S_ISREG(written.st_mode) || written.st_size < maxBytes) return;
  struct stat named {};
  if (::stat(path.c_str(), &named) != 0 || !sameFile(named, written)) return;
  if (::rename(path.c_str(), (path + ".1").c_str()) != 0) return;
  Fd fresh(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, written.st_mode & 0666));
  if (!fresh.valid()) return;
  struct stat shared {};
  if (::fstat(sharedFd, &shared) == 0 && sameFile(shared, written)) ::dup2(fresh.get(), sharedFd);
  ::dup2(fresh.get(), fd);
}

}  // namespace

Logger::Sink boundedFileSink(std::string path, long long maxBytes, int fd, int sharedFd) {
  return [path = std::move(path), maxBytes, fd, sharedFd](std::string_view line) {
    writeAll(fd, line);
    rotateWhenFull(path, maxBytes, fd, sharedFd);
  };
}

std::string formatLogLine(std::string_view prefix, std::time_t when, std::string_view message) {
  std::tm tm{};
  localtime_r(&when, &tm);
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line;
  line.reserve(prefix.size() + 20 + message.size() + 1);
  line.append(prefix).append(stamp).append(message);
  if (message.empty() || message.back() != '\n') line.push_back('\n');
  return line;
}

Logger::Logger()
    : sink_([](std::string_view line) { writeAll(STDERR_FILENO, line); }),
      clock_([] { return std::time(nullptr); }) {}

void Logger::print(std::string_view message) {
  std::lock_guard lock(logMutex());
  sink_(formatLogLine(prefix_, clock_(), message));
}

void Logger::setPrefix(std::string prefix) {
  std::lock_guard lock(logMutex());
  prefix_ = std::move(prefix);
}

void Logger::setSink(Sink sink) {
  std::lock_guard lock(logMutex());
  sink_ = std::move(sink);
}

void Logger::setClock(Clock clock) {
  std::lock_guard lock(logMutex());
  clock_ = std::move(clock);
}

Logger& processLogger() {
  static Logger logger;
  return logger;
}

void logPrint(std::string_view message) { processLogger().print(message); }

void logFatal(std::string_view message) {
  processLogger().print(message);
  _exit(1);
}

void writeConsole(std::string_view text) { writeAll(STDOUT_FILENO, text); }
void writeStderr(std::string_view text) { writeAll(STDERR_FILENO, text); }
