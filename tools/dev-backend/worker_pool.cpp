#include "worker_pool.hpp"

WorkerPool::WorkerPool(WorkerLimits limits, Serve serve, Refuse refuse)
    : limits_(limits), serve_(std::move(serve)), refuse_(std::move(refuse)) {}

void WorkerPool::start() {
  std::lock_guard lock(mu_);
  done_ = false;
  for (size_t i = 0; i < limits_.threads; ++i) threads_.emplace_back([this] { work(); });
}

void WorkerPool::add(Connection c, Lane lane) {
  {
    std::lock_guard lock(mu_);
    if (lane == Lane::Light) light_.push_back(std::move(c));
    else heavy_.push_back({std::move(c), Clock::now() + limits_.heavyWait});
  }
  changed_.notify_one();
}

void WorkerPool::shutdown() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
    light_.clear();
    heavy_.clear();
  }
  changed_.notify_all();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

// Waits for the next task: a light request first, then a heavy one while the heavy share
// has room, or one that waited too long to be refused.
WorkerPool::Task WorkerPool::next(std::unique_lock<std::mutex>& lock, Connection& c) {
  for (;;) {
    if (done_) return Task::None;
    if (!light_.empty()) {
      c = std::move(light_.front());
      light_.pop_front();
      return Task::Light;
    }
    if (heavy_.empty()) {
      changed_.wait(lock);
      continue;
    }
    const bool room = heavyBusy_ < limits_.heavy;
    if (room || Clock::now() >= heavy_.front().until) {
      c = std::move(heavy_.front().c);
      heavy_.pop_front();
      if (!room) return Task::Refuse;
      ++heavyBusy_;
      return Task::Heavy;
    }
    changed_.wait_until(lock, heavy_.front().until);
  }
}

void WorkerPool::work() {
  for (;;) {
    Connection c;
    Task task;
    {
      std::unique_lock lock(mu_);
      task = next(lock, c);
    }
    if (task == Task::None) return;
    if (task == Task::Refuse) {
      refuse_(std::move(c));
      continue;
    }
    serve_(std::move(c), task == Task::Light ? Lane::Light : Lane::Heavy);
    if (task != Task::Heavy) continue;
    {
      std::lock_guard lock(mu_);
      --heavyBusy_;
    }
    changed_.notify_one();
  }
}
