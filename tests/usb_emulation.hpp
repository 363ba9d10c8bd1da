// A USB bus emulated with umockdev, for the USB output's tests and benchmark:
// a receipt printer whose ioctl handler takes the bulk OUT URBs (an EPSON
// TM-T20, 04b8:0e15), and a keyboard (046d:c31c). umockdev works only in a
// process that its preload library was loaded into at start: call
// reexecWithUmockdev first thing in main.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "errors.hpp"

// True when umockdev's preload library is loaded into this process.
bool umockdevPreloaded();
// Runs this program again from the start with umockdev's preload library,
// unless it is loaded already or this is such a run; returns only when it
// does not (or the exec failed, which it says on standard error).
void reexecWithUmockdev(char** argv);

// How the emulated printer ends a bulk OUT URB.
enum class Outcome { Complete, Stall, Hang };

// One umockdev test bed; devices are added to it on demand.
class EmulatedBus {
 public:
  EmulatedBus();
  ~EmulatedBus();
  EmulatedBus(const EmulatedBus&) = delete;
  EmulatedBus& operator=(const EmulatedBus&) = delete;

  // Why the bus cannot be used (no preload, no test bed); nullopt when it can.
  const std::optional<std::string>& problem() const;
  Status addPrinter();
  Status addKeyboard();

  // How the printer ends the bulk OUT URBs from now on.
  void setOutcome(Outcome o);
  // The bytes that the printer received since the last call.
  std::string takeReceived();
  // How often an interface of the printer was claimed and released.
  int claims();
  int releases();
  // How often the printer's kernel driver was attached (USBDEVFS_CONNECT), and
  // whether it is attached now (it is at the start).
  int driverAttaches();
  bool driverBound();

 private:
  Status add(const std::string& record);
  struct State;
  std::unique_ptr<State> state_;
};

// n bytes of a job, every byte value among them.
std::string sampleJob(size_t n);
