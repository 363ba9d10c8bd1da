#include "bench_util.hpp"

#include <signal.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <thread>

using namespace std::chrono_literals;

std::string format(const char* fmt, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

void line(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  std::fflush(stdout);
}

long statusValue(pid_t pid, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string name;
  std::string rest;
  while (in >> name) {
    if (name == std::string(key) + ":") {
      long v = -1;
      in >> v;
      return v;
    }
    std::getline(in, rest);
  }
  return -1;
}

DevBackendRun::DevBackendRun(const std::string& program, const std::vector<std::string>& args) {
  const std::string portFile = (dir_.path() / "port").string();
  std::vector<std::string> all = {"serve", "--port", "0", "--port-file", portFile};
  all.insert(all.end(), args.begin(), args.end());
  StartOptions logs;
  logs.stdoutFile = (dir_.path() / "backend.out").string();
  logs.stderrFile = (dir_.path() / "backend.log").string();
  Result<ChildProcess> started = startChild(program, all, logs);
  if (started) child_ = std::move(*started);
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       child_.pid() > 0 && port_ <= 0 && std::chrono::steady_clock::now() < deadline;) {
    std::ifstream in(portFile);
    if (!(in >> port_)) std::this_thread::sleep_for(20ms);
  }
}

DevBackendRun::~DevBackendRun() {
  if (child_.pid() > 0) (void)child_.sendSignal(SIGTERM);
}

bool DevBackendRun::up() { return port_ > 0 && child_.pid() > 0 && !child_.tryWait(); }
