// The USB stage's cost per job against a bus emulated with umockdev
// (tests/usb_emulation.hpp): first a keyboard alone, then a printer beside it,
// each with the event thread woken at shut-down and without. Prints one line
// per figure. A program of its own, as umockdev must be preloaded into it;
// tarnwick-bench runs it.
//
//   tarnwick-usb-bench [JOBS]   JOBS jobs woken (200 by default), a tenth unwoken
//
// The exit status is 1 when a job does not go as it should, 77 when umockdev
// cannot run here.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "log.hpp"
#include "usb.hpp"
#include "usb_api.hpp"
#include "usb_emulation.hpp"

namespace {

// Milliseconds per job for `jobs` jobs; nullopt when one of them went wrong.
std::optional<double> msPerJob(EmulatedBus& bus, std::string_view job, int jobs, bool withPrinter, EventWake wake) {
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < jobs; ++i) {
    UsbAnswer a = usbPrint(job, libusbApi(), UsbOptions{std::chrono::seconds(10), wake});
    if (a.taken != withPrinter || a.err || bus.takeReceived() != (withPrinter ? job : "")) {
      std::fprintf(stderr, "usb: job %d: taken %d, error %s\n", i, a.taken, a.err ? a.err->text().c_str() : "none");
      return std::nullopt;
    }
  }
  std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  return took.count() / jobs;
}

bool measure(EmulatedBus& bus, int jobs, bool withPrinter) {
  const std::string job = sampleJob(512);
  const char* what = withPrinter ? "printer and keyboard" : "keyboard only";
  std::optional<double> woken = msPerJob(bus, job, jobs, withPrinter, EventWake::Interrupt);
  std::optional<double> unwoken = msPerJob(bus, job, std::max(1, jobs / 10), withPrinter, EventWake::Timeout);
  if (!woken || !unwoken) {
    std::printf("usb: %s: FAILED: a job did not go as it should\n", what);
    return false;
  }
  std::printf("usb: USB stage per job, %s: %.2f ms woken, %.2f ms unwoken\n", what, *woken, *unwoken);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  reexecWithUmockdev(argv);
  int jobs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  EmulatedBus bus;
  if (bus.problem()) {
    std::fprintf(stderr, "%s\n", bus.problem()->c_str());
    return 77;
  }
  // The stage's scan lines are no figures.
  processLogger().setSink([](std::string_view) {});
  bool ok = true;
  for (bool withPrinter : {false, true}) {
    Status added = withPrinter ? bus.addPrinter() : bus.addKeyboard();
    if (!added) {
      std::printf("usb: FAILED: %s\n", added.error().text().c_str());
      return 1;
    }
    ok = measure(bus, jobs, withPrinter) && ok;
  }
  return ok ? 0 : 1;
}
