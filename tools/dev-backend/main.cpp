// tarnwick-dev-backend: a local backend for trying and developing the agent.
#include <string>
#include <thread>
#include <vector>

#include "cli.hpp"
#include "ctx.hpp"
#include "dev_backend.hpp"
#include "log.hpp"

namespace {

constexpr const char* kProgram = "tarnwick-dev-backend";

int serve(const std::vector<std::string>& args) {
  Result<ParsedArgs> a = parseArgs(args, {{"port", OptionSpec::Value}, {"port-file", OptionSpec::Value}});
  if (!a || !a->positional.empty()) {
    writeStderr(std::string(a ? "serve takes no arguments" : a.error().text()) + "\n" + cliUsage(kProgram));
    return 2;
  }
  Result<int> port = parsePort(a->get("port", "8787"));
  if (!port) {
    writeStderr(port.error().text() + "\n");
    return 2;
  }

  processLogger().setPrefix("[dev-backend] ");
  Context stopped;
  StopSignals signals(stopped);
  DevBackend backend;
  Result<int> bound = backend.bind(*port);
  if (!bound) logFatal(bound.error().text());
  if (a->has("port-file")) {
    if (Status s = writePortFile(a->get("port-file"), *bound); !s) logFatal(s.error().text());
  }
  logPrint("listening on http://127.0.0.1:" + std::to_string(*bound));

  Status served = okStatus();
  std::thread server([&] {
    served = backend.serve();
    stopped.cancel();
  });
  stopped.waitUntil(std::nullopt);
  backend.stop();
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
