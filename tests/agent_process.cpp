#include "agent_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <thread>

#include "json.hpp"
#include "test_util.hpp"

namespace {

std::vector<std::string>& forbidden() {
  static std::vector<std::string> texts;
  return texts;
}

void checkOutput(const char* stream, const std::string& text) {
  for (size_t start = 0; start < text.size();) {
    size_t end = std::min(text.find('\n', start), text.size());
    EXPECT_LE(end - start, kMaxAgentLineBytes) << "a line of standard " << stream << ": "
                                               << text.substr(start, 200) << "...";
    start = end + 1;
  }
  for (const std::string& secret : forbidden())
    EXPECT_EQ(text.find(secret), std::string::npos) << "standard " << stream << " holds the token " << secret;
}

}  // namespace

void forbidInAgentOutput(const std::string& text) { forbidden().push_back(text); }
void clearForbiddenAgentOutput() { forbidden().clear(); }

AgentProcess::AgentProcess(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                           const std::filesystem::path& workDir, Stdin stdinMode)
    : outPath_(workDir / "agent.out"), errPath_(workDir / "agent.err") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int stdinPipe[2] = {-1, -1};
  if (stdinMode == Stdin::Pipe) {
    if (::pipe(stdinPipe) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_adddup2(&fa, stdinPipe[0], 0);
    posix_spawn_file_actions_addclose(&fa, stdinPipe[1]);
    posix_spawn_file_actions_addclose(&fa, stdinPipe[0]);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_addopen(&fa, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addchdir_np(&fa, workDir.c_str());

  std::vector<std::string> argv{AGENT_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> cenv;
  for (auto& e : envStrings) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  // The agent starts with default signal handling, as from a shell.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  int rc = posix_spawn(&pid_, AGENT_BINARY, &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (stdinMode == Stdin::Pipe) {
    ::close(stdinPipe[0]);
    stdinFd_ = stdinPipe[1];
  }
  if (rc != 0) throw std::runtime_error("posix_spawn failed");
}

AgentProcess::~AgentProcess() {
  closeStdin();
  if (!exit_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(10));
  }
  checkOutput("output", out());
  checkOutput("error", err());
}

void AgentProcess::writeStdin(const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(stdinFd_, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void AgentProcess::closeStdin() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  stdinFd_ = -1;
}

void AgentProcess::signal(int sig) { ::kill(pid_, sig); }

std::optional<ExitInfo> AgentProcess::wait(std::chrono::milliseconds timeout) {
  if (exit_) return exit_;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      ExitInfo info;
      info.exited = WIFEXITED(status);
      info.code = info.exited ? WEXITSTATUS(status) : WTERMSIG(status);
      exit_ = info;
      return exit_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string AgentProcess::out() const { return readFile(outPath_); }
std::string AgentProcess::err() const { return readFile(errPath_); }

namespace {

bool waitForText(const std::filesystem::path& p, const std::string& text, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (readFile(p).find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

bool AgentProcess::waitForErr(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitForText(errPath_, text, timeout);
}

bool AgentProcess::waitForOut(const std::string& text, std::chrono::milliseconds timeout) const {
  return waitForText(outPath_, text, timeout);
}

AgentResult runAgent(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                     const std::filesystem::path& workDir) {
  AgentProcess p(args, env, workDir);
  std::optional<ExitInfo> e = p.wait();
  if (!e) throw std::runtime_error("agent did not end");
  return {*e, p.out(), p.err()};
}

std::string normalizeLog(const std::string& err) {
  static const std::regex head(R"((^|\n)\[tarnwick-agent\] \d{4}/\d\d/\d\d \d\d:\d\d:\d\d )");
  return std::regex_replace(err, head, "$1LOG ");
}

AgentHomeTest::AgentHomeTest() {
  clearForbiddenAgentOutput();
  std::filesystem::create_directories(home);
  std::filesystem::create_directories(bin);
  env = {{"HOME", home.string()}, {"PATH", bin.string() + ":/usr/bin:/bin"}, {"TZ", "UTC"}};
}

void AgentHomeTest::writeConfig(const std::string& content) {
  std::filesystem::create_directories(configDir);
  writeFile(configFile, content, 0600);
  // A token of a few letters could stand in any text by chance; a file too
  // large for the agent to read has no token to look for.
  std::string token;
  if (content.size() <= (1u << 20) && readJsonRecord(content, {{"agentToken", &token}}).ok() && token.size() >= 4)
    forbidInAgentOutput(token);
}
