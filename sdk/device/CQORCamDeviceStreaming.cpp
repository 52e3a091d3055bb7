// Camera object: streaming to disk. The camera and the disk streamer start
// and stop together; the streamer's threads run outside the command lock.
#include <string>

#include "CQORCamDevice.h"
#include "CROIProcessor.h"
#include "DeviceHelpers.h"
#include "ICamDriverInterface.h"
#include "IDiskStreamer.h"
#include "Log.h"
#include "kavrixcore.h"

namespace {

constexpr uint32_t kTiffHostVersion = 0x2000000;
constexpr uint32_t kHostStreamFormatReg = 0x1038;
constexpr uint32_t kHostStreamTiffBit = 0x80;
constexpr uint32_t kVersionTextChars = 64;

// "tiff" when a fibre host card of a recent enough version asks for it.
std::wstring DoStreamerGetFileExtension(ICamDriverInterface* pDriver) {
  std::wstring extension = L"wjd";
  if (pDriver->GetConnectionType() == KVRX_CONNECTION_FIBRE) {
    wchar_t text[kVersionTextChars] = {};
    if (pDriver->GetHostHardwareVersion(text, kVersionTextChars) >= kTiffHostVersion) {
      uint32_t uiValue = 0;
      if (pDriver->PCIEReadRegister(kHostStreamFormatReg, &uiValue) >= 0 && (uiValue & kHostStreamTiffBit) != 0) {
        extension = L"tiff";
      }
    }
  }
  return extension;
}

}  // namespace

// The camera sends whole rows of a column window that the host cuts: a stream
// would write those rows in buffers sized for the cut frame, so that every
// file after the first starts inside a frame. Such a window is refused.
bool CQORCamDevice::DoStreamerWindowRefused(const wchar_t* pName) {
  if (!m_pROIProcessor || !m_pROIProcessor->IsSoftwareROIActive()) return false;
  m_pLog->log(LOG_ERROR, L"%s: The image area is cut from whole rows by the host and cannot be streamed\n", pName);
  return true;
}

int CQORCamDevice::StreamerInitialize(uint32_t uiFrameSize, const wchar_t* pRootPath, const wchar_t* pPrefix) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  if (pDriver == nullptr || pRootPath == nullptr || pPrefix == nullptr) return -1;
  m_pDiskStreamer.reset();
  if (DoStreamerWindowRefused(L"CQORCamDevice::StreamerInitialize")) return -1;
  if (!m_bHostOnly && ComputeFrameSize() >= 0) {
    // Each stream buffer takes one frame as it arrives, never part of one or
    // the start of the next.
    const uint32_t uiDelivered = m_uiDeliveredFrameSize;
    if (uiFrameSize < uiDelivered) {
      m_pLog->log(LOG_ERROR, L"%s: Frame size %d is smaller than the camera's frame of %d bytes\n",
                  L"CQORCamDevice::StreamerInitialize", static_cast<int>(uiFrameSize), static_cast<int>(uiDelivered));
      return -1;
    }
    uiFrameSize = uiDelivered;
  }
  IDiskStreamer* pStreamer = IDiskStreamer::Create();
  if (pStreamer == nullptr) return -1;
  // The deleter ends the streamer's threads before it frees them.
  m_pDiskStreamer = kvrx::OwnedPtr<IDiskStreamer>(pStreamer, [](IDiskStreamer* p) {
    p->Deinitialize();
    delete p;
  });
  return pStreamer->Initialize(pDriver, uiFrameSize, pRootPath, pPrefix, DoStreamerGetFileExtension(pDriver));
}

int CQORCamDevice::StreamerCaptureStart(uint32_t uiFrames, uint64_t ullIntervalMs) {
  static const wchar_t* const kName = L"CQORCamDevice::StreamerCaptureStart";
  kvrx::MutexHold cmdLock(m_CmdMutex);
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  // A streamer whose set-up failed is never started, and the camera is not
  // triggered for frames nobody would receive.
  if (pDriver == nullptr || !m_pDiskStreamer || !m_pDiskStreamer->IsReady()) return -1;
  if (DoStreamerWindowRefused(kName)) return -1;
  if (!m_bHostOnly) {
    m_pLog->log(LOG_TRACE, L"%s: Triggering Camera Images....\n", kName);
    const int iStart = DoImageCaptureStart(uiFrames);
    m_pLog->log(LOG_TRACE, L"%s: Done Triggering Camera Images.\n", kName);
    if (iStart < 0) return iStart;
  }
  const int iResult = m_pDiskStreamer->StartStream(uiFrames, ullIntervalMs);
  if (iResult < 0) {
    m_pDiskStreamer->StopStream();
    if (!m_bHostOnly) DoResetImageDataPath(pDriver, true);
  }
  return iResult;
}

int CQORCamDevice::StreamerCaptureStop() {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  if (pDriver == nullptr) return -1;
  if (!m_bHostOnly) DoResetImageDataPath(pDriver, false);
  if (m_pDiskStreamer) m_pDiskStreamer->StopStream();
  if (!m_bHostOnly) pDriver->ResetImageDataPath();
  return 0;
}

int CQORCamDevice::StreamerDeInitialize() {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (m_pCamDriver && m_pDiskStreamer) m_pDiskStreamer.reset();
  return 0;
}

int CQORCamDevice::StreamerGetStatistics(kvrx_stream_stats_t* pStats) {
  if (pStats == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver || !m_pDiskStreamer) return -1;
  return m_pDiskStreamer->GetStatistics(pStats) < 0 ? -1 : 0;
}

int CQORCamDevice::StreamerReadControlRegister(uint32_t uiReg, uint32_t* pValue) {
  if (pValue == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  return m_pCamDriver->StreamerReadControlRegister(uiReg, pValue);
}

int CQORCamDevice::StreamerGetPreviewImage(uint8_t* pDest, uint32_t* pSize, kvrx_stream_preview_info_t* pInfo,
                                           uint32_t uiTimeoutMs) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver || !m_pDiskStreamer) return -1;
  uint32_t uiFrameNumber = 0;
  const int iResult = m_pDiskStreamer->GetPreviewImage(pDest, pSize, &uiFrameNumber, uiTimeoutMs);
  if (iResult >= 0 && pInfo != nullptr) {
    pInfo->uiFrameNumber = uiFrameNumber;
    m_pDiskStreamer->GetStatistics(&pInfo->streamStats);
  }
  return iResult;
}
