#include "ctx.hpp"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

const Error& canceledError() {
  static const Error err("context canceled", ErrorKind::Canceled);
  return err;
}

const Error& deadlineExceededError() {
  static const Error err("context deadline exceeded", ErrorKind::DeadlineExceeded);
  return err;
}

Context::Context() {
  Result<Pipe> p = makePipe();
  if (!p) std::abort();  // no descriptors left at all: nothing sensible can run
  pipe_ = std::move(*p);
  (void)setNonBlocking(pipe_.write.get(), true);
  // Make sure both errors exist before a signal handler may cancel this context.
  (void)canceledError();
  (void)deadlineExceededError();
}

Context::Context(SteadyClock::time_point deadline) : Context() { deadline_ = deadline; }

void Context::cancel() {
  if (cancelled_.exchange(true)) return;
  char byte = 1;
  // The byte is never read back, so the read end stays readable from now on.
  while (::write(pipe_.write.get(), &byte, 1) < 0 && errno == EINTR) {
  }
}

std::optional<Error> Context::err() const {
  if (cancelled_.load()) return canceledError();
  if (deadline_ && SteadyClock::now() >= *deadline_) return deadlineExceededError();
  return std::nullopt;
}

namespace {

class RealClock final : public Clock {
 public:
  SteadyClock::time_point now() const override { return SteadyClock::now(); }
  bool waitUntil(const Context& ctx, SteadyClock::time_point until) const override { return ctx.waitUntil(until); }
};

}  // namespace

const Clock& steadyClock() {
  static const RealClock clock;
  return clock;
}

bool Context::waitUntil(std::optional<SteadyClock::time_point> until) const {
  if (deadline_ && (!until || *deadline_ < *until)) until = deadline_;
  for (;;) {
    if (done()) return true;
    int timeoutMs = -1;
    if (until) {
      auto left = *until - SteadyClock::now();
      if (left <= SteadyClock::duration::zero()) return done();
      // Round up so that the wait never ends just before `until`.
      timeoutMs = static_cast<int>(
          std::chrono::ceil<std::chrono::milliseconds>(left).count());
    }
    pollfd pfd{cancelFd(), POLLIN, 0};
    if (::poll(&pfd, 1, timeoutMs) < 0 && errno != EINTR) return done();
  }
}

TimeoutContext contextWithTimeout(SteadyClock::duration timeout) {
  auto ctx = std::make_shared<Context>(SteadyClock::now() + timeout);
  return {ctx, [ctx] { ctx->cancel(); }};
}

namespace {

std::atomic<Context*> g_stopTarget{nullptr};

extern "C" void onStopSignal(int) {
  int saved = errno;
  if (Context* ctx = g_stopTarget.load()) ctx->cancel();
  errno = saved;
}

}  // namespace

StopSignals::StopSignals(Context& ctx) {
  g_stopTarget.store(&ctx);
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

StopSignals::~StopSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  g_stopTarget.store(nullptr);
}
