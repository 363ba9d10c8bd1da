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
