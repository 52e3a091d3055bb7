// Low-level controls for engineering tools: cooler, PID, fan, shutter, serial
// inversion, soft reboot, transaction counter, device type and the registers of
// the controller's microcontroller.
//
// Base cameras answer the cooler, PID and fan entries through their controller
// object; VQ-line cameras keep the same quantities in 32-bit registers of
// their controller (device 98), some of them scaled by ten.
#include <array>

#include "CQORCamDevice.h"
#include "QeltEntry.h"
#include "QeltFrame.h"
#include "qeltkit.h"

namespace {

using qelt::DeviceGuard;
using qelt::QELT_LOG_DEBUG;
using qelt::QELT_LOG_ERROR;
using qelt::QELT_LOG_TRACE;

// 0x62 is the device 98 of the file header. It goes first in the register reads and writes of the
// VQ branches, with the register number second.
constexpr uint32_t kController = 0x62;

// VQ-line controller registers.
constexpr uint32_t kVqDutyOverrideEnable = 5;
// Ten times the duty: the getter divides by kVqPercentScale and the setter multiplies by it.
constexpr uint32_t kVqDutyOverrideValue = 6;
// KP, KI and KD are the first registers of pairs, so the numbers step by two: KP uses 7 and 8, KI
// 9 and 10, KD 11 and 12. ReadPair and WritePair reach the second register by adding one, so a new
// constant must leave that next number free.
constexpr uint32_t kVqKP = 7;
constexpr uint32_t kVqKI = 9;
constexpr uint32_t kVqKD = 11;
// Scaled by ten like the duty value, unlike the PID pairs, which pass through unscaled.
constexpr uint32_t kVqFanSpeed = 13;
constexpr uint32_t kVqPIDEnable = 16;
constexpr uint32_t kVqPIDReset = 17;
// Writes multiply by this and reads divide by it in whole numbers. A speed of 45 is stored as 450,
// and a register holding 455 reads back as 45, so the tenths are lost on the way out.
constexpr uint32_t kVqPercentScale = 10;

// FPGA fields.
constexpr uint32_t kControlReg = 9;
constexpr uint32_t kFullPowerShift = 23;
// Eight bits from bit 23 to bit 30, that is 0x7F800000. Bit 31 lies outside the field, so the
// getter has to mask after shifting.
constexpr uint32_t kFullPowerMask = 0xFFu << kFullPowerShift;
constexpr uint32_t kAuxIOReg = 58;
// Bit 8 of the auxiliary I/O register. The setter uses it both as value and as mask, so that the
// other bits of the register stay as they are.
constexpr uint32_t kSerialInversionBit = 0x100;

// Controller microcontroller packets: 16-bit register, most significant byte first.
constexpr uint8_t k8051Read = 0xC5;
// A write packet carries one data byte after the two register bytes, while a read packet ends at
// the register.
constexpr uint8_t k8051Write = 0xC4;

using qelt::IsVQ;

// A flag as the VQ controller takes it: its low byte.
uint32_t FlagValue(bool b) { return b ? 1u : 0u; }

// Reads two neighbouring registers of the VQ controller in turn. *pFirst is stored before the
// second read, so when that read fails the caller has a new first value, an unchanged second one
// and a negative result. Both pointers must be valid here; GetPid checks them.
int ReadPair(CQORCamDevice& dev, uint32_t uiFirstReg, int32_t* pFirst, int32_t* pSecond) {
  uint32_t uiValue = 0;
  int iResult = dev.ReadDeviceReg(kController, uiFirstReg, &uiValue);
  if (iResult < 0) return iResult;
  *pFirst = static_cast<int32_t>(uiValue);
  // The bits are taken over unchanged and reread as signed: a register of 0xFFFFFFFF gives -1.
  iResult = dev.ReadDeviceReg(kController, uiFirstReg + 1, &uiValue);
  if (iResult >= 0) *pSecond = static_cast<int32_t>(uiValue);
  return iResult;
}

// The two writes are separate. If the first fails the second isn't sent; if the second fails the
// first register keeps its new value, so a caller that gets a negative result can't assume the old
// pair is still in place.
int WritePair(CQORCamDevice& dev, uint32_t uiFirstReg, uint32_t uiFirst, uint32_t uiSecond) {
  const int iResult = dev.WriteDeviceReg(kController, uiFirstReg, uiFirst);
  if (iResult < 0) return iResult;
  return dev.WriteDeviceReg(kController, uiFirstReg + 1, uiSecond);
}

// Common frame of the entries that differ between the camera lines. It reserves the device, gives
// -1 when the handle yields none, and then runs one of the two callables while the guard is still
// held. Both callables must return int, because the lambda deduces a single return type from its
// returns.
template <typename Base, typename Vq>
int Split(int iHandle, Base&& base, Vq&& vq) {
  return qelt::Boundary([&] {
    DeviceGuard device(iHandle);
    if (!device) return -1;
    // The choice rests on the device type from the capabilities and is made anew on each call, so
    // an entry keeps no record of which line a handle belongs to.
    return IsVQ(device.CapabilityDeviceType()) ? vq(*device) : base(*device);
  });
}

using PidGetter = int (CQORCamDevice::*)(int*, int*);

// One getter for KP, KI and KD: the caller supplies both routes, a controller method for base
// cameras and a first register for VQ cameras, and Split picks one. The pointers are checked
// before the device is reserved, so a null argument causes no traffic.
int GetPid(int iHandle, int32_t* pFirst, int32_t* pSecond, PidGetter pGetter, uint32_t uiFirstReg) {
  if (pFirst == nullptr || pSecond == nullptr) return -1;
  return Split(
      iHandle, [&](CQORCamDevice& dev) { return (dev.*pGetter)(pFirst, pSecond); },
      [&](CQORCamDevice& dev) { return ReadPair(dev, uiFirstReg, pFirst, pSecond); });
}

// Base cameras get -1 here, although GetPid can read their parameters: setting works on VQ cameras
// alone.
int SetPid(int iHandle, uint32_t uiFirst, uint32_t uiSecond, uint32_t uiFirstReg) {
  return Split(
      iHandle, [](CQORCamDevice&) { return -1; },
      [&](CQORCamDevice& dev) { return WritePair(dev, uiFirstReg, uiFirst, uiSecond); });
}

// One microcontroller register through the raw command entries (they check
// the handle and reserve the device per byte).
int Read8051Byte(int iHandle, uint32_t uiReg, uint8_t* pByte) {
  // The register number is cut to 16 bits. Register 0x1234 gives the packet C5 12 34.
  std::array<uint8_t, 3> packet{k8051Read, static_cast<uint8_t>(uiReg >> 8), static_cast<uint8_t>(uiReg)};
  uint8_t reply = 0;
  // Goes in as the room in reply and comes back as the number of bytes received, which is why it
  // is tested again after the call.
  uint32_t uiLength = 1;
  const int iResult = KVRXCmd_SendRecvRaw(iHandle, packet.data(), packet.size(), &reply, &uiLength);
  if (iResult < 0) return iResult;
  // No reply byte is no value.
  if (uiLength != 1) return -1;
  *pByte = reply;
  return iResult;
}

// Sends the low byte of uiValue and drops the rest, which Write8051 relies on when it passes a
// shifted but unmasked value. Register 0x1234 with value 0x1AB gives the packet C4 12 34 AB.
int Write8051Byte(int iHandle, uint32_t uiReg, uint32_t uiValue) {
  std::array<uint8_t, 4> packet{k8051Write, static_cast<uint8_t>(uiReg >> 8), static_cast<uint8_t>(uiReg),
                                static_cast<uint8_t>(uiValue)};
  return KVRXCmd_SendRaw(iHandle, packet.data(), packet.size());
}

// Builds a value from uiBytes consecutive registers, the one at uiReg being the most significant.
// *pValue is written after the last byte has arrived, so a failure halfway leaves the caller's
// variable alone. The result can hold four bytes at most, and the entries below ask for 1, 2 or 4.
int Read8051(int iHandle, uint32_t uiReg, uint32_t* pValue, uint32_t uiBytes) {
  if (pValue == nullptr) return -1;
  uint32_t uiValue = 0;
  int iResult = -1;
  for (uint32_t i = 0; i < uiBytes; ++i) {
    uint8_t byte = 0;
    iResult = Read8051Byte(iHandle, uiReg + i, &byte);
    if (iResult < 0) return iResult;
    // Bytes 0x12 and 0x34 give 0x12 after the first pass and 0x1234 after the second.
    uiValue = uiValue << 8 | byte;
  }
  *pValue = uiValue;
  return iResult;
}

// Mirror of Read8051: the most significant of the uiBytes bytes goes to uiReg, the next to uiReg +
// 1 and so on. It stops at the first failure, and registers written before that keep their new
// bytes.
int Write8051(int iHandle, uint32_t uiReg, uint32_t uiValue, uint32_t uiBytes) {
  int iResult = -1;
  for (uint32_t i = 0; i < uiBytes; ++i) {
    // With two bytes and the value 0x1234 the shift is 8 and then 0, so 0x12 goes to uiReg and
    // 0x34 to uiReg + 1. Write8051Byte cuts off the higher bits.
    const uint32_t uiShift = 8 * (uiBytes - 1 - i);
    iResult = Write8051Byte(iHandle, uiReg + i, uiValue >> uiShift);
    if (iResult < 0) return iResult;
  }
  return iResult;
}

}  // namespace

extern "C" {

// ---- Cooler -----------------------------------------------------------------

QELT_API int QELT8051_GetCoolerDAC(int iHandle, uint32_t* pDAC) {
  if (pDAC == nullptr) return -1;
  return qelt::Boundary([&] {
    DeviceGuard device(iHandle);
    // There is no split by camera line for the DAC: the controller object is asked whatever the
    // device type.
    return device ? device->ControllerGetCoolerDAC(pDAC) : -1;
  });
}

QELT_API int QELT8051_SetCoolerDAC(int iHandle, uint32_t uiValue) {
  return qelt::Boundary([&] {
    DeviceGuard device(iHandle);
    return device ? device->ControllerSetCoolerDAC(uiValue) : -1;
  });
}

// *pOn is cleared before the device is looked up, so a call that fails early reports the override
// as off. *pDuty has no such default and keeps the caller's value until a duty has been read.
QELT_API int QELT8051_GetCoolerDutyOverride(int iHandle, bool* pOn, uint32_t* pDuty) {
  if (pOn == nullptr || pDuty == nullptr) return -1;
  *pOn = false;
  return Split(
      iHandle, [&](CQORCamDevice& dev) { return dev.ControllerGetCoolerDutyOverride(pOn, pDuty); },
      [&](CQORCamDevice& dev) {
        uint32_t uiValue = 0;
        // On VQ cameras the flag and the duty sit in separate registers. Any nonzero flag counts
        // as on, and *pOn already holds it if the duty read then fails.
        int iResult = dev.ReadDeviceReg(kController, kVqDutyOverrideEnable, &uiValue);
        if (iResult < 0) return iResult;
        *pOn = uiValue != 0;
        iResult = dev.ReadDeviceReg(kController, kVqDutyOverrideValue, &uiValue);
        // Undoes the scaling of the setter: 450 in the register is a duty of 45.
        if (iResult >= 0) *pDuty = uiValue / kVqPercentScale;
        return iResult;
      });
}

// VQ cameras take two writes, the flag and then the duty. The duty is written even when bOn is
// false, so switching the override off also replaces the stored duty. Each failure is logged with
// the register concerned, since the returned code doesn't tell which of the two writes failed.
QELT_API int QELT8051_SetCoolerDutyOverride(int iHandle, bool bOn, uint32_t uiDuty) {
  static const wchar_t* const kName = L"QELT8051_SetCoolerDutyOverride";
  return Split(
      iHandle, [&](CQORCamDevice& dev) { return dev.ControllerSetCoolerDutyOverride(bOn, uiDuty); },
      [&](CQORCamDevice& dev) {
        int iResult = dev.WriteDeviceReg(kController, kVqDutyOverrideEnable, FlagValue(bOn));
        if (iResult < 0) {
          KVRXDebug_Write(QELT_LOG_ERROR, L"%s: ERROR: Unable to write Cooler Duty Override enable register!\n", kName);
          return iResult;
        }
        // A duty of 45 is sent as 450. By now the enable register has taken the new flag, and it
        // keeps it if this write fails.
        iResult = dev.WriteDeviceReg(kController, kVqDutyOverrideValue, uiDuty * kVqPercentScale);
        if (iResult < 0) {
          KVRXDebug_Write(QELT_LOG_ERROR, L"%s: ERROR: Unable to write Cooler Duty Override value register!\n", kName);
        }
        return iResult;
      });
}

// ---- Cooler PID -------------------------------------------------------------

QELT_API int QELTController_GetCoolerPIDEnable(int iHandle, bool* pEnable) {
  if (pEnable == nullptr) return -1;
  return Split(
      iHandle, [&](CQORCamDevice& dev) { return dev.ControllerGetCoolerPIDEnable(pEnable); },
      [&](CQORCamDevice& dev) {
        uint32_t uiValue = 0;
        const int iResult = dev.ReadDeviceReg(kController, kVqPIDEnable, &uiValue);
        // Any nonzero register value means enabled. On failure *pEnable keeps what the caller had
        // in it, as there is no default here.
        if (iResult >= 0) *pEnable = uiValue != 0;
        return iResult;
      });
}

// VQ cameras only: base cameras can report this flag through the getter above, but get -1 here.
QELT_API int QELTController_SetCoolerPIDEnable(int iHandle, bool bEnable) {
  return Split(
      iHandle, [](CQORCamDevice&) { return -1; },
      [&](CQORCamDevice& dev) { return dev.WriteDeviceReg(kController, kVqPIDEnable, FlagValue(bEnable)); });
}

// Triggers the reset by writing 1 to a register of its own on VQ cameras; base cameras get -1.
// Nothing is read back, so a caller that wants the resulting parameters has to ask the three
// getters.
QELT_API int QELTController_ResetCoolerPIDParameters(int iHandle) {
  return Split(
      iHandle, [](CQORCamDevice&) { return -1; },
      [&](CQORCamDevice& dev) { return dev.WriteDeviceReg(kController, kVqPIDReset, 1); });
}

// On VQ cameras the two values come from registers 7 and 8.
QELT_API int QELTController_GetCoolerPIDParameter_KP(int iHandle, int32_t* pFirst, int32_t* pSecond) {
  return GetPid(iHandle, pFirst, pSecond, &CQORCamDevice::ControllerGetCoolerPIDParameterKP, kVqKP);
}

QELT_API int QELTController_GetCoolerPIDParameter_KI(int iHandle, int32_t* pFirst, int32_t* pSecond) {
  return GetPid(iHandle, pFirst, pSecond, &CQORCamDevice::ControllerGetCoolerPIDParameterKI, kVqKI);
}

QELT_API int QELTController_GetCoolerPIDParameter_KD(int iHandle, int32_t* pFirst, int32_t* pSecond) {
  return GetPid(iHandle, pFirst, pSecond, &CQORCamDevice::ControllerGetCoolerPIDParameterKD, kVqKD);
}

// The values are unsigned here and signed in the getter, but the 32 bits pass unchanged on VQ
// cameras: 0xFFFFFFFF written reads back as -1.
QELT_API int QELTController_SetCoolerPIDParameter_KP(int iHandle, uint32_t uiFirst, uint32_t uiSecond) {
  return SetPid(iHandle, uiFirst, uiSecond, kVqKP);
}

QELT_API int QELTController_SetCoolerPIDParameter_KI(int iHandle, uint32_t uiFirst, uint32_t uiSecond) {
  return SetPid(iHandle, uiFirst, uiSecond, kVqKI);
}

QELT_API int QELTController_SetCoolerPIDParameter_KD(int iHandle, uint32_t uiFirst, uint32_t uiSecond) {
  return SetPid(iHandle, uiFirst, uiSecond, kVqKD);
}

// ---- Fan --------------------------------------------------------------------

QELT_API int QELT_GetFanSpeed(int iHandle, uint32_t* pSpeed) {
  if (pSpeed == nullptr) return -1;
  return Split(
      iHandle, [&](CQORCamDevice& dev) { return dev.ControllerGetFanSpeed(pSpeed); },
      [&](CQORCamDevice& dev) {
        uint32_t uiValue = 0;
        const int iResult = dev.ReadDeviceReg(kController, kVqFanSpeed, &uiValue);
        // Whole-number division: a register of 455 gives 45. On failure *pSpeed is left as it was.
        if (iResult >= 0) *pSpeed = uiValue / kVqPercentScale;
        return iResult;
      });
}

// Both camera lines can set the fan. The factor of ten applies to the VQ register, while the
// controller method of base cameras gets uiSpeed as it is.
QELT_API int QELT_SetFanSpeed(int iHandle, uint32_t uiSpeed) {
  return Split(
      iHandle, [&](CQORCamDevice& dev) { return dev.ControllerSetFanSpeed(uiSpeed); },
      [&](CQORCamDevice& dev) { return dev.WriteDeviceReg(kController, kVqFanSpeed, uiSpeed * kVqPercentScale); });
}

// ---- Shutter and FPGA fields -------------------------------------------------

QELT_API int QELT_GetShutterDelay(int iHandle, uint32_t* pOpenDelay, uint32_t* pCloseDelay) {
  static const wchar_t* const kName = L"QELT_GetShutterDelay";
  if (pOpenDelay == nullptr || pCloseDelay == nullptr) return -1;
  KVRXDebug_Write(QELT_LOG_TRACE, L"%s: ENTERED: iHandle= 0x%x\n", kName, iHandle);
  return qelt::Boundary([&] {
    DeviceGuard device(iHandle);
    if (!device) return -1;
    // The device call fills locals, so the caller's variables change together and only on success.
    // The close delay is signed in the device class and unsigned in this interface: -1 leaves here
    // as 0xFFFFFFFF.
    uint32_t uiOpen = 0;
    int iClose = 0;
    const int iResult = device->GetShutterDelays(uiOpen, iClose);
    if (iResult >= 0) {
      *pOpenDelay = uiOpen;
      *pCloseDelay = static_cast<uint32_t>(iClose);
    }
    KVRXDebug_Write(QELT_LOG_TRACE, L"%s: LEAVING: iHandle= 0x%x, *pOpenDelay= 0x%x, *pCloseDelay= 0x%x\n", kName,
                    iHandle, *pOpenDelay, *pCloseDelay);
    return iResult;
  });
}

QELT_API int QELT_SetShutterDelay(int iHandle, uint32_t uiOpenDelay, uint32_t uiCloseDelay) {
  static const wchar_t* const kName = L"QELT_SetShutterDelay";
  KVRXDebug_Write(QELT_LOG_TRACE, L"%s: ENTERED: uiOpenDelay= 0x%x, iCloseDelay= 0x%x\n", kName, uiOpenDelay,
                  uiCloseDelay);
  return qelt::Boundary([&] {
    DeviceGuard device(iHandle);
    if (!device) return -1;
    // The cast turns the unsigned close delay back into the signed one of the device class, so a
    // value obtained from QELT_GetShutterDelay can be passed back as it is.
    const int iResult = device->SetShutterDelays(uiOpenDelay, static_cast<int>(uiCloseDelay));
    KVRXDebug_Write(QELT_LOG_TRACE, L"%s: LEAVING: iHandle= 0x%x\n", kName, iHandle);
    return iResult;
  });
}

QELT_API int QELT_GetShutterFullPowerTime(int iHandle, uint32_t* pTime) {
  static const wchar_t* const kName = L"QELT_GetShutterFullPowerTime";
  if (pTime == nullptr) return -1;
  KVRXDebug_Write(QELT_LOG_TRACE, L"%s: ENTERED: iHandle= 0x%x\n", kName, iHandle);
  return qelt::Boundary([&] {
    DeviceGuard device(iHandle);
    if (!device) return -1;
    uint32_t uiValue = 0;
    const int iResult = device->ReadFpgaReg(kControlReg, &uiValue);
    // The mask removes bit 31, which the shift brings down next to the field: 0xFF800000 shifted
    // by 23 is 0x1FF, and the field is 0xFF.
    if (iResult >= 0) *pTime = (uiValue >> kFullPowerShift) & 0xFF;
    KVRXDebug_Write(QELT_LOG_TRACE, L"%s: LEAVING: iHandle= 0x%x, *pTime= 0x%x\n", kName, iHandle, *pTime);
    return iResult;
  });
}

// The time is cut to eight bits before it is shifted into place, so 0x1FF sets 0xFF and 256 sets
// 0. A time of 5 becomes 0x02800000 in the register.
QELT_API int QELT_SetShutterFullPowerTime(int iHandle, uint32_t uiTime) {
  static const wchar_t* const kName = L"QELT_SetShutterFullPowerTime";
  KVRXDebug_Write(QELT_LOG_TRACE, L"%s: ENTERED: uiTime= 0x%x\n", kName, uiTime);
  return qelt::Boundary([&] {
    DeviceGuard device(iHandle);
    if (!device) return -1;
    // The control register also holds capture, trigger, LED, shutter and mode
    // bits: only the time field changes.
    const int iResult = device->RMWFpgaReg(kControlReg, (uiTime & 0xFF) << kFullPowerShift, kFullPowerMask);
    KVRXDebug_Write(QELT_LOG_TRACE, L"%s: LEAVING: iHandle= 0x%x\n", kName, iHandle);
    return iResult;
  });
}

// Reports false unless the register was read and bit 8 is set, so the result code is what tells
// "off" from "could not read".
QELT_API int QELT_GetSerialInversionEnable(int iHandle, bool* pEnable) {
  static const wchar_t* const kName = L"QELT_GetSerialInversionEnable";
  if (pEnable == nullptr) return -1;
  KVRXDebug_Write(QELT_LOG_TRACE, L"%s: ENTERED: iHandle= 0x%x\n", kName, iHandle);
  *pEnable = false;
  return qelt::Boundary([&] {
    DeviceGuard device(iHandle);
    if (!device) return -1;
    uint32_t uiValue = 0;
    const int iResult = device->ReadFpgaReg(kAuxIOReg, &uiValue);
    if (iResult >= 0 && (uiValue & kSerialInversionBit) != 0) *pEnable = true;
    KVRXDebug_Write(QELT_LOG_TRACE, L"%s: LEAVING: iHandle= 0x%x, *pEnable= %s\n", kName, iHandle,
                    qelt::BoolText(*pEnable));
    return iResult;
  });
}

QELT_API int QELT_SetSerialInversionEnable(int iHandle, bool bEnable) {
  static const wchar_t* const kName = L"QELT_SetSerialInversionEnable";
  KVRXDebug_Write(QELT_LOG_TRACE, L"%s: ENTERED: iHandle= 0x%x, bEnable= %s\n", kName, iHandle,
                  qelt::BoolText(bEnable));
  return qelt::Boundary([&] {
    DeviceGuard device(iHandle);
    if (!device) return -1;
    // Value and mask go in separately: the mask names bit 8 in both cases, and a value of 0 under
    // it clears the bit.
    const int iResult = device->RMWFpgaReg(kAuxIOReg, bEnable ? kSerialInversionBit : 0, kSerialInversionBit);
    KVRXDebug_Write(QELT_LOG_TRACE, L"%s: LEAVING: iHandle= 0x%x\n", kName, iHandle);
    return iResult;
  });
}

// ---- Device --------------------------------------------------------------------

QELT_API int QELT_SoftReboot(int iHandle) {
  static const wchar_t* const kName = L"QELT_SoftReboot";
  KVRXDebug_Write(QELT_LOG_TRACE, L"%s: ENTERED: iHandle= 0x%x\n", kName, iHandle);
  return qelt::Boundary([&] {
    DeviceGuard device(iHandle);
    if (!device) return -1;
    uint8_t packet[] = {0x01, 0xFE};
    // Only a send: no reply is awaited here, so the result tells how the sending went and not
    // whether the device has come back.
    const int iResult = device->SendCommand(packet, sizeof packet);
    KVRXDebug_Write(QELT_LOG_TRACE, L"%s: LEAVING: iHandle= 0x%x\n", kName, iHandle);
    return iResult;
  });
}

QELT_API int QELT_GetDeviceType(int iHandle, uint32_t* pType) {
  static const wchar_t* const kName = L"QELT_GetDeviceType";
  KVRXDebug_Write(QELT_LOG_TRACE, L"%s: ENTERED", kName);
  if (pType == nullptr) return -1;
  KVRXDebug_Write(QELT_LOG_DEBUG, L"%s: Asking for capabilities length...", kName);
  // The handle is tested after the pointer and before the guard, so a negative one is refused
  // without a device lookup.
  if (iHandle < 0) return -1;
  return qelt::Boundary([&] {
    DeviceGuard device(iHandle);
    if (!device) return -1;
    *pType = device->CapGetDeviceType();
    // CapGetDeviceType returns the type itself and not a status, so success is a plain 0.
    return 0;
  });
}

// Asks with a two-byte command for a four-byte counter, most significant byte first: a reply of 00
// 00 01 02 is 258. *pCount changes only when all four bytes have arrived.
QELT_API int QELT_GetDeviceTransactionCount(int iHandle, uint32_t* pCount) {
  static const wchar_t* const kName = L"QELT_GetDeviceTransactionCount";
  if (pCount == nullptr) return -1;
  return qelt::Boundary([&] {
    // Held while the exchange below reserves the device again on this thread.
    DeviceGuard device(iHandle);
    if (!device) return -1;
    uint8_t packet[] = {0x02, 0x1C};
    std::array<uint8_t, 4> reply{};
    // Room in reply on the way in, bytes received on the way out.
    uint32_t uiLength = reply.size();
    int iResult = KVRXCmd_SendRecvRaw(iHandle, packet, sizeof packet, reply.data(), &uiLength);
    // A short reply holds no count.
    if (iResult >= 0 && uiLength != reply.size()) iResult = -1;
    if (iResult < 0) {
      KVRXDebug_Write(QELT_LOG_ERROR, L"%s: ERROR: Unable to get Transaction Counter!\n", kName);
      return iResult;
    }
    *pCount = uint32_t{reply[0]} << 24 | uint32_t{reply[1]} << 16 | uint32_t{reply[2]} << 8 | reply[3];
    return iResult;
  });
}

// Uses the WriteDeviceReg overload that takes a single argument, so just uiId is passed, without
// the device, register and value of the VQ writes above.
QELT_API int QELT_WriteRegisterIdOnly(int iHandle, uint32_t uiId) {
  return qelt::Boundary([&] {
    DeviceGuard device(iHandle);
    return device ? device->WriteDeviceReg(uiId) : -1;
  });
}

// ---- Controller microcontroller registers ---------------------------------------

QELT_API int QELT_Read8051Register8(int iHandle, uint32_t uiRegister, uint32_t* pValue) {
  // No guard is taken in the six entries of this group, because the raw commands reserve the
  // device themselves. That happens per byte, so a 16-bit or 32-bit access is two or four separate
  // exchanges.
  return qelt::Boundary([&] { return Read8051(iHandle, uiRegister, pValue, 1); });
}

QELT_API int QELT_Read8051Register16(int iHandle, uint32_t uiRegister, uint32_t* pValue) {
  return qelt::Boundary([&] { return Read8051(iHandle, uiRegister, pValue, 2); });
}

// Covers uiRegister to uiRegister + 3. The four bytes fill the 32-bit value exactly.
QELT_API int QELT_Read8051Register32(int iHandle, uint32_t uiRegister, uint32_t* pValue) {
  return qelt::Boundary([&] { return Read8051(iHandle, uiRegister, pValue, 4); });
}

// Only the low byte is used: 0x1234 writes 0x34.
QELT_API int QELT_Write8051Register8(int iHandle, uint32_t uiRegister, uint32_t uiValue) {
  return qelt::Boundary([&] { return Write8051(iHandle, uiRegister, uiValue, 1); });
}

// Only the low 16 bits are used: 0x12345678 writes 0x56 to uiRegister and 0x78 to the register
// after it.
QELT_API int QELT_Write8051Register16(int iHandle, uint32_t uiRegister, uint32_t uiValue) {
  return qelt::Boundary([&] { return Write8051(iHandle, uiRegister, uiValue, 2); });
}

QELT_API int QELT_Write8051Register32(int iHandle, uint32_t uiRegister, uint32_t uiValue) {
  return qelt::Boundary([&] { return Write8051(iHandle, uiRegister, uiValue, 4); });
}

}  // extern "C"
