// The process logger: every log line goes through it to standard error.
#pragma once

#include <ctime>
#include <functional>
#include <string>
#include <string_view>

class Logger {
 public:
  using Sink = std::function<void(std::string_view)>;
  using Clock = std::function<std::time_t()>;

  Logger();

  // Writes one message: prefix, local "YYYY/MM/DD hh:mm:ss ", the message, and a
  // line feed when the message lacks one. Safe to call from several threads.
  void print(std::string_view message);

  void setPrefix(std::string prefix);
  // Replaces where lines go (standard error by default); for tests.
  void setSink(Sink sink);
  // Replaces the source of the time stamp (the current time by default); for tests.
  void setClock(Clock clock);

 private:
  std::string prefix_;
  Sink sink_;
  Clock clock_;
};

// A sink for a log file that standard error appends to (the service's log, whose
// path TARNWICK_LOG_FILE gives), which keeps that file within maxBytes: once a line
// takes it to maxBytes or past, the file becomes path + ".1" (replacing an older
// one) and the descriptor goes on in a new file at path, as does sharedFd where it
// wrote to the same file. Nothing is renamed unless fd writes to the file at path.
// The lines themselves are written as they come.
Logger::Sink boundedFileSink(std::string path, long long maxBytes, int fd = 2, int sharedFd = 1);

// The one logger of the process.
Logger& processLogger();

// Shorthand for processLogger().print(message).
void logPrint(std::string_view message);

// Logs the message and ends the process at once with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

// Formats one log line as the logger writes it; exposed for tests.
std::string formatLogLine(std::string_view prefix, std::time_t when, std::string_view message);

// Writes text to standard output at once, without buffering, so that a prompt
// without a line feed shows before standard input is read.
void writeConsole(std::string_view text);
// Writes text to standard error at once, outside the logger (no prefix or time stamp).
void writeStderr(std::string_view text);
