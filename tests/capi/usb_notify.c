/* USB arrival and removal notices through the public API alone: a camera's
 * soft reboot is a removal and an arrival. */
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>

#include "KvrxUsbNotify.h"
#include "capi_check.h"
#include "kavrixcore.h"

static atomic_int arrived;
static atomic_int removed;
static int tag;

static void OnUsb(KVRXUSBEVENT eEvent, void* pUser) {
  if (pUser != &tag) return;
  if (eEvent == KVRX_USB_DEVICE_ARRIVED) atomic_fetch_add(&arrived, 1);
  if (eEvent == KVRX_USB_DEVICE_REMOVED) atomic_fetch_add(&removed, 1);
}

int main(void) {
  setenv("KVRX_SIMULATION", "usb:gsense2020:N2020", 1);
  const int id = KVRXUsb_RegisterNotification(OnUsb, &tag);
  CHECK(id > 0);
  CHECK(KVRXUsb_RegisterNotification(NULL, &tag) == -1);

  device_info_t list[4];
  uint32_t count = 4;
  CHECK(KVRXCam_GetCameraList(list, &count) == 1);
  kvrx_handle_t h = -1;
  CHECK(count == 1 && KVRXCam_Open(&list[0], &h) >= 0 && h >= 0);
  uint8_t reboot[2] = {0x01, 0xFE};
  CHECK(KVRXCmd_SendRaw(h, reboot, sizeof reboot) >= 0);
  KVRXCam_Close(h);
  /* The simulated bus tells on the rebooting command's own thread, before
   * the command returns. */
  CHECK(atomic_load(&removed) == 1);
  CHECK(atomic_load(&arrived) == 1);

  CHECK(KVRXUsb_UnregisterNotification(id) == 0);
  CHECK(KVRXUsb_UnregisterNotification(id) == -1);
  count = 4;
  CHECK(KVRXCam_GetCameraList(list, &count) == 1); /* back on the bus */
  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
