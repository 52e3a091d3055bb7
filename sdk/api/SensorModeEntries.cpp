// The sensor family of the C API: readout modes and binning.
#include "ApiFrame.h"

namespace {
// Lets C callers list and select readout modes and read or set binning on the camera behind a
// handle. As in the other sensor entry points, a lambda given to CallReserved makes the device
// call, with trace lines before and after it. A caller would normally ask for the mode count first
// and then fetch modes by index; this constant is the index value that stands for no mode.
constexpr uint32_t kNoMode = CQORCamDevice::QORUSBDEV_CMDPARAM_INVALID_INDEX;
}  // namespace

extern "C" {

KVRX_API int KVRXSensor_GetModeCount(kvrx_handle_t iHandle, uint32_t* pCount, uint32_t* pCurrentMode) {
  const wchar_t* kName = L"KVRXSensor_GetModeCount";
  // Both outputs are required, even for a caller interested in just one of them, since the LEAVING
  // line reads the two back.
  if (pCount == nullptr || pCurrentMode == nullptr) return -1;
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kEnteredText, kName, iHandle);
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.GetModeCount(pCount, pCurrentMode); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: *pCount= 0x%x, *pCurrentMode=0x%x, iResult= %d \n", kName, *pCount,
                  *pCurrentMode, iResult);
  return iResult;
}

KVRX_API int KVRXSensor_GetMode(kvrx_handle_t iHandle, uint32_t uiModeIndex, sensor_mode_t* pMode) {
  const wchar_t* kName = L"KVRXSensor_GetMode";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, uiModeIndex= 0x%x, pMode= 0x%p\n", kName, iHandle,
                  uiModeIndex, static_cast<void*>(pMode));
  // The invalid index is turned away here, before the device is involved; other indexes go to the
  // device without being compared with the mode count. The ENTERED line has already recorded the
  // refused arguments.
  if (uiModeIndex == kNoMode || pMode == nullptr) return -1;
  const int iResult = kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.GetMode(uiModeIndex, pMode); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXSensor_SetMode(kvrx_handle_t iHandle, uint32_t uiModeIndex) {
  const wchar_t* kName = L"KVRXSensor_SetMode";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, uiModeIndex= 0x%x\n", kName, iHandle, uiModeIndex);
  // The index is forwarded as given, so the result code from the device call is what tells the
  // caller whether the mode was accepted.
  const int iResult = kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.SetMode(uiModeIndex); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXSensor_GetBinning(kvrx_handle_t iHandle, uint32_t* pXBin, uint32_t* pYBin) {
  const wchar_t* kName = L"KVRXSensor_GetBinning";
  // One device call fills both factors, so neither pointer may be null.
  if (pXBin == nullptr || pYBin == nullptr) return -1;
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kEnteredText, kName, iHandle);
  const int iResult = kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.GetBinning(pXBin, pYBin); });
  // The line shows the horizontal factor twice; it is the library's own text.
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: *pXBin= 0x%x,*pXBin= 0x%x, iResult= %d\n", kName, *pXBin, *pXBin,
                  iResult);
  return iResult;
}

KVRX_API int KVRXSensor_SetBinning(kvrx_handle_t iHandle, uint32_t uiXBin, uint32_t uiYBin) {
  const wchar_t* kName = L"KVRXSensor_SetBinning";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, uiXBin= 0x%x,uiYBin= 0x%x\n", kName, iHandle, uiXBin,
                  uiYBin);
  const int iResult = kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.SetBinning(uiXBin, uiYBin); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

// pTableSizeBytes works in both directions: its value on entry is traced and handed to the device
// with the buffer, and it is traced again afterwards. The caller must set it before calling.
KVRX_API int KVRXSensor_GetBinningTable(kvrx_handle_t iHandle, uint32_t* pBinTable, uint32_t* pTableSizeBytes) {
  const wchar_t* kName = L"KVRXSensor_GetBinningTable";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, pBinTable= %p, *pTableSizeBytes= 0x%x\n", kName,
                  iHandle, static_cast<void*>(pBinTable), pTableSizeBytes != nullptr ? *pTableSizeBytes : 0u);
  // Has to come first, because the refusal of a null table below writes through this pointer.
  if (pTableSizeBytes == nullptr) return -1;
  // A null table is not a way to ask for the needed size: the caller gets a size of 0 together
  // with -1, and the device is not asked.
  if (pBinTable == nullptr) {
    *pTableSizeBytes = 0;
    return -1;
  }
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.GetBinningTable(pBinTable, pTableSizeBytes); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: pBinTable= %p,*pTableSizeBytes= 0x%x, iResult= %d\n", kName,
                  static_cast<void*>(pBinTable), *pTableSizeBytes, iResult);
  return iResult;
}

}  // extern "C"
