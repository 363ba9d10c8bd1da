#include "usb_emulation.hpp"

#include <dlfcn.h>
#include <linux/ioctl.h>
#include <linux/usbdevice_fs.h>
#include <umockdev.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace {

constexpr const char* kPreload = "libumockdev-preload.so.0";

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
  int driverAttaches() {
    std::lock_guard lock(m_);
    return attaches_;
  }
  bool driverBound() {
    std::lock_guard lock(m_);
    return driverBound_;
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
          ++attaches_;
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
  int attaches_ = 0;
  std::string received_;
  std::deque<UMockdevIoctlData*> inFlight_;
  std::deque<UMockdevIoctlData*> done_;
};

// umockdev's error as a Status, freeing it.
Status gerrorStatus(const char* call, GError* err) {
  Error e(std::string(call) + ": " + (err ? err->message : "?"));
  if (err) g_error_free(err);
  return e;
}

}  // namespace

bool umockdevPreloaded() { return dlopen(kPreload, RTLD_NOW | RTLD_NOLOAD) != nullptr; }

void reexecWithUmockdev(char** argv) {
  if (umockdevPreloaded() || std::getenv("TARNWICK_UMOCKDEV_REEXEC")) return;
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

struct EmulatedBus::State {
  EmulatedPrinter printer;
  UMockdevTestbed* testbed = nullptr;
  std::optional<std::string> problem;
};

EmulatedBus::EmulatedBus() : state_(std::make_unique<State>()) {
  if (!umockdevPreloaded()) {
    state_->problem = std::string(kPreload) + " is not preloaded (the umockdev package installs it)";
    return;
  }
  state_->testbed = umockdev_testbed_new();
  if (!state_->testbed) state_->problem = "umockdev_testbed_new failed";
}

EmulatedBus::~EmulatedBus() {
  if (state_->testbed) g_object_unref(state_->testbed);
}

const std::optional<std::string>& EmulatedBus::problem() const { return state_->problem; }

Status EmulatedBus::addPrinter() {
  GError* err = nullptr;
  if (!umockdev_testbed_attach_ioctl(state_->testbed, "/dev/bus/usb/001/002", state_->printer.handler(), &err))
    return gerrorStatus("umockdev_testbed_attach_ioctl", err);
  return add(deviceRecord(2, descriptors(0x04b8, 0x0e15, 1, 2, 7, {{0x01, 2}, {0x82, 2}})));
}

Status EmulatedBus::addKeyboard() {
  return add(deviceRecord(3, descriptors(0x046d, 0xc31c, 0, 0, 3, {{0x81, 3}})));
}

Status EmulatedBus::add(const std::string& record) {
  GError* err = nullptr;
  if (!umockdev_testbed_add_from_string(state_->testbed, record.c_str(), &err))
    return gerrorStatus("umockdev_testbed_add_from_string", err);
  return {};
}

void EmulatedBus::setOutcome(Outcome o) { state_->printer.setOutcome(o); }
std::string EmulatedBus::takeReceived() { return state_->printer.takeReceived(); }
int EmulatedBus::claims() { return state_->printer.claims(); }
int EmulatedBus::releases() { return state_->printer.releases(); }
int EmulatedBus::driverAttaches() { return state_->printer.driverAttaches(); }
bool EmulatedBus::driverBound() { return state_->printer.driverBound(); }

std::string sampleJob(size_t n) {
  std::string job(n, '\0');
  for (size_t i = 0; i < n; ++i) job[i] = static_cast<char>((i * 7 + i / 256) & 0xff);
  return job;
}
