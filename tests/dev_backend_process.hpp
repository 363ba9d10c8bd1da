// Runs the built dev backend (`tarnwick-dev-backend serve`) as a process for
// the tests: a free port, its log in a file, signals, waiting for its end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "test_util.hpp"

class DevBackendProcess {
 public:
  // Starts `serve --port 0` with `args` added; port() is 0 when it did not come up.
  explicit DevBackendProcess(const std::vector<std::string>& args = {});
  ~DevBackendProcess();
  DevBackendProcess(const DevBackendProcess&) = delete;
  DevBackendProcess& operator=(const DevBackendProcess&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  pid_t pid() const { return pid_; }
  // What it wrote to standard error so far.
  std::string log() const;
  bool waitForLog(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  void signal(int sig) const;
  // Waits for its end; nullopt while it still runs after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);

 private:
  TempDir tmp_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Runs one CLI command of the built dev backend to its end.
struct CliRun {
  int status = -1;
  std::string out, err;
};
CliRun runDevBackendCli(const std::vector<std::string>& args);
