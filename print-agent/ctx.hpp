// Cancellable contexts: the run context of the poller, the deadline of a USB
// write, and the stop signals that cancel the run context.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "errors.hpp"
#include "fd.hpp"

using SteadyClock = std::chrono::steady_clock;

// The error of a cancelled context ("context canceled"); always the same value.
const Error& canceledError();
// The error of a context whose deadline passed ("context deadline exceeded").
const Error& deadlineExceededError();

// A context that ends when cancelled or when its deadline (if any) passes.
class Context {
 public:
  Context();
  explicit Context(SteadyClock::time_point deadline);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Cancels the context. Thread-safe and async-signal-safe; later calls do nothing.
  void cancel();
  bool done() const { return err().has_value(); }
  // The cancellation or deadline error once the context has ended.
  std::optional<Error> err() const;
  std::optional<SteadyClock::time_point> deadline() const { return deadline_; }
  // A descriptor that becomes readable, and stays so, once cancel() is called.
  // The deadline does not make it readable; waiters must also watch deadline().
  int cancelFd() const { return pipe_.read.get(); }
  // Blocks until the context ends or `until` passes; true when it has ended.
  bool waitUntil(std::optional<SteadyClock::time_point> until) const;

 private:
  Pipe pipe_;
  std::atomic<bool> cancelled_{false};
  std::optional<SteadyClock::time_point> deadline_;
};

// The time of the poll loop: the steady clock, or a test's own.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual SteadyClock::time_point now() const = 0;
  // Blocks until `ctx` ends or `until` passes; true when `ctx` has ended.
  virtual bool waitUntil(const Context& ctx, SteadyClock::time_point until) const = 0;
};
// The steady clock, waiting on the context itself.
const Clock& steadyClock();

// A fresh context whose deadline lies `timeout` from now, with the operation
// that releases it (cancels it; safe to call more than once).
struct TimeoutContext {
  std::shared_ptr<Context> ctx;
  std::function<void()> release;
};
TimeoutContext contextWithTimeout(SteadyClock::duration timeout);

// While alive, the first SIGINT or SIGTERM cancels the context and later ones
// are absorbed; on destruction both signals get their default action back.
class StopSignals {
 public:
  explicit StopSignals(Context& ctx);
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;
  ~StopSignals();
};
