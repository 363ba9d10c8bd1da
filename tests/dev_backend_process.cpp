#include "dev_backend_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Spawns the dev backend with `args`, its output and error into the files given.
pid_t spawn(const std::vector<std::string>& args, const fs::path& out, const fs::path& err) {
  std::vector<std::string> all{DEV_BACKEND_BINARY};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

std::optional<int> reap(pid_t pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid, &status, WNOHANG);
    if (got == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (got < 0 && errno != EINTR) return -1;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace

DevBackendProcess::DevBackendProcess(const std::vector<std::string>& args) {
  std::vector<std::string> all{"serve", "--port", "0", "--port-file", (tmp_.path() / "port").string()};
  all.insert(all.end(), args.begin(), args.end());
  pid_ = spawn(all, tmp_.path() / "out", tmp_.path() / "err");
  if (pid_ < 0) return;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fs::exists(tmp_.path() / "port")) {
      port_ = std::stoi(readFile(tmp_.path() / "port"));
      return;
    }
    if (reap(pid_, 0ms)) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(20ms);
  }
}

DevBackendProcess::~DevBackendProcess() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  (void)reap(pid_, 10s);
}

std::string DevBackendProcess::log() const { return readFile(tmp_.path() / "err"); }

bool DevBackendProcess::waitForLog(const std::string& text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (log().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

void DevBackendProcess::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

std::optional<int> DevBackendProcess::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  std::optional<int> status = reap(pid_, timeout);
  if (status) pid_ = -1;
  return status;
}

CliRun runDevBackendCli(const std::vector<std::string>& args) {
  TempDir tmp;
  CliRun run;
  pid_t pid = spawn(args, tmp.path() / "out", tmp.path() / "err");
  if (pid < 0) return run;
  run.status = reap(pid, 60s).value_or(-1);
  run.out = readFile(tmp.path() / "out");
  run.err = readFile(tmp.path() / "err");
  return run;
}
