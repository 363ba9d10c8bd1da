// The dev backend's page at many jobs, in headless Chromium: how soon jobs,
// new jobs and state changes show, the backend's CPU while the page sits
// open, the longest freeze, and which receipt images are fetched.
#pragma once

#include <string>

struct PageBenchOptions {
  int jobs = 10000;
  bool quick = false;  // a smoke check: generous limits, shorter idle window
  std::string backend;  // the tarnwick-dev-backend program
};

// Prints one line per figure; false only when the page is broken (jobs,
// a new job or a state change never show). Without Chromium it says so and
// gives true.
bool benchPage(const PageBenchOptions& options);
