#include "usb_api.hpp"

#include <libusb.h>

namespace {

class Libusb final : public UsbApi {
 public:
  int init(libusb_context** ctx) override { return libusb_init(ctx); }
  void exit(libusb_context* ctx) override { libusb_exit(ctx); }
  int setOption(libusb_context* ctx, int option, int value) override {
    return libusb_set_option(ctx, static_cast<libusb_option>(option), value);
  }
  int handleEventsTimeoutCompleted(libusb_context* ctx, timeval* tv, int* completed) override {
    return libusb_handle_events_timeout_completed(ctx, tv, completed);
  }
  void interruptEventHandler(libusb_context* ctx) override { libusb_interrupt_event_handler(ctx); }

  ssize_t getDeviceList(libusb_context* ctx, libusb_device*** list) override {
    return libusb_get_device_list(ctx, list);
  }
  void freeDeviceList(libusb_device** list, int unrefDevices) override {
    libusb_free_device_list(list, unrefDevices);
  }
  void unrefDevice(libusb_device* dev) override { libusb_unref_device(dev); }
  uint8_t getBusNumber(libusb_device* dev) override { return libusb_get_bus_number(dev); }
  uint8_t getDeviceAddress(libusb_device* dev) override { return libusb_get_device_address(dev); }
  int getDeviceDescriptor(libusb_device* dev, libusb_device_descriptor* desc) override {
    return libusb_get_device_descriptor(dev, desc);
  }
  int getConfigDescriptor(libusb_device* dev, uint8_t index,
                          libusb_config_descriptor** config) override {
    return libusb_get_config_descriptor(dev, index, config);
  }
  void freeConfigDescriptor(libusb_config_descriptor* config) override {
    libusb_free_config_descriptor(config);
  }
  int getStringDescriptorAscii(libusb_device_handle* handle, uint8_t index, unsigned char* data,
                               int length) override {
    return libusb_get_string_descriptor_ascii(handle, index, data, length);
  }

  int open(libusb_device* dev, libusb_device_handle** handle) override {
    return libusb_open(dev, handle);
  }
  void close(libusb_device_handle* handle) override { libusb_close(handle); }
  int setAutoDetachKernelDriver(libusb_device_handle* handle, int enable) override {
    return libusb_set_auto_detach_kernel_driver(handle, enable);
  }
  int detachKernelDriver(libusb_device_handle* handle, int interfaceNumber) override {
    return libusb_detach_kernel_driver(handle, interfaceNumber);
  }
  int attachKernelDriver(libusb_device_handle* handle, int interfaceNumber) override {
    return libusb_attach_kernel_driver(handle, interfaceNumber);
  }
  int getConfiguration(libusb_device_handle* handle, int* config) override {
    return libusb_get_configuration(handle, config);
  }
  int setConfiguration(libusb_device_handle* handle, int config) override {
    return libusb_set_configuration(handle, config);
  }
  int claimInterface(libusb_device_handle* handle, int interfaceNumber) override {
    return libusb_claim_interface(handle, interfaceNumber);
  }
  int releaseInterface(libusb_device_handle* handle, int interfaceNumber) override {
    return libusb_release_interface(handle, interfaceNumber);
  }
  int setInterfaceAltSetting(libusb_device_handle* handle, int interfaceNumber,
                             int altSetting) override {
    return libusb_set_interface_alt_setting(handle, interfaceNumber, altSetting);
  }

  libusb_transfer* allocTransfer(int isoPackets) override {
    return libusb_alloc_transfer(isoPackets);
  }
  int submitTransfer(libusb_transfer* transfer) override { return libusb_submit_transfer(transfer); }
  int cancelTransfer(libusb_transfer* transfer) override { return libusb_cancel_transfer(transfer); }
  void freeTransfer(libusb_transfer* transfer) override { libusb_free_transfer(transfer); }
};

}  // namespace

UsbApi& libusbApi() {
  static Libusb api;
  return api;
}
