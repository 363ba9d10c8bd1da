// Running child programs by name, without a shell.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"

// What becomes of a child's standard output or standard error.
enum class ChildOutput {
  Drop,     // sent to /dev/null
  Collect,  // read whole into memory
};

struct ChildOptions {
  // Bytes fed to standard input, all of them, before it is closed; nullopt
  // gives the child an empty standard input (/dev/null). The bytes must stay
  // alive until runChild returns.
  std::optional<std::string_view> input;
  ChildOutput stdoutMode = ChildOutput::Drop;
  ChildOutput stderrMode = ChildOutput::Drop;
  // The child's whole environment, as NAME=value entries; nullopt: the agent's.
  std::optional<std::vector<std::string>> environment = std::nullopt;
};

// How a child ended, with whatever it wrote to the collected streams.
struct ChildOutcome {
  // Success for exit status 0; else "exit status N", "signal: NAME",
  // "exec: ..." or "fork/exec PATH: reason".
  Status status;
  // Each holds at most its first 16 MiB.
  std::string out;  // standard output, when collected
  std::string err;  // standard error, when collected (also on failure)
};

// The owner of a started child process; reaps it on destruction when nobody
// waited for it (blocking until it ends).
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(int pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  // The process id, or -1 once reaped.
  int pid() const { return pid_; }
  // Waits for the end without a time limit and describes it (see ChildOutcome).
  Status wait();
  // Like wait(), but returns nullopt at once while the child still runs.
  std::optional<Status> tryWait();
  // Sends a signal to the child while it has not been reaped.
  Status sendSignal(int sig);

 private:
  void reap();
  int pid_ = -1;
};

// The program that `name` denotes: a name containing "/" as given, else the
// first regular file with an execute bit in the absolute PATH directories
// (empty and relative entries are skipped). Fails with
// `exec: "NAME": executable file not found in $PATH` (kind NotExist).
Result<std::string> lookPath(std::string_view name);

// Runs `name` with `args` as argv[1...] in the agent's environment (or the one
// given) and working directory, feeds and collects its streams side by side, and waits for its end.
// The child gets no descriptor of the agent's but its three standard streams.
ChildOutcome runChild(std::string_view name, const std::vector<std::string>& args,
                      const ChildOptions& options = {});

// How startChild sets up a child beyond its arguments.
struct StartOptions {
  // The child's whole environment, as NAME=value entries; nullopt: the agent's.
  std::optional<std::vector<std::string>> environment;
  // Files that standard output and standard error go to, created or truncated;
  // empty: /dev/null.
  std::string stdoutFile;
  std::string stderrFile;
};

// Starts `name` with `args`, standard input on /dev/null, and returns without
// waiting.
Result<ChildProcess> startChild(std::string_view name, const std::vector<std::string>& args,
                                const StartOptions& options = {});

// The agent's environment, as NAME=value entries in their order.
std::vector<std::string> currentEnvironment();

// The lower-case description of a signal ("terminated", "killed"), or "signal N".
std::string signalDescription(int sig);

// Makes writes to a pipe whose reader is gone fail with EPIPE instead of
// ending the process. Idempotent; runChild calls it before feeding a child.
void ignoreSigpipe();
