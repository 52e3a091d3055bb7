// Camera object: the image path set-up the open runs (meta-data flush
// buffer, data path reset, frame-buffer bypass check, transfer timeout).
#include <new>

#include "CFPGADevice.h"
#include "CQORCamDevice.h"
#include "Log.h"
#include "OSHelpers.h"
#include "DeviceHelpers.h"
#include "ICamDriverInterface.h"

namespace {
constexpr uint32_t kHostVersionTextChars = 32;
// Host cards from this hardware version on handle the frame-buffer bypass.
constexpr uint32_t kHostDDRBypassVersion = 0x2000000;
constexpr uint32_t kAbortPulseMs = 30;
constexpr uint32_t kAbortSettleMs = 40;
constexpr uint32_t kTriggeredPipeTimeoutMs = 1000;
}  // namespace

int CQORCamDevice::DoSetMetaDataFlushBuffer(uint32_t uiSize) {
  m_pMetaFlushBuffer.reset();
  if (uiSize == 0) return 0;
  m_pMetaFlushBuffer.reset(new (std::nothrow) uint8_t[uiSize]());
  return m_pMetaFlushBuffer ? 0 : -1;
}

int CQORCamDevice::DoResetImageDataPath(ICamDriverInterface* pDriver, bool bResetHost) {
  static const wchar_t* const kName = L"CQORCamDevice::DoResetImageDataPath";
  if (pDriver == nullptr) return -1;
  m_pLog->log(LOG_TRACE, L"%s: ENTERED...\n", kName);
  constexpr uint32_t kReg = CFPGADevice::KVRX_FPGA_CONTROL_REG;
  constexpr uint32_t kRunBits =
      CFPGADevice::KVRX_FPGA_CONTROLREG_ENABLECAPTURE | CFPGADevice::KVRX_FPGA_CONTROLREG_EXTERNALTRIGGER_ENABLE;
  constexpr uint32_t kAbort = CFPGADevice::KVRX_FPGA_CONTROLREG_ABORTCAPTURE;
  uint32_t uiControl = 0;
  // Without the register's value there is nothing sound to write back: the
  // pulse is left out, the pauses and the host reset still happen, and the
  // caller learns that the camera may still be capturing.
  const int iRead = DoReadDeviceReg(pDriver, DEVICE_ID_FPGA, kReg, &uiControl);
  const bool bHaveControl = iRead >= 0;
  if (bHaveControl) DoWriteDeviceReg(pDriver, DEVICE_ID_FPGA, kReg, (uiControl & ~kRunBits) | kAbort);
  SleepMs(kAbortPulseMs);
  if (bHaveControl) DoWriteDeviceReg(pDriver, DEVICE_ID_FPGA, kReg, uiControl & ~(kRunBits | kAbort));
  SleepMs(kAbortSettleMs);
  int iResult = bResetHost ? pDriver->ResetImageDataPath() : 0;
  if (!bHaveControl) iResult = iRead;
  m_pLog->log(LOG_TRACE, L"%s: LEAVING: iResult= %d\n", kName, iResult);
  return iResult;
}

int CQORCamDevice::ValidateDDRBypass() {
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  if (pDriver == nullptr) return 0;
  if (m_DeviceInfo.eConnType != KVRX_CONNECTION_USB) {
    wchar_t text[kHostVersionTextChars] = {};
    if (pDriver->GetHostHardwareVersion(text, kHostVersionTextChars) >= kHostDDRBypassVersion) return 0;
  }
  const int iResult = DoRMWDeviceReg(pDriver, DEVICE_ID_FPGA, CFPGADevice::KVRX_FPGA_CONTROL_REG, 0,
                                     CFPGADevice::KVRX_FPGA_CONTROLREG_DDR_BYPASS);
  DoResetImageDataPath(pDriver, false);
  return iResult;
}

int CQORCamDevice::DoGetExternalTriggerEnable(ext_trigger_info_t* pInfo) {
  if (pInfo == nullptr) return -1;
  pInfo->eTriggerType = 2;
  pInfo->bEnable = false;
  pInfo->bSingleFramePerTrigger = false;
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  if (pDriver == nullptr) return -1;
  uint32_t uiControl = 0;
  uint32_t uiTest = 0;
  int iResult = DoReadDeviceReg(pDriver, DEVICE_ID_FPGA, CFPGADevice::KVRX_FPGA_CONTROL_REG, &uiControl);
  if (iResult >= 0) iResult = DoReadDeviceReg(pDriver, DEVICE_ID_FPGA, CFPGADevice::KVRX_FPGA_TEST_REG, &uiTest);
  if (iResult >= 0) {
    pInfo->bEnable = (uiControl & CFPGADevice::KVRX_FPGA_CONTROLREG_EXTERNALTRIGGER_ENABLE) != 0;
    pInfo->bSingleFramePerTrigger =
        (uiControl & CFPGADevice::KVRX_FPGA_CONTROLREG_EXTERNALTRIGGER_SINGLE_FRAME_PER_TRIGGER) != 0;
    const bool bDirection = (uiControl & CFPGADevice::KVRX_FPGA_CONTROLREG_EXTERNALTRIGGER_DIRECTION) != 0;
    const bool bExposeCtrl = (uiTest & CFPGADevice::KVRX_FPGA_TESTREG_EXTTRIG_EXPOSE_CTRL) != 0;
    pInfo->eTriggerType = (bDirection ? 1u : 0u) | (bExposeCtrl ? 2u : 0u);
  }
  return iResult;
}

int CQORCamDevice::UpdateImagePipeTransferTimeout() {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  ext_trigger_info_t info{};
  DoGetExternalTriggerEnable(&info);
  if (m_pCamDriver) m_pCamDriver->SetImagePipeTransferTimeout(info.bEnable ? kTriggeredPipeTimeoutMs : 0);
  return 0;
}

int CQORCamDevice::RecvImageDataWithin(uint8_t* pBuffer, uint32_t* pLength, uint32_t uiMaxMs) {
  uint32_t uiPipe = 0;
  {
    kvrx::MutexHold cmdLock(m_CmdMutex);
    if (!m_pCamDriver) return -1;
    uiPipe = m_pCamDriver->GetImagePipeTimeout();
    if (uiMaxMs == 0 || uiMaxMs >= uiPipe) uiPipe = 0;
    // The caller holds the device for this read: a frame that stops coming
    // keeps it no longer than the caller's own time-out, not the pipe's.
    if (uiPipe != 0) m_pCamDriver->SetImagePipeTransferTimeout(uiMaxMs);
  }
  const int iResult = RecvImageData(pBuffer, pLength);
  if (uiPipe != 0) {
    kvrx::MutexHold cmdLock(m_CmdMutex);
    if (m_pCamDriver) m_pCamDriver->SetImagePipeTransferTimeout(uiPipe);
  }
  return iResult;
}

uint32_t CQORCamDevice::GetImagePipeTransferTimeout() {
  if (!m_pCamDriver) return ICamDriverInterface::DEFAULT_IMAGE_PIPE_TIMEOUT_MS;
  return m_pCamDriver->GetImagePipeTimeout();
}
