// A bound on wrong pairing codes: at most `maxWrong` judged within any
// `window` seconds; past it no code is judged, right or wrong, until the
// oldest of them leaves the window. Not synchronised: its owner locks.
#pragma once

#include <cstddef>
#include <ctime>
#include <deque>

class GuessLimit {
 public:
  explicit GuessLimit(size_t maxWrong = 20, std::time_t window = 60) : maxWrong_(maxWrong), window_(window) {}

  // Seconds until a code may be judged again; 0 when one may be judged now.
  std::time_t waitAt(std::time_t now);
  // A code judged wrong at `now`.
  void wrongAt(std::time_t now);

 private:
  size_t maxWrong_;
  std::time_t window_;
  std::deque<std::time_t> wrong_;  // the times of the wrong codes within the window, oldest first
};
