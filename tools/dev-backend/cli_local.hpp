// The dev backend's commands that need no server: preview, render and sample.
// They link neither cpp-httplib nor OpenSSL, so that the tarnwick-dev-backend
// program runs them without loading those libraries (local_main.cpp), and
// the whole CLI (cli.cpp) takes them into its table.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "charset.hpp"
#include "cli.hpp"
#include "errors.hpp"
#include "tool_args.hpp"

// What a command's handler gets: its name, its parsed arguments and the streams.
struct CommandContext {
  const std::string& name;
  const ParsedArgs& args;
  const CliIo& io;

  int failed(const Error& e) const;
  int usage(std::string_view what) const;
};

// A file's bytes, or standard input's for "-".
[[nodiscard]] Result<std::string> readInput(const std::string& name, const CliIo& io);
// --model NAME: a printer model (receipt::modelName); nothing when not given.
[[nodiscard]] Result<std::optional<receipt::PrinterModel>> modelOption(const CommandContext& c);

struct LocalCommand {
  std::string_view name;
  std::vector<OptionSpec> options;
  std::string_view usage;  // the arguments, as the usage text shows them
  int (*run)(const CommandContext&);
};
// The commands, in the order the usage shows them.
const std::vector<LocalCommand>& localCommands();

// A command's arguments after its name, by its options and --server, which every
// command takes; nothing, said on `io` with the command's name, when they are wrong.
std::optional<ParsedArgs> commandArgs(const std::vector<std::string>& args, std::vector<OptionSpec> options,
                                      const CliIo& io);

// Runs `args` when args[0] names a local command (taking --server too, as
// every command does): its exit status; nothing for another command.
std::optional<int> runLocalCommand(const std::vector<std::string>& args, const CliIo& io);
