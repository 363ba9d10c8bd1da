#include "byte_budget.hpp"

bool ByteBudget::take(size_t n, Deadline deadline) {
  std::unique_lock lock(mu_);
  if (n > total_) return false;
  if (!freed_.wait_until(lock, deadline, [&] { return total_ - used_ >= n; })) return false;
  used_ += n;
  return true;
}

void ByteBudget::give(size_t n) {
  if (n == 0) return;
  {
    std::lock_guard lock(mu_);
    used_ -= n;
  }
  freed_.notify_all();
}

bool ByteBudget::Share::growTo(size_t n, Deadline deadline) {
  if (n <= taken_) return true;
  if (!budget_.take(n - taken_, deadline)) return false;
  taken_ = n;
  return true;
}
