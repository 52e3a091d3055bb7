#include "usb/LibusbApi.h"

namespace kvrx::usb {

namespace {
// libusb_init's context argument is a double pointer in every version; the
// wrapper keeps the table independent of later signature additions.
int RealInit(libusb_context** ctx) { return libusb_init(ctx); }

// LIBUSB_HOTPLUG_* values are enums in libusb.h; the table takes plain ints.
int RealHotplugRegister(libusb_context* ctx, int events, int flags, int vendorId, int productId, int devClass,
                        libusb_hotplug_callback_fn callback, void* userData, libusb_hotplug_callback_handle* handle) {
  return libusb_hotplug_register_callback(ctx, events, flags, vendorId, productId, devClass, callback, userData,
                                          handle);
}

constexpr LibusbApi kReal = {
    RealInit,
    libusb_exit,
    libusb_has_capability,
    libusb_error_name,
    libusb_get_device_list,
    libusb_free_device_list,
    libusb_ref_device,
    libusb_unref_device,
    libusb_get_device_descriptor,
    libusb_get_active_config_descriptor,
    libusb_free_config_descriptor,
    libusb_get_bus_number,
    libusb_get_port_numbers,
    libusb_open,
    libusb_close,
    libusb_set_auto_detach_kernel_driver,
    libusb_claim_interface,
    libusb_release_interface,
    libusb_clear_halt,
    libusb_control_transfer,
    libusb_alloc_transfer,
    libusb_free_transfer,
    libusb_submit_transfer,
    libusb_cancel_transfer,
    libusb_handle_events_timeout_completed,
    libusb_interrupt_event_handler,
    RealHotplugRegister,
    libusb_hotplug_deregister_callback,
};
}  // namespace

const LibusbApi& RealLibusbApi() { return kReal; }

}  // namespace kvrx::usb
