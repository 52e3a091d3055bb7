// The thin operations of the VQ camera: constants, one vendor feature, or one
// register of the camera's controller (device 98).
#include <cmath>
#include <cstdio>
#include <cstring>

#include "ByteOrder.h"
#include "CPxlUSBInterface.h"
#include "CQORCamDevicePxl.h"
#include "DeviceHelpers.h"
#include "Log.h"
#include "TextConv.h"
#include "VqControllerIds.h"

namespace {

// Answers the simple camera operations in three ways: with fixed values, by reading or setting one
// vendor feature, or by moving one controller register. Feature calls lock m_CmdMutex, fetch the
// interface through Pxl() and pass its result on, with -1 as the usual answer when there is no
// interface. Controller calls scale their values and go through ReadDeviceReg and WriteDeviceReg,
// which do the locking for each transfer. The cached set point and temperature are updated on that
// path, after a successful transfer only. Setters in the constant part change nothing, so the
// matching getters keep giving the same answer.
constexpr uint32_t CONTROLLER = kvrx::kVqControllerDevice;

template <class T>
int Constant(T* pOut, T value) {
  if (pOut != nullptr) {
    *pOut = value;
  }
  return 0;
}

// Writes 0x00000000, which needs room for 11 wide characters including the terminator. uiLength
// counts characters, not bytes.
void WriteHex0(wchar_t* pText, uint32_t uiLength) {
  if (pText != nullptr && uiLength != 0) {
    std::swprintf(pText, uiLength, L"0x%08x", 0u);
  }
}

}  // namespace

// ---- Constant rows ------------------------------------------------------------------------

int CQORCamDevicePxl::CaptureThumbnail() { return -1; }
int CQORCamDevicePxl::GetBlackSunAdjust(KVRXBLACKADJUSTCHAN, uint32_t*) { return 0; }
int CQORCamDevicePxl::GetBurstModeEnable(bool* pEnable) { return Constant(pEnable, false); }
// Each output is handled on its own, so a caller may pass null for the one it does not want.
int CQORCamDevicePxl::GetDDRBypass(bool* pCamera, bool* pHost) {
  Constant(pCamera, false);
  return Constant(pHost, false);
}
int CQORCamDevicePxl::GetElectricallyBlackPixelEnable(bool* pEnable) { return Constant(pEnable, false); }
int CQORCamDevicePxl::GetDummyPixelEnable(bool* pEnable) { return Constant(pEnable, false); }
int CQORCamDevicePxl::GetFrameReferenceRows(uint32_t* pPre, uint32_t* pPost) {
  Constant(pPre, 0u);
  return Constant(pPost, 0u);
}
int CQORCamDevicePxl::GetFrameType(KVRX_FRAME_TYPE* pType) { return Constant(pType, KVRX_FRAME_TYPE_0); }
int CQORCamDevicePxl::GetGPSState(KVRXGPSSTATE* pState, uint32_t* pOptions) {
  Constant(pState, KVRX_GPSSTATE_0);
  return Constant(pOptions, 0u);
}
// The outputs are references, so no null check is needed and both are always set.
int CQORCamDevicePxl::GetHardwareVersionNum(uint32_t& uiFpga, uint32_t& uiSensorFpga) {
  uiFpga = 0;
  uiSensorFpga = 0;
  return 0;
}
// Fails outright and leaves the structure alone, unlike GetHostDriverVersion, which succeeds with
// version 0.
int CQORCamDevicePxl::GetHostDriverInfo(DRV_INFO*) { return -1; }
int CQORCamDevicePxl::GetHostDriverVersion(uint32_t* pVersion) { return Constant(pVersion, 0u); }
int CQORCamDevicePxl::GetHighGainOnlyMode(bool* pEnable) { return Constant(pEnable, false); }
int CQORCamDevicePxl::GetHostInterfaceInfo(host_if_info* pInfo) {
  if (pInfo != nullptr) {
    // The 256 is a count of wide characters and has to stay within the size of both text arrays in
    // host_if_info.
    WriteHex0(pInfo->cFibreFlashText, 256);
    WriteHex0(pInfo->cPCIeFlashText, 256);
  }
  return 0;
}
// The return value is a status, not a text length, and is 0 even when the buffer is null or empty.
uint32_t CQORCamDevicePxl::GetHostHardwareVersion(wchar_t* pText, uint32_t uiLength) {
  WriteHex0(pText, uiLength);
  return 0;
}
int CQORCamDevicePxl::GetIlluminationDelay(uint32_t* pOnDelay, uint32_t* pOffDelay) {
  Constant(pOnDelay, 0u);
  return Constant(pOffDelay, 0u);
}
int CQORCamDevicePxl::GetIlluminationOn(bool* pOn) { return Constant(pOn, false); }
// Image data always reads as enabled. SetImageDataEnable(false) returns 0 but has no effect, so
// this still answers true afterwards.
int CQORCamDevicePxl::GetImageDataEnable(bool* pEnable) { return Constant(pEnable, true); }
// Passes straight to the base class. UpdateImagePipeTransferTimeout computes nothing for this
// camera, so the value is whatever the base class supplies.
uint32_t CQORCamDevicePxl::GetImagePipeTransferTimeout() { return CQORCamDevice::GetImagePipeTransferTimeout(); }
int CQORCamDevicePxl::GetLED(bool* pOn) { return Constant(pOn, false); }
int CQORCamDevicePxl::GetLEDDuration(uint32_t& uiDurationUsec) {
  uiDurationUsec = 0;
  return 0;
}
// The index is ignored, so every index describes the same single mode that GetModeCount reports.
int CQORCamDevicePxl::GetMode(uint32_t /*uiModeIndex*/, sensor_mode_t* pMode) {
  if (pMode != nullptr) {
    // Clear first and name afterwards: the other way round would wipe the name. Every field except
    // the name is therefore zero.
    std::memset(pMode, 0, sizeof(*pMode));
    kvrx::CopyWide(pMode->cModeName, 32, L"Default");
  }
  return 0;
}
// One mode, with index 0 as the current one. SetMode accepts any index without changing this
// answer.
int CQORCamDevicePxl::GetModeCount(uint32_t* pCount, uint32_t* pCurrentMode) {
  Constant(pCount, 1u);
  return Constant(pCurrentMode, 0u);
}
int CQORCamDevicePxl::GetPCIETemperatures(double* pTemp1, double* pTemp2) {
  Constant(pTemp1, 0.0);
  return Constant(pTemp2, 0.0);
}
int CQORCamDevicePxl::GetSamplesPerPixel(KVRXCMS* pSamplesPerPixel) { return Constant(pSamplesPerPixel, KVRX_CMS_0); }
int CQORCamDevicePxl::GetSensorReadoutConfiguration(KVRXSENSREADCFG* pReadCfg) {
  return Constant(pReadCfg, KVRX_SENSREADCFG_ALL_QUADRANTS);
}
int CQORCamDevicePxl::GetSensorTemperatureReadEnable(bool* pEnable) { return Constant(pEnable, false); }
// The shutter getters return 0 but write nothing, so the caller's variables keep the values they
// had before the call.
int CQORCamDevicePxl::GetShutterDelays(uint32_t&, int&) { return 0; }
int CQORCamDevicePxl::GetShutterOpen(bool*) { return 0; }
int CQORCamDevicePxl::GetShutterOverride(bool*) { return 0; }
int CQORCamDevicePxl::GetTestImageEnable(bool* pEnable, KVRXTESTIMAGETYPE* pFormat) {
  Constant(pEnable, false);
  return Constant(pFormat, KVRX_TESTIMAGE_ROW);
}
// Thumbnails fail with -1 in all three calls: the capture, this fetch and ThumbnailCapture. No
// buffer or length is touched.
int CQORCamDevicePxl::GetThumbnailFrame(uint8_t*, uint32_t*) { return -1; }
int CQORCamDevicePxl::GetTrainingEnable(bool* pEnable) { return Constant(pEnable, false); }
int CQORCamDevicePxl::IsBackSideIlluminated(bool* pBSI) { return Constant(pBSI, false); }
int CQORCamDevicePxl::IsCommandDataAvailable(bool* pAvailable) { return Constant(pAvailable, false); }
int CQORCamDevicePxl::ResetImageDataPath() { return 0; }
// From here on, most setters accept any argument, do nothing and return 0. A setup sequence shared
// with other cameras therefore runs through, but success does not mean that a setting took hold.
int CQORCamDevicePxl::SetAnalogGain(int) { return 0; }
int CQORCamDevicePxl::SetBlackSunAdjust(KVRXBLACKADJUSTCHAN, uint32_t) { return 0; }
int CQORCamDevicePxl::SetBurstModeEnable(bool) { return 0; }
int CQORCamDevicePxl::SetDDRBypass(bool, bool) { return 0; }
int CQORCamDevicePxl::SetDummyPixelEnable(bool) { return 0; }
int CQORCamDevicePxl::SetElectricallyBlackPixelEnable(bool) { return 0; }
int CQORCamDevicePxl::SetFrameType(KVRX_FRAME_TYPE) { return 0; }
int CQORCamDevicePxl::SetHighGainOnlyMode(bool) { return 0; }
int CQORCamDevicePxl::SetIlluminationDelay(uint16_t, uint16_t) { return 0; }
int CQORCamDevicePxl::SetIlluminationOn(bool) { return 0; }
int CQORCamDevicePxl::SetImageDataEnable(bool) { return 0; }
int CQORCamDevicePxl::SetLED(bool) { return 0; }
int CQORCamDevicePxl::SetLEDDuration(uint32_t) { return 0; }
int CQORCamDevicePxl::SetMode(uint32_t) { return 0; }
int CQORCamDevicePxl::SetFrameReferenceRows(uint32_t, uint32_t) { return 0; }
int CQORCamDevicePxl::SetSamplesPerPixel(KVRXCMS) { return 0; }
int CQORCamDevicePxl::SetSensorReadoutConfiguration(KVRXSENSREADCFG) { return 0; }
int CQORCamDevicePxl::SetSensorTemperatureReadEnable(bool) { return 0; }
int CQORCamDevicePxl::SetShutterDelays(uint32_t, int) { return 0; }
int CQORCamDevicePxl::SetShutterOpen(bool) { return 0; }
int CQORCamDevicePxl::SetShutterOverride(bool) { return 0; }
int CQORCamDevicePxl::SetTestImageEnable(bool, KVRXTESTIMAGETYPE) { return 0; }
int CQORCamDevicePxl::SetTrackingArea(uint32_t, uint32_t) { return 0; }
int CQORCamDevicePxl::SetTrackingAreaEnable(uint32_t) { return 0; }
int CQORCamDevicePxl::SetTrainingEnable(bool) { return 0; }
int CQORCamDevicePxl::ThumbnailCapture(bool) { return -1; }
int CQORCamDevicePxl::UpdateImagePipeTransferTimeout() { return 0; }
// Flushing and acknowledging succeed as empty steps, while a resend fails because nothing is sent
// again here.
int CQORCamDevicePxl::FAckFlushImageQueue() { return 0; }
int CQORCamDevicePxl::FAckFrameAcknowledge() { return 0; }
int CQORCamDevicePxl::FAckFrameResend() { return -1; }
int CQORCamDevicePxl::FAckGetEnable(bool* pEnable) { return Constant(pEnable, false); }
// Fails for false as well as true, although FAckGetEnable already reports false. A caller that
// switches acknowledgement off as a precaution has to tolerate -1.
int CQORCamDevicePxl::FAckSetEnable(bool) { return -1; }
int CQORCamDevicePxl::StreamerReadControlRegister(uint32_t, uint32_t* pValue) { return Constant(pValue, 0u); }

// ---- Vendor features ----------------------------------------------------------------------

int CQORCamDevicePxl::GetCameraFlatFieldCorrection(bool* pEnable) {
  if (pEnable == nullptr) {
    return -1;
  }
  // Take the lock before calling Pxl(). It is held until the function returns, so the pointer is
  // fetched and used within one hold; the other feature calls follow the same order.
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  return pPxl == nullptr ? -1 : pPxl->GetFlatFieldCorrectionState(pEnable);
}

int CQORCamDevicePxl::SetCameraFlatFieldCorrection(bool bEnable) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  return pPxl == nullptr ? -1 : pPxl->SetFlatFieldCorrectionState(bEnable ? 1 : 0);
}

int CQORCamDevicePxl::GetFirmwareVersion(wchar_t* pText, uint32_t uiLength) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  return pPxl == nullptr ? -1 : pPxl->GetFirmwareVersionText(pText, uiLength);
}

uint32_t CQORCamDevicePxl::GetHardwareVersion(wchar_t* pText, uint32_t uiLength) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  // The status is cast to unsigned, so a missing interface returns 0xFFFFFFFF.
  return pPxl == nullptr ? static_cast<uint32_t>(-1) : static_cast<uint32_t>(pPxl->GetFPGAVersionText(pText, uiLength));
}

int CQORCamDevicePxl::GetHDREnable(KVRXHDR* pEnable) {
  if (pEnable == nullptr) {
    return -1;
  }
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  // GetHDRMode delivers the mode as its return value, so a missing interface is the only failure
  // reported after the null check.
  if (pPxl == nullptr) {
    return -1;
  }
  *pEnable = static_cast<KVRXHDR>(pPxl->GetHDRMode());
  return 0;
}

int CQORCamDevicePxl::SetHDREnable(KVRXHDR eHDREnable) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  // Caps the mode at 2, so 5 becomes 2. A negative enum value turns into a huge unsigned number in
  // the cast and also ends up as 2.
  const uint32_t uiMode = std::min<uint32_t>(static_cast<uint32_t>(eHDREnable), 2);
  return pPxl == nullptr ? -1 : pPxl->SetFeatureValue(FEATURE_HDR_MODE, static_cast<float>(uiMode));
}

int CQORCamDevicePxl::GetImageArea(uint32_t* pColOffset, uint32_t* pRowOffset, uint32_t* pWidth, uint32_t* pHeight) {
  if (pColOffset == nullptr || pRowOffset == nullptr || pWidth == nullptr || pHeight == nullptr) {
    return -1;
  }
  *pColOffset = *pRowOffset = *pWidth = *pHeight = 0;
  // The outputs are zero by now, so each failure below leaves zeros behind.
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  std::vector<float> values;
  // The order matters: the size is checked only after the call has filled the vector, and four
  // entries are needed before values[3] may be read. They are column, row, width and height. The
  // conversions below raise negative values to 0, because casting a negative float to unsigned is
  // undefined, and cut fractions: -1.0 gives 0 and 1919.9 gives 1919.
  if (pPxl == nullptr || pPxl->GetFeatureParams(FEATURE_ROI, values) != 0 || values.size() < 4) {
    return -1;
  }
  *pColOffset = static_cast<uint32_t>(std::max(0.0f, values[0]));
  *pRowOffset = static_cast<uint32_t>(std::max(0.0f, values[1]));
  *pWidth = static_cast<uint32_t>(std::max(0.0f, values[2]));
  *pHeight = static_cast<uint32_t>(std::max(0.0f, values[3]));
  return 0;
}

int CQORCamDevicePxl::SetImageArea(uint32_t uiColOffset, uint32_t uiRowOffset, uint32_t uiWidth, uint32_t uiHeight,
                                   bool /*bSoftwareROI*/) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  if (pPxl == nullptr) {
    return -1;
  }
  m_pLog->logTrace(L"%ls: uiColOffset= %d uiRowOffset= %d, uiWidth= %d uiHeight= %d\n",
                   L"CQORCamDevicePxl::SetImageArea", static_cast<int>(uiColOffset), static_cast<int>(uiRowOffset),
                   static_cast<int>(uiWidth), static_cast<int>(uiHeight));
  // Features take floats, which hold whole numbers exactly up to 16,777,216. The order must match
  // the one GetImageArea reads back.
  const float values[4] = {static_cast<float>(uiColOffset), static_cast<float>(uiRowOffset),
                           static_cast<float>(uiWidth), static_cast<float>(uiHeight)};
  // Any nonzero vendor result is reduced to -1, so the specific code does not reach the caller.
  return pPxl->SetFeature(FEATURE_ROI, FEATURE_FLAG_MANUAL, values, 4) != 0 ? -1 : 0;
}

int CQORCamDevicePxl::GetScanDirection(bool* pHInverted, bool* pVInverted) {
  if (pHInverted == nullptr || pVInverted == nullptr) {
    return -1;
  }
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  std::vector<float> values;
  // Horizontal comes first in the parameters and vertical second. One parameter is enough to
  // succeed.
  if (pPxl == nullptr || pPxl->GetFeatureParams(FEATURE_FLIP, values) != 0 || values.empty()) {
    return -1;
  }
  *pHInverted = values[0] != 0.0f;
  // With a single parameter *pVInverted is left as the caller set it, and the call still returns
  // 0.
  if (values.size() >= 2) {
    *pVInverted = values[1] != 0.0f;
  }
  return 0;
}

int CQORCamDevicePxl::SetScanDirection(bool bHInverted, bool bVInverted) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  const float values[2] = {bHInverted ? 1.0f : 0.0f, bVInverted ? 1.0f : 0.0f};
  // The || binds tighter than the conditional, so a null interface and a failed call both give -1,
  // and the null test stops the call from being made.
  return pPxl == nullptr || pPxl->SetFeature(FEATURE_FLIP, FEATURE_FLAG_MANUAL, values, 2) != 0 ? -1 : 0;
}

int CQORCamDevicePxl::GetSensorTemperature(int* pTemp) {
  if (pTemp == nullptr) {
    return -1;
  }
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  // Without an interface this returns 0 and a temperature of 0, where the other feature calls
  // return -1.
  if (pPxl == nullptr) {
    *pTemp = 0;
    return 0;
  }
  // The feature is a float but the caller gets an int, cut toward zero: 24.9 becomes 24 and -5.7
  // becomes -5.
  float fTemp = 0;
  if (pPxl->GetFeatureValue(FEATURE_SENSOR_TEMPERATURE, &fTemp) != 0) {
    return -1;
  }
  *pTemp = static_cast<int>(fTemp);
  return 0;
}

// ---- Controller registers -----------------------------------------------------------------

uint32_t CQORCamDevicePxl::GetControllerVersion(wchar_t* pText, uint32_t uiLength) {
  if (pText == nullptr || uiLength == 0) {
    return static_cast<uint32_t>(-1);
  }
  // Empties the text before the read, so a failed transfer leaves an empty string and not old
  // content.
  pText[0] = L'\0';
  uint32_t uiValue = 0;
  const int iResult = ReadDeviceReg(CONTROLLER, REG_CONTROLLER_VERSION, &uiValue);
  if (iResult != 0) {
    return static_cast<uint32_t>(iResult);
  }
  // The high 16 bits are the first number and the low 16 bits the second: 0x00010005 gives 1.5.
  // The longest result, 65535.65535, takes 12 characters with its terminator, so the cap of 32
  // never shortens it.
  std::swprintf(pText, std::min<uint32_t>(uiLength, 32), L"%d.%d", static_cast<int>(uiValue >> 16),
                static_cast<int>(uiValue & 0xFFFF));
  return 0;
}

int CQORCamDevicePxl::GetCoolerDutyCycle(uint32_t* pPercent) {
  if (pPercent == nullptr) {
    return 0;
  }
  uint32_t uiValue = 0;
  const int iResult = ReadDeviceReg(CONTROLLER, REG_COOLER_DUTY, &uiValue);
  // The register counts tenths of a percent and the division drops the remainder: 505 becomes 50.
  // After a failed read the output stays unchanged.
  if (iResult == 0) {
    *pPercent = uiValue / 10;
  }
  return iResult;
}

int CQORCamDevicePxl::GetFanEnable(bool* pEnable) {
  if (pEnable == nullptr) {
    return -1;
  }
  uint32_t uiValue = 0;
  const int iResult = ReadDeviceReg(CONTROLLER, REG_FAN, &uiValue);
  if (iResult == 0) {
    *pEnable = uiValue != 0;
  }
  return iResult;
}

int CQORCamDevicePxl::SetFanEnable(bool bEnable) { return WriteDeviceReg(CONTROLLER, REG_FAN, bEnable ? 1u : 0u); }

int CQORCamDevicePxl::GetHeaterPower(uint32_t* pPwrPercentage) {
  if (pPwrPercentage == nullptr) {
    return -1;
  }
  uint32_t uiValue = 0;
  const int iResult = ReadDeviceReg(CONTROLLER, REG_HEATER, &uiValue);
  // Same scale as the cooler duty, so a raw 999 is reported as 99.
  if (iResult == 0) {
    *pPwrPercentage = uiValue / 10;
  }
  return iResult;
}

int CQORCamDevicePxl::SetHeaterPower(uint32_t uiPwrPercentage) {
  // The limit is tested before the multiplication, so a huge argument cannot wrap around in 32
  // bits. 75 is written as 750, and 150 as 1000.
  return WriteDeviceReg(CONTROLLER, REG_HEATER, uiPwrPercentage > 100 ? 1000u : uiPwrPercentage * 10);
}

int CQORCamDevicePxl::GetTemperatures(double* pOtherTemp, double* pBaseTemp, double* pCoolerTemp) {
  (void)pOtherTemp;
  uint32_t uiBase = 0;
  uint32_t uiCooler = 0;
  // Each of the two reads takes the lock separately, so the pair is not one snapshot. The value is
  // signed: 0xFFFFD8F0 is -10000 and becomes -10.0.
  const int iBaseResult = ReadDeviceReg(CONTROLLER, REG_TEMPERATURE_OTHER, &uiBase);
  if (iBaseResult == 0 && pBaseTemp != nullptr) {
    *pBaseTemp = static_cast<int32_t>(uiBase) / 1000.0;
  }
  // Runs even when the first read failed, so the sensor value and its cache can still be refreshed
  // in a call that returns an error.
  const int iCoolerResult = ReadDeviceReg(CONTROLLER, REG_TEMPERATURE_SENSOR, &uiCooler);
  if (iCoolerResult == 0) {
    // Stored before the null check, so the cache follows the sensor even when the caller does not
    // ask for the value.
    m_iTemperature = static_cast<int32_t>(uiCooler);
    if (pCoolerTemp != nullptr) {
      *pCoolerTemp = static_cast<int32_t>(uiCooler) / 1000.0;
    }
  }
  // A failed first read must not be hidden by a good second one.
  return iBaseResult != 0 ? iBaseResult : iCoolerResult;
}

int CQORCamDevicePxl::GetTemperatureSetPoint(double* pSetPoint) {
  if (pSetPoint == nullptr) {
    return -1;
  }
  uint32_t uiValue = 0;
  const int iResult = ReadDeviceReg(CONTROLLER, REG_SET_POINT, &uiValue);
  if (iResult == 0) {
    // The cast to int32_t restores the sign; dividing the unsigned value would turn a set point
    // below zero into a number in the millions.
    m_iSetPoint = static_cast<int32_t>(uiValue);
    *pSetPoint = m_iSetPoint / 1000.0;
  }
  return iResult;
}

int CQORCamDevicePxl::SetTemperatureSetPoint(double dblSetPoint) {
  // Keeps the conversion below in range: one million times 1000 is 1,000,000,000, which fits in
  // int32_t. NaN needs its own test, because a comparison with it is false and would let it
  // through.
  if (!std::isfinite(dblSetPoint) || std::fabs(dblSetPoint) > 1e6) {
    return -1;
  }
  // Rounds to the nearest thousandth where a cast would cut off: -20.1236 is sent as -20124.
  const auto iValue = static_cast<int32_t>(std::lround(dblSetPoint * 1000.0));
  const int iResult = WriteDeviceReg(CONTROLLER, REG_SET_POINT, static_cast<uint32_t>(iValue));
  // The cache follows the register only when the write succeeded.
  if (iResult == 0) {
    m_iSetPoint = iValue;
  }
  return iResult;
}

// ---- Raw channels and registers -----------------------------------------------------------

int CQORCamDevicePxl::RecvResponse(uint8_t* pBuffer, uint32_t* pLength) {
  // At least one byte is required, because pBuffer[0] is read below to find the device.
  if (pBuffer == nullptr || pLength == nullptr || *pLength == 0) {
    return -1;
  }
  // The device id sits in the upper seven bits and the shift drops the lowest one. Both 0xC4 and
  // 0xC5 give 0x62, which is 'b' (98, the controller), and 0xAC gives 'V'. Other ids are refused
  // before the lock is taken.
  const char cDevice = static_cast<char>(pBuffer[0] >> 1);
  if (cDevice != 'b' && cDevice != 'V') {
    return -1;
  }
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  return pPxl == nullptr ? -1 : pPxl->RecvDeviceResponse(cDevice, pBuffer, *pLength);
}

int CQORCamDevicePxl::SendCommand(uint8_t* pPacket, uint32_t uiLength) {
  if (pPacket == nullptr || uiLength < 1) {
    return -1;
  }
  const char cDevice = static_cast<char>(pPacket[0] >> 1);
  if (cDevice != 'b' && cDevice != 'V') {
    return -1;
  }
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  // The selector byte has done its work and is left out: a packet of 5 bytes sends 4. A packet of
  // just the selector sends an empty payload.
  return pPxl == nullptr ? -1 : pPxl->SendDeviceData(cDevice, pPacket + 1, uiLength - 1);
}

int CQORCamDevicePxl::SendRecvCommand(uint8_t* pPacket, uint32_t uiLength, uint8_t* pReply, uint32_t* pReplyLength) {
  if (pPacket == nullptr || uiLength < 1 || pReply == nullptr || pReplyLength == nullptr) {
    return -1;
  }
  const char cDevice = static_cast<char>(pPacket[0] >> 1);
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  // Request and reply are one call under one hold of the lock, so no other command that takes
  // m_CmdMutex can slip in between, as it could between SendCommand and RecvResponse.
  return pPxl == nullptr ? -1 : pPxl->ExchangeDeviceData(cDevice, pPacket + 1, uiLength - 1, pReply, *pReplyLength);
}

int CQORCamDevicePxl::ReadDeviceReg(uint32_t uiDeviceId, uint32_t uiReg, uint32_t* pValue) {
  if (pValue == nullptr) {
    return -1;
  }
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  // The controller getters above depend on a nonzero result here to leave their outputs and caches
  // alone.
  return pPxl == nullptr ? -1 : pPxl->ReadRegister(uiDeviceId, uiReg, pValue);
}

int CQORCamDevicePxl::ReadDeviceRegEx(uint32_t uiDeviceId, uint32_t uiReg, uint8_t* pData, uint32_t* pLength) {
  if (pData == nullptr || pLength == nullptr) {
    return -1;
  }
  uint8_t reg[4];
  // The register number goes out with the highest byte first whatever the host's byte order:
  // 0x604AC is sent as 00 06 04 AC.
  kvrx::StoreBE32(reg, uiReg);
  // Only the low byte of the id survives the cast, so 98 becomes 'b'.
  const char cDevice = static_cast<char>(uiDeviceId);
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  return pPxl == nullptr ? -1 : pPxl->ExchangeDeviceData(cDevice, reg, sizeof(reg), pData, *pLength);
}

int CQORCamDevicePxl::RMWDeviceReg(uint32_t uiDeviceId, uint32_t uiReg, uint32_t uiValue, uint32_t uiMask) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  // Reading, changing and writing happen in one call under the lock. Separate ReadDeviceReg and
  // WriteDeviceReg calls would let another thread's write land in between and be lost.
  return pPxl == nullptr ? -1 : pPxl->RMWRegister(uiDeviceId, uiReg, uiValue, uiMask);
}

int CQORCamDevicePxl::WriteDeviceReg(uint32_t uiId) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  return pPxl == nullptr ? -1 : pPxl->SendDeviceControl(uiId, 0);
}

int CQORCamDevicePxl::WriteDeviceReg(uint32_t uiDeviceId, uint32_t uiReg, uint32_t uiValue) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  // The fan, heater and set point setters all end here. They convert their values first, so this
  // function passes the number on as given, with no scaling or range check.
  return pPxl == nullptr ? -1 : pPxl->WriteRegister(uiDeviceId, uiReg, uiValue);
}
