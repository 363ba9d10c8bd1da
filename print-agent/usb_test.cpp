#include "usb.hpp"

#include <gtest/gtest.h>
#include <libusb.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "test_util.hpp"
#include "usb_api.hpp"

using namespace std::chrono_literals;

namespace {

// Devices for the fake bus, described as their descriptors would be.
struct FakeEndpoint {
  uint8_t address;
  uint8_t attributes;  // transfer type in bits 0-1
};
constexpr uint8_t kBulk = LIBUSB_TRANSFER_TYPE_BULK;
constexpr uint8_t kInterrupt = LIBUSB_TRANSFER_TYPE_INTERRUPT;

struct FakeAlt {
  uint8_t interfaceNumber;
  uint8_t altSetting;
  uint8_t interfaceClass;
  std::vector<FakeEndpoint> endpoints;
};
using FakeInterface = std::vector<FakeAlt>;
struct FakeConfig {
  uint8_t value;
  std::vector<FakeInterface> interfaces;
};

// When and how the fake bus ends a submitted transfer.
enum class Completion { AtSubmit, AtCancel };
struct TransferScript {
  Completion when = Completion::AtSubmit;
  int status = LIBUSB_TRANSFER_COMPLETED;
  int actualLength = -1;  // -1: the whole length
  int cancelResult = 0;
  SteadyClock::duration delayAfterCancel{};
};

struct FakeDevice {
  std::string name;
  uint8_t deviceClass = 0;
  uint16_t vendorId = 0x04b8;
  uint16_t productId = 0x0202;
  std::string manufacturer;
  std::string product;
  std::vector<FakeConfig> configs;
  int activeConfig = 1;
  std::map<std::string, int> fail;  // libusb call → the error code it returns for this device
  TransferScript transfer;
  // Detaching captures the whole device, as libusb does on macOS as root: each
  // detach counts one up, each attach one down, and so does a release while
  // automatic detaching is on and the device is captured.
  bool captures = false;
  int captureCount = 0;
  bool autoDetach = false;
};

FakeConfig printerConfig(uint8_t value = 1) {
  return {value, {{{0, 0, 7, {{0x01, kBulk}, {0x82, kBulk}}}}}};
}

FakeDevice printer(std::string name) {
  FakeDevice d;
  d.name = std::move(name);
  d.manufacturer = "EPSON";
  d.product = "TM-T20";
  d.configs = {printerConfig()};
  return d;
}

FakeDevice keyboard(std::string name) {
  FakeDevice d;
  d.name = std::move(name);
  d.vendorId = 0x046d;
  d.productId = 0xc31c;
  d.configs = {{1, {{{0, 0, 3, {{0x81, kInterrupt}}}}}}};
  return d;
}

FakeDevice hub(std::string name) {
  FakeDevice d;
  d.name = std::move(name);
  d.deviceClass = 9;
  d.vendorId = 0x1d6b;
  d.productId = 0x0002;
  d.configs = {{1, {{{0, 0, 9, {{0x81, kInterrupt}}}}}}};
  return d;
}

struct Submitted {
  std::string device;
  uint8_t endpoint;
  uint8_t type;
  unsigned timeout;
  uint8_t flags;
  std::string bytes;
};

// A scripted libusb: a table of devices, results chosen per call, and a record
// of the calls made. It checks on destruction that everything was given back.
class FakeUsb final : public UsbApi {
 public:
  std::vector<FakeDevice> devices;
  int initError = 0;
  int listError = 0;
  bool allocFails = false;
  std::deque<int> eventResults;  // returned by the next event-handling calls

  ~FakeUsb() override {
    EXPECT_EQ(contexts_, 0) << "contexts not exited";
    EXPECT_TRUE(handles_.empty()) << "handles not closed";
    EXPECT_TRUE(configs_.empty()) << "config descriptors not freed";
    EXPECT_EQ(transfers_, 0) << "transfers not freed";
    for (const auto& [dev, n] : refs_) EXPECT_EQ(n, 0) << "references held on " << dev;
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(m_);
    return calls_;
  }
  std::vector<Submitted> submitted() const {
    std::lock_guard lock(m_);
    return submitted_;
  }

  int init(libusb_context** ctx) override {
    record("init");
    if (initError) return initError;
    std::lock_guard lock(m_);
    ++contexts_;
    *ctx = reinterpret_cast<libusb_context*>(new int(0));
    live_.insert(*ctx);
    return 0;
  }
  void exit(libusb_context* ctx) override {
    record("exit");
    std::lock_guard lock(m_);
    EXPECT_EQ(inEvents_, 0) << "exit while the event thread handles events";
    EXPECT_EQ(live_.erase(ctx), 1u);
    --contexts_;
    delete reinterpret_cast<int*>(ctx);
  }
  int setOption(libusb_context*, int option, int value) override {
    record("set_option " + std::to_string(option) + " " + std::to_string(value));
    return 0;
  }
  int handleEventsTimeoutCompleted(libusb_context* ctx, timeval* tv, int* completed) override {
    EXPECT_EQ(completed, nullptr);
    EXPECT_EQ(tv->tv_sec, 0);
    EXPECT_EQ(tv->tv_usec, 100000);
    std::unique_lock lock(m_);
    EXPECT_EQ(live_.count(ctx), 1u) << "event handling on a context that is gone";
    ++inEvents_;
    struct Leave {
      int& n;
      ~Leave() { --n; }
    } leave{inEvents_};
    if (!eventResults.empty()) {
      int rc = eventResults.front();
      eventResults.pop_front();
      return rc;
    }
    auto end = SteadyClock::now() + std::chrono::microseconds(tv->tv_usec);
    for (;;) {
      if (interrupted_) {
        interrupted_ = false;
        return LIBUSB_ERROR_INTERRUPTED;
      }
      auto now = SteadyClock::now();
      if (pending_ && now >= pendingAt_) {
        libusb_transfer* t = std::exchange(pending_, nullptr);
        t->status = static_cast<libusb_transfer_status>(pendingStatus_);
        t->actual_length = pendingLength_;
        lock.unlock();
        t->callback(t);
        lock.lock();
        return 0;
      }
      if (now >= end) return 0;
      cv_.wait_until(lock, pending_ && pendingAt_ < end ? pendingAt_ : end);
    }
  }
  void interruptEventHandler(libusb_context*) override {
    record("interrupt_event_handler");
    std::lock_guard lock(m_);
    interrupted_ = true;
    cv_.notify_all();
  }

  ssize_t getDeviceList(libusb_context*, libusb_device*** list) override {
    record("get_device_list");
    if (listError) return listError;
    auto* arr = new libusb_device*[devices.size() + 1];
    for (size_t i = 0; i < devices.size(); ++i) {
      arr[i] = reinterpret_cast<libusb_device*>(&devices[i]);
      std::lock_guard lock(m_);
      ++refs_[devices[i].name];
    }
    arr[devices.size()] = nullptr;
    *list = arr;
    return static_cast<ssize_t>(devices.size());
  }
  void freeDeviceList(libusb_device** list, int unrefDevices) override {
    record("free_device_list " + std::to_string(unrefDevices));
    delete[] list;
  }
  void unrefDevice(libusb_device* dev) override {
    record("unref_device " + of(dev).name);
    std::lock_guard lock(m_);
    --refs_[of(dev).name];
  }
  uint8_t getBusNumber(libusb_device*) override { return 1; }
  uint8_t getDeviceAddress(libusb_device* dev) override {
    return static_cast<uint8_t>(&of(dev) - devices.data() + 2);
  }
  int getDeviceDescriptor(libusb_device* dev, libusb_device_descriptor* desc) override {
    FakeDevice& d = of(dev);
    record("get_device_descriptor " + d.name);
    if (int rc = failure(d, "get_device_descriptor")) return rc;
    *desc = {};
    desc->bDeviceClass = d.deviceClass;
    desc->idVendor = d.vendorId;
    desc->idProduct = d.productId;
    desc->iManufacturer = d.manufacturer.empty() ? 0 : 1;
    desc->iProduct = d.product.empty() ? 0 : 2;
    desc->bNumConfigurations = static_cast<uint8_t>(d.configs.size());
    return 0;
  }
  int getConfigDescriptor(libusb_device* dev, uint8_t index,
                          libusb_config_descriptor** config) override {
    FakeDevice& d = of(dev);
    record("get_config_descriptor " + d.name + " " + std::to_string(index));
    if (int rc = failure(d, "get_config_descriptor")) return rc;
    auto storage = std::make_unique<ConfigStorage>(d.configs.at(index));
    *config = &storage->desc;
    std::lock_guard lock(m_);
    configs_[*config] = std::move(storage);
    return 0;
  }
  void freeConfigDescriptor(libusb_config_descriptor* config) override {
    record("free_config_descriptor");
    std::lock_guard lock(m_);
    EXPECT_EQ(configs_.erase(config), 1u);
  }
  int getStringDescriptorAscii(libusb_device_handle* handle, uint8_t index, unsigned char* data,
                               int length) override {
    FakeDevice& d = of(handle);
    record("get_string_descriptor_ascii " + d.name + " " + std::to_string(index));
    EXPECT_EQ(length, 200);
    if (int rc = failure(d, "get_string_descriptor_ascii")) return rc;
    const std::string& s = index == 1 ? d.manufacturer : d.product;
    std::memcpy(data, s.data(), s.size());
    return static_cast<int>(s.size());
  }

  int open(libusb_device* dev, libusb_device_handle** handle) override {
    FakeDevice& d = of(dev);
    record("open " + d.name);
    if (int rc = failure(d, "open")) return rc;
    std::lock_guard lock(m_);
    *handle = reinterpret_cast<libusb_device_handle*>(new FakeDevice*(&d));
    handles_.insert(*handle);
    ++refs_[d.name];
    return 0;
  }
  void close(libusb_device_handle* handle) override {
    FakeDevice& d = of(handle);
    record("close " + d.name);
    std::lock_guard lock(m_);
    EXPECT_EQ(handles_.erase(handle), 1u);
    --refs_[d.name];
    delete reinterpret_cast<FakeDevice**>(handle);
  }
  int setAutoDetachKernelDriver(libusb_device_handle* handle, int enable) override {
    FakeDevice& d = of(handle);
    record("set_auto_detach_kernel_driver " + d.name + " " + std::to_string(enable));
    if (int rc = failure(d, "set_auto_detach_kernel_driver")) return rc;
    d.autoDetach = enable != 0;
    return 0;
  }
  int detachKernelDriver(libusb_device_handle* handle, int interfaceNumber) override {
    FakeDevice& d = of(handle);
    record("detach_kernel_driver " + d.name + " " + std::to_string(interfaceNumber));
    if (int rc = failure(d, "detach_kernel_driver")) return rc;
    if (d.captures) ++d.captureCount;
    return 0;
  }
  int attachKernelDriver(libusb_device_handle* handle, int interfaceNumber) override {
    FakeDevice& d = of(handle);
    record("attach_kernel_driver " + d.name + " " + std::to_string(interfaceNumber));
    if (d.captures) --d.captureCount;
    return 0;
  }
  int getConfiguration(libusb_device_handle* handle, int* config) override {
    FakeDevice& d = of(handle);
    record("get_configuration " + d.name);
    if (int rc = failure(d, "get_configuration")) return rc;
    *config = d.activeConfig;
    return 0;
  }
  int setConfiguration(libusb_device_handle* handle, int config) override {
    FakeDevice& d = of(handle);
    record("set_configuration " + d.name + " " + std::to_string(config));
    if (int rc = failure(d, "set_configuration")) return rc;
    d.activeConfig = config;
    return 0;
  }
  int claimInterface(libusb_device_handle* handle, int interfaceNumber) override {
    FakeDevice& d = of(handle);
    record("claim_interface " + d.name + " " + std::to_string(interfaceNumber));
    return failure(d, "claim_interface");
  }
  int releaseInterface(libusb_device_handle* handle, int interfaceNumber) override {
    FakeDevice& d = of(handle);
    record("release_interface " + d.name + " " + std::to_string(interfaceNumber));
    if (d.captures && d.autoDetach && d.captureCount > 0) --d.captureCount;
    return 0;
  }
  int setInterfaceAltSetting(libusb_device_handle* handle, int interfaceNumber,
                             int altSetting) override {
    FakeDevice& d = of(handle);
    record("set_interface_alt_setting " + d.name + " " + std::to_string(interfaceNumber) + " " +
           std::to_string(altSetting));
    return failure(d, "set_interface_alt_setting");
  }

  libusb_transfer* allocTransfer(int isoPackets) override {
    record("alloc_transfer " + std::to_string(isoPackets));
    if (allocFails) return nullptr;
    std::lock_guard lock(m_);
    ++transfers_;
    return static_cast<libusb_transfer*>(std::calloc(1, sizeof(libusb_transfer)));
  }
  int submitTransfer(libusb_transfer* t) override {
    FakeDevice& d = of(t->dev_handle);
    record("submit_transfer " + d.name);
    if (int rc = failure(d, "submit_transfer")) return rc;
    std::lock_guard lock(m_);
    submitted_.push_back({d.name, t->endpoint, t->type, t->timeout, t->flags,
                          std::string(reinterpret_cast<const char*>(t->buffer),
                                      static_cast<size_t>(t->length))});
    script_ = d.transfer;
    if (script_.when == Completion::AtSubmit)
      complete(t, SteadyClock::now());
    else
      inFlight_ = t;
    return 0;
  }
  int cancelTransfer(libusb_transfer* t) override {
    record("cancel_transfer");
    std::lock_guard lock(m_);
    if (inFlight_ == t) complete(std::exchange(inFlight_, nullptr),
                                 SteadyClock::now() + script_.delayAfterCancel);
    return script_.cancelResult;
  }
  void freeTransfer(libusb_transfer* t) override {
    record("free_transfer");
    std::lock_guard lock(m_);
    EXPECT_NE(t, pending_) << "transfer freed before its completion";
    --transfers_;
    std::free(t);
  }

 private:
  // A config descriptor built from a FakeConfig, with its arrays.
  struct ConfigStorage {
    explicit ConfigStorage(const FakeConfig& c) {
      for (const FakeInterface& itf : c.interfaces) {
        std::vector<libusb_interface_descriptor> alts;
        for (const FakeAlt& a : itf) {
          std::vector<libusb_endpoint_descriptor> eps;
          for (const FakeEndpoint& e : a.endpoints) {
            libusb_endpoint_descriptor ep{};
            ep.bEndpointAddress = e.address;
            ep.bmAttributes = e.attributes;
            eps.push_back(ep);
          }
          libusb_interface_descriptor alt{};
          alt.bInterfaceNumber = a.interfaceNumber;
          alt.bAlternateSetting = a.altSetting;
          alt.bInterfaceClass = a.interfaceClass;
          alt.bNumEndpoints = static_cast<uint8_t>(eps.size());
          endpoints.push_back(std::move(eps));
          alt.endpoint = endpoints.back().data();
          alts.push_back(alt);
        }
        altSettings.push_back(std::move(alts));
        libusb_interface i{};
        i.altsetting = altSettings.back().data();
        i.num_altsetting = static_cast<int>(altSettings.back().size());
        interfaces.push_back(i);
      }
      desc.bConfigurationValue = c.value;
      desc.bNumInterfaces = static_cast<uint8_t>(interfaces.size());
      desc.interface = interfaces.data();
    }
    libusb_config_descriptor desc{};
    std::vector<libusb_interface> interfaces;
    std::vector<std::vector<libusb_interface_descriptor>> altSettings;
    std::vector<std::vector<libusb_endpoint_descriptor>> endpoints;
  };

  FakeDevice& of(libusb_device* dev) { return *reinterpret_cast<FakeDevice*>(dev); }
  FakeDevice& of(libusb_device_handle* h) { return **reinterpret_cast<FakeDevice**>(h); }
  static int failure(const FakeDevice& d, const std::string& call) {
    auto it = d.fail.find(call);
    return it == d.fail.end() ? 0 : it->second;
  }
  void record(std::string call) {
    std::lock_guard lock(m_);
    calls_.push_back(std::move(call));
  }
  // Hands the transfer to event handling, to be completed from `at` on. Lock held.
  void complete(libusb_transfer* t, SteadyClock::time_point at) {
    pending_ = t;
    pendingAt_ = at;
    pendingStatus_ = script_.status;
    pendingLength_ = script_.actualLength < 0 ? t->length : script_.actualLength;
    cv_.notify_all();
  }

  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::vector<Submitted> submitted_;
  std::set<libusb_context*> live_;
  int contexts_ = 0;
  int inEvents_ = 0;
  bool interrupted_ = false;
  std::set<libusb_device_handle*> handles_;
  std::map<std::string, int> refs_;
  std::map<libusb_config_descriptor*, std::unique_ptr<ConfigStorage>> configs_;
  int transfers_ = 0;
  TransferScript script_;
  libusb_transfer* inFlight_ = nullptr;
  libusb_transfer* pending_ = nullptr;
  SteadyClock::time_point pendingAt_;
  int pendingStatus_ = 0;
  int pendingLength_ = 0;
};

std::vector<std::string> callsStartingWith(const std::vector<std::string>& calls,
                                           std::string_view prefix) {
  std::vector<std::string> out;
  for (const std::string& c : calls)
    if (c.rfind(prefix, 0) == 0) out.push_back(c);
  return out;
}

bool called(const std::vector<std::string>& calls, std::string_view call) {
  return std::find(calls.begin(), calls.end(), call) != calls.end();
}

// The calls the tests expect are those of Linux, whatever system runs them; the
// tests of what macOS does besides name its mode.
UsbAnswer printOn(FakeUsb& usb, std::string_view job, SteadyClock::duration timeout = 10s) {
  return usbPrint(job, usb, UsbOptions{timeout, EventWake::Interrupt, DetachedDrivers::LeftDetached});
}

class UsbPrintTest : public testing::Test {
 protected:
  UsbAnswer print(std::string_view job, SteadyClock::duration timeout = 10s) {
    return printOn(usb, job, timeout);
  }
  // The USB stage over the fake bus.
  std::optional<Status> stage(std::string_view job) {
    return usbStage(job, [this](std::string_view j) { return print(j); });
  }
  LogCapture log;
  FakeUsb usb;
};

std::string errText(const UsbAnswer& a) { return a.err ? a.err->text() : "<none>"; }

const char* const kNoEndpoint = "found USB printer(s) but none had a usable bulk-out endpoint";

}  // namespace

TEST(KnownPrinterVendor, ExactlyTheElevenVendors) {
  for (uint16_t v : {0x0416, 0x0483, 0x04B8, 0x0519, 0x0A5F, 0x0DD4, 0x0FE6, 0x1504, 0x154F,
                     0x1FC9, 0x28E9})
    EXPECT_TRUE(knownPrinterVendor(v)) << std::hex << v;
  for (uint16_t v : {0x0000, 0x04B9, 0x04B7, 0x046D, 0x28EA, 0xFFFF})
    EXPECT_FALSE(knownPrinterVendor(v)) << std::hex << v;
}

TEST(DeviceFilter, AcceptsPrintersAndKnownVendorsWithBulkOut) {
  auto snapshot = [](uint8_t devClass, uint16_t vid, std::vector<UsbAltSetting> alts) {
    DeviceSnapshot d;
    d.deviceClass = devClass;
    d.vendorId = vid;
    d.productId = 0x0e15;
    UsbConfig c{1, {}};
    for (auto& a : alts) c.interfaces.push_back({0, {a}});
    d.configs.push_back(c);
    return d;
  };
  UsbEndpoint bulkOut{0x01, 2}, bulkIn{0x82, 2}, intrOut{0x03, 3}, intrIn{0x81, 3};
  struct Case {
    const char* name;
    DeviceSnapshot device;
    bool accepted;
    const char* line;  // nullptr: a hub, refused without a scan line
  } cases[] = {
      {"hub", snapshot(9, 0x04b8, {{0, 7, {bulkOut}}}), false, nullptr},
      {"keyboard", snapshot(0, 0x046d, {{0, 3, {intrIn}}}), false,
       "usb scan: vid=046d pid=0e15 devClass=0 bulkOut=false printerClass=false match=false"},
      {"known vendor, vendor class, bulk out", snapshot(255, 0x04b8, {{0, 255, {bulkOut}}}), true,
       "usb scan: vid=04b8 pid=0e15 devClass=255 bulkOut=true printerClass=false match=true"},
      {"unknown vendor, bulk out", snapshot(255, 0x1234, {{0, 255, {bulkOut}}}), false,
       "usb scan: vid=1234 pid=0e15 devClass=255 bulkOut=true printerClass=false match=false"},
      {"known vendor, interrupt out and bulk in only",
       snapshot(0, 0x0519, {{0, 255, {intrOut, bulkIn}}}), false,
       "usb scan: vid=0519 pid=0e15 devClass=0 bulkOut=false printerClass=false match=false"},
      {"printer interface", snapshot(0, 0x1234, {{0, 3, {intrIn}}, {0, 7, {}}}), true,
       "usb scan: vid=1234 pid=0e15 devClass=0 bulkOut=false printerClass=true match=true"},
      {"printer device class", snapshot(7, 0xabcd, {{0, 255, {}}}), true,
       "usb scan: vid=abcd pid=0e15 devClass=7 bulkOut=false printerClass=true match=true"},
  };
  for (const Case& c : cases) {
    std::optional<DeviceMatch> match = matchDevice(c.device);
    ASSERT_EQ(match.has_value(), c.line != nullptr) << c.name;
    if (!match) continue;
    EXPECT_EQ(match->accepted, c.accepted) << c.name;
    EXPECT_EQ(scanLine(c.device, *match), c.line) << c.name;
  }
}

TEST(DeviceFilter, EveryConfigurationCounts) {
  DeviceSnapshot d;
  d.vendorId = 0x0fe6;
  d.configs = {{1, {{0, {{0, 3, {{0x81, 3}}}}}}}, {2, {{0, {{0, 255, {{0x02, 2}}}}}}}};
  EXPECT_TRUE(matchDevice(d)->accepted);
}

TEST(FindPrinterEndpoint, PrinterClassWinsElseFirstBulkOut) {
  UsbEndpoint bulkOut1{0x01, 2}, bulkOut2{0x02, 2}, bulkOut3{0x03, 2}, bulkIn{0x81, 2},
      intrOut{0x04, 3};
  struct Case {
    const char* name;
    std::vector<UsbConfig> configs;
    EndpointChoice want;
  } cases[] = {
      {"nothing", {}, {-1, -1, -1, -1}},
      {"only IN and interrupt", {{1, {{0, {{0, 7, {bulkIn, intrOut}}}}}}}, {-1, -1, -1, -1}},
      {"printer interface after vendor one",
       {{1, {{0, {{0, 255, {bulkOut2}}}}, {1, {{0, 7, {bulkIn, bulkOut1}}}}}}},
       {1, 1, 0, 1}},
      {"first of two vendor endpoints",
       {{1, {{0, {{0, 255, {intrOut, bulkOut3}}}}, {1, {{0, 255, {bulkOut2}}}}}}},
       {1, 0, 0, 3}},
      {"printer alternate setting",
       {{1, {{2, {{0, 255, {bulkOut2}}, {1, 7, {bulkOut1}}}}}}},
       {1, 2, 1, 1}},
      {"printer interface in a later configuration",
       {{1, {{0, {{0, 255, {bulkOut2}}}}}}, {3, {{1, {{0, 7, {bulkOut1}}}}}}},
       {3, 1, 0, 1}},
  };
  for (const Case& c : cases) {
    DeviceSnapshot d;
    d.configs = c.configs;
    EndpointChoice got = findPrinterEndpoint(d);
    EXPECT_EQ(got, c.want) << c.name << ": got " << got.config << "," << got.interface << ","
                           << got.altSetting << "," << got.endpoint;
  }
}

TEST(UsbStage, LogsOneLineForEachAnswer) {
  Error scan = Error::wrap("usb scan: ", Error("libusb: bad access [code -3]"));
  Error write("usb write to \"EPSON TM-T20\" failed: transfer was cancelled");
  struct Case {
    UsbAnswer answer;
    const char* line;
    bool final;
  } cases[] = {
      {{true, write}, "usb print failed: usb write to \"EPSON TM-T20\" failed: transfer was cancelled",
       true},
      {{true, std::nullopt}, "usb print ok (5 bytes)", true},
      {{false, scan},
       "usb scan: usb scan: libusb: bad access [code -3] — falling back to CUPS", false},
      {{false, Error(kNoEndpoint)},
       "usb scan: found USB printer(s) but none had a usable bulk-out endpoint — falling back to "
       "CUPS",
       false},
      {{false, std::nullopt}, "no USB printer-class device found — falling back to CUPS", false},
  };
  for (const Case& c : cases) {
    LogCapture log;
    std::string seen;
    std::optional<Status> st = usbStage("hello", [&](std::string_view job) {
      seen = job;
      return c.answer;
    });
    EXPECT_EQ(seen, "hello");
    EXPECT_EQ(log.lines(), std::vector<std::string>{c.line});
    ASSERT_EQ(st.has_value(), c.final) << c.line;
    if (st && c.answer.err) {
      ASSERT_FALSE(st->ok());
      EXPECT_TRUE(st->error().same(*c.answer.err));
    } else if (st) {
      EXPECT_TRUE(st->ok());
    }
  }
}

TEST_F(UsbPrintTest, NoDevicesOrOnlyHubsFallBackWithoutScanLines) {
  for (int hubs : {0, 2}) {
    usb.devices.clear();
    for (int i = 0; i < hubs; ++i) usb.devices.push_back(hub("hub" + std::to_string(i)));
    EXPECT_FALSE(stage("job").has_value());
    EXPECT_EQ(callsStartingWith(usb.calls(), "open"), std::vector<std::string>{});
  }
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"no USB printer-class device found — falling back to CUPS",
                                      "no USB printer-class device found — falling back to CUPS"}));
}

TEST_F(UsbPrintTest, KeyboardIsLoggedAndNotOpened) {
  usb.devices = {keyboard("kbd")};
  UsbAnswer a = print("job");
  EXPECT_FALSE(a.taken);
  EXPECT_FALSE(a.err);
  EXPECT_EQ(log.lines(), std::vector<std::string>{"usb scan: vid=046d pid=c31c devClass=0 "
                                                  "bulkOut=false printerClass=false match=false"});
  EXPECT_FALSE(called(usb.calls(), "open kbd"));
}

TEST_F(UsbPrintTest, PrinterWithoutBulkOutIsOpenedThenPassedOver) {
  FakeDevice p = printer("p");
  p.configs = {{1, {{{0, 0, 7, {{0x81, kBulk}, {0x02, kInterrupt}}}}}}};
  usb.devices = {p};
  EXPECT_FALSE(stage("x").has_value());
  std::vector<std::string> calls = usb.calls();
  EXPECT_TRUE(called(calls, "open p"));
  EXPECT_TRUE(called(calls, "close p"));
  EXPECT_TRUE(callsStartingWith(calls, "claim_interface").empty());
  EXPECT_EQ(log.lines().back(),
            "usb scan: found USB printer(s) but none had a usable bulk-out endpoint — falling back "
            "to CUPS");
}

// The whole conversation with libusb for a job that two printers could take:
// the first printer has no bulk OUT endpoint, the second must be switched to
// its second configuration, the third is opened and never prepared.
TEST_F(UsbPrintTest, CallOrderFromSetUpToCleanUp) {
  FakeDevice noEndpoint = printer("p1");
  noEndpoint.configs = {{1, {{{0, 0, 7, {{0x81, kBulk}}}}}}};
  FakeDevice target = printer("p2");
  target.configs = {{1, {{{0, 0, 3, {{0x81, kInterrupt}}}}}},
                    {2, {{{0, 0, 3, {}}}, {{1, 0, 7, {{0x02, kBulk}}}, {1, 1, 7, {{0x03, kBulk}}}}}}};
  usb.devices = {keyboard("kbd"), noEndpoint, target, printer("p3")};
  std::string job("\x1b@hello\n\x1dV\x00", 11);
  UsbAnswer a = print(job);
  EXPECT_TRUE(a.taken);
  EXPECT_FALSE(a.err) << errText(a);

  std::vector<std::string> calls = usb.calls();
  std::erase(calls, "interrupt_event_handler");  // may come before or after the thread's start
  std::vector<std::string> want = {
      "init",
      "set_option " + std::to_string(LIBUSB_OPTION_LOG_LEVEL) + " 0",
      "get_device_list",
      "free_device_list 0",
      "get_device_descriptor kbd",
      "get_config_descriptor kbd 0",
      "free_config_descriptor",
      "get_device_descriptor p1",
      "get_config_descriptor p1 0",
      "free_config_descriptor",
      "open p1",
      "get_device_descriptor p2",
      "get_config_descriptor p2 0",
      "free_config_descriptor",
      "get_config_descriptor p2 1",
      "free_config_descriptor",
      "open p2",
      "get_device_descriptor p3",
      "get_config_descriptor p3 0",
      "free_config_descriptor",
      "open p3",
      "unref_device p3",
      "unref_device p2",
      "unref_device p1",
      "unref_device kbd",
      "set_auto_detach_kernel_driver p1 1",
      "set_auto_detach_kernel_driver p2 1",
      "detach_kernel_driver p2 0",
      "detach_kernel_driver p2 1",
      "get_configuration p2",
      "set_configuration p2 2",
      "claim_interface p2 1",
      "set_interface_alt_setting p2 1 0",
      "get_string_descriptor_ascii p2 2",
      "get_string_descriptor_ascii p2 1",
      "alloc_transfer 0",
      "submit_transfer p2",
      "free_transfer",
      "close p1",
      "close p3",
      "release_interface p2 1",
      "close p2",
      "exit",
  };
  EXPECT_EQ(calls, want);
  std::vector<Submitted> sent = usb.submitted();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].device, "p2");
  EXPECT_EQ(sent[0].endpoint, 0x02);
  EXPECT_EQ(sent[0].type, LIBUSB_TRANSFER_TYPE_BULK);
  EXPECT_EQ(sent[0].timeout, 0u);
  EXPECT_EQ(sent[0].flags, 0);
  EXPECT_EQ(sent[0].bytes, job);
  EXPECT_EQ(usb.devices[2].activeConfig, 2);  // not switched back
  // The thread is told to stop after the last device is closed and before exit.
  std::vector<std::string> all = usb.calls();
  auto stop = std::find(all.begin(), all.end(), "interrupt_event_handler");
  ASSERT_NE(stop, all.end());
  EXPECT_EQ(*(stop - 1), "close p2");
  EXPECT_EQ(*(stop + 1), "exit");
}

TEST_F(UsbPrintTest, ActiveConfigurationAndSingleAltSettingAreLeftAlone) {
  usb.devices = {printer("p")};
  EXPECT_TRUE(stage("abc").has_value());
  std::vector<std::string> calls = usb.calls();
  EXPECT_TRUE(callsStartingWith(calls, "set_configuration").empty());
  EXPECT_TRUE(callsStartingWith(calls, "set_interface_alt_setting").empty());
  EXPECT_EQ(log.lines().back(), "usb print ok (3 bytes)");
}

TEST_F(UsbPrintTest, RepeatedInterfaceAltSettingIsWarnedAndOnlyTheFirstKept) {
  FakeDevice d = printer("p");
  d.configs = {{1, {{{0, 0, 7, {{0x01, kBulk}}}}, {{0, 0, 7, {{0x05, kBulk}}}}}}};
  usb.devices = {keyboard("kbd"), d};
  UsbAnswer a = print("x");
  EXPECT_TRUE(a.taken);
  EXPECT_TRUE(log.has("usb scan: warning: bus 1 device 3 configuration 1 lists interface 0 "
                      "alternate setting 0 twice; only the first is used"));
  ASSERT_EQ(usb.submitted().size(), 1u);
  EXPECT_EQ(usb.submitted()[0].endpoint, 0x01);
}

TEST(UsbPrint, ScanErrors) {
  auto failing = [](FakeDevice d, const char* call, int code) {
    d.fail[call] = code;
    return d;
  };
  struct Case {
    const char* name;
    int listError;
    std::vector<FakeDevice> devices;
    bool taken;
    const char* err;
  } cases[] = {
      {"device list", LIBUSB_ERROR_IO, {printer("p")}, false, "usb scan: libusb: i/o error [code -1]"},
      {"open refused", 0, {failing(printer("p"), "open", LIBUSB_ERROR_ACCESS)}, false,
       "usb scan: libusb: bad access [code -3]"},
      {"device descriptor", 0,
       {failing(printer("p"), "get_device_descriptor", LIBUSB_ERROR_NO_MEM)}, false,
       "usb scan: libusb: out of memory [code -11]"},
      {"the last error counts, also on a device the filter would refuse", 0,
       {failing(printer("p"), "open", LIBUSB_ERROR_ACCESS),
        failing(hub("hub"), "get_config_descriptor", -42)},
       false, "usb scan: libusb:  [code -42]"},
      {"a failure beside an opened printer leaves no trace", 0,
       {failing(printer("p1"), "open", LIBUSB_ERROR_ACCESS), printer("p2")}, true, "<none>"},
  };
  for (Case& c : cases) {
    LogCapture log;
    FakeUsb usb;
    usb.listError = c.listError;
    usb.devices = c.devices;
    UsbAnswer a = printOn(usb, "x");
    EXPECT_EQ(a.taken, c.taken) << c.name;
    EXPECT_EQ(errText(a), c.err) << c.name;
    EXPECT_FALSE(log.has("bad access")) << c.name;
    EXPECT_EQ(usb.calls().back(), "exit") << c.name;
  }
}

TEST_F(UsbPrintTest, InitFailureFallsBackWithTheLibusbError) {
  usb.initError = LIBUSB_ERROR_OTHER;
  EXPECT_FALSE(stage("x").has_value());
  EXPECT_EQ(usb.calls(), std::vector<std::string>{"init"});
  EXPECT_EQ(log.lines(), std::vector<std::string>{"usb scan: usb scan: libusb: unknown error "
                                                  "[code -99] — falling back to CUPS"});
}

// A printer that fails one preparation step is passed over in silence and the
// next one takes the job; some results count as success.
TEST(UsbPrint, PreparationFailures) {
  FakeDevice twoAlts = printer("a");
  twoAlts.configs = {{1, {{{0, 0, 255, {{0x01, kBulk}}}, {0, 1, 7, {{0x02, kBulk}}}}}}};
  struct Case {
    const char* call;
    int code;
    int activeConfig;
    bool firstTakesJob;
    std::vector<std::string> tail;  // calls to "a" after its claim or failure
  } cases[] = {
      {"detach_kernel_driver", LIBUSB_ERROR_IO, 1, false, {}},
      {"detach_kernel_driver", LIBUSB_ERROR_NOT_FOUND, 1, true, {}},
      {"detach_kernel_driver", LIBUSB_ERROR_NOT_SUPPORTED, 1, true, {}},
      {"detach_kernel_driver", LIBUSB_ERROR_ACCESS, 1, true, {}},
      {"set_auto_detach_kernel_driver", LIBUSB_ERROR_NOT_SUPPORTED, 1, true, {}},
      {"get_configuration", LIBUSB_ERROR_NO_DEVICE, 1, false, {}},
      {"set_configuration", LIBUSB_ERROR_BUSY, 2, false, {}},
      {"claim_interface", LIBUSB_ERROR_BUSY, 1, false, {}},
      {"set_interface_alt_setting", LIBUSB_ERROR_PIPE, 1, false, {"release_interface a 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.call) + " " + std::to_string(c.code));
    LogCapture log;
    FakeDevice a = twoAlts;
    a.fail[c.call] = c.code;
    a.activeConfig = c.activeConfig;
    FakeUsb usb;
    usb.devices = {a, printer("b")};
    UsbAnswer ans = printOn(usb, "x");
    EXPECT_TRUE(ans.taken);
    EXPECT_FALSE(ans.err) << errText(ans);
    ASSERT_EQ(usb.submitted().size(), 1u);
    EXPECT_EQ(usb.submitted()[0].device, c.firstTakesJob ? "a" : "b");
    std::vector<std::string> calls = usb.calls();
    EXPECT_TRUE(called(calls, "detach_kernel_driver a 0"));
    if (!c.firstTakesJob) {
      EXPECT_EQ(callsStartingWith(calls, "release_interface a"), c.tail);
      EXPECT_TRUE(called(calls, "close a"));
    } else {
      EXPECT_TRUE(called(calls, "set_interface_alt_setting a 0 1"));
    }
    EXPECT_EQ(log.lines().size(), 2u);  // the two scan lines only
  }
}

// On macOS without root (or Apple's capture entitlement) every detach answers
// ACCESS, whether or not a driver is attached: the claim decides.
TEST(UsbPrint, DetachRefusedForWantOfRightsLeavesTheClaimToDecide) {
  for (DetachedDrivers mode : {DetachedDrivers::LeftDetached, DetachedDrivers::Reattached}) {
    LogCapture log;
    FakeUsb usb;
    usb.devices = {printer("held"), printer("free")};
    for (FakeDevice& d : usb.devices) d.fail["detach_kernel_driver"] = LIBUSB_ERROR_ACCESS;
    usb.devices[0].fail["claim_interface"] = LIBUSB_ERROR_ACCESS;
    UsbAnswer a = usbPrint("x", usb, UsbOptions{10s, EventWake::Interrupt, mode});
    EXPECT_TRUE(a.taken);
    EXPECT_FALSE(a.err) << errText(a);
    ASSERT_EQ(usb.submitted().size(), 1u);
    EXPECT_EQ(usb.submitted()[0].device, "free");
    std::vector<std::string> calls = usb.calls();
    EXPECT_TRUE(called(calls, "claim_interface held 0"));
    EXPECT_TRUE(callsStartingWith(calls, "release_interface held").empty());
    // Nothing was detached, so nothing is attached again.
    EXPECT_TRUE(callsStartingWith(calls, "attach_kernel_driver").empty());
    EXPECT_TRUE(callsStartingWith(calls, "set_auto_detach_kernel_driver free 0").empty());
  }
}

// As root on macOS a detach captures the whole device from the system. Every
// device that preparation detached is given back when the job ends, whether it
// took the job, failed its claim or failed after it; on Linux the detached
// drivers stay as they are.
TEST(UsbPrint, DetachedDriversAreAttachedAgainWhereTheAgentDoesIt) {
  FakeConfig twoInterfaces{1, {{{0, 0, 7, {{0x01, kBulk}}}}, {{1, 0, 255, {}}}}};
  FakeDevice claimFails = printer("a");
  claimFails.configs = {twoInterfaces};
  claimFails.fail["claim_interface"] = LIBUSB_ERROR_BUSY;
  FakeDevice altFails = printer("b");
  altFails.configs = {{1, {{{0, 0, 255, {{0x01, kBulk}}}, {0, 1, 7, {{0x02, kBulk}}}}}}};
  altFails.fail["set_interface_alt_setting"] = LIBUSB_ERROR_PIPE;
  FakeDevice chosen = printer("c");
  chosen.configs = {twoInterfaces};
  struct Case {
    DetachedDrivers mode;
    std::vector<int> captured;  // a, b, c after the job
    std::vector<std::string> tail;  // the calls to c in clean-up
  } cases[] = {
      {DetachedDrivers::Reattached, {0, 0, 0},
       {"set_auto_detach_kernel_driver c 0", "release_interface c 0", "attach_kernel_driver c 0",
        "attach_kernel_driver c 1", "close c"}},
      {DetachedDrivers::LeftDetached, {2, 0, 1}, {"release_interface c 0", "close c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode == DetachedDrivers::Reattached ? "reattached" : "left detached");
    LogCapture log;
    FakeUsb usb;
    usb.devices = {claimFails, altFails, chosen};
    for (FakeDevice& d : usb.devices) d.captures = true;
    UsbAnswer a = usbPrint("x", usb, UsbOptions{10s, EventWake::Interrupt, c.mode});
    EXPECT_TRUE(a.taken);
    EXPECT_FALSE(a.err) << errText(a);
    ASSERT_EQ(usb.submitted().size(), 1u);
    EXPECT_EQ(usb.submitted()[0].device, "c");
    std::vector<int> captured;
    for (const FakeDevice& d : usb.devices) captured.push_back(d.captureCount);
    EXPECT_EQ(captured, c.captured);
    std::vector<std::string> calls = usb.calls();
    auto cleanUp = std::find(calls.begin(), calls.end(), "free_transfer");
    std::vector<std::string> tail;
    for (auto it = cleanUp; it != calls.end(); ++it)
      if (it->ends_with(" c") || it->find(" c ") != std::string::npos) tail.push_back(*it);
    EXPECT_EQ(tail, c.tail);
    // The other devices are given back before they are closed.
    if (c.mode == DetachedDrivers::Reattached) {
      auto at = [&](const std::string& call) { return std::find(calls.begin(), calls.end(), call); };
      EXPECT_LT(at("attach_kernel_driver a 1"), at("close a"));
      EXPECT_LT(at("set_auto_detach_kernel_driver b 0"), at("release_interface b 0"));
      EXPECT_LT(at("attach_kernel_driver b 0"), at("close b"));
    }
  }
}

TEST(UsbPrint, EveryFailedTransferStatusFailsTheJob) {
  struct Case {
    int status;
    const char* cause;
  } cases[] = {
      {LIBUSB_TRANSFER_ERROR, "transfer failed"},
      {LIBUSB_TRANSFER_TIMED_OUT, "transfer timed out"},
      {LIBUSB_TRANSFER_CANCELLED, "transfer was cancelled"},
      {LIBUSB_TRANSFER_STALL,
       "halt condition detected (endpoint stalled) or control request not supported"},
      {LIBUSB_TRANSFER_NO_DEVICE, "device was disconnected"},
      {LIBUSB_TRANSFER_OVERFLOW, "device sent more data than requested"},
      {7, ""},
  };
  for (const Case& c : cases) {
    LogCapture log;
    FakeUsb usb;
    FakeDevice p = printer("p");
    p.transfer.status = c.status;
    usb.devices = {p};
    std::optional<Status> st =
        usbStage("job", [&](std::string_view job) { return printOn(usb, job); });
    std::string want = std::string("usb write to \"EPSON TM-T20\" failed: ") + c.cause;
    ASSERT_TRUE(st.has_value());
    ASSERT_FALSE(st->ok());
    EXPECT_EQ(st->error().text(), want);
    ASSERT_TRUE(st->error().cause());
    EXPECT_EQ(st->error().cause()->text(), c.cause);
    EXPECT_EQ(log.lines().back(), "usb print failed: " + want);
  }
}

TEST(UsbPrint, SubmitAndAllocationFailuresAreWriteFailures) {
  {
    FakeUsb usb;
    FakeDevice p = printer("p");
    p.fail["submit_transfer"] = LIBUSB_ERROR_NO_DEVICE;
    usb.devices = {p};
    LogCapture log;
    UsbAnswer a = printOn(usb, "job");
    EXPECT_TRUE(a.taken);
    EXPECT_EQ(errText(a), "usb write to \"EPSON TM-T20\" failed: libusb: no device [code -4]");
    EXPECT_TRUE(called(usb.calls(), "free_transfer"));
  }
  {
    FakeUsb usb;
    usb.allocFails = true;
    usb.devices = {printer("p")};
    LogCapture log;
    UsbAnswer a = printOn(usb, "job");
    EXPECT_TRUE(a.taken);
    EXPECT_EQ(errText(a), "usb write to \"EPSON TM-T20\" failed: cannot allocate a USB transfer");
    EXPECT_TRUE(callsStartingWith(usb.calls(), "submit").empty());
  }
}

TEST(UsbPrint, DeadlineCancelsTheTransferAndWaitsForItsEnd) {
  FakeUsb usb;
  FakeDevice p = printer("p");
  p.transfer = {Completion::AtCancel, LIBUSB_TRANSFER_CANCELLED, 0, 0, 60ms};
  usb.devices = {p};
  LogCapture log;
  auto start = SteadyClock::now();
  UsbAnswer a = printOn(usb, "job", 40ms);
  auto took = SteadyClock::now() - start;
  EXPECT_TRUE(a.taken);
  EXPECT_EQ(errText(a), "usb write to \"EPSON TM-T20\" failed: transfer was cancelled");
  EXPECT_GE(took, 100ms);
  EXPECT_LT(took, 5s);
  std::vector<std::string> calls = usb.calls();
  auto submit = std::find(calls.begin(), calls.end(), "submit_transfer p");
  ASSERT_NE(submit, calls.end());
  EXPECT_EQ(*(submit + 1), "cancel_transfer");
  EXPECT_EQ(*(submit + 2), "free_transfer");
}

TEST(UsbPrint, TransferThatCompletesAsItIsCancelledSucceeds) {
  FakeUsb usb;
  FakeDevice p = printer("p");
  p.transfer = {Completion::AtCancel, LIBUSB_TRANSFER_COMPLETED, -1, LIBUSB_ERROR_NOT_FOUND, {}};
  usb.devices = {p};
  LogCapture log;
  std::optional<Status> st =
      usbStage("job", [&](std::string_view job) { return printOn(usb, job, 20ms); });
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->ok());
  EXPECT_TRUE(called(usb.calls(), "cancel_transfer"));
  EXPECT_EQ(log.lines().back(), "usb print ok (3 bytes)");
}

TEST(UsbPrint, EmptyJobAndShortTransferSucceedWithTheJobsLength) {
  struct Case {
    std::string job;
    int actualLength;
    const char* line;
  } cases[] = {
      {"", -1, "usb print ok (0 bytes)"},
      {"hello", 2, "usb print ok (5 bytes)"},
  };
  for (const Case& c : cases) {
    FakeUsb usb;
    FakeDevice p = printer("p");
    p.transfer.actualLength = c.actualLength;
    usb.devices = {p};
    LogCapture log;
    std::optional<Status> st =
        usbStage(c.job, [&](std::string_view job) { return printOn(usb, job); });
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(st->ok());
    ASSERT_EQ(usb.submitted().size(), 1u);
    EXPECT_EQ(usb.submitted()[0].bytes, c.job);
    EXPECT_EQ(log.lines().back(), c.line);
  }
}

TEST(UsbPrint, DeviceNameInTheWriteFailure) {
  struct Case {
    std::string manufacturer, product;
    bool stringsFail;
    const char* err;
  } cases[] = {
      {"", "", false, "usb write to \"\" failed: device was disconnected"},
      {"", "TM-T88V", false, "usb write to \"TM-T88V\" failed: device was disconnected"},
      {" Star ", "TSP100\t", false, "usb write to \"Star  TSP100\" failed: device was disconnected"},
      {"Say \"hi\"", "P", false, "usb write to \"Say \\\"hi\\\" P\" failed: device was disconnected"},
      {"EPSON", "TM-T20", true, "usb write to \"\" failed: device was disconnected"},
  };
  for (const Case& c : cases) {
    FakeUsb usb;
    FakeDevice p = printer("p");
    p.manufacturer = c.manufacturer;
    p.product = c.product;
    if (c.stringsFail) p.fail["get_string_descriptor_ascii"] = LIBUSB_ERROR_PIPE;
    p.transfer.status = LIBUSB_TRANSFER_NO_DEVICE;
    usb.devices = {p};
    LogCapture log;
    EXPECT_EQ(errText(printOn(usb, "x")), c.err);
    size_t stringReads = callsStartingWith(usb.calls(), "get_string_descriptor_ascii").size();
    EXPECT_EQ(stringReads, !c.manufacturer.empty() + !c.product.empty());
  }
}

TEST(UsbPrint, EventHandlingErrorsAreLoggedExceptInterruptions) {
  FakeUsb usb;
  usb.devices = {printer("p")};
  usb.eventResults = {LIBUSB_ERROR_IO, LIBUSB_ERROR_INTERRUPTED, LIBUSB_ERROR_IO, -42};
  LogCapture log;
  UsbAnswer a = printOn(usb, "x");
  EXPECT_TRUE(a.taken);
  EXPECT_FALSE(a.err);
  std::vector<std::string> lines;
  for (const std::string& l : log.lines())
    if (l.rfind("handle_events", 0) == 0) lines.push_back(l);
  EXPECT_EQ(lines, (std::vector<std::string>{"handle_events: error: libusb: i/o error [code -1]",
                                             "handle_events: error: libusb: i/o error [code -1]",
                                             "handle_events: error: libusb:  [code -42]"}));
}

// Thousands of jobs through one fake: every context, handle, descriptor,
// reference and transfer is given back (the fake checks on destruction).
TEST(UsbPrint, ManyJobsLeaveNothingBehind) {
  FakeUsb usb;
  FakeDevice broken = printer("broken");
  broken.fail["claim_interface"] = LIBUSB_ERROR_BUSY;
  usb.devices = {hub("hub"), keyboard("kbd"), broken, printer("p")};
  LogCapture log;
  std::string job(1000, '\x1b');
  for (int i = 0; i < 2000; ++i) {
    UsbAnswer a = printOn(usb, job);
    ASSERT_TRUE(a.taken);
    ASSERT_FALSE(a.err) << errText(a);
  }
  EXPECT_EQ(usb.submitted().size(), 2000u);
}

TEST(UsbPrint, TimeoutWakeStillStopsTheEventThread) {
  FakeUsb usb;
  usb.devices = {printer("p")};
  LogCapture log;
  UsbAnswer a = usbPrint("x", usb, UsbOptions{10s, EventWake::Timeout, DetachedDrivers::LeftDetached});
  EXPECT_TRUE(a.taken);
  EXPECT_FALSE(called(usb.calls(), "interrupt_event_handler"));
}
