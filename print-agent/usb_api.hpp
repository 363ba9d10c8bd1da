// The libusb calls made by the USB output, behind an interface so that tests
// can stand in for the bus with scripted devices.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct libusb_context;
struct libusb_device;
struct libusb_device_handle;
struct libusb_device_descriptor;
struct libusb_config_descriptor;
struct libusb_transfer;
struct timeval;

// One method per libusb call, with libusb's own arguments and results
// (negative libusb error codes).
class UsbApi {
 public:
  virtual ~UsbApi() = default;

  virtual int init(libusb_context** ctx) = 0;
  virtual void exit(libusb_context* ctx) = 0;
  virtual int setOption(libusb_context* ctx, int option, int value) = 0;
  virtual int handleEventsTimeoutCompleted(libusb_context* ctx, timeval* tv, int* completed) = 0;
  virtual void interruptEventHandler(libusb_context* ctx) = 0;

  virtual ssize_t getDeviceList(libusb_context* ctx, libusb_device*** list) = 0;
  virtual void freeDeviceList(libusb_device** list, int unrefDevices) = 0;
  virtual void unrefDevice(libusb_device* dev) = 0;
  virtual uint8_t getBusNumber(libusb_device* dev) = 0;
  virtual uint8_t getDeviceAddress(libusb_device* dev) = 0;
  virtual int getDeviceDescriptor(libusb_device* dev, libusb_device_descriptor* desc) = 0;
  virtual int getConfigDescriptor(libusb_device* dev, uint8_t index,
                                  libusb_config_descriptor** config) = 0;
  virtual void freeConfigDescriptor(libusb_config_descriptor* config) = 0;
  virtual int getStringDescriptorAscii(libusb_device_handle* handle, uint8_t index,
                                       unsigned char* data, int length) = 0;

  virtual int open(libusb_device* dev, libusb_device_handle** handle) = 0;
  virtual void close(libusb_device_handle* handle) = 0;
  virtual int setAutoDetachKernelDriver(libusb_device_handle* handle, int enable) = 0;
  virtual int detachKernelDriver(libusb_device_handle* handle, int interfaceNumber) = 0;
  virtual int attachKernelDriver(libusb_device_handle* handle, int interfaceNumber) = 0;
  virtual int getConfiguration(libusb_device_handle* handle, int* config) = 0;
  virtual int setConfiguration(libusb_device_handle* handle, int config) = 0;
  virtual int claimInterface(libusb_device_handle* handle, int interfaceNumber) = 0;
  virtual int releaseInterface(libusb_device_handle* handle, int interfaceNumber) = 0;
  virtual int setInterfaceAltSetting(libusb_device_handle* handle, int interfaceNumber,
                                     int altSetting) = 0;

  virtual libusb_transfer* allocTransfer(int isoPackets) = 0;
  virtual int submitTransfer(libusb_transfer* transfer) = 0;
  virtual int cancelTransfer(libusb_transfer* transfer) = 0;
  virtual void freeTransfer(libusb_transfer* transfer) = 0;
};

// The implementation over the system's libusb-1.0.
UsbApi& libusbApi();
