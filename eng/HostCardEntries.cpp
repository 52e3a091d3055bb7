// The PCIe host card's entries: each calls one method of the device of its
// handle and returns its result.
#include "CQORCamDevice.h"
#include "QeltEntry.h"
#include "QeltFrame.h"
#include "qeltkit.h"

namespace {

using qelt::QELT_LOG_TRACE;

// Both pattern generator entries below use this register: one only reads it, the other reads it
// and writes it back.
constexpr uint32_t kPatGenRegister = 0xB0;
// A mask, not a bit number: 0x4 is bit 2. The value is tested with AND, set with OR and cleared
// with AND of the complement.
constexpr uint32_t kPatGenConfigBit = 0x4;

// Runs fn on the device of the handle, between two trace lines that carry the entry's name. fn
// takes a CQORCamDevice reference and returns an int, which becomes the entry's result unchanged.
// It runs before OnCard returns, so the entries' lambdas may capture their parameters by
// reference. A result of -1 can also mean that no device was found or that an exception was
// caught.
template <typename Fn>
int OnCard(const wchar_t* pName, int iHandle, Fn&& fn) {
  KVRXDebug_Write(QELT_LOG_TRACE, L"%s: ENTERED", pName);
  const int iResult = qelt::Boundary([&] {
    // The guard is local to the lambda, so its reservation is given back before the LEAVING line
    // is written, and also when fn throws, as the stack unwinds before Boundary returns its -1.
    qelt::DeviceGuard device(iHandle);
    // The test must come before the dereference: a guard that found no device holds a null
    // pointer.
    return device ? fn(*device) : -1;
  });
  KVRXDebug_Write(QELT_LOG_TRACE, L"%s: LEAVING, iResult= %d", pName, iResult);
  return iResult;
}

}  // namespace

QELT_API int QELTPCIE_GetFPGAEEPROMDeviceId(int iHandle, uint8_t* pId, uint32_t* pLength) {
  // Null pointers are refused before OnCard, so such a call returns -1 without reserving the
  // device or writing a trace line. The other entries that check their pointers keep this order.
  if (pId == nullptr || pLength == nullptr) return -1;
  return OnCard(L"QELTPCIE_GetFPGAEEPROMDeviceId", iHandle,
                [&](CQORCamDevice& d) { return d.PCIEGetFpgaEEPROMDeviceID(pId, pLength); });
}

QELT_API int QELTPCIE_GetFPGAEEPROMStatus(int iHandle, uint8_t* pStatus, uint32_t* pLength) {
  if (pStatus == nullptr || pLength == nullptr) return -1;
  return OnCard(L"QELTPCIE_GetFPGAEEPROMStatus", iHandle,
                [&](CQORCamDevice& d) { return d.PCIEGetFpgaEEPROMStatus(pStatus, pLength); });
}

QELT_API int QELTPCIE_FPGAEEPROMClearFlagStatus(int iHandle) {
  return OnCard(L"QELTPCIE_FPGAEEPROMClearFlagStatus", iHandle,
                [&](CQORCamDevice& d) { return d.PCIEFpgaEEPROMClearFlagStatus(); });
}

QELT_API int QELTPCIE_FPGAEEPROMGetFlagStatus(int iHandle, uint8_t* pFlags, uint32_t* pLength) {
  if (pFlags == nullptr || pLength == nullptr) return -1;
  return OnCard(L"QELTPCIE_FPGAEEPROMGetFlagStatus", iHandle,
                [&](CQORCamDevice& d) { return d.PCIEFpgaEEPROMGetFlagStatus(pFlags, pLength); });
}

QELT_API int QELTPCIE_SetFPGAEEPROMWriteEnable(int iHandle, bool bEnable) {
  return OnCard(L"QELTPCIE_SetFPGAEEPROMWriteEnable", iHandle,
                [&](CQORCamDevice& d) { return d.PCIESetFpgaEEPROMWriteEnable(bEnable); });
}

QELT_API int QELTPCIE_FPGAEEPROMEraseSector(int iHandle, uint32_t uiSector) {
  return OnCard(L"QELTPCIE_FPGAEEPROMEraseSector", iHandle,
                [&](CQORCamDevice& d) { return d.PCIEFpgaEEPROMEraseSector(uiSector); });
}

QELT_API int QELTPCIE_FPGAEEPROMProgramBytes(int iHandle, uint32_t uiAddress, uint8_t* pData, uint32_t uiLength) {
  // Only the pointer is checked here. The address and the length, zero included, go to the device
  // method as given.
  if (pData == nullptr) return -1;
  return OnCard(L"QELTPCIE_FPGAEEPROMProgramBytes", iHandle,
                [&](CQORCamDevice& d) { return d.PCIEFpgaEEPROMProgramBytes(uiAddress, pData, uiLength); });
}

QELT_API int QELTPCIE_FPGAEEPROMReadData(int iHandle, uint32_t uiAddress, uint8_t* pBuffer, uint32_t uiLength) {
  if (pBuffer == nullptr) return -1;
  return OnCard(L"QELTPCIE_FPGAEEPROMReadData", iHandle,
                [&](CQORCamDevice& d) { return d.PCIEFpgaEEPROMReadBytes(uiAddress, pBuffer, uiLength); });
}

QELT_API int QELTPCIE_GetISPControl(int iHandle, uint32_t* pValue) {
  if (pValue == nullptr) return -1;
  return OnCard(L"QELTPCIE_GetISPControl", iHandle, [&](CQORCamDevice& d) { return d.PCIEGetISPControl(pValue); });
}

QELT_API int QELTPCIE_ISPSPIReset(int iHandle) {
  return OnCard(L"QELTPCIE_ISPSPIReset", iHandle, [&](CQORCamDevice& d) { return d.PCIEISPSPIReset(); });
}

QELT_API int QELTPCIE_SetISPControl(int iHandle, uint32_t uiValue) {
  return OnCard(L"QELTPCIE_SetISPControl", iHandle, [&](CQORCamDevice& d) { return d.PCIESetISPControl(uiValue); });
}

QELT_API int QELTPCIE_SetISPFpga(int iHandle, uint32_t uiFpga) {
  return OnCard(L"QELTPCIE_SetISPFpga", iHandle, [&](CQORCamDevice& d) { return d.PCIESetISPDevice(uiFpga); });
}

QELT_API int QELTPCIE_GetHostDriverVersion(int iHandle, uint32_t* pVersion) {
  // A negative handle would get -1 from the guard as well; refusing it here also leaves out the
  // two trace lines.
  if (iHandle < 0 || pVersion == nullptr) return -1;
  return OnCard(L"QELTPCIE_GetHostDriverVersion", iHandle,
                [&](CQORCamDevice& d) { return d.GetHostDriverVersion(pVersion); });
}

QELT_API int QELTPCIE_SetHostSerialNumbers(int iHandle, wchar_t* pSerial1, wchar_t* pSerial2) {
  return OnCard(L"QELTPCIE_SetHostSerialNumbers", iHandle,
                [&](CQORCamDevice& d) { return d.PCIESetHostSerialNumbers(pSerial1, pSerial2); });
}

QELT_API int QELTPCIE_EnablePatternGeneratorPcie(int iHandle, bool bEnable, uint32_t uiValue1, uint32_t uiValue2) {
  return OnCard(L"QELTPCIE_EnablePatternGeneratorPcie", iHandle,
                [&](CQORCamDevice& d) { return d.PCIEEnablePatternGeneratorPcie(bEnable, uiValue1, uiValue2); });
}

QELT_API int QELTPCIE_EnablePixelGeneratorFibre(int iHandle, bool bEnable, uint32_t uiValue, bool bFlag) {
  return OnCard(L"QELTPCIE_EnablePixelGeneratorFibre", iHandle,
                [&](CQORCamDevice& d) { return d.PCIEEnablePixelGeneratorFibre(bEnable, uiValue, bFlag); });
}

QELT_API int QELTPCIE_ConfigPixelGeneratorFibre(int iHandle, pcie_patgen_config_ex_t* pConfig) {
  if (pConfig == nullptr) return -1;
  return OnCard(L"QELTPCIE_ConfigPixelGeneratorFibre", iHandle,
                [&](CQORCamDevice& d) { return d.PCIEConfigPixelGeneratorFibre(pConfig); });
}

QELT_API int QELTPCIE_GetPatGenConfig(int iHandle, bool* pEnable) {
  if (pEnable == nullptr) return -1;
  // Written out instead of going through OnCard because this ENTERED line also shows the handle.
  // The steps inside are the same: boundary, guard, test for a device, then the work.
  KVRXDebug_Write(QELT_LOG_TRACE, L"%s: ENTERED: iHandle= %d", L"QELTPCIE_GetPatGenConfig", iHandle);
  const int iResult = qelt::Boundary([&] {
    qelt::DeviceGuard device(iHandle);
    if (!device) return -1;
    uint32_t uiValue = 0;
    const int rc = device->PCIEReadRegister(kPatGenRegister, &uiValue);
    // The caller's flag is written only after a successful read; on failure it keeps its old
    // value. A register value of 0x14 gives true (0x14 & 0x4 is 4), and 0x10 gives false.
    if (rc >= 0) *pEnable = (uiValue & kPatGenConfigBit) != 0;
    return rc;
  });
  KVRXDebug_Write(QELT_LOG_TRACE, L"%s: LEAVING, iResult= %d", L"QELTPCIE_GetPatGenConfig", iResult);
  return iResult;
}

// pEnable is an input here although it is a pointer: the wanted state is read through it, and
// nothing is written back.
QELT_API int QELTPCIE_SetPatGenConfig(int iHandle, bool* pEnable) {
  if (pEnable == nullptr) return -1;
  return OnCard(L"QELTPCIE_SetPatGenConfig", iHandle, [&](CQORCamDevice& d) {
    uint32_t uiValue = 0;
    const int rc = d.PCIEReadRegister(kPatGenRegister, &uiValue);
    // Without a good read there must be no write: uiValue would still be 0, and writing it back
    // would clear the register's other bits.
    if (rc < 0) return rc;
    // Changes bit 2 alone and keeps the rest: 0x13 becomes 0x17 when enabling, and 0x17 becomes
    // 0x13 when disabling.
    uiValue = *pEnable ? (uiValue | kPatGenConfigBit) : (uiValue & ~kPatGenConfigBit);
    return d.PCIEWriteRegister(kPatGenRegister, uiValue);
  });
}

// The answer is in *pPresent, not in the result: an absent card also returns 0, and -1 means only
// that pPresent is null. pHardwareVersion is optional and is written only when the card opens, so
// a caller should set it beforehand or look at *pPresent first.
QELT_API int QELTPCIE_CardPresent(bool* pPresent, uint32_t* pHardwareVersion) {
  if (pPresent == nullptr) return -1;
  KVRXDebug_Write(QELT_LOG_TRACE, L"%s: ENTERED", L"QELTPCIE_CardPresent");
  *pPresent = false;
  // The boundary's result is dropped on purpose of the contract above: an exception while
  // connecting leaves *pPresent at the false set before, so it reads as no card. One thrown by the
  // version query comes after the flag was set and leaves it true.
  qelt::Boundary([&] {
    // The host card alone, without a camera: the object connects on construction.
    CQORCamDevice card(KVRX_CONNECTION_FIBRE, CONNECTION_SUBTYPE_FIBRE);
    if (!card.IsOpen()) return 0;
    *pPresent = true;
    // Asks for the version number only, passing a null text buffer of length 0.
    if (pHardwareVersion != nullptr) *pHardwareVersion = card.GetHostHardwareVersion(nullptr, 0);
    return 0;
  });
  KVRXDebug_Write(QELT_LOG_TRACE, L"%s: LEAVING, iResult= %d", L"QELTPCIE_CardPresent", 0);
  return 0;
}
