/* Every peripheral set and read back through the public API on a simulated
 * camera of each controller variant (16-bit and 32-bit register maps). */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "capi_check.h"
#include "kavrixcore.h"

/* Opens one listed camera, sets each peripheral through its setter and compares the getter's
   answer, then closes the camera; main runs it for both simulated cameras and turns the failure
   count into the exit code. A failed check does not stop the sequence, but a failed open does,
   since the rest needs the handle. Switches such as fan and shutter are tried both ways, so a
   getter stuck at one value is caught. Heater power may come back one off and the set point within
   0.01, while delays and pin states must match exactly. Values that start out of range, such as
   the duty cycle's 999, expose a getter that writes nothing. */
static void Exercise(device_info_t* info) {
  int h = -1;
  CHECK(KVRXCam_Open(info, &h) >= 0);
  if (h < 0) return;
  fprintf(stderr, "%ls\n", info->cSerialNo);

  double setPoint = 0;
  CHECK(KVRXCtrl_SetTemperatureSetPoint(h, -10.25) == 0);
  CHECK(KVRXCtrl_GetTemperatureSetPoint(h, &setPoint) == 0);
  CHECK(fabs(setPoint - -10.25) < 0.01);
  CHECK(KVRXCtrl_SetTemperatureSetPoint(h, NAN) == -1);
  double other = 0, base = 0, cooler = 0;
  CHECK(KVRXCtrl_GetTemperatures(h, &other, &base, &cooler) == 0);
  uint32_t duty = 999;
  CHECK(KVRXCtrl_GetCoolerDutyCycle(h, &duty) == 0 && duty <= 100);

  bool on = false;
  CHECK(KVRXCtrl_SetFanEnable(h, true) == 0);
  CHECK(KVRXCtrl_GetFanEnable(h, &on) == 0 && on);
  CHECK(KVRXCtrl_SetFanEnable(h, false) == 0);
  CHECK(KVRXCtrl_GetFanEnable(h, &on) == 0 && !on);

  uint32_t heater = 0;
  CHECK(KVRXCtrl_SetHeaterPower(h, 40) == 0);
  CHECK(KVRXCtrl_GetHeaterPower(h, &heater) == 0);
  CHECK(heater >= 39 && heater <= 41);

  bool open = false, override = false;
  CHECK(KVRXCtrl_SetShutterOverride(h, true) == 0);
  CHECK(KVRXCtrl_GetShutterOverride(h, &override) == 0 && override);
  CHECK(KVRXCtrl_SetShutterOpen(h, true) == 0);
  CHECK(KVRXCtrl_GetShutterOpen(h, &open) == 0 && open);
  CHECK(KVRXCtrl_SetShutterOpen(h, false) == 0);
  CHECK(KVRXCtrl_GetShutterOpen(h, &open) == 0 && !open);

  CHECK(KVRXCtrl_SetLED(h, true) == 0);
  CHECK(KVRXCtrl_GetLED(h, &on) == 0 && on);
  CHECK(KVRXCtrl_SetIlluminationOn(h, true) == 0);
  CHECK(KVRXCtrl_GetIlluminationOn(h, &on) == 0 && on);
  uint32_t onDelay = 0, offDelay = 0;
  CHECK(KVRXCtrl_SetIlluminationDelay(h, 12, 34) == 0);
  CHECK(KVRXCtrl_GetIlluminationDelay(h, &onDelay, &offDelay) == 0 && onDelay == 12 && offDelay == 34);

  KVRXAUXIO_DIR dir = KVRX_AUXIO_DIR_INPUT;
  KVRXAUXIO_STATE state = KVRX_AUXIO_STATE_CLEAR;
  CHECK(KVRXAuxIO_SetPin(h, KVRX_AUXIO_2, KVRX_AUXIO_DIR_OUTPUT, KVRX_AUXIO_STATE_SET) == 0);
  CHECK(KVRXAuxIO_GetPin(h, KVRX_AUXIO_2, &dir, &state) == 0);
  CHECK(dir == KVRX_AUXIO_DIR_OUTPUT && state == KVRX_AUXIO_STATE_SET);
  CHECK(KVRXAuxIO_SetPin(h, KVRX_AUXIO_2, KVRX_AUXIO_DIR_OUTPUT, KVRX_AUXIO_STATE_CLEAR) == 0);
  CHECK(KVRXAuxIO_GetPin(h, KVRX_AUXIO_2, &dir, &state) == 0 && state == KVRX_AUXIO_STATE_CLEAR);

  device_version_info_t ver;
  CHECK(KVRXCam_GetDeviceVersion(h, &ver) >= 0 && wcslen(ver.cController) > 0);
  CHECK(KVRXCam_Close(h) == 0);
}

int main(void) {
  setenv("KVRX_SIMULATION", "usb:gsense4040:TALVIK1;usb:gsense2020:MEDVALE1,type=0x05000001", 1);
  device_info_t list[4];
  /* Goes in as the room in the list and comes back as the number of cameras found, which bounds
     the loop below. */
  uint32_t count = 4;
  CHECK(KVRXCam_GetCameraList(list, &count) == 2);
  for (uint32_t i = 0; i < count; ++i) Exercise(&list[i]);
  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
