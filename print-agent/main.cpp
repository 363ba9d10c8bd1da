#include "main.hpp"

#include <cstdlib>
#include <string>
#include <vector>

#include "alloc.hpp"
#include "build_config.hpp"
#include "child.hpp"
#include "config.hpp"
#include "ctx.hpp"
#include "flags.hpp"
#include "log.hpp"
#include "pair.hpp"
#include "printer.hpp"
#include "queue.hpp"
#include "text.hpp"

namespace {

constexpr const char* kBuiltinBackend = TARNWICK_DEFAULT_BACKEND;
// The most that the service's log file (TARNWICK_LOG_FILE) holds before it is rotated.
constexpr long long kServiceLogLimit = 10LL << 20;

struct Options {
  std::string backend;
  std::string printer;
  std::string pair;
  bool reset = false;
};

#ifdef TARNWICK_POLL_PERIOD_ENV
// The benchmark's build of the agent polls at the period, in milliseconds, that
// this variable gives, so that its cycles need not be 5 seconds apart.
std::chrono::milliseconds pollPeriod() {
  const char* value = std::getenv(TARNWICK_POLL_PERIOD_ENV);
  long ms = value ? std::strtol(value, nullptr, 10) : 0;
  return ms > 0 ? std::chrono::milliseconds(ms) : kPollPeriod;
}
#endif

}  // namespace

std::string resolveBackend(std::string_view option) {
  if (!option.empty()) return std::string(trimTrailingSlashes(option));
  const char* env = std::getenv("TARNWICK_BACKEND");
  if (env && *env) return std::string(trimTrailingSlashes(env));
  return kBuiltinBackend;
}

int main(int argc, char** argv) {
  // A child that stops reading its input must not end the agent with SIGPIPE.
  ignoreSigpipe();
  // A large job's memory goes back to the system when the job is done.
  returnLargeBlocksWhenFreed();
  Options opt;
  FlagSet flags(argc > 0 ? argv[0] : "tarnwick-agent");
  flags.stringFlag("backend",
                   std::string("override backend URL (default from env TARNWICK_BACKEND or ") + kBuiltinBackend + ")",
                   &opt.backend);
  flags.stringFlag("printer", "CUPS queue name (default: auto-detect thermal printer, else system default)",
                   &opt.printer);
  flags.boolFlag("reset", "delete stored config (unpair) and exit", &opt.reset);
  flags.stringFlag("pair", "pair non-interactively with the given 8-char code and exit", &opt.pair);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  FlagSet::ParseResult parsed = flags.parse(args);
  if (parsed.outcome != FlagSet::Outcome::Parsed) {
    writeStderr(parsed.stderrText);
    return parsed.outcome == FlagSet::Outcome::Help ? 0 : 2;
  }

  processLogger().setPrefix("[tarnwick-agent] ");
  // Under launchd the log is a file that nothing else rotates (launchd holds it
  // open from the start): the agent keeps it bounded itself.
  if (const char* logFile = std::getenv("TARNWICK_LOG_FILE"); logFile && *logFile == '/')
    processLogger().setSink(boundedFileSink(logFile, kServiceLogLimit));

  if (opt.reset) {
    if (Status s = deleteConfig(); !s) logFatal("reset failed: " + s.error().text());
    writeConsole("config cleared. Next run will start fresh pairing.\n");
    return 0;
  }

  std::string backend = resolveBackend(opt.backend);

  if (!opt.pair.empty()) {
    Result<Config> paired = pairWithCode(backend, opt.pair);
    if (!paired) logFatal("pairing failed: " + paired.error().text());
    writeConsole("Paired as \"" + clip(paired->AgentName) + "\"\n");
    return 0;
  }

  Result<std::optional<Config>> loaded = LoadConfig();
  if (!loaded) logFatal("load config: " + loaded.error().text());
  Config config;
  if (!loaded->has_value() || (*loaded)->AgentToken.empty()) {
    Result<Config> paired = pair(backend);
    if (!paired) logFatal("pairing failed: " + paired.error().text());
    config = std::move(*paired);
  } else {
    config = std::move(**loaded);
    if (config.Backend.empty()) {
      config.Backend = backend;
      // A failed save is not fatal: the value serves this run and the next start fills it again.
      (void)SaveConfig(config);
    }
  }

  Printer printer{!opt.printer.empty() ? opt.printer : config.PrinterName};
  Result<std::string> queue = printer.Resolve();
  if (!queue) logFatal("printer: " + queue.error().text());
  logPrint("printer ready: " + *queue);

  // From here on the first SIGINT or SIGTERM ends the poll loop; leaving this
  // scope gives both signals their default action back.
  Context runCtx;
  {
    StopSignals stopSignals(runCtx);
#ifdef TARNWICK_POLL_PERIOD_ENV
    Poller poller(config, printer, pollPeriod(), kPollRequestLimit);
#else
    Poller poller = NewPoller(config, printer);
#endif
    Status stopped = poller.Run(runCtx);
    if (!stopped.ok() && !stopped.error().same(canceledError()))
      logFatal("poller stopped: " + stopped.error().text());
  }
  return 0;
}
