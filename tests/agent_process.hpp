// Runs the built agent binary for end-to-end tests: a chosen environment and
// arguments, standard output and error captured into files, signals, waiting.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config.hpp"
#include "test_util.hpp"
#include "text.hpp"

struct ExitInfo {
  bool exited = false;  // false: ended by a signal
  int code = -1;        // the exit status, or the signal number
};

// Every agent run checks its output when it is over: no line longer than
// kMaxAgentLineBytes, and none holding a text given here (the test's tokens).
constexpr size_t kMaxAgentLineBytes = kMaxQuotedBytes + 1024;  // one quoted text and the line around it
void forbidInAgentOutput(const std::string& text);
void clearForbiddenAgentOutput();

class AgentProcess {
 public:
  enum class Stdin { Null, Pipe };

  // Starts the agent with exactly these environment variables, in `workDir`.
  AgentProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const std::filesystem::path& workDir, Stdin stdinMode = Stdin::Null);
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Writes to the agent's standard input (Stdin::Pipe); closeStdin() ends it.
  void writeStdin(const std::string& data);
  void closeStdin();
  void signal(int sig);
  // Waits for the end of the process; nullopt when it is still running after `timeout`.
  std::optional<ExitInfo> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string out() const;
  std::string err() const;
  // Waits until standard error (or output) contains `text`; false on timeout.
  bool waitForErr(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool waitForOut(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::optional<ExitInfo> exit_;
  std::filesystem::path outPath_, errPath_;
};

// Runs the agent to its end and returns its exit and output.
struct AgentResult {
  ExitInfo exit;
  std::string out, err;
};
AgentResult runAgent(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                     const std::filesystem::path& workDir);

// The agent's log with the prefix and time stamp of each line replaced by "LOG ".
std::string normalizeLog(const std::string& err);

// A test with a HOME of its own, an empty bin directory first on PATH for stub
// programs, and the environment to run the agent with.
class AgentHomeTest : public testing::Test {
 protected:
  AgentHomeTest();
  // Writes the stored configuration, creating its directory; a token in it
  // must never show in the agent's output.
  void writeConfig(const std::string& content);

  TempDir tmp;
  std::filesystem::path home = tmp.path() / "home";
  std::filesystem::path bin = tmp.path() / "bin";
  // Where the agent keeps its configuration in `home` (XDG_CONFIG_HOME is not set for it).
  std::filesystem::path configFile = *configFileFor(home.string(), "");
  std::filesystem::path configDir = configFile.parent_path();
  std::map<std::string, std::string> env;
};
