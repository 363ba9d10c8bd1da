// The threads that answer requests, in two lanes. A light request (its whole body
// already read, its answer small) may take any of them; a heavy one (a body still to
// be read, a large answer) at most a share, so that slow clients of those cannot hold
// every thread. A heavy request that finds no thread of its share within its wait is
// refused instead.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "connection_front.hpp"

enum class Lane { Light, Heavy };

struct WorkerLimits {
  size_t threads = 32;
  size_t heavy = 8;  // of those, the most that serve heavy requests at once
  std::chrono::milliseconds heavyWait{5000};
};

class WorkerPool {
 public:
  using Serve = std::function<void(Connection, Lane)>;
  // Answers a heavy request that waited too long; must not block.
  using Refuse = std::function<void(Connection)>;
  WorkerPool(WorkerLimits limits, Serve serve, Refuse refuse);
  ~WorkerPool() { shutdown(); }
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void start();
  // Queues a request for its lane; never blocks.
  void add(Connection c, Lane lane);
  // Joins the threads once they have answered what they hold; closes what waits.
  void shutdown();

 private:
  using Clock = std::chrono::steady_clock;
  struct Heavy {
    Connection c;
    Clock::time_point until;  // refused when still waiting then
  };
  enum class Task { None, Light, Heavy, Refuse };
  Task next(std::unique_lock<std::mutex>& lock, Connection& c);
  void work();

  WorkerLimits limits_;
  Serve serve_;
  Refuse refuse_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Connection> light_;
  std::deque<Heavy> heavy_;
  size_t heavyBusy_ = 0;  // threads serving heavy requests now
  bool done_ = false;
  std::vector<std::thread> threads_;
};
