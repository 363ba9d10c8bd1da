#include "usb.hpp"

#include <libusb.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "log.hpp"
#include "text.hpp"
#include "usb_api.hpp"

namespace {

constexpr uint8_t kClassPrinter = 7;
constexpr uint8_t kClassHub = 9;
constexpr uint8_t kTransferTypeBulk = 2;
constexpr const char* kNoUsableEndpoint =
    "found USB printer(s) but none had a usable bulk-out endpoint";

bool isBulkOut(const UsbEndpoint& ep) {
  return (ep.address & 0x80) == 0 && ep.transferType == kTransferTypeBulk;
}

const char* boolText(bool b) { return b ? "true" : "false"; }

// A 16-bit ID as four lower-case hexadecimal digits ("04b8").
std::string formatHex4(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04x", v);
  return buf;
}

Error libusbError(int code) { return Error(libusbErrorText(code)); }

// The text that `table` gives `code`; empty for a code it lacks.
template <size_t N>
const char* describe(const std::pair<int, const char*> (&table)[N], int code) {
  for (const auto& [c, text] : table)
    if (c == code) return text;
  return "";
}

Error scanError(const Error& cause) { return Error::wrap("usb scan: ", cause); }

// Copies one configuration descriptor. A repeated interface/alternate-setting
// pair is logged and only its first entry kept; an interface left without
// alternate settings is dropped.
UsbConfig copyConfig(const libusb_config_descriptor& desc, const DeviceSnapshot& device) {
  UsbConfig config;
  config.value = desc.bConfigurationValue;
  std::vector<std::pair<uint8_t, uint8_t>> seen;
  for (int i = 0; i < desc.bNumInterfaces; ++i) {
    const libusb_interface& itf = desc.interface[i];
    if (itf.num_altsetting <= 0) continue;
    UsbInterface out;
    out.number = itf.altsetting[0].bInterfaceNumber;
    for (int a = 0; a < itf.num_altsetting; ++a) {
      const libusb_interface_descriptor& alt = itf.altsetting[a];
      std::pair key{out.number, alt.bAlternateSetting};
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) {
        logPrint("usb scan: warning: bus " + std::to_string(device.busNumber) + " device " +
                 std::to_string(device.deviceAddress) + " configuration " +
                 std::to_string(config.value) + " lists interface " + std::to_string(key.first) +
                 " alternate setting " + std::to_string(key.second) +
                 " twice; only the first is used");
        continue;
      }
      seen.push_back(key);
      UsbAltSetting setting;
      setting.number = alt.bAlternateSetting;
      setting.interfaceClass = alt.bInterfaceClass;
      for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        bool known = std::any_of(setting.endpoints.begin(), setting.endpoints.end(),
                                 [&](const UsbEndpoint& x) { return x.address == ep.bEndpointAddress; });
        if (!known)
          setting.endpoints.push_back(
              {ep.bEndpointAddress, static_cast<uint8_t>(ep.bmAttributes & 0x03)});
      }
      out.altSettings.push_back(std::move(setting));
    }
    if (!out.altSettings.empty()) config.interfaces.push_back(std::move(out));
  }
  return config;
}

// Reads the device descriptor and every configuration descriptor of a device.
Result<DeviceSnapshot> takeSnapshot(UsbApi& api, libusb_device* dev) {
  DeviceSnapshot snap;
  snap.busNumber = api.getBusNumber(dev);
  snap.deviceAddress = api.getDeviceAddress(dev);
  libusb_device_descriptor desc{};
  if (int rc = api.getDeviceDescriptor(dev, &desc); rc < 0) return libusbError(rc);
  snap.deviceClass = desc.bDeviceClass;
  snap.vendorId = desc.idVendor;
  snap.productId = desc.idProduct;
  snap.manufacturerIndex = desc.iManufacturer;
  snap.productIndex = desc.iProduct;
  for (uint8_t i = 0; i < desc.bNumConfigurations; ++i) {
    libusb_config_descriptor* cfg = nullptr;
    if (int rc = api.getConfigDescriptor(dev, i, &cfg); rc < 0) return libusbError(rc);
    UsbConfig config = copyConfig(*cfg, snap);
    api.freeConfigDescriptor(cfg);
    bool known = std::any_of(snap.configs.begin(), snap.configs.end(),
                             [&](const UsbConfig& c) { return c.value == config.value; });
    if (!known) snap.configs.push_back(std::move(config));
  }
  return snap;
}

const UsbConfig* findConfig(const DeviceSnapshot& device, int value) {
  for (const UsbConfig& c : device.configs)
    if (c.value == value) return &c;
  return nullptr;
}

// The interface entry numbered `number` that has alternate setting `alt`.
const UsbInterface* findInterface(const UsbConfig& config, int number, int alt) {
  for (const UsbInterface& itf : config.interfaces) {
    if (itf.number != number) continue;
    for (const UsbAltSetting& s : itf.altSettings)
      if (s.number == alt) return &itf;
  }
  return nullptr;
}

// Holds the list's reference on each enumerated device; drops them last first.
class DeviceRefs {
 public:
  DeviceRefs(UsbApi& api, libusb_device** list, size_t n) : api_(api), devices_(list, list + n) {}
  DeviceRefs(const DeviceRefs&) = delete;
  DeviceRefs& operator=(const DeviceRefs&) = delete;
  ~DeviceRefs() {
    for (auto it = devices_.rbegin(); it != devices_.rend(); ++it) api_.unrefDevice(*it);
  }
  const std::vector<libusb_device*>& devices() const { return devices_; }

 private:
  UsbApi& api_;
  std::vector<libusb_device*> devices_;
};

// Runs libusb event handling for one context until asked to stop.
class EventThread {
 public:
  EventThread(UsbApi& api, libusb_context* ctx, EventWake wake)
      : api_(api), ctx_(ctx), wake_(wake), thread_([this] { run(); }) {}
  EventThread(const EventThread&) = delete;
  EventThread& operator=(const EventThread&) = delete;
  // Hands over the stop request and waits until the thread has taken it.
  ~EventThread() {
    stop_.store(true);
    if (wake_ == EventWake::Interrupt) api_.interruptEventHandler(ctx_);
    thread_.join();
  }

 private:
  void run() {
    while (!stop_.load()) {
      timeval tv{0, 100000};
      int rc = api_.handleEventsTimeoutCompleted(ctx_, &tv, nullptr);
      if (rc < 0 && rc != LIBUSB_ERROR_INTERRUPTED)
        logPrint("handle_events: error: " + libusbErrorText(rc));
    }
  }

  UsbApi& api_;
  libusb_context* ctx_;
  EventWake wake_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Passes the completion of a transfer from the event thread to the waiting
// caller; holds one pending completion, so posting never blocks for long.
class CompletionSignal {
 public:
  void post() {
    std::lock_guard lock(m_);
    posted_ = true;
    cv_.notify_one();  // under the lock: the waiter may destroy us once it sees posted_
  }
  // True when the completion arrived before `until`.
  bool waitUntil(SteadyClock::time_point until) {
    std::unique_lock lock(m_);
    return cv_.wait_until(lock, until, [&] { return posted_; });
  }
  void wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return posted_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool posted_ = false;
};

void LIBUSB_CALL onTransferComplete(libusb_transfer* transfer) {
  static_cast<CompletionSignal*>(transfer->user_data)->post();
}

// Owns one transfer and its buffer.
class Transfer {
 public:
  explicit Transfer(UsbApi& api) : api_(api) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { reset(); }

  libusb_transfer* get() const { return transfer_; }
  bool alloc() { return (transfer_ = api_.allocTransfer(0)) != nullptr; }
  unsigned char* allocBuffer(size_t n) {
    buffer_.reset(new (std::nothrow) unsigned char[n]);
    return buffer_.get();
  }
  void reset() {
    if (transfer_) api_.freeTransfer(std::exchange(transfer_, nullptr));
    buffer_.reset();
  }

 private:
  UsbApi& api_;
  libusb_transfer* transfer_ = nullptr;
  std::unique_ptr<unsigned char[]> buffer_;
};

struct OpenedDevice {
  libusb_device_handle* handle;
  DeviceSnapshot snapshot;
  std::vector<int> detached = {};  // the interfaces whose kernel driver was detached
  bool autoDetachOff = false;
};

// Detaching answers that leave the claim to decide: no driver attached, no
// detaching on this system, or (macOS, without root or Apple's capture
// entitlement) no right to detach, though the interface may be free to claim.
bool claimDecides(int detachResult) {
  return detachResult == LIBUSB_ERROR_NOT_FOUND || detachResult == LIBUSB_ERROR_NOT_SUPPORTED ||
         detachResult == LIBUSB_ERROR_ACCESS;
}

// A prepared printer: its claimed interface and its OUT endpoint.
struct PreparedPrinter {
  int interface;
  uint8_t endpoint;
  uint8_t transferType;
};

// One job's libusb context with everything opened in it. The destructor
// cleans up in a fixed order: the deadline, the devices not chosen, the
// chosen printer's interface and handle, the event thread, the context.
class UsbSession {
 public:
  UsbSession(UsbApi& api, DetachedDrivers detachedDrivers) : api_(api), detachedDrivers_(detachedDrivers) {}
  UsbSession(const UsbSession&) = delete;
  UsbSession& operator=(const UsbSession&) = delete;
  ~UsbSession() {
    if (deadline_) deadline_->release();
    for (size_t i = 0; i < opened_.size(); ++i) {
      if (static_cast<int>(i) == chosen_) continue;
      reattach(opened_[i]);
      api_.close(opened_[i].handle);
    }
    if (chosen_ >= 0) {
      release(opened_[chosen_], claimed_);
      reattach(opened_[chosen_]);
      api_.close(opened_[chosen_].handle);
    }
    events_.reset();
    if (ctx_) api_.exit(ctx_);
  }

  // A private context with its event thread and libusb's logging off.
  Status start(EventWake wake) {
    if (int rc = api_.init(&ctx_); rc < 0) {
      ctx_ = nullptr;
      return libusbError(rc);
    }
    try {
      events_.emplace(api_, ctx_, wake);
    } catch (const std::system_error& e) {
      return Error(std::string("start event thread: ") + e.what());
    }
    (void)api_.setOption(ctx_, LIBUSB_OPTION_LOG_LEVEL, LIBUSB_LOG_LEVEL_NONE);
    return {};
  }

  // Opens every device that the filter accepts, logging a scan line for each
  // device that is not a hub; gives the last error met, also when devices opened.
  Status enumerate() {
    libusb_device** list = nullptr;
    ssize_t n = api_.getDeviceList(ctx_, &list);
    if (n < 0) return libusbError(static_cast<int>(n));
    DeviceRefs refs(api_, list, static_cast<size_t>(n));
    api_.freeDeviceList(list, 0);
    Status remembered;
    for (libusb_device* dev : refs.devices()) {
      Result<DeviceSnapshot> snap = takeSnapshot(api_, dev);
      if (!snap) {
        remembered = snap.error();
        continue;
      }
      std::optional<DeviceMatch> match = matchDevice(*snap);
      if (match) logPrint(scanLine(*snap, *match));
      if (!match || !match->accepted) continue;
      libusb_device_handle* handle = nullptr;
      if (int rc = api_.open(dev, &handle); rc < 0) {
        remembered = libusbError(rc);
        continue;
      }
      opened_.push_back({handle, std::move(*snap)});
    }
    return remembered;
  }

  bool anyOpened() const { return !opened_.empty(); }

  // Prepares the opened devices in order until one is ready to print.
  std::optional<PreparedPrinter> choosePrinter() {
    for (size_t i = 0; i < opened_.size(); ++i) {
      if (std::optional<PreparedPrinter> p = prepare(opened_[i])) {
        chosen_ = static_cast<int>(i);
        claimed_ = p->interface;
        return p;
      }
    }
    return std::nullopt;
  }

  // Manufacturer and product string of the chosen printer, trimmed.
  std::string chosenName() {
    const OpenedDevice& d = opened_[chosen_];
    std::string product = readString(d.handle, d.snapshot.productIndex);
    std::string manufacturer = readString(d.handle, d.snapshot.manufacturerIndex);
    return std::string(trimSpace(manufacturer + " " + product));
  }

  // Writes the job as one bulk transfer; gives the cause of a failure.
  Status write(const PreparedPrinter& printer, std::string_view job,
                             SteadyClock::duration timeout) {
    deadline_ = contextWithTimeout(timeout);
    CompletionSignal done;
    Transfer transfer(api_);
    if (job.size() > static_cast<size_t>(INT_MAX))
      return Error("cannot allocate a USB transfer of " + std::to_string(job.size()) + " bytes");
    if (!transfer.alloc()) return Error("cannot allocate a USB transfer");
    unsigned char* buffer = transfer.allocBuffer(job.size());
    if (!buffer)
      return Error("cannot allocate a " + std::to_string(job.size()) + "-byte USB transfer buffer");
    if (!job.empty()) std::memcpy(buffer, job.data(), job.size());
    libusb_transfer* t = transfer.get();
    libusb_fill_bulk_transfer(t, opened_[chosen_].handle, printer.endpoint, buffer,
                              static_cast<int>(job.size()), onTransferComplete, &done, 0);
    t->type = printer.transferType;
    t->flags = 0;
    if (int rc = api_.submitTransfer(t); rc < 0) return libusbError(rc);
    if (!done.waitUntil(*deadline_->ctx->deadline())) {
      (void)api_.cancelTransfer(t);
      done.wait();
    }
    int status = t->status;
    transfer.reset();
    if (status != LIBUSB_TRANSFER_COMPLETED) return Error(transferStatusText(status));
    return {};
  }

 private:
  std::optional<PreparedPrinter> prepare(OpenedDevice& d) {
    libusb_device_handle* h = d.handle;
    (void)api_.setAutoDetachKernelDriver(h, 1);
    EndpointChoice choice = findPrinterEndpoint(d.snapshot);
    if (choice.config == -1) return std::nullopt;
    const UsbConfig* config = findConfig(d.snapshot, choice.config);
    if (!config) return std::nullopt;
    for (const UsbInterface& itf : config->interfaces) {
      int rc = api_.detachKernelDriver(h, itf.number);
      if (rc == 0) d.detached.push_back(itf.number);
      if (rc < 0 && !claimDecides(rc)) return std::nullopt;
    }
    int active = 0;
    if (api_.getConfiguration(h, &active) < 0) return std::nullopt;
    if (active != choice.config && api_.setConfiguration(h, choice.config) < 0)
      return std::nullopt;
    if (api_.claimInterface(h, choice.interface) < 0) return std::nullopt;
    const UsbInterface* itf = findInterface(*config, choice.interface, choice.altSetting);
    if (itf && itf->altSettings.size() > 1 &&
        api_.setInterfaceAltSetting(h, choice.interface, choice.altSetting) < 0) {
      release(d, choice.interface);
      return std::nullopt;
    }
    const UsbEndpoint* endpoint = nullptr;
    if (itf) {
      for (const UsbAltSetting& s : itf->altSettings) {
        if (s.number != choice.altSetting) continue;
        for (const UsbEndpoint& ep : s.endpoints)
          if (ep.address == choice.endpoint) endpoint = &ep;
      }
    }
    if (!endpoint) {
      release(d, choice.interface);
      return std::nullopt;
    }
    return PreparedPrinter{choice.interface, endpoint->address, endpoint->transferType};
  }

  // Releases a claimed interface. Where the agent attaches detached drivers
  // again itself, libusb's automatic attaching on release is switched off
  // first, so that each detach is undone exactly once.
  void release(OpenedDevice& d, int interface) {
    if (detachedDrivers_ == DetachedDrivers::Reattached && !d.detached.empty() && !d.autoDetachOff) {
      (void)api_.setAutoDetachKernelDriver(d.handle, 0);
      d.autoDetachOff = true;
    }
    (void)api_.releaseInterface(d.handle, interface);
  }

  // Undoes the device's detaches, where that is the agent's to do.
  void reattach(const OpenedDevice& d) {
    if (detachedDrivers_ != DetachedDrivers::Reattached) return;
    for (int interface : d.detached) (void)api_.attachKernelDriver(d.handle, interface);
  }

  // A string descriptor as ASCII; empty for index 0 or on failure.
  std::string readString(libusb_device_handle* h, uint8_t index) {
    if (index == 0) return {};
    unsigned char buf[200];
    int n = api_.getStringDescriptorAscii(h, index, buf, sizeof buf);
    if (n < 0) return {};
    return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
  }

  UsbApi& api_;
  DetachedDrivers detachedDrivers_;
  libusb_context* ctx_ = nullptr;
  std::optional<EventThread> events_;
  std::vector<OpenedDevice> opened_;
  int chosen_ = -1;
  int claimed_ = -1;
  std::optional<TimeoutContext> deadline_;
};

}  // namespace

bool knownPrinterVendor(uint16_t vendorId) {
  static constexpr uint16_t kVendors[] = {0x0416, 0x0483, 0x04B8, 0x0519, 0x0A5F, 0x0DD4,
                                          0x0FE6, 0x1504, 0x154F, 0x1FC9, 0x28E9};
  return std::find(std::begin(kVendors), std::end(kVendors), vendorId) != std::end(kVendors);
}

std::optional<DeviceMatch> matchDevice(const DeviceSnapshot& device) {
  if (device.deviceClass == kClassHub) return std::nullopt;
  DeviceMatch m;
  m.printerClass = device.deviceClass == kClassPrinter;
  for (const UsbConfig& config : device.configs)
    for (const UsbInterface& itf : config.interfaces)
      for (const UsbAltSetting& alt : itf.altSettings) {
        if (alt.interfaceClass == kClassPrinter) m.printerClass = true;
        for (const UsbEndpoint& ep : alt.endpoints)
          if (isBulkOut(ep)) m.bulkOut = true;
      }
  m.accepted = m.printerClass || (m.bulkOut && knownPrinterVendor(device.vendorId));
  return m;
}

std::string scanLine(const DeviceSnapshot& device, const DeviceMatch& match) {
  return "usb scan: vid=" + formatHex4(device.vendorId) + " pid=" + formatHex4(device.productId) +
         " devClass=" + std::to_string(device.deviceClass) + " bulkOut=" + boolText(match.bulkOut) +
         " printerClass=" + boolText(match.printerClass) + " match=" + boolText(match.accepted);
}

EndpointChoice findPrinterEndpoint(const DeviceSnapshot& device) {
  EndpointChoice result;
  for (const UsbConfig& config : device.configs)
    for (const UsbInterface& itf : config.interfaces)
      for (const UsbAltSetting& alt : itf.altSettings)
        for (const UsbEndpoint& ep : alt.endpoints) {
          if (!isBulkOut(ep)) continue;
          EndpointChoice here{config.value, itf.number, alt.number, ep.address & 0x0F};
          if (alt.interfaceClass == kClassPrinter) return here;
          if (result.config == -1) result = here;
        }
  return result;
}

std::string libusbErrorText(int code) {
  // Our own descriptions, not libusb_strerror's.
  static constexpr std::pair<int, const char*> kDescriptions[] = {
      {LIBUSB_ERROR_IO, "i/o error"},
      {LIBUSB_ERROR_INVALID_PARAM, "invalid param"},
      {LIBUSB_ERROR_ACCESS, "bad access"},
      {LIBUSB_ERROR_NO_DEVICE, "no device"},
      {LIBUSB_ERROR_NOT_FOUND, "not found"},
      {LIBUSB_ERROR_BUSY, "device or resource busy"},
      {LIBUSB_ERROR_TIMEOUT, "timeout"},
      {LIBUSB_ERROR_OVERFLOW, "overflow"},
      {LIBUSB_ERROR_PIPE, "pipe error"},
      {LIBUSB_ERROR_INTERRUPTED, "interrupted"},
      {LIBUSB_ERROR_NO_MEM, "out of memory"},
      {LIBUSB_ERROR_NOT_SUPPORTED, "not supported"},
      {LIBUSB_ERROR_OTHER, "unknown error"},
  };
  return std::string("libusb: ") + describe(kDescriptions, code) + " [code " + std::to_string(code) + "]";
}

std::string transferStatusText(int status) {
  static constexpr std::pair<int, const char*> kTexts[] = {
      {LIBUSB_TRANSFER_ERROR, "transfer failed"},
      {LIBUSB_TRANSFER_TIMED_OUT, "transfer timed out"},
      {LIBUSB_TRANSFER_CANCELLED, "transfer was cancelled"},
      {LIBUSB_TRANSFER_STALL, "halt condition detected (endpoint stalled) or control request not supported"},
      {LIBUSB_TRANSFER_NO_DEVICE, "device was disconnected"},
      {LIBUSB_TRANSFER_OVERFLOW, "device sent more data than requested"},
  };
  return describe(kTexts, status);
}

UsbAnswer usbPrint(std::string_view job) { return usbPrint(job, libusbApi(), UsbOptions{}); }

UsbAnswer usbPrint(std::string_view job, UsbApi& api, const UsbOptions& options) {
  UsbSession session(api, options.detachedDrivers);
  if (Status started = session.start(options.wake); !started) return {false, scanError(started.error())};
  Status scanned = session.enumerate();
  if (!session.anyOpened()) {
    if (!scanned) return {false, scanError(scanned.error())};
    return {false, std::nullopt};
  }
  std::optional<PreparedPrinter> printer = session.choosePrinter();
  if (!printer) return {false, Error(kNoUsableEndpoint)};
  std::string name = session.chosenName();
  if (Status written = session.write(*printer, job, options.writeTimeout); !written)
    return {true, Error::wrap("usb write to " + quote(name) + " failed: ", written.error())};
  return {true, std::nullopt};
}

std::optional<Status> usbStage(std::string_view job) {
  return usbStage(job, [](std::string_view j) { return usbPrint(j); });
}

std::optional<Status> usbStage(std::string_view job, const UsbPrintFn& print) {
  UsbAnswer answer = print(job);
  if (answer.taken) {
    if (answer.err) {
      logPrint("usb print failed: " + answer.err->text());
      return Status(*answer.err);
    }
    logPrint("usb print ok (" + std::to_string(job.size()) + " bytes)");
    return okStatus();
  }
  if (answer.err)
    logPrint("usb scan: " + answer.err->text() + " — falling back to CUPS");
  else
    logPrint("no USB printer-class device found — falling back to CUPS");
  return std::nullopt;
}
