// A local stand-in for the service's backend: the agent's three requests
// (pairing, claim, report) and an operator interface, with its state in memory.
#pragma once

#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "errors.hpp"
#include "job_store.hpp"

struct DevBackendOptions {
  // Where request and event lines go (the process logger by default).
  std::function<void(std::string_view)> log;
  // The time stamps of jobs and agents (the current time by default).
  std::function<std::time_t()> clock;
};

class DevBackend {
 public:
  // `limits`: the claims' lease and the bound on stored job bytes.
  explicit DevBackend(DevBackendOptions options = {}, JobStoreLimits limits = {});
  ~DevBackend();
  DevBackend(const DevBackend&) = delete;
  DevBackend& operator=(const DevBackend&) = delete;

  // Binds 127.0.0.1 at `port`, or at a free port when it is 0; gives the port.
  [[nodiscard]] Result<int> bind(int port);
  // Answers requests until stop(); blocks. Call after bind().
  [[nodiscard]] Status serve();
  // Ends serve(); safe from any thread, also before serve() has begun.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};
