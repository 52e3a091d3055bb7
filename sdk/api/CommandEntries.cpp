// The command family of the C API: raw packets and register access.
#include "ApiFrame.h"

namespace {
// Longest raw packet either direction may carry.
constexpr uint32_t RAW_PACKET_MAX = 272;
// Passed by KVRXCmd_ReadReg and KVRXCmd_WriteReg to the same device methods that the DeviceReg
// entries use. Reading register 5 with KVRXCmd_ReadReg becomes ReadDeviceReg(0x31, 5, pValue),
// just as KVRXCmd_ReadDeviceReg does when given 0x31.
constexpr uint32_t FPGA_DEVICE_ID = 0x31;
// A count, not the highest number: registers 0 to 255 are valid.
constexpr uint32_t FPGA_REGISTER_COUNT = 256;
}  // namespace

extern "C" {

KVRX_API int KVRXCmd_SendRaw(kvrx_handle_t iHandle, uint8_t* pTxData, uint32_t uiTxLength) {
  const wchar_t* kName = L"KVRXCmd_SendRaw";
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kEnteredText, kName, iHandle);
  // The limit itself is allowed: 272 bytes go on to the device, 273 return -1 before CallReserved
  // is reached.
  if (uiTxLength > RAW_PACKET_MAX) return -1;
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.SendCommand(pTxData, uiTxLength); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXCmd_RecvRaw(kvrx_handle_t iHandle, uint8_t* pRxData, uint32_t* pRxLength) {
  const wchar_t* kName = L"KVRXCmd_RecvRaw";
  // The length is read through the pointer only if there is one; a null pRxLength is shown as 0.
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, pRxData= %p *pRxLength= %d\n", kName, iHandle,
                  static_cast<void*>(pRxData), pRxLength != nullptr ? static_cast<int>(*pRxLength) : 0);
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.RecvResponse(pRxData, pRxLength); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

// Sends and receives within one CallReserved, whereas KVRXCmd_SendRaw followed by KVRXCmd_RecvRaw
// goes through two.
KVRX_API int KVRXCmd_SendRecvRaw(kvrx_handle_t iHandle, uint8_t* pTxData, uint32_t uiTxLength, uint8_t* pRxData,
                                 uint32_t* pRxLength) {
  const wchar_t* kName = L"KVRXCmd_SendRecvRaw";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, uiTxLength= %d, uiRxLength= %d\n", kName, iHandle,
                  static_cast<int>(uiTxLength), pRxLength != nullptr ? static_cast<int>(*pRxLength) : 0);
  if (pTxData == nullptr || pRxData == nullptr || pRxLength == nullptr) return -1;
  // *pRxLength is an input here as well, so the caller must set it before the call. It can be read
  // only because the line above has ruled out null. Each length is held to the limit on its own:
  // 272 out and 272 in pass, 273 in either is refused.
  if (uiTxLength > RAW_PACKET_MAX || *pRxLength > RAW_PACKET_MAX) return -1;
  const int iResult = kvrx::CallReserved(
      iHandle, [&](CQORCamDevice& dev) { return dev.SendRecvCommand(pTxData, uiTxLength, pRxData, pRxLength); });
  // A failed exchange is logged at error level, so it can show up where trace output is switched
  // off.
  KVRXDebug_Write(iResult < 0 ? KVRXDEBUG_ERROR : KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXCmd_ReadReg(kvrx_handle_t iHandle, uint32_t uiReg, uint32_t* pValue) {
  const wchar_t* kName = L"KVRXCmd_ReadReg";
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kEnteredText, kName, iHandle);
  if (pValue == nullptr) return -1;
  const int iResult = kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) {
    // Register 255 passes and 256 gives -1 without a device read. The test sits inside the lambda,
    // so it is made only once CallReserved has a device to hand over. Both returns must have the
    // same type, int, or the lambda's return type cannot be deduced.
    if (uiReg >= FPGA_REGISTER_COUNT) return -1;
    return dev.ReadDeviceReg(FPGA_DEVICE_ID, uiReg, pValue);
  });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXCmd_WriteReg(kvrx_handle_t iHandle, uint32_t uiReg, uint32_t uiValue, uint32_t uiMask) {
  // The camera refuses register numbers of 256 and more, so a wide number never
  // aliases a low register.
  return kvrx::HandleEntry(L"KVRXCmd_WriteReg", iHandle, [&](CQORCamDevice& dev) {
    // Value and mask go on unchanged to the method that KVRXCmd_WriteDeviceReg also uses; only the
    // device id is fixed here.
    return dev.RMWDeviceReg(FPGA_DEVICE_ID, uiReg, uiValue, uiMask);
  });
}

// The general form of KVRXCmd_ReadReg: the caller picks the device id, and the register number is
// passed on without the 256 limit, which is applied only for the fixed id.
KVRX_API int KVRXCmd_ReadDeviceReg(kvrx_handle_t iHandle, uint32_t uiDevId, uint32_t uiReg, uint32_t* pValue) {
  const wchar_t* kName = L"KVRXCmd_ReadDeviceReg";
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kEnteredText, kName, iHandle);
  if (pValue == nullptr) return -1;
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.ReadDeviceReg(uiDevId, uiReg, pValue); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

// Delivers bytes through pData and pLength, where KVRXCmd_ReadDeviceReg delivers one 32-bit value.
// Both pointers are required and are tested after the ENTERED line, which prints neither.
KVRX_API int KVRXCmd_ReadDeviceRegEx(kvrx_handle_t iHandle, uint32_t uiDevId, uint32_t uiReg, uint8_t* pData,
                                     uint32_t* pLength) {
  const wchar_t* kName = L"KVRXCmd_ReadDeviceRegEx";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, uiDevId= %d, uiReg= %d\n", kName, iHandle,
                  static_cast<int>(uiDevId), static_cast<int>(uiReg));
  if (pData == nullptr || pLength == nullptr) return -1;
  const int iResult = kvrx::CallReserved(
      iHandle, [&](CQORCamDevice& dev) { return dev.ReadDeviceRegEx(uiDevId, uiReg, pData, pLength); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXCmd_WriteDeviceReg(kvrx_handle_t iHandle, uint32_t uiDevId, uint32_t uiReg, uint32_t uiValue,
                                    uint32_t uiMask) {
  return kvrx::HandleEntry(L"KVRXCmd_WriteDeviceReg", iHandle,
                           [&](CQORCamDevice& dev) { return dev.RMWDeviceReg(uiDevId, uiReg, uiValue, uiMask); });
}

// Takes a plain address with no device id, but still needs a camera handle because the access goes
// through that camera's device object.
KVRX_API int KVRXCmd_PCIEReadReg(kvrx_handle_t iHandle, uint32_t uiAddress, uint32_t* pValue) {
  const wchar_t* kName = L"KVRXCmd_PCIEReadReg";
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kEnteredText, kName, iHandle);
  if (pValue == nullptr) return -1;
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.PCIEReadRegister(uiAddress, pValue); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

// There is no mask, unlike in the other register writes. A caller who wants to change a few bits
// has to read the value with KVRXCmd_PCIEReadReg, combine it and write the whole of it back.
KVRX_API int KVRXCmd_PCIEWriteReg(kvrx_handle_t iHandle, uint32_t uiAddress, uint32_t uiValue) {
  return kvrx::HandleEntry(L"KVRXCmd_PCIEWriteReg", iHandle,
                           [&](CQORCamDevice& dev) { return dev.PCIEWriteRegister(uiAddress, uiValue); });
}

}  // extern "C"
