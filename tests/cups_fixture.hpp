// A real CUPS raw queue whose device is an AppSocket listener inside the test.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

// Why a real CUPS queue could not be set up.
struct CupsProblem {
  enum class Kind {
    Skip,  // the machine lacks the CUPS tools or cannot run a scheduler
    Fail,  // CUPS is there but did not do its part
  };
  Kind kind;
  std::string message;
};

// On start(): starts cupsd when none runs, listens on 127.0.0.1 (an ephemeral
// port) and keeps every byte it receives, and adds a raw queue with a unique
// name whose device is that listener. On destruction: deletes the queue, stops
// the listener and stops the cupsd it started (only that one).
class CupsRawQueue {
 public:
  CupsRawQueue();
  ~CupsRawQueue();
  CupsRawQueue(const CupsRawQueue&) = delete;
  CupsRawQueue& operator=(const CupsRawQueue&) = delete;

  // Sets everything up; nullopt when the queue is ready.
  std::optional<CupsProblem> start();

  // The queue's name, for `lp -d`.
  const std::string& name() const;
  // The listener's TCP port on 127.0.0.1.
  int port() const;
  // Every byte received so far, over all connections, in arrival order.
  std::string received() const;
  // Waits until at least n bytes have arrived or the timeout passes; returns
  // what has arrived by then.
  std::string waitForBytes(size_t n, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A test fixture with a ready queue in `cups`; skips the test where CUPS cannot
// run here and fails it where CUPS misbehaves. Tests that use a real cupsd
// share the machine's scheduler: give them the ctest RESOURCE_LOCK "cups".
class CupsQueueTest : public ::testing::Test {
 protected:
  void SetUp() override;
  CupsRawQueue cups;
};
