// The USB arrival and removal notices of the C API, over the process's USB bus.
#include <climits>
#include <map>
#include <mutex>

#include "KvrxUsbNotify.h"
#include "usb/IUsbBus.h"

namespace {

struct Registration {
  kvrx::usb::IUsbBus* pBus;  // the bus it was made on, which a test may have replaced since
  int iBusId;
};

std::mutex g_Lock;
std::map<int, Registration> g_Registrations;
int g_iNextId = 1;

}  // namespace

extern "C" KVRX_API int KVRXUsb_RegisterNotification(kvrx_usb_notify_t pCallback, void* pUser) {
  if (pCallback == nullptr) return -1;
  try {
    kvrx::usb::IUsbBus& bus = kvrx::usb::GetUsbBus();
    const int iBusId = bus.RegisterNotification([pCallback, pUser](kvrx::usb::UsbEvent eEvent, const std::wstring&) {
      pCallback(eEvent == kvrx::usb::UsbEvent::Arrived ? KVRX_USB_DEVICE_ARRIVED : KVRX_USB_DEVICE_REMOVED, pUser);
    });
    if (iBusId < 0) return -1;
    std::lock_guard<std::mutex> lock(g_Lock);
    const int iId = g_iNextId;
    g_iNextId = g_iNextId == INT_MAX ? 1 : g_iNextId + 1;
    g_Registrations[iId] = Registration{&bus, iBusId};
    return iId;
  } catch (...) {
    return -1;
  }
}

extern "C" KVRX_API int KVRXUsb_UnregisterNotification(int iId) {
  try {
    Registration registration{};
    {
      std::lock_guard<std::mutex> lock(g_Lock);
      const auto it = g_Registrations.find(iId);
      if (it == g_Registrations.end()) return -1;
      registration = it->second;
      g_Registrations.erase(it);
    }
    // Outside the lock: the bus waits here for a callback in flight, which may
    // itself register or unregister.
    registration.pBus->UnregisterNotification(registration.iBusId);
    return 0;
  } catch (...) {
    return -1;
  }
}
