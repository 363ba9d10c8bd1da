// The command lines of the development tools: options, ports and the file a
// script waits on for the port.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.hpp"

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

// Writes the port as a line of text where a script waits for it; the file
// appears whole, by rename.
[[nodiscard]] Status writePortFile(const std::string& path, int port);

// The value of --port: a decimal TCP port, 0 to 65535 (0: any free port).
[[nodiscard]] Result<int> parsePort(const std::string& text);
