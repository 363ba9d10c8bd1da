#include "cups_fixture.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "child.hpp"
#include "fd.hpp"
#include "printer.hpp"
#include "test_util.hpp"

using namespace std::chrono_literals;

namespace {

Status setCloseOnExec(int fd) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return Error::fromErrno("fcntl", errno);
  return {};
}

// A TCP listener on 127.0.0.1 that keeps every byte of every connection, the
// way a network receipt printer takes raw jobs on its AppSocket port.
class AppSocketListener {
 public:
  ~AppSocketListener() { stop(); }

  Status start() {
    Fd sock(::socket(AF_INET, SOCK_STREAM, 0));
    if (!sock.valid()) return Error::fromErrno("socket", errno);
    if (Status s = setCloseOnExec(sock.get()); !s) return s;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return Error::fromErrno("bind", errno);
    if (::listen(sock.get(), 8) != 0) return Error::fromErrno("listen", errno);
    socklen_t len = sizeof addr;
    if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      return Error::fromErrno("getsockname", errno);
    port_ = ntohs(addr.sin_port);
    Result<Pipe> wake = makePipe();
    if (!wake) return wake.error();
    listen_ = std::move(sock);
    wake_ = std::move(*wake);
    thread_ = std::thread([this] { serve(); });
    return {};
  }

  void stop() {
    if (!thread_.joinable()) return;
    char byte = 1;
    while (::write(wake_.write.get(), &byte, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
  }

  int port() const { return port_; }

  std::string received() const {
    std::lock_guard lock(mu_);
    return data_;
  }

  std::string waitForBytes(size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    arrived_.wait_for(lock, timeout, [&] { return data_.size() >= n; });
    return data_;
  }

 private:
  void serve() {
    std::vector<Fd> clients;
    for (;;) {
      std::vector<pollfd> pfds = {{wake_.read.get(), POLLIN, 0}, {listen_.get(), POLLIN, 0}};
      for (const Fd& c : clients) pfds.push_back({c.get(), POLLIN, 0});
      if (::poll(pfds.data(), pfds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (pfds[0].revents) return;
      // Read each ready connection; close it at its end so the sender finishes.
      std::vector<Fd> open;
      for (size_t i = 0; i < clients.size(); ++i) {
        if (pfds[i + 2].revents != 0 && !readSome(clients[i].get())) continue;
        open.push_back(std::move(clients[i]));
      }
      if (pfds[1].revents & POLLIN) {
        Fd c(::accept(listen_.get(), nullptr, nullptr));
        if (c.valid() && setCloseOnExec(c.get())) open.push_back(std::move(c));
      }
      clients = std::move(open);
    }
  }

  // Appends what one connection holds now; false at its end.
  bool readSome(int fd) {
    char buf[65536];
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0) return errno == EINTR || errno == EAGAIN;
    if (r == 0) return false;
    std::lock_guard lock(mu_);
    data_.append(buf, static_cast<size_t>(r));
    arrived_.notify_all();
    return true;
  }

  Fd listen_;
  Pipe wake_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  std::string data_;
};

// A CUPS tool by name: on PATH, else in the usual places of administrative tools.
std::optional<std::string> findTool(const std::string& name) {
  if (Result<std::string> p = lookPath(name)) return *p;
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/local/sbin/"}) {
    std::string p = dir + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

std::string describe(const ChildOutcome& r) {
  std::string text = r.status.ok() ? "success" : r.status.error().text();
  std::string_view err = r.err;
  while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.remove_suffix(1);
  if (!err.empty()) text += " — " + std::string(err);
  return text;
}

ChildOutcome runTool(const std::string& path, const std::vector<std::string>& args) {
  return runChild(path, args, {std::nullopt, ChildOutput::Collect, ChildOutput::Collect});
}

// Not as root, administrative commands go through sudo, which must not ask for a
// password here (scripts/test asks once, before the tests); nullopt when it cannot.
std::optional<std::string> usableSudo() {
  std::optional<std::string> sudo = findTool("sudo");
  if (!sudo || !runTool(*sudo, {"-n", "true"}).status.ok()) return std::nullopt;
  return sudo;
}

// Runs an administrative CUPS tool: as it is, and when that fails and we are not
// root (nor in the lpadmin group), again through sudo.
ChildOutcome runAdminTool(const std::string& path, const std::vector<std::string>& args) {
  ChildOutcome r = runTool(path, args);
  if (r.status.ok() || ::geteuid() == 0) return r;
  std::optional<std::string> sudo = usableSudo();
  if (!sudo) return r;
  std::vector<std::string> withSudo = {"-n", path};
  withSudo.insert(withSudo.end(), args.begin(), args.end());
  return runTool(*sudo, withSudo);
}

}  // namespace

struct CupsRawQueue::Impl {
  std::string name;
  std::string lpstat;
  std::string lpadmin;
  AppSocketListener listener;
  std::optional<ChildProcess> cupsd;  // as root: the cupsd that this fixture started
  pid_t sudoCupsd = 0;                // not as root: the cupsd that it started through sudo
  std::string sudo;
  bool queueAdded = false;

  bool schedulerRunning() const {
    ChildOutcome r = runChild(lpstat, {"-r"},
                              {std::nullopt, ChildOutput::Collect, ChildOutput::Drop,
                               lpstatEnvironment(currentEnvironment(), kThisOs)});
    return r.out.find("scheduler is running") != std::string::npos;
  }

  // Whether the cupsd started through sudo runs: it is root's, so kill() answers EPERM while it does.
  bool sudoCupsdRuns() const { return ::kill(sudoCupsd, 0) == 0 || errno == EPERM; }

  std::optional<CupsProblem> startScheduler(const std::string& cupsdPath) {
    using Kind = CupsProblem::Kind;
    if (::geteuid() == 0) {
      Result<ChildProcess> child = startChild(cupsdPath, {"-f"});
      if (!child) return CupsProblem{Kind::Skip, "cannot start cupsd: " + child.error().text()};
      cupsd = std::move(*child);
    } else {
      std::optional<std::string> sudoPath = usableSudo();
      if (!sudoPath)
        return CupsProblem{Kind::Skip, "no CUPS scheduler runs, and starting cupsd needs root or sudo without a prompt"};
      // sudo only starts it and returns: while a sudo runs, another one on the
      // same terminal (lpadmin's) would want the password again.
      ChildOutcome started =
          runTool(*sudoPath, {"-n", "sh", "-c", "\"$0\" -f </dev/null >/dev/null 2>&1 & echo $!", cupsdPath});
      long pid = std::strtol(started.out.c_str(), nullptr, 10);
      if (!started.status.ok() || pid <= 0)
        return CupsProblem{Kind::Skip, "cannot start cupsd through sudo: " + describe(started)};
      sudo = *sudoPath;
      sudoCupsd = static_cast<pid_t>(pid);
    }
    auto until = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < until) {
      std::optional<Status> ended;
      if (cupsd) {
        ended = cupsd->tryWait();
        if (ended) cupsd.reset();
      } else if (!sudoCupsdRuns()) {
        ended = Status();
        sudoCupsd = 0;
      }
      if (ended)
        return CupsProblem{Kind::Skip, "cupsd ended at once (" +
                                           (ended->ok() ? std::string("exit status 0") : ended->error().text()) +
                                           "); its log is /var/log/cups/error_log"};
      if (schedulerRunning()) return std::nullopt;
      std::this_thread::sleep_for(100ms);
    }
    return CupsProblem{Kind::Skip, "cupsd did not come up within 20 s"};
  }

  void stopScheduler() {
    if (cupsd) {
      (void)cupsd->sendSignal(SIGTERM);
      (void)cupsd->wait();
      cupsd.reset();
    }
    if (sudoCupsd > 0) {
      (void)runTool(sudo, {"-n", "kill", "-TERM", std::to_string(sudoCupsd)});
      auto until = std::chrono::steady_clock::now() + 10s;
      while (sudoCupsdRuns() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
      sudoCupsd = 0;
    }
  }
};

CupsRawQueue::CupsRawQueue() : impl_(std::make_unique<Impl>()) {
  static std::atomic<int> counter{0};
  impl_->name = "tarnwick_test_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

CupsRawQueue::~CupsRawQueue() {
  if (impl_->queueAdded) (void)runAdminTool(impl_->lpadmin, {"-x", impl_->name});
  impl_->listener.stop();
  impl_->stopScheduler();
}

std::optional<CupsProblem> CupsRawQueue::start() {
  using Kind = CupsProblem::Kind;
  std::optional<std::string> lpstat = findTool("lpstat");
  std::optional<std::string> lpadmin = findTool("lpadmin");
  std::optional<std::string> cupsdPath = findTool("cupsd");
  if (!lpstat || !lpadmin || !lookPath("lp"))
    return CupsProblem{Kind::Skip, "the CUPS tools lpstat, lp and lpadmin are not installed"};
  impl_->lpstat = *lpstat;
  impl_->lpadmin = *lpadmin;

  if (!impl_->schedulerRunning()) {
    if (!cupsdPath) return CupsProblem{Kind::Skip, "no CUPS scheduler runs and cupsd is not installed"};
    if (std::optional<CupsProblem> p = impl_->startScheduler(*cupsdPath)) {
      impl_->stopScheduler();
      return p;
    }
  }

  if (Status s = impl_->listener.start(); !s)
    return CupsProblem{Kind::Fail, "AppSocket listener: " + s.error().text()};

  std::string uri = "socket://127.0.0.1:" + std::to_string(impl_->listener.port());
  ChildOutcome added = runAdminTool(*lpadmin, {"-p", impl_->name, "-E", "-v", uri, "-m", "raw"});
  if (!added.status.ok()) {
    // Without root, the lpadmin group or sudo the scheduler refuses; that is the
    // machine's limit, not a fault.
    if (::geteuid() != 0 && !usableSudo())
      return CupsProblem{Kind::Skip, "adding a queue needs root, the lpadmin group or sudo without a prompt (lpadmin -p " +
                                         impl_->name + ": " + describe(added) + ")"};
    return CupsProblem{Kind::Fail, "lpadmin -p " + impl_->name + ": " + describe(added)};
  }
  impl_->queueAdded = true;
  return std::nullopt;
}

const std::string& CupsRawQueue::name() const { return impl_->name; }

int CupsRawQueue::port() const { return impl_->listener.port(); }

std::string CupsRawQueue::received() const { return impl_->listener.received(); }

std::string CupsRawQueue::waitForBytes(size_t n, std::chrono::milliseconds timeout) const {
  return impl_->listener.waitForBytes(n, timeout);
}

void CupsQueueTest::SetUp() {
  if (std::optional<CupsProblem> p = cups.start()) {
    if (p->kind == CupsProblem::Kind::Skip) return missingPrerequisite("real CUPS: " + p->message);
    FAIL() << p->message;
  }
}
