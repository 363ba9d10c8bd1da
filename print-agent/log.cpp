#include "log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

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

}  // namespace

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
