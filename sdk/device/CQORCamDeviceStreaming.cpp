// Camera object: streaming to disk. The camera and the disk streamer start
// and stop together; the streamer's threads run outside the command lock.
#include <memory>
#include <new>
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

// A window the host cuts from whole rows streams as the cut frame: the
// stream receives the camera's whole frames and cuts them as a capture does,
// with a region-of-interest processor of its own set to the camera's areas.
class CStreamWindowCutter final : public IStreamFrameCutter {
 public:
  // Null unless the camera's processor cuts frames and a copy could be made.
  static std::unique_ptr<CStreamWindowCutter> For(const CROIProcessor& camera) {
    if (!camera.IsSoftwareROIActive() || camera.FrameBufferCapacity() == 0) return nullptr;
    std::unique_ptr<CStreamWindowCutter> p(new (std::nothrow) CStreamWindowCutter());
    if (!p) return nullptr;
    CROIProcessor& own = p->m_Processor;
    own.Initialize(camera.DeviceType(), camera.ROIType(), camera.MaxWidth(), camera.MaxHeight());
    const CROIProcessor::Area& requested = camera.RequestedArea();
    if (!own.CheckROIArea(requested.uiColOffset, requested.uiWidth, requested.uiRowOffset, requested.uiHeight, true) ||
        !p->Matches(camera)) {
      return nullptr;
    }
    // Room for the padding a host card's DMA adds to 16 bytes as well.
    p->m_uiFrameBytes = camera.FrameBufferCapacity();
    const uint32_t uiRoom = (p->m_uiFrameBytes + 15u) & ~15u;
    if (uiRoom < p->m_uiFrameBytes) return nullptr;
    own.SetFrameBufferSize(uiRoom);
    if (own.FrameBufferCapacity() != uiRoom) return nullptr;
    p->m_Whole.m_pData = own.FrameBuffer();
    p->m_Whole.m_uiCapacity = uiRoom;
    return p;
  }

  // The camera still sends and cuts the frames this stream was set up for.
  bool Matches(const CROIProcessor& camera) const {
    return camera.IsSoftwareROIActive() && camera.CameraArea() == m_Processor.CameraArea() &&
           camera.RequestedArea() == m_Processor.RequestedArea() &&
           (m_uiFrameBytes == 0 || camera.FrameBufferCapacity() == m_uiFrameBytes);
  }

  CStreamBuffer& WholeFrame() override { return m_Whole; }
  uint32_t FrameBytes() const override { return m_uiFrameBytes; }

  int Cut(uint32_t uiReceived, uint8_t* pOut, uint32_t uiRoom) override {
    m_Processor.SetReceivedLength(uiReceived);
    uint32_t uiWritten = 0;
    if (m_Processor.ExtractImageArea(pOut, uiRoom, &uiWritten) < 0) return -1;
    return static_cast<int>(uiWritten);
  }

 private:
  CStreamWindowCutter() = default;
  CROIProcessor m_Processor;
  CStreamBuffer m_Whole;
  uint32_t m_uiFrameBytes = 0;
};

// A stream set up for one image area cannot start on frames of another.
bool CQORCamDevice::DoStreamerWindowRefused(const wchar_t* pName) {
  const auto* pCutter =
      m_pDiskStreamer ? static_cast<const CStreamWindowCutter*>(m_pDiskStreamer->FrameCutter()) : nullptr;
  const bool bCut = m_pROIProcessor && m_pROIProcessor->IsSoftwareROIActive();
  if (!bCut && pCutter == nullptr) return false;
  if (bCut && pCutter != nullptr && pCutter->Matches(*m_pROIProcessor)) return false;
  m_pLog->log(LOG_ERROR, L"%s: The image area changed since the stream was set up\n", pName);
  return true;
}

bool CQORCamDevice::DoStreamerStopping(const wchar_t* pName) {
  if (!m_pDiskStreamer->IsStopping()) return false;
  m_pLog->log(LOG_ERROR, L"%s: The stream is still stopping\n", pName);
  return true;
}

int CQORCamDevice::StreamerInitialize(uint32_t uiFrameSize, const wchar_t* pRootPath, const wchar_t* pPrefix) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  if (pDriver == nullptr || pRootPath == nullptr || pPrefix == nullptr) return -1;
  // A stop still waiting for the old stream's threads is let finish first.
  if (m_pDiskStreamer && DoStreamerStopping(L"CQORCamDevice::StreamerInitialize")) return -1;
  m_pDiskStreamer.reset();
  const bool bCut = m_pROIProcessor && m_pROIProcessor->IsSoftwareROIActive();
  if (!m_bHostOnly && ComputeFrameSize() >= 0) {
    // Each stream buffer takes one frame as it arrives, never part of one or
    // the start of the next: the cut frame where the host cuts a window.
    const uint32_t uiFrame = bCut ? m_uiFrameSize : m_uiDeliveredFrameSize;
    if (uiFrameSize < uiFrame) {
      m_pLog->log(LOG_ERROR, L"%s: Frame size %d is smaller than the camera's frame of %d bytes\n",
                  L"CQORCamDevice::StreamerInitialize", static_cast<int>(uiFrameSize), static_cast<int>(uiFrame));
      return -1;
    }
    uiFrameSize = uiFrame;
  }
  std::unique_ptr<CStreamWindowCutter> pCutter;
  if (bCut) {
    kvrx::MutexHold imageLock(m_ImageMutex);  // the camera's processor is read whole
    pCutter = CStreamWindowCutter::For(*m_pROIProcessor);
    if (!pCutter) return -1;
  }
  IDiskStreamer* pStreamer = IDiskStreamer::Create();
  if (pStreamer == nullptr) return -1;
  pStreamer->SetFrameCutter(std::move(pCutter));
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
  if (DoStreamerStopping(kName)) return -1;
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
  std::shared_ptr<CStreamStop> pStop;
  const int iResult = StreamerCaptureStopRequest(&pStop);
  if (iResult < 0) return iResult;
  pStop->Await();
  return StreamerCaptureStopFinish(*pStop);
}

int CQORCamDevice::StreamerCaptureStopRequest(std::shared_ptr<CStreamStop>* pStop) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  if (pDriver == nullptr || pStop == nullptr) return -1;
  if (!m_bHostOnly) DoResetImageDataPath(pDriver, false);
  *pStop = m_pDiskStreamer ? m_pDiskStreamer->RequestStop() : std::make_shared<CStreamStop>();
  return 0;
}

int CQORCamDevice::StreamerCaptureStopFinish(const CStreamStop& stop) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  if (pDriver == nullptr) return -1;
  // -1: the receiving thread did not end within its bound.
  const int iResult = m_pDiskStreamer ? m_pDiskStreamer->FinishStop(stop) : 0;
  if (!m_bHostOnly) pDriver->ResetImageDataPath();
  return iResult;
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
