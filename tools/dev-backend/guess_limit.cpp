#include "guess_limit.hpp"

std::time_t GuessLimit::waitAt(std::time_t now) {
  while (!wrong_.empty() && wrong_.front() + window_ <= now) wrong_.pop_front();
  if (wrong_.size() < maxWrong_) return 0;
  return wrong_.front() + window_ - now;
}

void GuessLimit::wrongAt(std::time_t now) {
  wrong_.push_back(now);
  while (wrong_.size() > maxWrong_) wrong_.pop_front();
}
