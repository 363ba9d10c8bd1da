// The print target: choosing the CUPS queue and handing a job's bytes to it.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"
#include "platform.hpp"
#include "usb.hpp"

// The agent's print target. Read-only after construction: nothing that CUPS
// reports is kept, so with an empty QueueName every resolution asks CUPS afresh.
struct Printer {
  // The queue that the operator named, used verbatim; empty: found automatically.
  std::string QueueName;
  // Writes a job to a USB printer for the USB stage; empty: usbPrint over the
  // system's libusb. Tests put a stand-in here.
  UsbPrintFn usbWriter = {};

  // The queue to print to: QueueName when set, else the first thermal-looking
  // CUPS queue, else the system default queue.
  Result<std::string> Resolve() const;
  // Sends the job's bytes unchanged to the printer: to a USB printer when one
  // takes the job, else to the CUPS queue.
  Status Print(std::string_view job) const;

 private:
  // Resolves the queue and runs `lp -d QUEUE -o raw -` with the job on stdin.
  Status printViaCups(std::string_view job) const;
};

// Lower-case substrings that mark a CUPS queue name as a thermal receipt printer.
extern const std::array<std::string_view, 12> thermalKeywords;

// The steps of Resolve; a lookup that comes up empty is not an error.

// The first queue of listCUPSQueues whose lower-cased name holds a keyword.
std::optional<std::string> detectThermalPrinter();
// The queue names that `lpstat -p` lists, in its order; empty when it fails.
std::vector<std::string> listCUPSQueues();
// The system default queue from `lpstat -d`; nullopt when there is none.
std::optional<std::string> defaultPrinter();

// The environment that lpstat runs with: `env` with LC_ALL=C and LANG=C in
// place of its own, so that lpstat answers in English whatever the user's
// language. On macOS also SOFTWARE (when not set already): without it, macOS's
// CUPS follows the system's language and takes no notice of LANG.
std::vector<std::string> lpstatEnvironment(std::vector<std::string> env, Os os);

// The queue names in the output of `lpstat -p`: the second field of each line
// that begins with "printer ".
std::vector<std::string> parseQueueList(std::string_view output);
// The queue after "system default destination:" in the output of `lpstat -d`.
std::optional<std::string> parseDefaultDestination(std::string_view output);
