// Streaming entries: they work through the device list the library stored,
// not one obtained for the call (only the set-up obtains one when none is stored).
#include <memory>

#include "ApiFrame.h"
#include "IDiskStreamer.h"
#include "kavrixcore.h"

namespace {

constexpr uint32_t kStreamControlRegister = 32;

template <class Call>
int StoredListCall(int iHandle, bool bObtain, Call&& call) {
  try {
    CCamDeviceList* pList = kvrx::g_pDeviceList.load();
    if (pList == nullptr && bObtain) pList = kvrx::ObtainDeviceList();
    if (pList == nullptr) return -1;
    kvrx::DeviceReservation device(pList->GetDevice(iHandle));
    if (device.get() == nullptr) return -1;
    return call(*device.get());
  } catch (...) {
    return -1;
  }
}

// bPointersGood false: a null argument, refused after the ENTERED line and
// without a LEAVING line.
template <class Call>
int StreamEntry(const wchar_t* pName, int iHandle, Call&& call, bool bPointersGood = true) {
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED \n", pName);
  if (!bPointersGood) return -1;
  const int iResult = StoredListCall(iHandle, false, static_cast<Call&&>(call));
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, pName, iResult);
  return iResult;
}

// The stop gives the device back while it waits for the stream's threads,
// so that the camera answers other calls (statistics above all) meanwhile;
// nothing can start on the stream until the wait is over.
int StopReleased(int iHandle) {
  try {
    CCamDeviceList* pList = kvrx::g_pDeviceList.load();
    if (pList == nullptr) return -1;
    std::shared_ptr<CStreamStop> pStop;
    const CQORCamDevice* pStopped = nullptr;
    {
      kvrx::DeviceReservation device(pList->GetDevice(iHandle));
      if (device.get() == nullptr) return -1;
      if (!device.get()->StreamerStopsInParts()) return device.get()->StreamerCaptureStop();
      const int iResult = device.get()->StreamerCaptureStopRequest(&pStop);
      if (iResult < 0) return iResult;
      pStopped = device.get();
    }
    pStop->Await();
    // A camera closed meanwhile took its stream down with it; its handle may
    // name another camera by now, whose image path is not this stop's.
    kvrx::DeviceReservation device(pList->GetDevice(iHandle));
    if (device.get() == nullptr || device.get() != pStopped) return -1;
    return device.get()->StreamerCaptureStopFinish(*pStop);
  } catch (...) {
    return -1;
  }
}

}  // namespace

KVRX_API int KVRXFrame_StreamInitialize(kvrx_handle_t iHandle, uint32_t uiFrameSizeBytes, const wchar_t* pRootFolder,
                                        const wchar_t* pFilePrefix) {
  const wchar_t* kName = L"KVRXFrame_StreamInitialize";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: uiFrameSizeBytes= %d (0x%x) \n", kName,
                  static_cast<int>(uiFrameSizeBytes), uiFrameSizeBytes);
  if (uiFrameSizeBytes == 0 || pRootFolder == nullptr || pFilePrefix == nullptr) return -1;
  const int iResult = StoredListCall(iHandle, true, [&](CQORCamDevice& dev) {
    return dev.StreamerInitialize(uiFrameSizeBytes, pRootFolder, pFilePrefix);
  });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXFrame_StreamDeinitialize(kvrx_handle_t iHandle) {
  return StreamEntry(L"KVRXFrame_StreamDeinitialize", iHandle,
                     [&](CQORCamDevice& dev) { return dev.StreamerDeInitialize(); });
}

KVRX_API int KVRXFrame_StreamStart(kvrx_handle_t iHandle, uint32_t uiNumFrames, uint64_t ullIntervalMs) {
  const wchar_t* kName = L"KVRXFrame_StreamStart";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: num frames= %d, interval= %lld\n", kName,
                  static_cast<int>(uiNumFrames), static_cast<long long>(ullIntervalMs));
  const int iResult = StoredListCall(
      iHandle, false, [&](CQORCamDevice& dev) { return dev.StreamerCaptureStart(uiNumFrames, ullIntervalMs); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXFrame_StreamStop(kvrx_handle_t iHandle) {
  const wchar_t* kName = L"KVRXFrame_StreamStop";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED \n", kName);
  const int iResult = StopReleased(iHandle);
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXFrame_StreamGetStatistics(kvrx_handle_t iHandle, kvrx_stream_stats_t* pStats) {
  return StreamEntry(
      L"KVRXFrame_StreamGetStatistics", iHandle,
      [&](CQORCamDevice& dev) {
        const int iResult = dev.StreamerGetStatistics(pStats);
        uint32_t uiValue = 0;
        if (dev.StreamerReadControlRegister(kStreamControlRegister, &uiValue) >= 0)
          pStats->uiStreamControlReg = uiValue;
        return iResult;
      },
      pStats != nullptr);
}

KVRX_API int KVRXFrame_StreamGetPreviewImage(kvrx_handle_t iHandle, uint8_t* pImage, uint32_t* pLength,
                                             uint32_t uiTimeoutMS) {
  return StreamEntry(
      L"KVRXFrame_StreamGetPreviewImage", iHandle,
      [&](CQORCamDevice& dev) { return dev.StreamerGetPreviewImage(pImage, pLength, nullptr, uiTimeoutMS); },
      pImage != nullptr && pLength != nullptr);
}

KVRX_API int KVRXFrame_StreamGetPreviewImageEx(kvrx_handle_t iHandle, uint8_t* pImage, uint32_t* pLength,
                                               kvrx_stream_preview_info_t* pInfo, uint32_t uiTimeoutMS) {
  return StreamEntry(
      L"KVRXFrame_StreamGetPreviewImageEx", iHandle,
      [&](CQORCamDevice& dev) { return dev.StreamerGetPreviewImage(pImage, pLength, pInfo, uiTimeoutMS); },
      pImage != nullptr && pLength != nullptr);
}
