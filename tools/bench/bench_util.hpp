// What the benchmark's parts share: printed figures, what /proc tells of a
// process, and a dev backend run as a program.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "child.hpp"
#include "test_util.hpp"

// printf into a string (at most 1023 bytes).
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Prints one line of figures at once.
void line(const std::string& text);
// The number after `key` in /proc/PID/status (kB for the Vm figures); -1 when missing.
long statusValue(pid_t pid, const char* key);

// A dev backend program (`serve` on a free port of 127.0.0.1, with `args`
// added), its output in files of its own; sent SIGTERM when this goes.
class DevBackendRun {
 public:
  DevBackendRun(const std::string& program, const std::vector<std::string>& args);
  ~DevBackendRun();
  DevBackendRun(const DevBackendRun&) = delete;
  DevBackendRun& operator=(const DevBackendRun&) = delete;

  // It came up and still runs.
  bool up();
  int port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  TempDir dir_;
  ChildProcess child_;
  int port_ = 0;
};
