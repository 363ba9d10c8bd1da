// The USB output through the system's libusb against devices emulated with
// umockdev: a receipt printer whose ioctl handler takes the bulk OUT URBs, and
// a keyboard beside it. The binary re-executes itself with the umockdev
// preload library when that is not loaded yet.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <libusb.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "usb.hpp"
#include "usb_api.hpp"

using namespace std::chrono_literals;

namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";

bool preloadActive() { return dlopen(kPreload, RTLD_NOW | RTLD_NOLOAD) != nullptr; }

std::string hex(const std::vector<uint8_t>& bytes) {
  std::string out;
  char buf[4];
  for (uint8_t b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

struct Endpoint {
  uint8_t address, attributes;
};

// A device descriptor with one configuration of one interface.
std::vector<uint8_t> descriptors(uint16_t vid, uint16_t pid, uint8_t iManufacturer,
                                 uint8_t iProduct, uint8_t interfaceClass,
                                 std::vector<Endpoint> endpoints) {
  auto lo = [](uint16_t v) { return static_cast<uint8_t>(v & 0xff); };
  auto hi = [](uint16_t v) { return static_cast<uint8_t>(v >> 8); };
  std::vector<uint8_t> d = {18,      1,       0x00,    0x02, 0, 0, 0, 64, lo(vid), hi(vid),
                            lo(pid), hi(pid), 0x00,    0x01, iManufacturer, iProduct, 0, 1};
  auto total = static_cast<uint16_t>(9 + 9 + 7 * endpoints.size());
  std::vector<uint8_t> c = {9, 2, lo(total), hi(total), 1, 1, 0, 0xc0, 50};
  std::vector<uint8_t> i = {9, 4, 0, 0, static_cast<uint8_t>(endpoints.size()), interfaceClass,
                            uint8_t(interfaceClass == 7 ? 1 : 0), uint8_t(interfaceClass == 7 ? 2 : 0), 0};
  d.insert(d.end(), c.begin(), c.end());
  d.insert(d.end(), i.begin(), i.end());
  for (const Endpoint& e : endpoints) {
    std::vector<uint8_t> ep = {7, 5, e.address, e.attributes, 64, 0, 0};
    d.insert(d.end(), ep.begin(), ep.end());
  }
  return d;
}

std::string deviceRecord(int devnum, const std::vector<uint8_t>& desc) {
  char num[8];
  std::snprintf(num, sizeof num, "%03d", devnum);
  std::string n = std::to_string(devnum);
  return std::string("P: /devices/pci0000:00/usb1/1-") + n + "\n" +
         "N: bus/usb/001/" + num + "\n" +
         "E: SUBSYSTEM=usb\n"
         "E: DEVTYPE=usb_device\n"
         "E: DRIVER=usb\n"
         "E: BUSNUM=001\n"
         "E: DEVNUM=" + num + "\n" +
         "E: DEVNAME=/dev/bus/usb/001/" + num + "\n" +
         "A: busnum=1\\n\n"
         "A: devnum=" + n + "\\n\n" +
         "A: speed=12\\n\n"
         "A: bConfigurationValue=1\\n\n"
         "H: descriptors=" + hex(desc) + "\n";
}

// How the emulated printer ends a bulk OUT URB.
enum class Outcome { Complete, Stall, Hang };

// The emulated printer's side of usbfs: it answers libusb's ioctls on the
// printer's device node. Runs on umockdev's thread; all state is locked.
class EmulatedPrinter {
 public:
  EmulatedPrinter() : handler_(umockdev_ioctl_base_new()) {
    g_signal_connect_after(handler_, "handle-ioctl", G_CALLBACK(onIoctl), this);
  }
  ~EmulatedPrinter() {
    for (UMockdevIoctlData* d : inFlight_) umockdev_ioctl_data_unref(d);
    for (UMockdevIoctlData* d : done_) umockdev_ioctl_data_unref(d);
    g_object_unref(handler_);
  }
  UMockdevIoctlBase* handler() const { return handler_; }

  void setOutcome(Outcome o) {
    std::lock_guard lock(m_);
    outcome_ = o;
  }
  std::string takeReceived() {
    std::lock_guard lock(m_);
    return std::exchange(received_, {});
  }
  int claims() {
    std::lock_guard lock(m_);
    return claims_;
  }
  int releases() {
    std::lock_guard lock(m_);
    return releases_;
  }

 private:
  static gboolean onIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
    return static_cast<EmulatedPrinter*>(self)->handle(client);
  }

  gboolean handle(UMockdevIoctlClient* client) {
    std::lock_guard lock(m_);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    switch (umockdev_ioctl_client_get_request(client)) {
      case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(guint32), nullptr);
        guint32 caps = USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
                       USBDEVFS_CAP_REAP_AFTER_DISCONNECT | USBDEVFS_CAP_ZERO_PACKET;
        std::memcpy(d->data, &caps, sizeof caps);
        umockdev_ioctl_data_unref(d);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_GETDRIVER: {
        UMockdevIoctlData* d =
            umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_getdriver), nullptr);
        auto* g = reinterpret_cast<usbdevfs_getdriver*>(d->data);
        bool bound = driverBound_;
        if (bound) std::snprintf(g->driver, sizeof g->driver, "usblp");
        umockdev_ioctl_data_unref(d);
        umockdev_ioctl_client_complete(client, bound ? 0 : -1, bound ? 0 : ENODATA);
        return TRUE;
      }
      case USBDEVFS_IOCTL: {
        UMockdevIoctlData* d = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_ioctl), nullptr);
        int code = reinterpret_cast<usbdevfs_ioctl*>(d->data)->ioctl_code;
        umockdev_ioctl_data_unref(d);
        if (code == USBDEVFS_DISCONNECT) {
          bool bound = std::exchange(driverBound_, false);
          umockdev_ioctl_client_complete(client, bound ? 0 : -1, bound ? 0 : ENODATA);
        } else if (code == USBDEVFS_CONNECT) {
          driverBound_ = true;
          umockdev_ioctl_client_complete(client, 1, 0);
        } else {
          umockdev_ioctl_client_complete(client, -1, ENOTTY);
        }
        return TRUE;
      }
      case USBDEVFS_DISCONNECT_CLAIM:
        driverBound_ = false;
        ++claims_;
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      case USBDEVFS_CLAIMINTERFACE:
        ++claims_;
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      case USBDEVFS_RELEASEINTERFACE:
        ++releases_;
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      case USBDEVFS_SUBMITURB:
        return submit(client, arg);
      case USBDEVFS_REAPURB:
      case USBDEVFS_REAPURBNDELAY: {
        if (done_.empty()) {
          umockdev_ioctl_client_complete(client, -1, EAGAIN);
          return TRUE;
        }
        UMockdevIoctlData* urb = done_.front();
        done_.pop_front();
        UMockdevIoctlData* ptr = umockdev_ioctl_data_resolve(arg, 0, sizeof(gpointer), nullptr);
        umockdev_ioctl_data_set_ptr(ptr, 0, urb);
        umockdev_ioctl_data_unref(ptr);
        umockdev_ioctl_data_unref(urb);
        umockdev_ioctl_client_complete(client, 0, 0);
        return TRUE;
      }
      case USBDEVFS_DISCARDURB: {
        // The argument is the URB's address in the client.
        gulong addr = reinterpret_cast<gulong>(*reinterpret_cast<void**>(arg->data));
        for (auto it = inFlight_.begin(); it != inFlight_.end(); ++it) {
          if ((*it)->client_addr != addr) continue;
          reinterpret_cast<usbdevfs_urb*>((*it)->data)->status = -ENOENT;
          done_.push_back(*it);
          inFlight_.erase(it);
          umockdev_ioctl_client_complete(client, 0, 0);
          return TRUE;
        }
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
      }
      default:
        return FALSE;
    }
  }

  gboolean submit(UMockdevIoctlClient* client, UMockdevIoctlData* arg) {
    UMockdevIoctlData* urbData = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    auto* urb = reinterpret_cast<usbdevfs_urb*>(urbData->data);
    UMockdevIoctlData* buf = nullptr;
    if (urb->buffer_length > 0)
      buf = umockdev_ioctl_data_resolve(urbData, offsetof(usbdevfs_urb, buffer),
                                        static_cast<gsize>(urb->buffer_length), nullptr);
    if (urb->type == USBDEVFS_URB_TYPE_CONTROL && buf && urb->buffer_length >= 8) {
      std::string reply = controlReply(buf->data, urb->buffer_length);
      std::memcpy(buf->data + 8, reply.data(), reply.size());
      urb->actual_length = static_cast<int>(reply.size());
      urb->status = 0;
      done_.push_back(urbData);
    } else if (urb->type == USBDEVFS_URB_TYPE_BULK && urb->endpoint == 0x01) {
      if (buf)
        received_.append(reinterpret_cast<const char*>(buf->data),
                         static_cast<size_t>(urb->buffer_length));
      if (outcome_ == Outcome::Hang) {
        inFlight_.push_back(urbData);
      } else {
        urb->status = outcome_ == Outcome::Stall ? -EPIPE : 0;
        urb->actual_length = outcome_ == Outcome::Stall ? 0 : urb->buffer_length;
        done_.push_back(urbData);
      }
    } else {
      if (buf) umockdev_ioctl_data_unref(buf);
      umockdev_ioctl_data_unref(urbData);
      umockdev_ioctl_client_complete(client, -1, EINVAL);
      return TRUE;
    }
    if (buf) umockdev_ioctl_data_unref(buf);
    umockdev_ioctl_client_complete(client, 0, 0);
    return TRUE;
  }

  // Answers GET_DESCRIPTOR for the language list and the two strings.
  static std::string controlReply(const guint8* setup, int bufferLength) {
    if (setup[0] != 0x80 || setup[1] != 6 || setup[3] != 3) return {};
    std::string s;
    if (setup[2] == 0) {
      s = std::string("\x04\x03\x09\x04", 4);
    } else {
      std::string text = setup[2] == 1 ? "EPSON" : setup[2] == 2 ? "TM-T20" : "";
      s.push_back(static_cast<char>(2 + 2 * text.size()));
      s.push_back(3);
      for (char ch : text) s += {ch, '\0'};
    }
    size_t room = static_cast<size_t>(bufferLength - 8);
    return s.substr(0, std::min(room, s.size()));
  }

  UMockdevIoctlBase* handler_;
  std::mutex m_;
  Outcome outcome_ = Outcome::Complete;
  bool driverBound_ = true;
  int claims_ = 0;
  int releases_ = 0;
  std::string received_;
  std::deque<UMockdevIoctlData*> inFlight_;
  std::deque<UMockdevIoctlData*> done_;
};

class UsbEmulation : public testing::Test {
 protected:
  void SetUp() override {
    if (!preloadActive())
      return missingPrerequisite(std::string("USB emulation: ") + kPreload +
                                 " is not preloaded (the umockdev package installs it)");
    testbed_ = umockdev_testbed_new();
    if (!testbed_) return missingPrerequisite("USB emulation: umockdev_testbed_new failed");
  }
  void TearDown() override {
    if (testbed_) g_object_unref(testbed_);
  }

  void addPrinter() {
    GError* err = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, "/dev/bus/usb/001/002", printer_.handler(), &err))
      FAIL() << "attach_ioctl: " << (err ? err->message : "?");
    add(deviceRecord(2, descriptors(0x04b8, 0x0e15, 1, 2, 7, {{0x01, 2}, {0x82, 2}})));
  }
  void addKeyboard() {
    add(deviceRecord(3, descriptors(0x046d, 0xc31c, 0, 0, 3, {{0x81, 3}})));
  }
  void add(const std::string& record) {
    GError* err = nullptr;
    if (!umockdev_testbed_add_from_string(testbed_, record.c_str(), &err))
      FAIL() << "add_from_string: " << (err ? err->message : "?");
  }

  UMockdevTestbed* testbed_ = nullptr;
  EmulatedPrinter printer_;
};

std::string sampleJob(size_t n) {
  std::string job(n, '\0');
  for (size_t i = 0; i < n; ++i) job[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
  return job;
}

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
    EXPECT_EQ(printer_.takeReceived(), job) << size;
    EXPECT_TRUE(log.has("usb print ok (" + std::to_string(size) + " bytes)"));
  }
  EXPECT_TRUE(log.has(
      "usb scan: vid=04b8 pid=0e15 devClass=0 bulkOut=true printerClass=true match=true"));
  EXPECT_TRUE(log.has(
      "usb scan: vid=046d pid=c31c devClass=0 bulkOut=false printerClass=false match=false"));
  EXPECT_EQ(printer_.claims(), 3);
  EXPECT_EQ(printer_.releases(), 3);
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
  printer_.setOutcome(Outcome::Stall);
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
  printer_.setOutcome(Outcome::Hang);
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

// Wall time of the USB stage per job, with the event thread woken at shut-down
// and without.
struct JobCost {
  double wokenMs, unwokenMs;
};

JobCost measureJobs(std::string_view job, int jobs, bool taken, EmulatedPrinter* printer) {
  auto run = [&](int n, EventWake wake) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      UsbAnswer a = usbPrint(job, libusbApi(), UsbOptions{10s, wake});
      EXPECT_EQ(a.taken, taken);
      EXPECT_FALSE(a.err) << a.err->text();
      if (printer) {
        EXPECT_EQ(printer->takeReceived(), job);
      }
    }
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
               .count() /
           n;
  };
  return {run(jobs, EventWake::Interrupt), run(std::max(1, jobs / 10), EventWake::Timeout)};
}

int jobCount() {
  const char* n = std::getenv("TARNWICK_USB_JOBS");
  return n ? std::max(1, std::atoi(n)) : 200;
}

// Many jobs in a row (for the sanitizers), and what the stage costs per job.
TEST_F(UsbEmulation, ManyJobsToThePrinter) {
  addPrinter();
  addKeyboard();
  LogCapture log;
  JobCost cost = measureJobs(sampleJob(512), jobCount(), true, &printer_);
  std::printf("USB stage per job, printer and keyboard: %.2f ms woken, %.2f ms unwoken\n",
              cost.wokenMs, cost.unwokenMs);
}

TEST_F(UsbEmulation, ManyJobsWithoutAPrinter) {
  addKeyboard();
  LogCapture log;
  JobCost cost = measureJobs(sampleJob(512), jobCount() / 2, false, nullptr);
  std::printf("USB stage per job, keyboard only: %.2f ms woken, %.2f ms unwoken\n",
              cost.wokenMs, cost.unwokenMs);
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
  // umockdev works only when its library is preloaded at process start.
  if (!preloadActive() && !std::getenv("TARNWICK_UMOCKDEV_REEXEC")) {
    std::string preload = kPreload;
    if (const char* old = std::getenv("LD_PRELOAD"); old && *old) preload = std::string(old) + ":" + preload;
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    setenv("TARNWICK_UMOCKDEV_REEXEC", "1", 1);
    execv("/proc/self/exe", argv);
    std::fprintf(stderr, "re-executing under %s failed: %s\n", kPreload, std::strerror(errno));
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
