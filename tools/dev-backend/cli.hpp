// The command line of the dev backend: `serve` runs the server, the other
// commands are the operator's, sent to a running server.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"

constexpr std::string_view kDefaultServer = "http://127.0.0.1:8787";

struct CliIo {
  std::function<void(std::string_view)> out;  // standard output
  std::function<void(std::string_view)> err;  // standard error
  std::function<Result<std::string>()> readStdin;
  std::string server;  // the operator commands' server when --server is not given
};

// The process's own streams, with the server from $TARNWICK_DEV_BACKEND or the default.
CliIo processIo();

std::string cliUsage(std::string_view program);

// Writes the port as a line of text where a script waits for it; the file
// appears whole, by rename.
[[nodiscard]] Status writePortFile(const std::string& path, int port);

// The value of --port: a decimal TCP port, 0 to 65535 (0: any free port).
[[nodiscard]] Result<int> parsePort(const std::string& text);

// Runs an operator command (code, queue, jobs, job, wait, agents, revoke,
// preview) or a local one (render, sample); `args` starts with the command. Gives the exit status: 0 on
// success, 1 on a failure, 2 for wrong usage.
int runOperatorCommand(const std::vector<std::string>& args, const CliIo& io);

// Options of a command: "--name value", "--name=value" or a switch; the rest
// are positional arguments in order.
struct ParsedArgs {
  std::vector<std::string> positional;
  std::vector<std::pair<std::string, std::string>> options;
  bool has(std::string_view name) const;
  std::string get(std::string_view name, std::string fallback = "") const;
};
struct OptionSpec {
  std::string name;
  enum Kind { Switch, Value } kind;
};
[[nodiscard]] Result<ParsedArgs> parseArgs(const std::vector<std::string>& args,
                                           const std::vector<OptionSpec>& specs);
