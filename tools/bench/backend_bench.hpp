// The dev backend against a hostile process on the same machine: for each
// request shape, many requests at once, the backend's memory (resident set)
// at its peak and a second after, over what it held before; how long other
// requests wait while slow senders hold connections; how many rapid wrong
// pairing codes it judges.
#pragma once

#include <string>

struct BackendBenchOptions {
  bool quick = false;   // a smoke check: fewer requests, shorter windows
  std::string backend;  // the tarnwick-dev-backend program
};

// Prints one line per figure; false when the backend fails (does not start,
// or dies, or answers a shape with what it must not).
bool benchBackend(const BackendBenchOptions& options);
