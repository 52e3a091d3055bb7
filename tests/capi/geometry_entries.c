/* Frame geometry, exposure and readout modes as an application sees them:
 * the public header, the shared library, and a simulated camera chosen
 * through the environment. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "capi_check.h"
#include "kavrixcore.h"

int main(void) {
  setenv("KVRX_SIMULATION", "usb:gsense4040:GEOM1", 1);
  unsetenv("KVRX_SIMULATION_STATE");

  /* Entries on a handle that names no camera. */
  uint32_t a = 0, b = 0, c = 0, d = 0;
  uint64_t exposure = 0, delay = 0;
  bool immediate = false;
  sensor_mode_t mode;
  CHECK(KVRXFrame_ComputeFrameSize(0x4321) == -1);
  CHECK(KVRXCtrl_GetExposure(0x4321, &exposure, &delay, &immediate) == -1);
  CHECK(KVRXSensor_GetModeCount(0x4321, &a, &b) == -1);
  CHECK(KVRXFrame_GetImageArea(0x4321, &a, &b, &c, &d) == -1);

  device_info_t list[4];
  uint32_t count = 4;
  memset(list, 0, sizeof(list));
  CHECK(KVRXCam_GetCameraList(list, &count) == 1);
  kvrx_handle_t h = -1;
  CHECK(KVRXCam_Open(&list[0], &h) >= 0);

  /* 12 x 4096 x 4096 / 8, both gain images, 384-byte meta-data block. */
  CHECK(KVRXFrame_ComputeFrameSize(h) == 50331648 + 384);
  CHECK(KVRXSensor_SetBinning(h, 2, 2) == 0);
  CHECK(KVRXFrame_ComputeFrameSize(h) == 50331648 / 4 + 384);
  CHECK(KVRXSensor_GetBinning(h, &a, &b) == 0 && a == 2 && b == 2);
  CHECK(KVRXFrame_GetImageArea(h, &a, &b, &c, &d) == 0 && a == 0 && b == 0 && c == 4096 && d == 4096);

  CHECK(KVRXCtrl_SetExposure(h, 1000000, 250000, false) == 0);
  CHECK(KVRXCtrl_GetExposure(h, &exposure, &delay, &immediate) == 0);
  CHECK(exposure == 1000000 && delay == 250000 && !immediate);

  CHECK(KVRXSensor_GetModeCount(h, &a, &b) == 0 && a == 4 && b == 0);
  memset(&mode, 0, sizeof(mode));
  CHECK(KVRXSensor_GetMode(h, 2, &mode) >= 0);
  CHECK(mode.uiModeIndex == 2 && wcscmp(mode.cModeName, L"HDR") == 0);
  CHECK(KVRXSensor_SetMode(h, 2) >= 0);
  CHECK(KVRXSensor_GetModeCount(h, &a, &b) == 0 && b == 2);

  CHECK(KVRXCam_Close(h) == 0);
  return failures == 0 ? 0 : 1;
}
