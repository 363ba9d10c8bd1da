// The stored agent configuration and its file.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors.hpp"
#include "platform.hpp"

struct Config {
  std::string AgentToken;   // empty: not paired
  std::string Backend;      // backend base URL; job paths are appended to it
  std::string PrinterName;  // CUPS queue; empty: found automatically
  std::string AgentName;    // the name the backend gave this agent
};

// The configuration file's path; creates its directory (0700) when missing.
Result<std::string> ConfigPath();
// Where the configuration file lies for these values of HOME and
// XDG_CONFIG_HOME (empty: unset) on `os`: under "$HOME/Library/Application
// Support" on macOS, else under an absolute XDG_CONFIG_HOME or "$HOME/.config".
// Nothing is created; the tests find the file through it.
Result<std::string> configFileFor(std::string_view home, std::string_view xdgConfigHome, Os os = kThisOs);
// Each of these three also removes the temporary files that an interrupted
// save left beside the file ("config.json.tmp-" and six letters or digits).

// The stored configuration, or nullopt when there is no file. A file over
// 1 MiB is an error.
Result<std::optional<Config>> LoadConfig();
// Stores the configuration, replacing the file atomically.
Status SaveConfig(const Config& config);
// Removes the stored configuration; a missing file is no error.
Status deleteConfig();

// The file's content for a configuration.
std::string encodeConfig(const Config& config);
// Lexically cleans a path: doubled separators, "." and trailing "/" removed,
// ".." resolved against the part before it.
std::string cleanPath(std::string_view path);
