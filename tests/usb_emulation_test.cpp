// The USB output through the system's libusb against devices emulated with
// umockdev (usb_emulation.hpp): a receipt printer and a keyboard. The binary
// re-executes itself with the umockdev preload library when that is not
// loaded yet.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "test_util.hpp"
#include "usb.hpp"
#include "usb_api.hpp"
#include "usb_emulation.hpp"

using namespace std::chrono_literals;

namespace {

class UsbEmulation : public testing::Test {
 protected:
  void SetUp() override {
    if (bus_.problem()) return missingPrerequisite("USB emulation: " + *bus_.problem());
  }
  void addPrinter() {
    Status added = bus_.addPrinter();
    ASSERT_TRUE(added.ok()) << added.error().text();
  }
  void addKeyboard() {
    Status added = bus_.addKeyboard();
    ASSERT_TRUE(added.ok()) << added.error().text();
  }

  EmulatedBus bus_;
};

}  // namespace

TEST_F(UsbEmulation, PrinterReceivesTheJobUnchangedAndTheKeyboardIsPassedOver) {
  addPrinter();
  addKeyboard();
  LogCapture log;
  for (size_t size : {size_t{0}, size_t{11}, size_t{40000}}) {
    std::string job = sampleJob(size);
    std::optional<Status> st = usbStage(job);
    ASSERT_TRUE(st.has_value()) << size;
    EXPECT_TRUE(st->ok()) << st->error().text();
    EXPECT_EQ(bus_.takeReceived(), job) << size;
    EXPECT_TRUE(log.has("usb print ok (" + std::to_string(size) + " bytes)"));
  }
  EXPECT_TRUE(log.has(
      "usb scan: vid=04b8 pid=0e15 devClass=0 bulkOut=true printerClass=true match=true"));
  EXPECT_TRUE(log.has(
      "usb scan: vid=046d pid=c31c devClass=0 bulkOut=false printerClass=false match=false"));
  EXPECT_EQ(bus_.claims(), 3);
  EXPECT_EQ(bus_.releases(), 3);
}

// The printer's kernel driver is detached for the job and attached again once:
// by libusb on release (Linux), or, where the agent does it (macOS), by the
// agent with libusb's own attaching switched off.
TEST_F(UsbEmulation, DetachedDriverIsAttachedAgainOnce) {
  addPrinter();
  LogCapture log;
  for (DetachedDrivers mode : {DetachedDrivers::LeftDetached, DetachedDrivers::Reattached}) {
    int before = bus_.driverAttaches();
    UsbAnswer a = usbPrint("job", libusbApi(), UsbOptions{10s, EventWake::Interrupt, mode});
    EXPECT_TRUE(a.taken);
    ASSERT_FALSE(a.err) << a.err->text();
    EXPECT_EQ(bus_.takeReceived(), "job");
    EXPECT_EQ(bus_.driverAttaches() - before, 1);
    EXPECT_TRUE(bus_.driverBound());
  }
}

TEST_F(UsbEmulation, KeyboardAloneFallsBackToCups) {
  addKeyboard();
  LogCapture log;
  EXPECT_FALSE(usbStage("job").has_value());
  EXPECT_TRUE(log.has("usb scan: vid=046d pid=c31c devClass=0 bulkOut=false"));
  EXPECT_TRUE(log.has("no USB printer-class device found — falling back to CUPS"));
}

TEST_F(UsbEmulation, StalledWriteFailsWithTheDeviceName) {
  addPrinter();
  bus_.setOutcome(Outcome::Stall);
  LogCapture log;
  UsbAnswer a = usbPrint("job");
  EXPECT_TRUE(a.taken);
  ASSERT_TRUE(a.err);
  EXPECT_EQ(a.err->text(),
            "usb write to \"EPSON TM-T20\" failed: halt condition detected (endpoint stalled) or "
            "control request not supported");
}

TEST_F(UsbEmulation, HungWriteIsCancelledAtTheDeadline) {
  addPrinter();
  bus_.setOutcome(Outcome::Hang);
  LogCapture log;
  auto start = std::chrono::steady_clock::now();
  UsbAnswer a = usbPrint("job", libusbApi(), UsbOptions{150ms, EventWake::Interrupt});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(a.taken);
  ASSERT_TRUE(a.err);
  EXPECT_EQ(a.err->text(), "usb write to \"EPSON TM-T20\" failed: transfer was cancelled");
  EXPECT_GE(took, 150ms);
  EXPECT_LT(took, 5s);
}

// Many jobs in a row, for the sanitizers, with the event thread woken at
// shut-down and without (tools/bench measures what each costs).
TEST_F(UsbEmulation, ManyJobsInARowLeaveNothingBehind) {
  addKeyboard();
  LogCapture log;
  std::string job = sampleJob(512);
  for (bool withPrinter : {false, true}) {
    if (withPrinter) addPrinter();
    for (EventWake wake : {EventWake::Interrupt, EventWake::Timeout}) {
      // Each job waits out the event thread's 100 ms without the wake-up.
      int jobs = wake == EventWake::Interrupt ? 100 : 10;
      for (int i = 0; i < jobs; ++i) {
        UsbAnswer a = usbPrint(job, libusbApi(), UsbOptions{10s, wake});
        EXPECT_EQ(a.taken, withPrinter);
        ASSERT_FALSE(a.err) << a.err->text();
        EXPECT_EQ(bus_.takeReceived(), withPrinter ? job : "");
      }
    }
  }
}

// Races that ThreadSanitizer reports inside the libraries, not in the agent:
// libusb's synchronous control transfers (the string descriptors read for the
// device name) tell the waiting thread of their completion through a plain
// int, so the transfer's mutex is destroyed after the event thread used it
// with no ordering that the sanitizer can see; umockdev's worker thread shares
// glib data with the test's main thread.
extern "C" const char* __tsan_default_suppressions() {
  return "race:readString\n"
         "race:libumockdev.so\n"
         "race:libglib-2.0.so\n";
}

int main(int argc, char** argv) {
  reexecWithUmockdev(argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
