/* kavrixcore: arrival and removal of USB devices, for programs that keep a
 * camera list on screen. A notice covers any USB device, camera or not: the
 * program reads the camera list again (KVRXCam_GetCameraList) to see what
 * changed. A callback may run on any thread: the library's own, or the one
 * whose command made a simulated camera reboot. Keep it short and hand the
 * work to the program's own thread. */
#ifndef KVRXUSBNOTIFY_H
#define KVRXUSBNOTIFY_H

#include "kavrixcore.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum KVRXUSBEVENT {
  KVRX_USB_DEVICE_ARRIVED = 1,
  KVRX_USB_DEVICE_REMOVED = 2,
  KVRX_USB_EVENT_FORCE32 = 0x7FFFFFFF
} KVRXUSBEVENT;

typedef void (*kvrx_usb_notify_t)(KVRXUSBEVENT eEvent, void* pUser);

/* Calls pCallback with pUser on every arrival and removal from now on.
 * Returns a registration id (> 0), or -1 when the callback is null or the USB
 * layer cannot notify on this machine. */
KVRX_API int KVRXUsb_RegisterNotification(kvrx_usb_notify_t pCallback, void* pUser);

/* Ends a registration. When it returns, the callback runs no more: a call in
 * flight on the library's thread has ended first (unless the callback itself
 * unregisters). Returns 0, or -1 for an id that is not registered. */
KVRX_API int KVRXUsb_UnregisterNotification(int iId);

#ifdef __cplusplus
}
#endif

#endif
