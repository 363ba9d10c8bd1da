// tarnwick-dev-backend-server: a local backend for trying and developing the
// agent, and the commands that talk to it. The tarnwick-dev-backend program
// (local_main.cpp) runs the local commands itself and starts this one for the rest.
#include <unistd.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "cli.hpp"
#include "ctx.hpp"
#include "dev_backend.hpp"
#include "log.hpp"

namespace {

constexpr const char* kProgram = "tarnwick-dev-backend";
// How long a stop waits for answers under way before the process ends anyway.
constexpr auto kStopGrace = std::chrono::milliseconds(800);

// A whole number from `min` up, as --lease, --store-limit, --job-limit and --code-ttl take it.
Result<long long> parseCount(const std::string& option, const std::string& text, long long min) {
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno == ERANGE || n < min)
    return Error("--" + option + ": expected a whole number from " + std::to_string(min) + ", not " + text);
  return n;
}

int serve(const std::vector<std::string>& args) {
  Result<ParsedArgs> a = parseArgs(args, {{"port", OptionSpec::Value},
                                          {"port-file", OptionSpec::Value},
                                          {"lease", OptionSpec::Value},
                                          {"store-limit", OptionSpec::Value},
                                          {"job-limit", OptionSpec::Value},
                                          {"code-ttl", OptionSpec::Value}});
  if (!a || !a->positional.empty()) {
    writeStderr(std::string(a ? "serve takes no arguments" : a.error().text()) + "\n" + cliUsage(kProgram));
    return 2;
  }
  Result<int> port = parsePort(a->get("port", "8787"));
  if (!port) {
    writeStderr(port.error().text() + "\n");
    return 2;
  }

  JobStoreLimits limits;
  // Each option with a whole number, and where it goes.
  const struct {
    const char* name;
    std::function<void(long long)> set;
  } counts[] = {
      {"lease", [&](long long n) { limits.lease = static_cast<std::time_t>(n); }},
      {"store-limit", [&](long long n) { limits.storedBytes = static_cast<size_t>(n) << 20; }},
      {"code-ttl", [&](long long n) { limits.codeTtl = static_cast<std::time_t>(n); }},
      {"job-limit", [&](long long n) { limits.jobs = static_cast<size_t>(n); }},
  };
  for (const auto& option : counts) {
    if (!a->has(option.name)) continue;
    Result<long long> n = parseCount(option.name, a->get(option.name), 1);
    if (!n) {
      writeStderr(n.error().text() + "\n");
      return 2;
    }
    option.set(*n);
  }

#ifdef __GLIBC__
  // Job bodies and claims are megabytes each: kept out of the heap, their memory goes back
  // to the system when freed instead of staying with the process.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  // A few heaps for all the workers: each thread's own heap would keep what its last
  // answers took, 32 times over.
  mallopt(M_ARENA_MAX, 4);
#endif
  processLogger().setPrefix("[dev-backend] ");
  Context stopped;
  StopSignals signals(stopped);
  DevBackend backend({}, limits);
  Result<int> bound = backend.bind(*port);
  if (!bound) logFatal(bound.error().text());
  if (a->has("port-file")) {
    if (Status s = writePortFile(a->get("port-file"), *bound); !s) logFatal(s.error().text());
  }
  logPrint("listening on http://127.0.0.1:" + std::to_string(*bound));

  Status served = okStatus();
  std::promise<void> ended;
  std::thread server([&] {
    served = backend.serve();
    ended.set_value();
    stopped.cancel();
  });
  stopped.waitUntil(std::nullopt);
  backend.stop();
  // An answer may still be under way (a big claim to a client that reads slowly, a
  // receipt being drawn); the process does not wait long for it.
  if (ended.get_future().wait_for(kStopGrace) != std::future_status::ready) {
    logPrint("stopped, cutting short the answers under way");
    _exit(0);
  }
  server.join();
  if (!served) logFatal(served.error().text());
  logPrint("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!args.empty() && (args[0] == "-h" || args[0] == "--help" || args[0] == "help")) {
    writeConsole(cliUsage(kProgram));
    return 0;
  }
  if (args.empty() || args[0] == "serve" || args[0].rfind("--", 0) == 0) {
    if (!args.empty() && args[0] == "serve") args.erase(args.begin());
    return serve(args);
  }
  return runOperatorCommand(args, processIo());
}
