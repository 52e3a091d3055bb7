// The frame family of the C API: capture start, stop and abort, thumbnails,
// the image-data enable, frame availability and the receive of raw frames.
//
// The receives give the device's reservation back while they wait, so that
// another thread can reach the camera meanwhile (an abort above all). They
// keep a share of the transport's wait object, never the camera itself: a
// camera closed during the wait cancels that wait, and the receive then finds
// the device gone when it reserves again.
#include <algorithm>
#include <memory>
#include <optional>

#include "ApiFrame.h"
#include "Clock.h"
#include "FrameReceive.h"
#include "OSHelpers.h"
#include "OSWaitObject.h"

namespace {

constexpr uint32_t kWaitMarginMs = 100;
constexpr uint32_t kShortestReleasedWaitMs = 100;
constexpr int kReReserveAttempts = 50;
constexpr uint32_t kReReservePauseMs = 1;
constexpr uint32_t kPollWaitMs = 50;
constexpr uint32_t kArrivalStepMs = 3;
constexpr uint32_t kArrivalPollMs = 5;
// What a receive that timed out on the image pipe gives.
constexpr int kNoFrameResult = -2;
// The smallest buffer a thumbnail fits.
constexpr uint32_t kThumbnailBytesMin = CQORCamDevice::THUMBNAIL_FRAME_BYTES;

// The reservation of one device, given back and taken again around waits.
class Reservation {
 public:
  Reservation(CCamDeviceList* pList, int iHandle) : m_pList(pList), m_iHandle(iHandle) {}
  ~Reservation() { Release(); }
  Reservation(const Reservation&) = delete;
  Reservation& operator=(const Reservation&) = delete;

  bool Take() {
    Release();
    m_pDevice = m_pList != nullptr ? m_pList->GetDevice(m_iHandle) : nullptr;
    return m_pDevice != nullptr;
  }
  // A first attempt and up to n more, each after a pause.
  bool TakeRetrying(int n) {
    if (Take()) return true;
    for (int i = 0; i < n; ++i) {
      SleepMs(kReReservePauseMs);
      if (Take()) return true;
    }
    return false;
  }
  void Release() {
    if (m_pDevice != nullptr) m_pDevice->DeviceRelease();
    m_pDevice = nullptr;
  }
  CQORCamDevice* operator->() const { return m_pDevice; }

 private:
  CCamDeviceList* m_pList;
  int m_iHandle;
  CQORCamDevice* m_pDevice = nullptr;
};

// The entry line, the argument checks and the size line of the raw-frame
// receives; a value when the call ends before any receive.
std::optional<int> EnterVideoFrame(const wchar_t* pName, kvrx_handle_t iHandle, uint8_t* pFrameData, uint32_t* pSize,
                                   uint32_t uiTimeoutMS) {
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, pFrameData= 0x%p, pSize= 0x%p, uiTimeoutMS= 0x%x\n",
                  pName, iHandle, static_cast<void*>(pFrameData), static_cast<void*>(pSize), uiTimeoutMS);
  if (pFrameData == nullptr || pSize == nullptr) return -1;
  if (*pSize == 0) return 0;
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s:                  *pSize= 0x%x (%d)\n", pName, *pSize,
                  static_cast<int>(*pSize));
  return std::nullopt;
}

}  // namespace

namespace kvrx {

// Bytes received, or a negative code.
int FSTATIC_DoReceiveRawFrame(int iHandle, uint8_t* pFrameData, uint32_t* pSize, uint32_t uiTimeoutMS) {
  static const wchar_t* const kName = L"FSTATIC_DoReceiveRawFrame";
  CCamDeviceList* pList = kvrx::g_pDeviceList.load();
  if (pList == nullptr) return -1;
  Reservation device(pList, iHandle);
  if (!device.Take()) {
    KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, -1);
    return -1;
  }
  const uint32_t uiPipeTimeout = device->GetImagePipeTransferTimeout();
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: Pipe Transfer Timeout= %d\n", kName, static_cast<int>(uiPipeTimeout));

  int iWait = IOSWaitObject::OSWAIT_TIMEOUT;
  bool bNoFrame = false;
  const std::shared_ptr<IOSWaitObject> pWait = device->ShareWaitObject();
  const uint64_t uiCallStart = kvrx::Clock().NowMs();
  // A transport that cannot tell that a frame waits reads it at once, its
  // read waiting for the data within the caller's time-out; an abort from
  // now on ends that read.
  const bool bReadWaits = device->ImageReadWaits();
  if (bReadWaits) {
    if (pWait) pWait->Reset();
  } else if (pWait && uiTimeoutMS > 0) {
    // The frame is returned when it is there; the time-out only bounds the
    // wait for one that does not come. A transport that signals arriving
    // data ends the wait at once; with any other the camera is asked every
    // few milliseconds. Data already waiting needs no wait at all, and a
    // frame arriving after the check signals the object after its Reset.
    const bool bSignals = device->SignalsImageArrival();
    const uint32_t uiStepMs = bSignals ? kArrivalStepMs : kArrivalPollMs;
    pWait->Reset();
    // A removed camera counts as data: the read reports the removal at once.
    auto frameWaiting = [&] {
      bool bWaiting = false;
      return (device->IsFrameDataAvailable(&bWaiting) < 0 && device->IsImageDeviceGone()) || bWaiting;
    };
    bool bAvailable = frameWaiting();
    const uint64_t uiStart = kvrx::Clock().NowMs();
    while (!bAvailable) {
      const uint64_t uiElapsed = kvrx::Clock().NowMs() - uiStart;
      if (uiElapsed >= uiTimeoutMS) {
        bNoFrame = true;
        break;
      }
      // In short steps, so that a replaced clock never runs past a frame on
      // its way in one leap.
      device.Release();
      iWait = pWait->Wait(static_cast<uint32_t>(std::min<uint64_t>(uiTimeoutMS - uiElapsed, uiStepMs)));
      if (!device.TakeRetrying(kReReserveAttempts)) {
        KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, -1);
        return -1;
      }
      if (iWait != IOSWaitObject::OSWAIT_TIMEOUT) break;
      if (!bSignals || kvrx::Clock().NowMs() - uiStart >= uiTimeoutMS) bAvailable = frameWaiting();
    }
  } else if (uiTimeoutMS > kWaitMarginMs && uiTimeoutMS >= uiPipeTimeout / 2 &&
             uiTimeoutMS - kWaitMarginMs >= kShortestReleasedWaitMs) {
    // No wait object (a time-out of 0 reads within the pipe time-out): the
    // reservation is only given back for a moment.
    if (pWait) pWait->Reset();
    device.Release();
    if (pWait) iWait = pWait->Wait(uiTimeoutMS - kWaitMarginMs);
    if (!device.TakeRetrying(kReReserveAttempts)) {
      KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, -1);
      return -1;
    }
  }

  int iResult = -1;
  if (iWait == IOSWaitObject::OSWAIT_CANCELLED) {
    KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: Capture aborted by user.\n", kName);
  } else if (iWait != IOSWaitObject::OSWAIT_TIMEOUT && iWait != IOSWaitObject::OSWAIT_ENDED) {
    KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: Unknown signal %d aborted capture.\n", kName, iWait);
  } else if (bNoFrame) {
    // Nothing arrived, so nothing is left half read: no path reset.
    KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: No frame within %d ms\n", kName, static_cast<int>(uiTimeoutMS));
    *pSize = 0;
    iResult = kNoFrameResult;
  } else {
    // What is left of the caller's time bounds the read (at least 1 ms, so
    // that a frame already waiting is still read).
    const uint64_t uiUsed = kvrx::Clock().NowMs() - uiCallStart;
    const uint32_t uiLeft =
        uiTimeoutMS == 0
            ? 0
            : static_cast<uint32_t>(std::max<uint64_t>(1, uiTimeoutMS > uiUsed ? uiTimeoutMS - uiUsed : 1));
    iResult = device->RecvImageDataWithin(pFrameData, pSize, uiLeft);
    if (bReadWaits && iResult < 0 && pWait && pWait->Wait(0) == IOSWaitObject::OSWAIT_CANCELLED) {
      // The abort resets the path itself.
      KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: Capture aborted by user.\n", kName);
      *pSize = 0;
      iResult = -1;
    } else if (bReadWaits && iResult == CQORCamDevice::RECV_FRAME_BROKEN && *pSize == 0) {
      // Nothing arrived, so nothing is left half read: no path reset.
      KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: No frame within %d ms\n", kName, static_cast<int>(uiTimeoutMS));
      iResult = kNoFrameResult;
    } else if (iResult < 0) {
      KVRXDebug_Write(KVRXDEBUG_ERROR,
                      L"%s: RecvImageData FAILED with iResult= %d, may have gotten %d bytes, resetting end point\n",
                      kName, iResult, static_cast<int>(*pSize));
      // A refused buffer read nothing, and a removed camera has no path left.
      if (iResult != CQORCamDevice::RECV_BUFFER_TOO_SMALL && !device->IsImageDeviceGone()) {
        device->ResetImageDataPath();
      }
    } else {
      iResult = static_cast<int>(*pSize);
    }
  }
  device.Release();
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

}  // namespace kvrx

extern "C" {

KVRX_API int KVRXFrame_CaptureStart(kvrx_handle_t iHandle, uint32_t uiFrameCount) {
  const wchar_t* kName = L"KVRXFrame_CaptureStart";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, uiFrameCount= 0x%x\n", kName, iHandle, uiFrameCount);
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.ImageCaptureStart(uiFrameCount); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

namespace {
// A receive whose read waits for its data holds the device meanwhile: its
// wait is cancelled first, so that it gives the device up within one DMA piece.
int AbortCapture(const wchar_t* pName, kvrx_handle_t iHandle) {
  try {
    if (CCamDeviceList* pList = kvrx::ObtainDeviceList()) pList->CancelImageWait(iHandle);
  } catch (...) {
    return -1;
  }
  return kvrx::HandleEntry(pName, iHandle, [](CQORCamDevice& dev) { return dev.ImageCaptureAbort(); });
}
}  // namespace

KVRX_API int KVRXFrame_CaptureAbort(kvrx_handle_t iHandle) { return AbortCapture(L"KVRXFrame_CaptureAbort", iHandle); }

KVRX_API int KVRXFrame_CaptureStop(kvrx_handle_t iHandle) {
  // Stopping is aborting: the camera drops what it has not sent.
  return AbortCapture(L"KVRXFrame_CaptureStop", iHandle);
}

KVRX_API int KVRXFrame_CaptureThumbnail(kvrx_handle_t iHandle) {
  return kvrx::HandleEntry(L"KVRXFrame_CaptureThumbnail", iHandle,
                           [](CQORCamDevice& dev) { return dev.CaptureThumbnail(); });
}

KVRX_API int KVRXFrame_GetImageDataEnable(kvrx_handle_t iHandle, bool* pEnable) {
  const wchar_t* kName = L"KVRXFrame_GetImageDataEnable";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, pEnable= %p\n", kName, iHandle,
                  static_cast<void*>(pEnable));
  // The output is preset and printed below: a null pointer goes no further.
  if (pEnable == nullptr) return -1;
  *pEnable = false;
  const int iResult = kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.GetImageDataEnable(pEnable); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: *pEnable= %d, iResult= %d\n", kName, *pEnable ? 1 : 0, iResult);
  return iResult;
}

KVRX_API int KVRXFrame_SetImageDataEnable(kvrx_handle_t iHandle, bool bEnable) {
  const wchar_t* kName = L"KVRXFrame_SetImageDataEnable";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, bEnable= %s\n", kName, iHandle,
                  kvrx::BoolText(bEnable));
  const int iResult = kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.SetImageDataEnable(bEnable); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXFrame_IsAvailable(kvrx_handle_t iHandle, bool* pAvailable) {
  const wchar_t* kName = L"KVRXFrame_IsAvailable";
  if (pAvailable == nullptr) return -1;
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, pAvailable= 0x%p\n", kName, iHandle,
                  static_cast<void*>(pAvailable));
  *pAvailable = false;  // the line below shows it whatever the call does
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.IsFrameDataAvailable(pAvailable); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: *pAvailable= %s, iResult= %d\n", kName, kvrx::BoolText(*pAvailable),
                  iResult);
  return iResult;
}

KVRX_API int KVRXFrame_GetThumbnailFrame(kvrx_handle_t iHandle, uint8_t* pFrameData, uint32_t* pSize) {
  const wchar_t* kName = L"KVRXFrame_GetThumbnailFrame";
  if (pFrameData == nullptr || pSize == nullptr) return -1;
  if (*pSize == 0) return 0;
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, pFrameData= 0x%p, *pSize= 0x%x\n", kName, iHandle,
                  static_cast<void*>(pFrameData), *pSize);
  if (*pSize < kThumbnailBytesMin) return -1;
  const int iResult =
      kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) { return dev.GetThumbnailFrame(pFrameData, pSize); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXFrame_GetVideoFrame(kvrx_handle_t iHandle, uint8_t* pFrameData, uint32_t* pSize,
                                     uint32_t uiTimeoutMS) {
  const wchar_t* kName = L"KVRXFrame_GetVideoFrame";
  if (const std::optional<int> iEarly = EnterVideoFrame(kName, iHandle, pFrameData, pSize, uiTimeoutMS)) return *iEarly;
  int iResult = -1;
  try {
    if (kvrx::ObtainDeviceList() != nullptr)
      iResult = kvrx::FSTATIC_DoReceiveRawFrame(iHandle, pFrameData, pSize, uiTimeoutMS);
  } catch (...) {
    iResult = -1;
  }
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXFrame_GetVideoFrameUnpacked(kvrx_handle_t iHandle, uint8_t* pFrameData, uint32_t* pSize,
                                             uint32_t uiTimeoutMS, unpacked_images_t* pImages,
                                             unpacked_stats_t* pStats) {
  const wchar_t* kName = L"KVRXFrame_GetVideoFrameUnpacked";
  if (const std::optional<int> iEarly = EnterVideoFrame(kName, iHandle, pFrameData, pSize, uiTimeoutMS)) return *iEarly;
  int iResult = -1;
  try {
    CCamDeviceList* pList = kvrx::ObtainDeviceList();
    if (pList != nullptr) iResult = kvrx::FSTATIC_DoReceiveRawFrame(iHandle, pFrameData, pSize, uiTimeoutMS);
    if (iResult >= 0) {
      // A device closed since the receive still leaves the frame's bytes.
      kvrx::DeviceReservation device(pList->GetDevice(iHandle));
      if (device.get() != nullptr) {
        const bool bRequested = pImages != nullptr && (pImages->bMetaDataRequest || pImages->bLowImageRequest ||
                                                       pImages->bHighImageRequest || pImages->bMergedImageRequest);
        iResult = bRequested ? device.get()->AlgoMergeImage(pFrameData, *pSize, pImages, pStats) : 0;
      }
    }
  } catch (...) {
    iResult = -1;
  }
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXFrame_GetVideoFrameExt(kvrx_handle_t iHandle, uint8_t* pFrameData, uint32_t* pSize) {
  const wchar_t* kName = L"KVRXFrame_GetVideoFrameExt";
  if (pFrameData == nullptr || pSize == nullptr) return -1;
  if (*pSize == 0) return 0;
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, pFrameData= 0x%p, *pSize= 0x%x\n", kName, iHandle,
                  static_cast<void*>(pFrameData), *pSize);
  int iResult = -1;
  try {
    Reservation device(kvrx::ObtainDeviceList(), iHandle);
    if (device.Take()) {
      const std::shared_ptr<IOSWaitObject> pWait = device->ShareWaitObject();
      if (pWait) pWait->Reset();
      const uint32_t uiCapacity = *pSize;
      for (;;) {
        // Read only what the camera has sent: a read that then fails met a
        // broken frame, a stalled pipe or a removed camera, never a quiet
        // one, and polling on would skip the reset or never end.
        bool bWaiting = false;
        const int iQuery = device->IsFrameDataAvailable(&bWaiting);
        // A transport that cannot tell a frame waits reads it, its read
        // waiting for the data.
        const bool bReadWaits = device->ImageReadWaits();
        if (bWaiting || bReadWaits || (iQuery < 0 && device->IsImageDeviceGone())) {
          *pSize = uiCapacity;
          const int iReceived = device->RecvImageData(pFrameData, pSize);
          const bool bNothingYet = bReadWaits && iReceived == CQORCamDevice::RECV_FRAME_BROKEN && *pSize == 0;
          if (pWait && bReadWaits && pWait->Wait(0) == IOSWaitObject::OSWAIT_CANCELLED) {
            iResult = 0;  // cancelled, as the wait below reports it
            break;
          }
          if (iReceived < 0 && !bNothingYet) {
            KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: RecvImageData failed with %d\n", kName, iReceived);
            if (iReceived != CQORCamDevice::RECV_BUFFER_TOO_SMALL && !device->IsImageDeviceGone()) {
              device->ResetImageDataPath();
            }
            iResult = iReceived;
            break;
          }
          if (*pSize > 0) {
            // The USB and fibre transports report success as 0 and the bytes
            // in the length: a frame is a success with bytes.
            iResult = static_cast<int>(*pSize);
            break;
          }
        }
        device.Release();
        int iWait = IOSWaitObject::OSWAIT_TIMEOUT;
        if (pWait) {
          iWait = pWait->Wait(kPollWaitMs);
        } else {
          SleepMs(kPollWaitMs);
        }
        // A device closed meanwhile, or held elsewhere too long, ends the poll.
        if (!device.Take()) {
          iResult = -1;
          break;
        }
        if (iWait == IOSWaitObject::OSWAIT_ENDED) {
          // The transport signals arriving data (or a removed camera) this
          // way: poll again at once, and wait afresh after that.
          pWait->Reset();
          continue;
        }
        if (iWait == IOSWaitObject::OSWAIT_CANCELLED) {
          KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: Wait for image cancelled by user\n", kName);
          iResult = 0;
          break;
        }
        if (iWait != IOSWaitObject::OSWAIT_TIMEOUT) {
          iResult = -1;  // a failed wait would poll at full speed for good
          break;
        }
      }
    }
  } catch (...) {
    iResult = -1;
  }
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

}  // extern "C"
