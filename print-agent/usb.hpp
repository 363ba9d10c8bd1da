// Direct USB output: each job is offered first to an attached USB receipt
// printer, written as one bulk transfer; CUPS is used only when none takes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx.hpp"
#include "errors.hpp"
#include "platform.hpp"

class UsbApi;

// What is kept of one device's descriptors. Configurations (by value) and
// endpoints (by address) hold unique keys; all lists are in descriptor order.
struct UsbEndpoint {
  uint8_t address = 0;       // bit 7 set: IN
  uint8_t transferType = 0;  // 0 control, 1 isochronous, 2 bulk, 3 interrupt
};
struct UsbAltSetting {
  uint8_t number = 0;
  uint8_t interfaceClass = 0;
  std::vector<UsbEndpoint> endpoints;
};
struct UsbInterface {
  uint8_t number = 0;
  std::vector<UsbAltSetting> altSettings;  // never empty
};
struct UsbConfig {
  uint8_t value = 0;
  std::vector<UsbInterface> interfaces;
};
struct DeviceSnapshot {
  uint8_t busNumber = 0;
  uint8_t deviceAddress = 0;
  uint8_t deviceClass = 0;
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  uint8_t manufacturerIndex = 0;  // 0: no string
  uint8_t productIndex = 0;       // 0: no string
  std::vector<UsbConfig> configs;
};

// Where a device's bulk OUT endpoint lies; all -1 when it has none.
struct EndpointChoice {
  int config = -1;
  int interface = -1;
  int altSetting = -1;
  int endpoint = -1;
  bool operator==(const EndpointChoice&) const = default;
};

// True for the USB vendor IDs of the known receipt-printer makers.
bool knownPrinterVendor(uint16_t vendorId);
// What the device filter finds in one device's descriptors.
struct DeviceMatch {
  bool printerClass = false;  // the device or one of its alternate settings is of the printer class
  bool bulkOut = false;       // some alternate setting has a bulk OUT endpoint
  bool accepted = false;      // a printer, or a known vendor's device with a bulk OUT endpoint
};
// The device filter: what it finds in a device, or nullopt for a hub, which
// is refused without a scan line.
std::optional<DeviceMatch> matchDevice(const DeviceSnapshot& device);
// "usb scan: vid=04b8 pid=0202 devClass=0 bulkOut=true printerClass=true
// match=true", the line logged for each device that is not a hub.
std::string scanLine(const DeviceSnapshot& device, const DeviceMatch& match);
// The bulk OUT endpoint to print to: one on a printer-class alternate setting
// wins, else the first one met.
EndpointChoice findPrinterEndpoint(const DeviceSnapshot& device);

// "libusb: <description> [code <code>]" for a libusb error code.
std::string libusbErrorText(int code);
// The description of a transfer's final status (empty for an unknown one).
std::string transferStatusText(int status);

// How the event thread is woken when its context shuts down.
enum class EventWake {
  Interrupt,  // interrupt event handling at once
  Timeout,    // let the current 100 ms event-handling call run out
};

// What becomes of the kernel drivers that preparing a device detached.
enum class DetachedDrivers {
  // Left as they are; libusb attaches the claimed interface's driver again
  // when it releases the interface (Linux).
  LeftDetached,
  // Attached again, one call per detach, before the device is closed. On
  // macOS a detach (as root) captures the whole device from the system until
  // every detach is undone.
  Reattached,
};
inline constexpr DetachedDrivers kDetachedDriversHere =
    kThisOs == Os::MacOS ? DetachedDrivers::Reattached : DetachedDrivers::LeftDetached;

struct UsbOptions {
  SteadyClock::duration writeTimeout = std::chrono::seconds(10);
  EventWake wake = EventWake::Interrupt;
  DetachedDrivers detachedDrivers = kDetachedDriversHere;
};

// Whether a USB printer took the job (and the write was attempted), and the
// scan or write error.
struct UsbAnswer {
  bool taken = false;
  std::optional<Error> err;
};

// Writes the job to the first usable USB printer through the system's libusb.
UsbAnswer usbPrint(std::string_view job);
UsbAnswer usbPrint(std::string_view job, UsbApi& api, const UsbOptions& options);

using UsbPrintFn = std::function<UsbAnswer(std::string_view job)>;

// The USB stage at the head of printing: offers the job to USB and logs the
// outcome. Gives the job's final status when a USB printer took it, nullopt
// when the job should go to CUPS.
std::optional<Status> usbStage(std::string_view job);
std::optional<Status> usbStage(std::string_view job, const UsbPrintFn& print);
