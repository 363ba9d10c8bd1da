#include "ctx.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <thread>

using namespace std::chrono_literals;

TEST(Context, CancelEndsWaitAndMakesFdReadable) {
  Context ctx;
  EXPECT_FALSE(ctx.done());
  EXPECT_FALSE(ctx.waitUntil(SteadyClock::now() + 20ms));
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    ctx.cancel();
  });
  auto start = SteadyClock::now();
  EXPECT_TRUE(ctx.waitUntil(std::nullopt));
  EXPECT_LT(SteadyClock::now() - start, 2s);
  t.join();
  ASSERT_TRUE(ctx.err().has_value());
  EXPECT_TRUE(ctx.err()->same(canceledError()));
  pollfd pfd{ctx.cancelFd(), POLLIN, 0};
  EXPECT_EQ(::poll(&pfd, 1, 0), 1);
  ctx.cancel();  // a second cancel is harmless
}

TEST(Context, DeadlinePassesAndReleaseCancels) {
  TimeoutContext t = contextWithTimeout(40ms);
  EXPECT_FALSE(t.ctx->done());
  EXPECT_TRUE(t.ctx->waitUntil(std::nullopt));
  EXPECT_TRUE(t.ctx->err()->same(deadlineExceededError()));
  t.release();
  t.release();
  TimeoutContext u = contextWithTimeout(10s);
  u.release();
  EXPECT_TRUE(u.ctx->err()->same(canceledError()));
}

TEST(StopSignals, FirstSignalCancelsLaterOnesAreAbsorbedDefaultsRestored) {
  Context ctx;
  {
    StopSignals guard(ctx);
    ::raise(SIGTERM);
    EXPECT_TRUE(ctx.done());
    ::raise(SIGINT);
    ::raise(SIGTERM);
  }
  struct sigaction sa {};
  sigaction(SIGTERM, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
  sigaction(SIGINT, nullptr, &sa);
  EXPECT_EQ(sa.sa_handler, SIG_DFL);
}
