#include "child.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <tuple>
#include <utility>

#include "fd.hpp"
#include "text.hpp"

#ifdef __APPLE__
#include <crt_externs.h>
#define CHILD_ENVIRON (*_NSGetEnviron())
#else
extern char** environ;
#define CHILD_ENVIRON environ
#endif

// glibc 2.34 and later can close every descriptor from 3 up in the child.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define CHILD_HAVE_ADDCLOSEFROM 1
#endif

namespace {

constexpr size_t kChunk = 64 * 1024;
// The most bytes kept of a child's collected output; the rest is read and dropped.
constexpr size_t kMaxCollectedBytes = 16 * 1024 * 1024;

#if !defined(CHILD_HAVE_ADDCLOSEFROM) && !defined(__APPLE__)
// The descriptors open in this process, as /dev/fd lists them.
std::vector<int> openDescriptors() {
  std::vector<int> fds;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/dev/fd"), &::closedir);
  if (!dir) return fds;
  int own = ::dirfd(dir.get());
  while (dirent* entry = ::readdir(dir.get())) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    if (end != entry->d_name && *end == '\0' && fd != own) fds.push_back(static_cast<int>(fd));
  }
  return fds;
}
#endif

// Owners of the posix_spawn attribute objects.
class SpawnActions {
 public:
  SpawnActions() { rc_ = ::posix_spawn_file_actions_init(&fa_); }
  ~SpawnActions() {
    if (rc_ == 0) ::posix_spawn_file_actions_destroy(&fa_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  Status init() const {
    if (rc_ != 0) return Error::fromErrno("posix_spawn_file_actions_init", rc_);
    return {};
  }
  Status dup2(int fd, int target) {
    int rc = ::posix_spawn_file_actions_adddup2(&fa_, fd, target);
    if (rc != 0) return Error::fromErrno("posix_spawn_file_actions_adddup2", rc);
    return {};
  }
  Status openFile(int target, const char* path, int flags, mode_t mode = 0) {
    int rc = ::posix_spawn_file_actions_addopen(&fa_, target, path, flags, mode);
    if (rc != 0) return Error::fromErrno("posix_spawn_file_actions_addopen", rc);
    return {};
  }
  Status openDevNull(int target, int flags) { return openFile(target, "/dev/null", flags); }
  // The child gets its three standard streams and nothing else, whatever this
  // process holds open without close-on-exec (libcurl's sockets among them).
  // Comes after the actions that set up the standard streams.
  Status closeOthers() {
#if defined(CHILD_HAVE_ADDCLOSEFROM)
    int rc = ::posix_spawn_file_actions_addclosefrom_np(&fa_, 3);
    if (rc != 0) return Error::fromErrno("posix_spawn_file_actions_addclosefrom_np", rc);
#elif !defined(__APPLE__)  // macOS closes them through POSIX_SPAWN_CLOEXEC_DEFAULT
    for (int fd : openDescriptors()) {
      if (fd <= 2) continue;
      int rc = ::posix_spawn_file_actions_addclose(&fa_, fd);
      if (rc != 0) return Error::fromErrno("posix_spawn_file_actions_addclose", rc);
    }
#endif
    return {};
  }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  int rc_;
};

class SpawnAttr {
 public:
  SpawnAttr() { rc_ = ::posix_spawnattr_init(&attr_); }
  ~SpawnAttr() {
    if (rc_ == 0) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;

  // Every signal back to its default action and nothing blocked, whatever the
  // agent itself has ignored, handled or blocked.
  Status init() {
    if (rc_ != 0) return Error::fromErrno("posix_spawnattr_init", rc_);
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    if (int rc = ::posix_spawnattr_setsigdefault(&attr_, &all); rc != 0)
      return Error::fromErrno("posix_spawnattr_setsigdefault", rc);
    if (int rc = ::posix_spawnattr_setsigmask(&attr_, &none); rc != 0)
      return Error::fromErrno("posix_spawnattr_setsigmask", rc);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#ifdef __APPLE__
    // Only the descriptors that the file actions name reach the child.
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
    if (int rc = ::posix_spawnattr_setflags(&attr_, flags); rc != 0)
      return Error::fromErrno("posix_spawnattr_setflags", rc);
    return {};
  }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  int rc_;
};

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Moves a pipe end off descriptors 0-2, so that a dup2 onto a standard stream
// in the child never meets the same number (which would keep close-on-exec).
Status keepAboveStdio(Fd& fd) {
  if (fd.get() > 2) return {};
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Error::fromErrno("fcntl", errno);
  fd.reset(moved);
  return {};
}

Result<Pipe> makeChildPipe() {
  Result<Pipe> p = makePipe();
  if (!p) return p;
  TRY(keepAboveStdio(p->read));
  TRY(keepAboveStdio(p->write));
  return p;
}

std::vector<char*> makeArgv(std::string_view name, const std::vector<std::string>& args,
                            std::string& argv0) {
  argv0 = std::string(name);
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(argv0.data());
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

// Starts the program at `path` with the environment `envp` (null: the agent's own).
Result<ChildProcess> spawn(const std::string& path, std::string_view name,
                           const std::vector<std::string>& args, SpawnActions& actions,
                           char* const* envp = nullptr) {
  TRY(actions.closeOthers());
  SpawnAttr attr;
  TRY(attr.init());
  std::string argv0;
  std::vector<char*> argv = makeArgv(name, args, argv0);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), actions.get(), attr.get(), argv.data(),
                         envp ? envp : CHILD_ENVIRON);
  if (rc != 0) return Error::fromErrno("fork/exec " + path, rc);
  return ChildProcess(static_cast<int>(pid));
}

// The envp array for an environment given as NAME=value entries; empty when
// none is given (the child gets the agent's own). Points into `env`.
std::vector<char*> environmentBlock(const std::optional<std::vector<std::string>>& env) {
  std::vector<char*> envp;
  if (!env) return envp;
  for (const std::string& entry : *env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  return envp;
}

// Writes as much of `data` from `offset` as the pipe takes now. Returns false
// when feeding has ended: all written, or the reader went away (EPIPE).
Result<bool> feed(int fd, std::string_view data, size_t& offset) {
  while (offset < data.size()) {
    size_t n = std::min(kChunk, data.size() - offset);
    ssize_t w = ::write(fd, data.data() + offset, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      if (errno == EPIPE) return false;
      return Error::fromErrno("write", errno);
    }
    offset += static_cast<size_t>(w);
  }
  return false;
}

// Reads what the pipe holds now into `sink`, keeping at most
// kMaxCollectedBytes. Returns false at end of file.
Result<bool> drain(int fd, std::string& sink) {
  char buf[kChunk];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      return Error::fromErrno("read", errno);
    }
    if (r == 0) return false;
    sink.append(buf, std::min(static_cast<size_t>(r), kMaxCollectedBytes - sink.size()));
  }
}

// Feeds `in` and collects `out` and `err` side by side until every pipe is
// done. Takes the descriptors so that they are closed on every return.
Status pump(Fd in, std::string_view data, Fd out, std::string& outBuf, Fd err,
            std::string& errBuf) {
  for (Fd* fd : {&in, &out, &err})
    if (fd->valid())
      TRY(setNonBlocking(fd->get(), true));
  size_t offset = 0;
  if (in.valid() && data.empty()) in.reset();
  while (in.valid() || out.valid() || err.valid()) {
    pollfd pfds[3];
    Fd* owners[3];
    nfds_t n = 0;
    auto watch = [&](Fd& fd, short events) {
      if (!fd.valid()) return;
      pfds[n] = {fd.get(), events, 0};
      owners[n++] = &fd;
    };
    watch(in, POLLOUT);
    watch(out, POLLIN);
    watch(err, POLLIN);
    if (::poll(pfds, n, -1) < 0) {
      if (errno == EINTR) continue;
      return Error::fromErrno("poll", errno);
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (pfds[i].revents == 0) continue;
      Fd* fd = owners[i];
      Result<bool> more = fd == &in ? feed(fd->get(), data, offset)
                                    : drain(fd->get(), fd == &out ? outBuf : errBuf);
      if (!more) return more.error();
      if (!*more) fd->reset();
    }
  }
  return {};
}

Status describeWaitStatus(int status) {
  if (WIFEXITED(status)) {
    int code = WEXITSTATUS(status);
    if (code == 0) return {};
    return Error("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(status)) {
    std::string text = "signal: " + signalDescription(WTERMSIG(status));
#ifdef WCOREDUMP
    if (WCOREDUMP(status)) text += " (core dumped)";
#endif
    return Error(text);
  }
  return Error("wait status " + std::to_string(status));
}

}  // namespace

ChildProcess::ChildProcess(ChildProcess&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    reap();
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

ChildProcess::~ChildProcess() { reap(); }

void ChildProcess::reap() {
  if (pid_ > 0) (void)wait();
}

Status ChildProcess::wait() {
  if (pid_ <= 0) return Error("waitpid: no child process");
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno == EINTR) continue;
    int err = errno;
    pid_ = -1;
    return Error::fromErrno("waitpid", err);
  }
  pid_ = -1;
  return describeWaitStatus(status);
}

std::optional<Status> ChildProcess::tryWait() {
  if (pid_ <= 0) return Status(Error("waitpid: no child process"));
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == 0) return std::nullopt;
  if (r < 0) {
    int err = errno;
    pid_ = -1;
    return Status(Error::fromErrno("waitpid", err));
  }
  pid_ = -1;
  return describeWaitStatus(status);
}

Status ChildProcess::sendSignal(int sig) {
  if (pid_ <= 0) return Error("kill: no child process");
  if (::kill(pid_, sig) != 0) return Error::fromErrno("kill", errno);
  return {};
}

Result<std::string> lookPath(std::string_view name) {
  if (name.find('/') != std::string_view::npos) return std::string(name);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  if (!dirs.empty()) {
    for (;;) {
      size_t colon = dirs.find(':');
      std::string_view dir = dirs.substr(0, colon);
      // An empty or relative entry names the working directory, which is
      // anyone's to fill: only absolute entries count.
      if (!dir.empty() && dir[0] == '/') {
        std::string candidate = std::string(dir) + "/" + std::string(name);
        if (isExecutableFile(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      dirs.remove_prefix(colon + 1);
    }
  }
  return Error("exec: " + quote(name) + ": executable file not found in $PATH",
               ErrorKind::NotExist);
}

ChildOutcome runChild(std::string_view name, const std::vector<std::string>& args,
                      const ChildOptions& options) {
  ChildOutcome outcome;
  Result<std::string> path = lookPath(name);
  if (!path) {
    outcome.status = path.error();
    return outcome;
  }

  SpawnActions actions;
  Pipe in, out, err;
  auto setUp = [&]() -> Status {
    TRY(actions.init());
    if (options.input) {
      ignoreSigpipe();
      Result<Pipe> p = makeChildPipe();
      if (!p) return p.error();
      in = std::move(*p);
#ifdef F_SETNOSIGPIPE
      // macOS can also exempt the descriptor itself, whatever SIGPIPE's action.
      (void)::fcntl(in.write.get(), F_SETNOSIGPIPE, 1);
#endif
      TRY(actions.dup2(in.read.get(), 0));
    } else {
      TRY(actions.openDevNull(0, O_RDONLY));
    }
    for (auto [mode, pipe, target] : {std::tuple{options.stdoutMode, &out, 1},
                                      std::tuple{options.stderrMode, &err, 2}}) {
      if (mode == ChildOutput::Collect) {
        Result<Pipe> p = makeChildPipe();
        if (!p) return p.error();
        *pipe = std::move(*p);
        TRY(actions.dup2(pipe->write.get(), target));
      } else {
        TRY(actions.openDevNull(target, O_WRONLY));
      }
    }
    return {};
  };
  if (Status s = setUp(); !s) {
    outcome.status = s;
    return outcome;
  }

  std::vector<char*> envp = environmentBlock(options.environment);
  Result<ChildProcess> child = spawn(*path, name, args, actions, envp.empty() ? nullptr : envp.data());
  // The child holds its own copies now; ours would hide its end of file.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  if (!child) {
    outcome.status = child.error();
    return outcome;
  }

  Status pumped = pump(std::move(in.write), options.input.value_or(std::string_view()),
                       std::move(out.read), outcome.out, std::move(err.read), outcome.err);
  Status ended = child->wait();
  outcome.status = pumped ? ended : pumped;
  return outcome;
}

Result<ChildProcess> startChild(std::string_view name, const std::vector<std::string>& args,
                                const StartOptions& options) {
  Result<std::string> path = lookPath(name);
  if (!path) return path.error();
  SpawnActions actions;
  TRY(actions.init());
  TRY(actions.openDevNull(0, O_RDONLY));
  for (auto [target, file] : {std::pair{1, &options.stdoutFile}, std::pair{2, &options.stderrFile}}) {
    if (file->empty())
      TRY(actions.openDevNull(target, O_WRONLY));
    else
      TRY(actions.openFile(target, file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  }
  std::vector<char*> envp = environmentBlock(options.environment);
  return spawn(*path, name, args, actions, envp.empty() ? nullptr : envp.data());
}

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> env;
  for (char** e = CHILD_ENVIRON; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::string signalDescription(int sig) {
  switch (sig) {
    case SIGHUP: return "hangup";
    case SIGINT: return "interrupt";
    case SIGQUIT: return "quit";
    case SIGILL: return "illegal instruction";
    case SIGTRAP: return "trace/breakpoint trap";
    case SIGABRT: return "aborted";
    case SIGBUS: return "bus error";
    case SIGFPE: return "floating point exception";
    case SIGKILL: return "killed";
    case SIGUSR1: return "user defined signal 1";
    case SIGSEGV: return "segmentation fault";
    case SIGUSR2: return "user defined signal 2";
    case SIGPIPE: return "broken pipe";
    case SIGALRM: return "alarm clock";
    case SIGTERM: return "terminated";
#ifdef SIGSTKFLT
    case SIGSTKFLT: return "stack fault";
#endif
    case SIGCHLD: return "child exited";
    case SIGCONT: return "continued";
    case SIGSTOP: return "stopped (signal)";
    case SIGTSTP: return "stopped";
    case SIGTTIN: return "stopped (tty input)";
    case SIGTTOU: return "stopped (tty output)";
    case SIGURG: return "urgent I/O condition";
    case SIGXCPU: return "CPU time limit exceeded";
    case SIGXFSZ: return "file size limit exceeded";
    case SIGVTALRM: return "virtual timer expired";
    case SIGPROF: return "profiling timer expired";
    case SIGWINCH: return "window changed";
    case SIGIO: return "I/O possible";
#ifdef SIGPWR
    case SIGPWR: return "power failure";
#endif
    case SIGSYS: return "bad system call";
#ifdef SIGEMT
    case SIGEMT: return "EMT trap";
#endif
#ifdef SIGINFO
    case SIGINFO: return "information request";
#endif
    default: return "signal " + std::to_string(sig);
  }
}

// Ignoring SIGPIPE process-wide is the one way that works for pipes on both
// Linux and macOS (MSG_NOSIGNAL is for sockets only, and a blocked SIGPIPE
// would stay pending without sigtimedwait to take it back). Children still get
// the default action, as every signal is reset at spawn.
void ignoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  (void)::sigaction(SIGPIPE, &sa, nullptr);
}
