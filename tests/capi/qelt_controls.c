/* The engineering controls end to end: a simulated camera opened for
 * engineering, its type and transaction counter, fan, shutter, full-power time,
 * serial inversion and the controller's microcontroller registers set and read
 * back, then a soft reboot after which the camera is listed again and opens.
 * Handles of either open work with every entry; bad handles make no traffic. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "capi_check.h"
#include "kavrixcore.h"
#include "qeltkit.h"

static int FindSerial(const wchar_t* serial, device_info_t* out) {
  device_info_t list[4];
  uint32_t count = 4;
  if (KVRXCam_GetCameraList(list, &count) < 0) return 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (wcscmp(list[i].cSerialNo, serial) == 0) {
      *out = list[i];
      return 1;
    }
  }
  return 0;
}

/* Every control through one handle; the other handle reads the values back. */
static void Controls(int h, int other) {
  uint32_t type = 0;
  CHECK(QELT_GetDeviceType(h, &type) == 0 && type == 0x01004040u);
  type = 0;
  CHECK(QELT_GetDeviceType(other, &type) == 0 && type == 0x01004040u);

  uint32_t before = 0, after = 0, again = 0;
  CHECK(QELT_GetDeviceTransactionCount(h, &before) >= 0);
  /* Its own query never moves the counter; a write does. */
  CHECK(QELT_GetDeviceTransactionCount(h, &again) >= 0 && again == before);
  CHECK(KVRXCmd_WriteReg(h, 0x40, 0x1234, 0xFFFFFFFFu) >= 0);
  CHECK(QELT_GetDeviceTransactionCount(other, &after) >= 0 && after == before + 1);

  uint32_t fan = 0;
  CHECK(QELT_SetFanSpeed(h, 60) >= 0);
  CHECK(QELT_GetFanSpeed(other, &fan) >= 0 && fan >= 59 && fan <= 61);

  uint32_t open = 0, close = 0;
  CHECK(QELT_SetShutterDelay(h, 0x123, 0x45) >= 0);
  CHECK(QELT_GetShutterDelay(other, &open, &close) >= 0 && open == 0x123 && close == 0x45);

  /* The control register keeps its other bits (LED on) around the time field. */
  bool led = false;
  CHECK(KVRXCtrl_SetLED(h, true) == 0);
  uint32_t time = 0;
  CHECK(QELT_SetShutterFullPowerTime(h, 0x1A5) >= 0);
  CHECK(QELT_GetShutterFullPowerTime(other, &time) >= 0 && time == 0xA5);
  CHECK(KVRXCtrl_GetLED(h, &led) == 0 && led);
  uint32_t control = 0;
  CHECK(KVRXCmd_ReadReg(h, 9, &control) >= 0 && (control & 0x7F800000u) == 0xA5u << 23);

  bool inverted = true;
  CHECK(QELT_GetSerialInversionEnable(h, &inverted) >= 0 && !inverted);
  CHECK(QELT_SetSerialInversionEnable(h, true) >= 0);
  CHECK(QELT_GetSerialInversionEnable(other, &inverted) >= 0 && inverted);
  uint32_t aux = 0;
  CHECK(KVRXCmd_ReadReg(h, 58, &aux) >= 0 && (aux & 0x100) != 0);
  CHECK(QELT_SetSerialInversionEnable(other, false) >= 0);
  CHECK(QELT_GetSerialInversionEnable(h, &inverted) >= 0 && !inverted);

  /* Microcontroller registers: the most significant byte at the lowest one. */
  uint32_t value = 0xFFFFFFFFu;
  CHECK(QELT_Write8051Register8(h, 0x0200, 0x1C7) >= 0);
  CHECK(QELT_Read8051Register8(other, 0x0200, &value) >= 0 && value == 0xC7);
  CHECK(QELT_Write8051Register16(h, 0x1230, 0x1234) >= 0);
  CHECK(QELT_Read8051Register8(other, 0x1230, &value) >= 0 && value == 0x12);
  CHECK(QELT_Read8051Register8(other, 0x1231, &value) >= 0 && value == 0x34);
  value = 0xFFFFFFFFu;
  CHECK(QELT_Read8051Register16(other, 0x1230, &value) >= 0 && value == 0x1234);
  CHECK(QELT_Write8051Register32(h, 0x0100, 0xA1B2C3D4u) >= 0);
  const uint32_t bytes[4] = {0xA1, 0xB2, 0xC3, 0xD4};
  for (uint32_t i = 0; i < 4; ++i) {
    CHECK(QELT_Read8051Register8(other, 0x0100 + i, &value) >= 0 && value == bytes[i]);
  }
  CHECK(QELT_Read8051Register32(other, 0x0100, &value) >= 0 && value == 0xA1B2C3D4u);
  /* The high byte of the register number reaches the camera. */
  CHECK(QELT_Read8051Register8(other, 0xFF00, &value) >= 0 && value == 0);
}

/* A bad handle gives -1 (0 for the image pipe) and moves no counter. */
static void BadHandle(int bad, int probe) {
  uint32_t before = 0, after = 0, u = 0;
  int32_t a = 0, b = 0;
  bool flag = false;
  uint8_t buffer[16];
  uint32_t length = sizeof buffer;
  if (probe >= 0) CHECK(QELT_GetDeviceTransactionCount(probe, &before) >= 0);
  CHECK(QELT8051_GetCoolerDAC(bad, &u) == -1);
  CHECK(QELT8051_SetCoolerDAC(bad, 1) == -1);
  CHECK(QELT8051_GetCoolerDutyOverride(bad, &flag, &u) == -1);
  CHECK(QELT8051_SetCoolerDutyOverride(bad, true, 5) == -1);
  CHECK(QELTController_GetCoolerPIDEnable(bad, &flag) == -1);
  CHECK(QELTController_SetCoolerPIDEnable(bad, true) == -1);
  CHECK(QELTController_ResetCoolerPIDParameters(bad) == -1);
  CHECK(QELTController_GetCoolerPIDParameter_KP(bad, &a, &b) == -1);
  CHECK(QELTController_GetCoolerPIDParameter_KI(bad, &a, &b) == -1);
  CHECK(QELTController_GetCoolerPIDParameter_KD(bad, &a, &b) == -1);
  CHECK(QELTController_SetCoolerPIDParameter_KP(bad, 1, 2) == -1);
  CHECK(QELTController_SetCoolerPIDParameter_KI(bad, 1, 2) == -1);
  CHECK(QELTController_SetCoolerPIDParameter_KD(bad, 1, 2) == -1);
  CHECK(QELT_GetFanSpeed(bad, &u) == -1);
  CHECK(QELT_SetFanSpeed(bad, 10) == -1);
  CHECK(QELT_GetShutterDelay(bad, &u, &u) == -1);
  CHECK(QELT_SetShutterDelay(bad, 1, 2) == -1);
  CHECK(QELT_GetShutterFullPowerTime(bad, &u) == -1);
  CHECK(QELT_SetShutterFullPowerTime(bad, 1) == -1);
  CHECK(QELT_GetSerialInversionEnable(bad, &flag) == -1);
  CHECK(QELT_SetSerialInversionEnable(bad, true) == -1);
  CHECK(QELT_SoftReboot(bad) == -1);
  CHECK(QELT_GetDeviceType(bad, &u) == -1);
  CHECK(QELT_GetDeviceTransactionCount(bad, &u) == -1);
  CHECK(QELT_Read8051Register8(bad, 1, &u) == -1);
  CHECK(QELT_Read8051Register16(bad, 1, &u) == -1);
  CHECK(QELT_Read8051Register32(bad, 1, &u) == -1);
  CHECK(QELT_Write8051Register8(bad, 1, 1) == -1);
  CHECK(QELT_Write8051Register16(bad, 1, 1) == -1);
  CHECK(QELT_Write8051Register32(bad, 1, 1) == -1);
  CHECK(QELT_WriteRegisterIdOnly(bad, 1) == -1);
  CHECK(QELTCam_ImagePipeRead(bad, buffer, &length) == (bad < 0 ? -1 : 0));
  CHECK(length == sizeof buffer);
  if (probe >= 0) CHECK(QELT_GetDeviceTransactionCount(probe, &after) >= 0 && after == before);
}

int main(void) {
  setenv("KVRX_SIMULATION", "usb:gsense4040:QELT4040", 1);
  device_info_t info;
  CHECK(FindSerial(L"QELT4040", &info));

  int h = -1;
  CHECK(QELTCam_Open(NULL, &h) == -1);
  CHECK(QELTCam_Open(&info, NULL) == -1);
  CHECK(QELTCam_Open(&info, &h) >= 0 && h >= 0);
  if (h < 0) return 1;

  int app = -1;
  Controls(h, h);
  BadHandle(-1, h);
  BadHandle(-0x100, h);

  /* The base camera refuses the VQ-only PID setters and id-only writes. */
  CHECK(QELTController_SetCoolerPIDEnable(h, true) == -1);
  CHECK(QELTController_ResetCoolerPIDParameters(h) == -1);
  CHECK(QELTController_SetCoolerPIDParameter_KP(h, 1, 2) == -1);
  CHECK(QELT_WriteRegisterIdOnly(h, 86) == -1);

  /* A soft reboot takes the camera off the bus: the handle is dead, the camera
   * comes back with its stores, is listed again and opens. */
  CHECK(QELT_SoftReboot(h) >= 0);
  uint32_t u = 0;
  CHECK(QELT_GetDeviceTransactionCount(h, &u) < 0);
  CHECK(KVRXCam_Close(h) == 0);

  device_info_t back;
  CHECK(FindSerial(L"QELT4040", &back));
  CHECK(KVRXCam_Open(&back, &app) >= 0 && app >= 0);
  if (app < 0) return 1;
  BadHandle(h, app); /* closed: every entry refuses it, the live camera sees nothing */
  /* The application handle works with every QELT entry. */
  Controls(app, app);
  uint32_t time = 0xFF;
  CHECK(QELT_GetShutterFullPowerTime(app, &time) >= 0);
  CHECK(KVRXCam_Close(app) == 0);

  /* An engineering handle reopened, used by the application entries. */
  CHECK(FindSerial(L"QELT4040", &back));
  CHECK(QELTCam_Open(&back, &h) >= 0);
  BadHandle(app, h);
  bool led = true;
  CHECK(KVRXCtrl_SetLED(h, false) == 0 && KVRXCtrl_GetLED(h, &led) == 0 && !led);
  CHECK(KVRXCam_Close(h) == 0);

  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  return 0;
}
