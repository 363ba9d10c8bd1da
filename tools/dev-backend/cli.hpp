// The command line of the dev backend: `serve` runs the server, the other
// commands are the operator's, sent to a running server.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"
#include "tool_args.hpp"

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

// Runs an operator command (code, queue, jobs, job, wait, agents, revoke,
// preview) or a local one (render, sample); `args` starts with the command. Gives the exit status: 0 on
// success, 1 on a failure, 2 for wrong usage.
int runOperatorCommand(const std::vector<std::string>& args, const CliIo& io);

