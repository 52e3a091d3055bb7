// The libusb-1.0 calls the libusb backend makes, as a table, so a test double
// can stand in for the library and a device (there is no hardware in tests).
#pragma once

#include <libusb.h>

namespace kvrx::usb {

// The backend makes its libusb calls through these pointers, so replacing the table replaces the
// library underneath LibusbBus and LibusbDevice. The real table in LibusbApi.cpp is filled by
// position: a member added or moved here must move there too. Neighbours of the same type, such as
// claim_interface and release_interface, would swap without a compile error.
struct LibusbApi {
  int (*init)(libusb_context** ctx);
  void (*exit)(libusb_context* ctx);
  int (*has_capability)(uint32_t capability);
  const char* (*error_name)(int error);

  // Returns the number of devices or a negative error. The list holds one reference per device,
  // which free_device_list drops when unrefDevices is 1.
  ssize_t (*get_device_list)(libusb_context* ctx, libusb_device*** list);
  void (*free_device_list)(libusb_device** list, int unrefDevices);
  libusb_device* (*ref_device)(libusb_device* dev);
  void (*unref_device)(libusb_device* dev);
  int (*get_device_descriptor)(libusb_device* dev, libusb_device_descriptor* desc);
  int (*get_active_config_descriptor)(libusb_device* dev, libusb_config_descriptor** config);
  void (*free_config_descriptor)(libusb_config_descriptor* config);
  uint8_t (*get_bus_number)(libusb_device* dev);
  int (*get_port_numbers)(libusb_device* dev, uint8_t* ports, int portsLength);

  int (*open)(libusb_device* dev, libusb_device_handle** handle);
  void (*close)(libusb_device_handle* handle);
  int (*set_auto_detach_kernel_driver)(libusb_device_handle* handle, int enable);
  int (*claim_interface)(libusb_device_handle* handle, int interfaceNumber);
  int (*release_interface)(libusb_device_handle* handle, int interfaceNumber);
  int (*clear_halt)(libusb_device_handle* handle, unsigned char endpoint);
  int (*control_transfer)(libusb_device_handle* handle, uint8_t requestType, uint8_t request, uint16_t value,
                          uint16_t index, unsigned char* data, uint16_t length, unsigned int timeout);

  libusb_transfer* (*alloc_transfer)(int isoPackets);
  void (*free_transfer)(libusb_transfer* transfer);
  // After a successful submit the transfer must stay allocated until its callback has run.
  // cancel_transfer merely asks: the end still arrives through the callback.
  int (*submit_transfer)(libusb_transfer* transfer);
  int (*cancel_transfer)(libusb_transfer* transfer);
  // completed may be null; otherwise libusb checks the flag under its own locks, so a waiter does
  // not sleep through a completion that another thread handled.
  int (*handle_events_timeout_completed)(libusb_context* ctx, struct timeval* tv, int* completed);
  void (*interrupt_event_handler)(libusb_context* ctx);

  int (*hotplug_register_callback)(libusb_context* ctx, int events, int flags, int vendorId, int productId,
                                   int devClass, libusb_hotplug_callback_fn callback, void* userData,
                                   libusb_hotplug_callback_handle* handle);
  void (*hotplug_deregister_callback)(libusb_context* ctx, libusb_hotplug_callback_handle handle);
};

// The table of the real library.
const LibusbApi& RealLibusbApi();

}  // namespace kvrx::usb
