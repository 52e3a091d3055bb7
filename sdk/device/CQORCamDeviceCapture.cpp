// Camera object: capture start, stop and abort, the image data path (receive,
// reset, frame availability, image-data enable), external triggers,
// thumbnails, frame acknowledgement, the frame-buffer bypass, burst mode and
// sensor training.
//
// Receiving holds only the image-data lock, so that commands (an abort above
// all) run while a receive waits for its frame.
#include <cstring>

#include "ByteOrder.h"
#include "TraceText.h"
#include "CFPGADevice.h"
#include "CQORCamDevice.h"
#include "Log.h"
#include "OSHelpers.h"
#include "OSWaitObject.h"
#include "CROIProcessor.h"
#include "DeviceHelpers.h"
#include "ICamDriverInterface.h"

namespace {

using F = CFPGADevice;
constexpr uint32_t kFpga = CQORCamDevice::DEVICE_ID_FPGA;

constexpr uint32_t kAbortTransferPauseMs = 20;
constexpr uint32_t kTriggeredPipeTimeoutMs = 1000;
constexpr uint32_t kTriggerRMWMask = F::KVRX_FPGA_CONTROLREG_EXTERNALTRIGGER_SINGLE_FRAME_PER_TRIGGER |
                                     F::KVRX_FPGA_CONTROLREG_EXTERNALTRIGGER_DIRECTION |
                                     F::KVRX_FPGA_CONTROLREG_EXTERNALTRIGGER_ENABLE;
// Host cards from this hardware version on handle the frame-buffer bypass.
constexpr uint32_t kHostBypassVersion = 0x2000000;
constexpr uint32_t kHostBypassReg = 0xA4;
constexpr uint32_t kHostBypassBit = 0x2;
constexpr uint32_t kHostVersionTextChars = 32;
// A frame's meta-data block opens with this text and its own length (BE16).
constexpr uint8_t kFrameMagic[] = {'M', 'e', 't', 'a'};
constexpr uint32_t kFrameMagicBytes = sizeof(kFrameMagic);
constexpr uint32_t kFrameHeaderBytes = kFrameMagicBytes + 2;

// CONTROL and TEST bits of each trigger type; any other type is type 0.
struct TriggerBits {
  uint32_t uiControl;
  uint32_t uiTest;
};
TriggerBits TriggerBitsOf(uint32_t uiType) {
  constexpr uint32_t kOn = F::KVRX_FPGA_CONTROLREG_EXTERNALTRIGGER_ENABLE;
  constexpr uint32_t kDirection = F::KVRX_FPGA_CONTROLREG_EXTERNALTRIGGER_DIRECTION;
  constexpr uint32_t kExpose = F::KVRX_FPGA_TESTREG_EXTTRIG_EXPOSE_CTRL;
  switch (uiType) {
    case 1:
      return {kOn | kDirection, 0};
    case 2:
      return {kOn, kExpose};
    case 3:
      return {kOn | kDirection, kExpose};
    default:
      return {kOn, 0};
  }
}

}  // namespace

// ---- Capture start, stop, abort ---------------------------------------------

int CQORCamDevice::ImageCaptureStart(uint32_t uiFrameCount) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  // The frames of this capture have the size of the settings now, whatever
  // changed since the caller last asked for the frame size.
  if (m_pCamDriver) ComputeFrameSize();
  return DoImageCaptureStart(uiFrameCount);
}

int CQORCamDevice::DoImageCaptureStart(uint32_t uiFrameCount) {
  static const wchar_t* const kName = L"CQORCamDevice::DoImageCaptureStart";
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  if (pDriver == nullptr) return -1;
  m_pLog->log(LOG_TRACE, L"%s: Entered: uiFrameCount= %d\n", kName, static_cast<int>(uiFrameCount));
  // Neither the preparation nor the count decides the result: the capture
  // bit does.
  pDriver->PrepareImageCapture();
  DoWriteDeviceReg(pDriver, kFpga, F::KVRX_FPGA_FRAME_COUNT_REG, uiFrameCount);
  const int iResult = DoRMWDeviceReg(pDriver, kFpga, F::KVRX_FPGA_CONTROL_REG, F::KVRX_FPGA_CONTROLREG_ENABLECAPTURE,
                                     F::KVRX_FPGA_CONTROLREG_ENABLECAPTURE);
  m_pLog->log(LOG_TRACE, L"%s: LEAVING: iResult= %d\n", kName, iResult);
  return iResult;
}

int CQORCamDevice::DoImageCaptureStop() {
  return DoRMWDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_CONTROL_REG, 0, F::KVRX_FPGA_CONTROLREG_ENABLECAPTURE);
}

int CQORCamDevice::ImageCaptureAbort() {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  if (pDriver == nullptr) return -1;
  // Ends a receive that waits on the wait object with the device released.
  if (IOSWaitObject* pWait = pDriver->GetWaitObject()) pWait->Signal(1);
  pDriver->AbortImageTransfer();
  SleepMs(kAbortTransferPauseMs);
  return DoResetImageDataPath(pDriver, true);
}

int CQORCamDevice::ResetImageDataPath() {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  return DoResetImageDataPath(m_pCamDriver.get(), true);
}

// ---- Receive -------------------------------------------------------------------

int CQORCamDevice::RecvImageData(uint8_t* pBuffer, uint32_t* pLength) {
  if (pLength == nullptr) return -1;
  // The frame length comes from the last frame-size computation; a caller
  // that never asked for it gets one here, before the image lock is taken
  // (lock order: command, then image).
  if (m_uiFrameSize == 0 && m_pCamDriver) ComputeFrameSize();
  return DoRecvImageData(pBuffer, pLength, true);
}

int CQORCamDevice::DoRecvImageData(uint8_t* pBuffer, uint32_t* pLength, bool bVideoFrame) {
  static const wchar_t* const kName = L"CQORCamDevice::RecvImageData";
  if (pLength == nullptr) return -1;
  kvrx::MutexHold imageLock(m_ImageMutex);
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  if (pDriver == nullptr) return -1;

  if (!m_bMetaDataInFrame && m_pMetaFlushBuffer) {
    uint32_t uiMetaLength = m_caps.CapGetMetaDataSize();
    const int iResult = pDriver->RecvImageData(m_pMetaFlushBuffer.get(), &uiMetaLength);
    if (iResult < 0) return iResult;
  }

  // The image pipe is one byte stream: a receive takes exactly one camera
  // frame from it, never the caller's whole room, so that frames stay
  // aligned with receives whatever buffer the caller passes. A room too small
  // is refused before anything is read, which leaves the frame for the next
  // receive.
  const uint32_t uiCameraFrame = m_uiDeliveredFrameSize;
  const bool bWholeFrame = bVideoFrame && m_bMetaDataInFrame && uiCameraFrame > 0;
  const uint32_t uiCallerFrame = m_uiFrameSize;
  if (bWholeFrame && uiCallerFrame > 0 && *pLength < uiCallerFrame) {
    m_pLog->log(LOG_ERROR, L"%s: Buffer of %d bytes is too small for a frame of %d bytes\n", kName,
                static_cast<int>(*pLength), static_cast<int>(uiCallerFrame));
    *pLength = 0;
    return RECV_BUFFER_TOO_SMALL;
  }
  const uint32_t uiMetaSize = m_caps.CapGetMetaDataSize();
  const uint32_t uiBlockAt = m_uiFrameBlockOffset;
  auto wholeFrame = [&](const uint8_t* pFrame, uint32_t uiReceived) {
    // A frame starts with its meta-data block, which declares its own length.
    if (uiReceived != uiCameraFrame || uiReceived < uiBlockAt + kFrameHeaderBytes ||
        std::memcmp(pFrame + uiBlockAt, kFrameMagic, sizeof(kFrameMagic)) != 0 ||
        (uiMetaSize != 0 && kvrx::LoadBE16(pFrame + uiBlockAt + kFrameMagicBytes) != uiMetaSize)) {
      m_pLog->log(LOG_ERROR, L"%s: Frame of %d bytes does not start with its meta-data block\n", kName,
                  static_cast<int>(uiReceived));
      return false;
    }
    return true;
  };

  if (m_pROIProcessor && m_pROIProcessor->IsSoftwareROIActive()) {
    // The camera sends whole rows; the requested columns are cut out here.
    if (pBuffer == nullptr) return -1;
    uint32_t uiReceived = m_pROIProcessor->FrameBufferCapacity();
    // Whole rows of one frame, never more: the rest is the next frame's.
    if (bWholeFrame) {
      if (uiReceived < uiCameraFrame) return -1;
      uiReceived = uiCameraFrame;
    }
    m_pROIProcessor->SetReceivedLength(uiReceived);
    int iResult = pDriver->RecvImageData(m_pROIProcessor->FrameBuffer(), &uiReceived);
    m_pROIProcessor->SetReceivedLength(uiReceived);
    if (iResult >= 0 && bWholeFrame && !wholeFrame(m_pROIProcessor->FrameBuffer(), uiReceived)) {
      iResult = RECV_FRAME_BROKEN;
    }
    if (iResult < 0) return iResult;
    uint32_t uiWritten = 0;
    iResult = m_pROIProcessor->ExtractImageArea(pBuffer, *pLength, &uiWritten);
    // The cut-out frame has the size the frame-size computation gave for the
    // window, as a camera reading just the window would send it: its pixels,
    // then zeros.
    if (iResult >= 0 && bWholeFrame && uiCallerFrame > 0) {
      if (uiWritten > uiCallerFrame) {
        m_pLog->log(LOG_ERROR, L"%s: Window of %d bytes is longer than its frame of %d bytes\n", kName,
                    static_cast<int>(uiWritten), static_cast<int>(uiCallerFrame));
        *pLength = 0;
        return RECV_FRAME_BROKEN;
      }
      std::memset(pBuffer + uiWritten, 0, uiCallerFrame - uiWritten);
      uiWritten = uiCallerFrame;
    }
    *pLength = uiWritten;
    return iResult;
  }
  if (!bWholeFrame) return pDriver->RecvImageData(pBuffer, pLength);
  if (pBuffer == nullptr) return -1;
  // The frame the camera now sends may be larger than the one the caller
  // sized its buffer for (an image area changed and the frame size not yet
  // computed again): never more than the caller's room.
  if (*pLength < uiCameraFrame) {
    m_pLog->log(LOG_ERROR, L"%s: Buffer of %d bytes is too small for a frame of %d bytes\n", kName,
                static_cast<int>(*pLength), static_cast<int>(uiCameraFrame));
    *pLength = 0;
    return RECV_BUFFER_TOO_SMALL;
  }
  *pLength = uiCameraFrame;
  const int iResult = pDriver->RecvImageData(pBuffer, pLength);
  if (iResult < 0) return iResult;
  return wholeFrame(pBuffer, *pLength) ? iResult : RECV_FRAME_BROKEN;
}

int CQORCamDevice::IsFrameDataAvailable(bool* pAvailable) {
  if (pAvailable == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  return m_pCamDriver->IsImageDataAvailable(pAvailable);
}

int CQORCamDevice::GetImageDataEnable(bool* pEnable) {
  if (pEnable == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  uint32_t uiConfig = 0;
  const int iResult = DoReadDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_CONFIG_REG, &uiConfig);
  if (iResult >= 0 && (uiConfig & F::KVRX_FPGA_CONFIGREG_IMAGEDATA_ENABLE) != 0) *pEnable = true;
  return iResult;
}

int CQORCamDevice::SetImageDataEnable(bool bEnable) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  return DoRMWDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_CONFIG_REG,
                        bEnable ? F::KVRX_FPGA_CONFIGREG_IMAGEDATA_ENABLE : 0, F::KVRX_FPGA_CONFIGREG_IMAGEDATA_ENABLE);
}

// ---- External trigger --------------------------------------------------------------

int CQORCamDevice::GetExternalTriggerEnable(ext_trigger_info_t* pInfo) {
  static const wchar_t* const kName = L"CQORCamDevice::GetExternalTriggerEnable";
  if (pInfo == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  m_pLog->log(LOG_TRACE, L"%s: ENTERED\n", kName);
  const int iResult = DoGetExternalTriggerEnable(pInfo);
  m_pLog->log(LOG_TRACE, L"%s: LEAVING: bEnable= %s, bSingleFramePerTrigger= %s, eTriggerType= %d, iResult= %d\n",
              kName, kvrx::BoolText(pInfo->bEnable), kvrx::BoolText(pInfo->bSingleFramePerTrigger),
              static_cast<int>(pInfo->eTriggerType), iResult);
  return iResult;
}

int CQORCamDevice::SetExternalTriggerEnable(uint32_t uiFrameCount, ext_trigger_info_t* pInfo) {
  static const wchar_t* const kName = L"CQORCamDevice::SetExternalTriggerEnable";
  if (pInfo == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  m_pLog->log(LOG_TRACE, L"%s: ENTERED:eTriggerType= %d, bEnable= %s, bSingleFramePerTrigger= %s\n", kName,
              static_cast<int>(pInfo->eTriggerType), kvrx::BoolText(pInfo->bEnable),
              kvrx::BoolText(pInfo->bSingleFramePerTrigger));
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  // The trigger goes off first, so that a new type never fires with the old one.
  int iResult =
      DoRMWDeviceReg(pDriver, kFpga, F::KVRX_FPGA_CONTROL_REG, 0, F::KVRX_FPGA_CONTROLREG_EXTERNALTRIGGER_ENABLE);
  if (!pInfo->bEnable) {
    if (pDriver != nullptr) pDriver->SetImagePipeTransferTimeout(0);
  } else {
    const TriggerBits bits = TriggerBitsOf(pInfo->eTriggerType);
    const uint32_t uiSingle =
        pInfo->bSingleFramePerTrigger ? F::KVRX_FPGA_CONTROLREG_EXTERNALTRIGGER_SINGLE_FRAME_PER_TRIGGER : 0;
    iResult = DoRMWDeviceReg(pDriver, kFpga, F::KVRX_FPGA_CONTROL_REG, bits.uiControl | uiSingle, kTriggerRMWMask);
    if (iResult >= 0) {
      iResult =
          DoRMWDeviceReg(pDriver, kFpga, F::KVRX_FPGA_TEST_REG, bits.uiTest, F::KVRX_FPGA_TESTREG_EXTTRIG_EXPOSE_CTRL);
      if (iResult >= 0) {
        iResult = DoWriteDeviceReg(pDriver, kFpga, F::KVRX_FPGA_FRAME_COUNT_REG, uiFrameCount);
        if (iResult < 0) {
          m_pLog->log(LOG_ERROR, L"%s: Error setting frame count to %d for external trigger.\n", kName,
                      static_cast<int>(uiFrameCount));
        }
      }
    }
    // Frames now wait for a trigger: a receive gives up after a second.
    if (pDriver != nullptr) pDriver->SetImagePipeTransferTimeout(kTriggeredPipeTimeoutMs);
  }
  m_pLog->log(LOG_TRACE, L"%s: LEAVING: iResult= %d\n", kName, iResult);
  return iResult;
}

// ---- Thumbnails -------------------------------------------------------------------------

int CQORCamDevice::ThumbnailCapture(bool bEnable) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  return DoRMWDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_TEST_REG,
                        bEnable ? F::KVRX_FPGA_TESTREG_THUMBNAIL_CAPTURE : 0, F::KVRX_FPGA_TESTREG_THUMBNAIL_CAPTURE);
}

int CQORCamDevice::DoThumbnailGet(bool bEnable) {
  return DoRMWDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_TEST_REG,
                        bEnable ? F::KVRX_FPGA_TESTREG_THUMBNAIL_GET : 0, F::KVRX_FPGA_TESTREG_THUMBNAIL_GET);
}

int CQORCamDevice::CaptureThumbnail() {
  if (ThumbnailCapture(true) >= 0) ImageCaptureStart(1);
  {
    kvrx::MutexHold cmdLock(m_CmdMutex);
    DoImageCaptureStop();
  }
  return ThumbnailCapture(false);
}

int CQORCamDevice::GetThumbnailFrame(uint8_t* pBuffer, uint32_t* pLength) {
  if (pLength == nullptr) return -1;
  int iRequest = 0;
  {
    kvrx::MutexHold cmdLock(m_CmdMutex);
    iRequest = DoThumbnailGet(true);
  }
  int iReceive = 0;
  if (iRequest >= 0) {
    // Received without the command lock, as every frame is. The thumbnail is
    // one transfer of its own size: a larger room would wait for bytes that
    // never come.
    uint32_t uiLength = *pLength;
    if (uiLength > THUMBNAIL_FRAME_BYTES) uiLength = THUMBNAIL_FRAME_BYTES;
    iReceive = DoRecvImageData(pBuffer, &uiLength, false);
    *pLength = uiLength;
    if (iReceive < 0) {
      kvrx::MutexHold cmdLock(m_CmdMutex);
      DoResetImageDataPath(m_pCamDriver.get(), true);
    }
  }
  int iResult = 0;
  {
    kvrx::MutexHold cmdLock(m_CmdMutex);
    iResult = DoThumbnailGet(false);
  }
  // A thumbnail that was not requested or not received is no success, even
  // when the request bit was cleared again.
  if (iRequest < 0) return iRequest;
  if (iReceive < 0) return iReceive;
  return iResult;
}

// ---- Frame acknowledgement ------------------------------------------------------------

int CQORCamDevice::FAckFrameAcknowledge() {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  return DoWriteDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_FRAMEACK_REG, F::KVRX_FPGA_FRAMEACK_ACK);
}

int CQORCamDevice::FAckFrameResend() {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  return DoWriteDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_FRAMEACK_REG, F::KVRX_FPGA_FRAMEACK_RESEND);
}

int CQORCamDevice::FAckFlushImageQueue() {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  return DoWriteDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_FRAMEACK_REG, F::KVRX_FPGA_FRAMEACK_FLUSH);
}

int CQORCamDevice::FAckSetEnable(bool bEnable) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  return DoRMWDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_TEST_REG,
                        bEnable ? F::KVRX_FPGA_TESTREG_ACKNAK_ENABLE : 0, F::KVRX_FPGA_TESTREG_ACKNAK_ENABLE);
}

int CQORCamDevice::FAckGetEnable(bool* pEnable) {
  if (pEnable == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  uint32_t uiTest = 0;
  const int iResult = DoReadDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_TEST_REG, &uiTest);
  *pEnable = iResult >= 0 && (uiTest & F::KVRX_FPGA_TESTREG_ACKNAK_ENABLE) != 0;
  return iResult;
}

// ---- Frame-buffer bypass ----------------------------------------------------------------

namespace {
// The bypass exists only on the fibre link with a host card that knows it.
bool HasFrameBufferBypass(ICamDriverInterface* pDriver, uint32_t uiConnType) {
  if (pDriver == nullptr || uiConnType != KVRX_CONNECTION_FIBRE) return false;
  wchar_t text[kHostVersionTextChars] = {};
  return pDriver->GetHostHardwareVersion(text, kHostVersionTextChars) >= kHostBypassVersion;
}
}  // namespace

int CQORCamDevice::SetDDRBypass(bool bCamera, bool bHost) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  return DoSetDDRBypass(bCamera, bHost);
}

int CQORCamDevice::DoSetDDRBypass(bool bCamera, bool bHost) {
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  if (!HasFrameBufferBypass(pDriver, m_DeviceInfo.eConnType)) return -1;
  int iResult = DoRMWDeviceReg(pDriver, kFpga, F::KVRX_FPGA_CONTROL_REG,
                               bCamera ? F::KVRX_FPGA_CONTROLREG_DDR_BYPASS : 0, F::KVRX_FPGA_CONTROLREG_DDR_BYPASS);
  if (iResult >= 0) {
    uint32_t uiHostReg = 0;
    iResult = pDriver->PCIEReadRegister(kHostBypassReg, &uiHostReg);
    if (iResult >= 0) {
      uiHostReg = bHost ? (uiHostReg | kHostBypassBit) : (uiHostReg & ~kHostBypassBit);
      iResult = PCIEWriteRegister(kHostBypassReg, uiHostReg);
    }
  }
  DoResetImageDataPath(pDriver, false);
  return iResult;
}

int CQORCamDevice::GetDDRBypass(bool* pCamera, bool* pHost) {
  if (pCamera == nullptr || pHost == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  *pCamera = false;
  *pHost = false;
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  if (!HasFrameBufferBypass(pDriver, m_DeviceInfo.eConnType)) return -1;
  uint32_t uiControl = 0;
  if (DoReadDeviceReg(pDriver, kFpga, F::KVRX_FPGA_CONTROL_REG, &uiControl) >= 0) {
    *pCamera = (uiControl & F::KVRX_FPGA_CONTROLREG_DDR_BYPASS) != 0;
  }
  uint32_t uiHostReg = 0;
  const int iResult = pDriver->PCIEReadRegister(kHostBypassReg, &uiHostReg);
  if (iResult >= 0) *pHost = (uiHostReg & kHostBypassBit) != 0;
  return iResult;
}

// ---- Burst mode and sensor training -----------------------------------------------------

int CQORCamDevice::SetBurstModeEnable(bool bEnable) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  // The register bit switches burst mode off.
  return DoRMWDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_CONTROL_REG,
                        bEnable ? 0 : F::KVRX_FPGA_CONTROLREG_BURST_MODE_DISABLE,
                        F::KVRX_FPGA_CONTROLREG_BURST_MODE_DISABLE);
}

int CQORCamDevice::GetBurstModeEnable(bool* pEnable) {
  if (pEnable == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  uint32_t uiControl = 0;
  const int iResult = DoReadDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_CONTROL_REG, &uiControl);
  if (iResult >= 0 && (uiControl & F::KVRX_FPGA_CONTROLREG_BURST_MODE_DISABLE) != 0) *pEnable = false;
  return iResult;
}

int CQORCamDevice::SetTrainingEnable(bool bEnable) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  return DoRMWDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_CONTROL_REG,
                        bEnable ? F::KVRX_FPGA_CONTROLREG_TRAINING_ENABLE : 0, F::KVRX_FPGA_CONTROLREG_TRAINING_ENABLE);
}

int CQORCamDevice::GetTrainingEnable(bool* pEnable) {
  if (pEnable == nullptr) return -1;
  *pEnable = false;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  uint32_t uiControl = 0;
  const int iResult = DoReadDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_CONTROL_REG, &uiControl);
  if (iResult >= 0) *pEnable = (uiControl & F::KVRX_FPGA_CONTROLREG_TRAINING_ENABLE) != 0;
  return iResult;
}
