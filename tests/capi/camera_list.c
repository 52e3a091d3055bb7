/* Enumeration of simulated USB cameras through the public API alone. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "capi_check.h"
#include "kavrixcore.h"

int main(void) {
  setenv("KVRX_SIMULATION", "usb:gsense400:S400A;usb:gsense4040:S4040B", 1);
  device_info_t list[8];
  /* A non-zero fill, so that a field the call leaves unwritten does not look like a zero it
     stored. */
  memset(list, 0xAB, sizeof list);
  /* Goes in as the capacity of the list and comes back as the number of entries filled. */
  uint32_t count = 8;
  CHECK(KVRXCam_GetCameraList(list, &count) == 2);
  CHECK(count == 2);
  /* With fewer entries the strings below could still be fill bytes without a terminator. */
  if (count == 2) {
    CHECK(wcscmp(list[0].cSerialNo, L"S400A") == 0);
    CHECK(wcscmp(list[1].cSerialNo, L"S4040B") == 0);
    CHECK(wcslen(list[0].cFriendlyName) > 0);
    CHECK(wcslen(list[1].cFriendlyName) > 0);
    CHECK(list[0].eConnType == KVRX_CONNECTION_USB);
    CHECK(list[1].uiSpeed == 2); /* a USB 3 descriptor */
    CHECK(list[0].uiVendorId != 0 && list[0].uiProdId != 0);
    CHECK(list[1].uiProdId != list[0].uiProdId);
    fprintf(stderr, "%ls / %ls: VID 0x%x PID 0x%x speed %u; %ls / %ls: PID 0x%x speed %u\n", list[0].cFriendlyName,
            list[0].cSerialNo, list[0].uiVendorId, list[0].uiProdId, list[0].uiSpeed, list[1].cFriendlyName,
            list[1].cSerialNo, list[1].uiProdId, list[1].uiSpeed);
  }
  /* A capacity of one lists the first camera only. */
  count = 1;
  /* The order is kept from the simulation string, and count has to be set again before a call that
     needs another capacity. */
  CHECK(KVRXCam_GetCameraList(list, &count) == 1);
  CHECK(KVRXCam_GetCameraList(NULL, &count) == -1);
  /* No capacity is a valid request that lists nothing, whereas a NULL list is an error. */
  count = 0;
  CHECK(KVRXCam_GetCameraList(list, &count) == 0);
  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
