// Bytes shared by all requests in flight, such as the bodies being read and
// worked on: a request takes its share before it holds the bytes and gives it
// back when done, so that many large requests at once wait their turn instead
// of each taking its own memory.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

class ByteBudget {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  explicit ByteBudget(size_t total) : total_(total) {}

  // Takes `n` bytes, waiting until `deadline` for others to give theirs back; false when they did not.
  bool take(size_t n, Deadline deadline);
  void give(size_t n);
  size_t total() const { return total_; }

  // A share that goes back when it ends.
  class Share {
   public:
    explicit Share(ByteBudget& budget) : budget_(budget) {}
    ~Share() { budget_.give(taken_); }
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;
    // Grows the share to at least `n` bytes; false when the budget did not have them by `deadline`.
    bool growTo(size_t n, Deadline deadline);

   private:
    ByteBudget& budget_;
    size_t taken_ = 0;
  };

 private:
  const size_t total_;
  std::mutex mu_;
  std::condition_variable freed_;
  size_t used_ = 0;
};
