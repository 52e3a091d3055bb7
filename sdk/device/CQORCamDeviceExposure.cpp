// Camera object: exposure time, frame delay and the expose-immediately flag,
// the readout modes of the camera's command processor, the frame type, and
// the XTB board's register port.
//
// The FPGA counts exposure and frame interval in rows of the row scan time,
// so every time crosses this boundary in nanoseconds and is converted with
// the row scan time the camera's type and FPGA revision call for.
#include <algorithm>
#include <cstring>

#include "CFPGADevice.h"
#include "CQORCamDevice.h"
#include "ByteOrder.h"
#include "Log.h"
#include "DeviceHelpers.h"
#include "ICamDriverInterface.h"
#include "SensorTraits.h"

namespace {

using F = CFPGADevice;
constexpr uint32_t kFpga = CQORCamDevice::DEVICE_ID_FPGA;

constexpr uint32_t kMinExposureRows = 2;
constexpr uint32_t kExposeImmediateShift = 21;
constexpr uint32_t kFrameTypeShift = F::KVRX_FPGA_TESTREG_FRAME_TYPE_SHIFT;

// Command-processor packets of the readout modes.
constexpr uint8_t kQuery = 0x02;
constexpr uint8_t kAction = 0x01;
constexpr uint8_t kModeCountCode = 0x04;
constexpr uint8_t kModeCode = 0x05;
constexpr uint32_t kModeCountReplyBytes = 8;
constexpr uint32_t kModeReplyMaxBytes = 40;
constexpr uint32_t kModeResponseBufferBytes = 36;
constexpr uint32_t kModeSelectReplyBytes = 4;
constexpr uint32_t kModeReplyMinLength = 4;
constexpr uint32_t kModeNameOffset = 8;
constexpr uint32_t kModeNameChars = sizeof(sensor_mode_t::cModeName) / sizeof(wchar_t);

using kvrx::Traits;

// Reads the revision only for a sensor that has such FPGAs; an unread one
// counts as 0, which those older FPGAs share.
template <class ReadRevision>
bool HDRDoubleRows(const kvrx::SensorTraits& traits, ReadRevision&& readRevision) {
  const kvrx::RevisionGate& gate = traits.hdrDoubleRowExposure;
  return gate.eRule != kvrx::RevisionRule::kNever && gate.Applies(true, readRevision());
}

uint32_t SaturateTo(uint64_t ullValue, uint32_t uiMax) {
  return ullValue > uiMax ? uiMax : static_cast<uint32_t>(ullValue);
}

}  // namespace

// ---- Row scan time and register choice -------------------------------------------

uint32_t CQORCamDevice::DoGetFPGARevisionOrZero(bool* pRead) {
  uint32_t uiFpga = 0;
  uint32_t uiSensorFpga = 0;
  const bool bRead = DoGetCameraFPGAVersions(uiFpga, uiSensorFpga) >= 0;
  if (pRead != nullptr) *pRead = bRead;
  return bRead ? uiFpga : 0;
}

uint64_t CQORCamDevice::DoGetRowScanTime() {
  bool bRead = false;
  const uint32_t uiRevision = DoGetFPGARevisionOrZero(&bRead);
  const bool bCapability = Traits(m_caps).rowScanTimeFromCaps.Applies(bRead, uiRevision);
  const uint32_t uiCapability = m_caps.CapGetRowScanTime();
  return bCapability && uiCapability != 0 ? uiCapability : QORUSBDEV_CAP_ROWSCANTIME_DEFAULT_NSECS;
}

uint32_t CQORCamDevice::DoGetExposureActualRegister() {
  const kvrx::RevisionGate& gate = Traits(m_caps).exposureActualRegister;
  bool bActual = gate.eRule == kvrx::RevisionRule::kAlways;
  if (!bActual && gate.eRule != kvrx::RevisionRule::kNever) {
    bool bRead = false;
    const uint32_t uiRevision = DoGetFPGARevisionOrZero(&bRead);
    bActual = gate.Applies(bRead, uiRevision);
  }
  return bActual ? F::KVRX_FPGA_EXPOSURE_ACTUAL_NEW_REG : F::KVRX_FPGA_EXPOSURE_ROWS_REG;
}

uint32_t CQORCamDevice::DoGetFrameIntervalActualRegister() {
  return DoGetExposureActualRegister() == F::KVRX_FPGA_EXPOSURE_ACTUAL_NEW_REG ? F::KVRX_FPGA_FRAMEINTERVAL_ACTUAL_REG
                                                                               : F::KVRX_FPGA_FRAMEINTERVAL_REG;
}

// ---- Exposure ---------------------------------------------------------------

int CQORCamDevice::SetExposure(uint64_t ullExposureNs, bool bImmediate, uint64_t ullFrameDelayNs) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  const uint64_t ullRowNs = DoGetRowScanTime();
  int iResult = DoSetExposure(ullExposureNs, ullRowNs);
  if (iResult < 0) return iResult;
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  iResult = DoRMWDeviceReg(pDriver, kFpga, F::KVRX_FPGA_CONTROL_REG,
                           static_cast<uint32_t>(bImmediate) << kExposeImmediateShift,
                           F::KVRX_FPGA_CONTROLREG_EXPOSE_IMMEDIATE);
  if (iResult < 0) return iResult;
  if (pDriver == nullptr) return -1;
  // Saturating: a period too long for the register is run as the longest one
  // it holds, never as the short period its low bits would give.
  const uint64_t ullPeriodNs =
      ullExposureNs > UINT64_MAX - ullFrameDelayNs ? UINT64_MAX : ullExposureNs + ullFrameDelayNs;
  const uint32_t uiIntervalRows = SaturateTo(ullPeriodNs / ullRowNs, F::KVRX_FPGA_FRAMEINTERVAL_FRAMEINTERVAL_MASK);
  return DoRMWDeviceReg(pDriver, kFpga, F::KVRX_FPGA_FRAMEINTERVAL_REG, uiIntervalRows,
                        F::KVRX_FPGA_FRAMEINTERVAL_FRAMEINTERVAL_MASK);
}

int CQORCamDevice::DoSetExposure(uint64_t ullExposureNs, uint64_t ullRowScanTimeNs) {
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  const kvrx::SensorTraits& traits = Traits(m_caps);
  uint64_t ullRows = ullExposureNs / ullRowScanTimeNs;
  if (HDRDoubleRows(traits, [this] { return DoGetFPGARevisionOrZero(); })) {
    // These FPGAs count the exposure in double rows while HDR is on.
    uint32_t uiConfig = 0;
    const int iResult = DoReadDeviceReg(pDriver, kFpga, F::KVRX_FPGA_CONFIG_REG, &uiConfig);
    if (iResult < 0) return iResult;
    if ((uiConfig & F::KVRX_FPGA_CONFIGREG_HDRMODE_ENABLE) != 0) ullRows /= 2;
  }
  const uint32_t uiRows = std::max(SaturateTo(ullRows, UINT32_MAX), kMinExposureRows);
  const int iResult =
      pDriver != nullptr ? DoWriteDeviceReg(pDriver, kFpga, F::KVRX_FPGA_EXPOSURE_ROWS_REG, uiRows) : -1;
  if (!traits.bXtbExposure) return iResult;
  // The XTB board times the exposure itself, in its own register.
  const uint64_t ullXtbRows = std::clamp<uint64_t>(ullExposureNs / ullRowScanTimeNs, QORUSBDEV_CAP_XTBSCANTIME_MIN,
                                                   QORUSBDEV_CAP_XTBSCANTIME_MAX);
  return XTBWriteRegister(F::FPGAEEPROM_XTBCMD_EXPOSURE_REGISTER, static_cast<uint16_t>(ullXtbRows));
}

int CQORCamDevice::GetExposure(uint64_t* pExposureNs, bool* pImmediate, uint64_t* pFrameDelayNs) {
  // The delay is written like the others: a null one is refused here too,
  // not only by the API entry.
  if (pExposureNs == nullptr || pImmediate == nullptr || pFrameDelayNs == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  uint64_t ullRowNs = DoGetRowScanTime();
  int iResult = DoGetExposure(pExposureNs, ullRowNs);
  if (iResult < 0) return iResult;

  if (pDriver == nullptr) return -1;
  uint32_t uiControl = 0;
  iResult = DoReadDeviceReg(pDriver, kFpga, F::KVRX_FPGA_CONTROL_REG, &uiControl);
  if (iResult < 0) return iResult;
  *pImmediate = (uiControl & F::KVRX_FPGA_CONTROLREG_EXPOSE_IMMEDIATE) != 0;

  ullRowNs = DoGetRowScanTime();
  const uint32_t uiReg = DoGetFrameIntervalActualRegister();
  uint32_t uiInterval = 0;
  iResult = DoReadDeviceReg(pDriver, kFpga, uiReg, &uiInterval);
  if (iResult < 0) return iResult;
  const uint64_t ullIntervalNs = (uiInterval & F::KVRX_FPGA_FRAMEINTERVAL_FRAMEINTERVAL_MASK) * ullRowNs;
  *pFrameDelayNs = ullIntervalNs > *pExposureNs ? ullIntervalNs - *pExposureNs : 0;
  return iResult;
}

int CQORCamDevice::DoGetExposure(uint64_t* pExposureNs, uint64_t ullRowScanTimeNs) {
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  const kvrx::SensorTraits& traits = Traits(m_caps);
  const uint32_t uiReg = DoGetExposureActualRegister();
  if (traits.bXtbExposure) {
    uint16_t uiRows = 0;
    const int iResult = XTBReadRegister(F::FPGAEEPROM_XTBCMD_EXPOSURE_REGISTER, &uiRows);
    *pExposureNs = ullRowScanTimeNs * uiRows;
    return iResult;
  }
  uint32_t uiConfig = 0;
  if (traits.hdrDoubleRowExposure.eRule != kvrx::RevisionRule::kNever) {
    const int iResult = DoReadDeviceReg(pDriver, kFpga, F::KVRX_FPGA_CONFIG_REG, &uiConfig);
    if (iResult < 0) return iResult;
  }
  uint32_t uiRows = 0;
  const int iResult = DoReadDeviceReg(pDriver, kFpga, uiReg, &uiRows);
  if (iResult < 0) return iResult;
  uint64_t ullExposureNs = ullRowScanTimeNs * uiRows;
  // The programmed register of those FPGAs counts double rows in HDR; the
  // actual-value register already counts whole rows.
  if ((uiConfig & F::KVRX_FPGA_CONFIGREG_HDRMODE_ENABLE) != 0 && uiReg == F::KVRX_FPGA_EXPOSURE_ROWS_REG) {
    ullExposureNs *= 2;
  }
  *pExposureNs = ullExposureNs;
  return iResult;
}

// ---- Readout modes ----------------------------------------------------------

int CQORCamDevice::GetModeCount(uint32_t* pCount, uint32_t* pCurrentMode) {
  if (pCount == nullptr || pCurrentMode == nullptr || !m_pCamDriver) return -1;
  uint8_t packet[2] = {kQuery, kModeCountCode};
  uint8_t reply[kModeCountReplyBytes] = {};
  uint32_t uiLength = sizeof(reply);
  int iResult;
  {
    kvrx::MutexHold cmdLock(m_CmdMutex);
    if (!m_pCamDriver) return -1;
    iResult = m_pCamDriver->SendRecvCommand(packet, sizeof(packet), reply, &uiLength);
  }
  if (iResult < 0) return iResult;
  // A short reply carries no count to report.
  if (uiLength < kModeCountReplyBytes) return -1;
  *pCount = kvrx::LoadBE32(reply);
  *pCurrentMode = kvrx::LoadBE32(reply + 4);
  return iResult;
}

int CQORCamDevice::GetMode(uint32_t uiModeIndex, sensor_mode_t* pMode) {
  if (pMode == nullptr) return -1;
  std::memset(pMode->cModeName, 0, sizeof(pMode->cModeName));
  pMode->uiModeIndex = QORUSBDEV_CMDPARAM_INVALID_INDEX;
  if (uiModeIndex == QORUSBDEV_CMDPARAM_INVALID_INDEX || !m_pCamDriver) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver || DoSetResponseBufferSize(kModeResponseBufferBytes) < kModeReplyMaxBytes) return -1;
  uint8_t* pReply = m_pResponseBuffer.get();
  uint8_t packet[6] = {kQuery, kModeCode};
  kvrx::StoreBE32(packet + 2, uiModeIndex);
  uint32_t uiLength = kModeReplyMaxBytes;
  const int iResult = m_pCamDriver->SendRecvCommand(packet, sizeof(packet), pReply, &uiLength);
  if (iResult < 0) return iResult;
  if (kvrx::LoadBE32(pReply) < kModeReplyMinLength) return -1;
  pMode->uiModeIndex = kvrx::LoadBE32(pReply + 4);
  if (pMode->uiModeIndex == uiModeIndex) {
    // The name is plain ASCII; each byte is widened on its own, whatever the
    // process locale. The cleared buffer ends it by byte 40 at the latest.
    const uint32_t uiEnd = std::min(uiLength, kModeReplyMaxBytes);
    for (uint32_t i = 0; i + 1 < kModeNameChars && kModeNameOffset + i < uiEnd; ++i) {
      const uint8_t c = pReply[kModeNameOffset + i];
      if (c == 0) break;
      pMode->cModeName[i] = static_cast<wchar_t>(c);
    }
  }
  return iResult;
}

int CQORCamDevice::DoSelectMode(uint32_t uiModeIndex, const wchar_t* pName) {
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  if (pDriver == nullptr) return -1;
  uint8_t packet[6] = {kAction, kModeCode};
  kvrx::StoreBE32(packet + 2, uiModeIndex);
  uint8_t reply[kModeSelectReplyBytes] = {};
  uint32_t uiLength = sizeof(reply);
  const int iResult = pDriver->SendRecvCommand(packet, sizeof(packet), reply, &uiLength);
  if (iResult < 0) return iResult;
  // The camera answers 0 for a mode it selected and non-zero for one it refused.
  const uint32_t uiShown = std::min<uint32_t>(uiLength, kModeSelectReplyBytes);
  if (std::any_of(reply, reply + uiShown, [](uint8_t b) { return b != 0; })) {
    m_pLog->log(LOG_ERROR, L"%s: Mode %d refused by the camera\n", pName, static_cast<int>(uiModeIndex));
    return -1;
  }
  return iResult;
}

int CQORCamDevice::SetMode(uint32_t uiModeIndex) {
  if (!m_pCamDriver) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  if (pDriver == nullptr) return -1;
  uint32_t uiConfig = 0;
  const bool bHDRBefore = DoReadDeviceReg(pDriver, kFpga, F::KVRX_FPGA_CONFIG_REG, &uiConfig) >= 0 &&
                          (uiConfig & F::KVRX_FPGA_CONFIGREG_HDRMODE_ENABLE) != 0;
  int iResult = DoSelectMode(uiModeIndex, L"CQORCamDevice::SetMode");
  if (iResult < 0) return iResult;

  if (!HDRDoubleRows(Traits(m_caps), [this] { return DoGetFPGARevisionOrZero(); })) return iResult;
  // A mode that switches HDR on or off changes what the exposure register
  // counts on these FPGAs; rescale it so the exposure time stays.
  iResult = DoReadDeviceReg(pDriver, kFpga, F::KVRX_FPGA_CONFIG_REG, &uiConfig);
  if (iResult < 0) return iResult;
  const bool bHDRAfter = (uiConfig & F::KVRX_FPGA_CONFIGREG_HDRMODE_ENABLE) != 0;
  if (bHDRBefore == bHDRAfter) return iResult;
  uint32_t uiRows = 0;
  iResult = DoReadDeviceReg(pDriver, kFpga, F::KVRX_FPGA_EXPOSURE_ROWS_REG, &uiRows);
  if (iResult < 0) return iResult;
  uiRows = bHDRAfter ? uiRows / 2 : SaturateTo(uint64_t{uiRows} * 2, UINT32_MAX);
  return DoWriteDeviceReg(pDriver, kFpga, F::KVRX_FPGA_EXPOSURE_ROWS_REG, uiRows);
}

// ---- Frame type -------------------------------------------------------------

int CQORCamDevice::GetFrameType(KVRX_FRAME_TYPE* pType) {
  if (pType == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  uint32_t uiTest = 0;
  const int iResult = DoReadDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_TEST_REG, &uiTest);
  if (iResult >= 0) *pType = static_cast<KVRX_FRAME_TYPE>(uiTest >> kFrameTypeShift);
  return iResult;
}

int CQORCamDevice::SetFrameType(KVRX_FRAME_TYPE eType) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  return DoRMWDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_TEST_REG,
                        static_cast<uint32_t>(eType) << kFrameTypeShift, F::KVRX_FPGA_TESTREG_FRAME_TYPE_MASK);
}

// ---- XTB board register port ------------------------------------------------------

// A register number above the byte would spill into the command bits and turn
// a write into a read or into the clear word: refused before any traffic.
constexpr uint32_t kXtbRegisterMax = 0xFF;

int CQORCamDevice::XTBWriteRegister(uint32_t uiReg, uint16_t uiValue) {
  if (uiReg > kXtbRegisterMax) return -1;
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  const int iResult =
      DoWriteDeviceReg(pDriver, kFpga, F::FPGAEEPROM_XTBCMD_REGISTER,
                       F::FPGAEEPROM_XTBCMD_WRITE_CMD | uiReg << F::FPGAEEPROM_XTBCMD_REG_SHIFT | uiValue);
  DoWriteDeviceReg(pDriver, kFpga, F::FPGAEEPROM_XTBCMD_REGISTER, F::FPGAEEPROM_XTBCMD_CLEAR_VALUE);
  return iResult;
}

int CQORCamDevice::XTBReadRegister(uint32_t uiReg, uint16_t* pValue) {
  if (pValue == nullptr || uiReg > kXtbRegisterMax) return -1;
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  int iResult = DoWriteDeviceReg(pDriver, kFpga, F::FPGAEEPROM_XTBCMD_REGISTER,
                                 F::FPGAEEPROM_XTBCMD_READ_CMD | uiReg << F::FPGAEEPROM_XTBCMD_REG_SHIFT);
  if (iResult >= 0) {
    uint32_t uiValue = 0;
    iResult = DoReadDeviceReg(pDriver, kFpga, F::FPGAEEPROM_XTBCMD_READBACK_REGISTER, &uiValue);
    if (iResult >= 0) *pValue = static_cast<uint16_t>(uiValue & F::FPGAEEPROM_XTBCMD_VALUE_MASK);
  }
  DoWriteDeviceReg(pDriver, kFpga, F::FPGAEEPROM_XTBCMD_REGISTER, F::FPGAEEPROM_XTBCMD_CLEAR_VALUE);
  return iResult;
}
