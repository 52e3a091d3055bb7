// Camera object: pixel format, scan direction, test image and tracking area,
// the readout settings that leave the frame geometry alone (the pixel depth
// enters the frame size).
#include "CFPGADevice.h"
#include "CQORCamDevice.h"
#include "DeviceHelpers.h"
#include "ICamDriverInterface.h"
#include "SensorTraits.h"

namespace {

using F = CFPGADevice;
constexpr uint32_t kFpga = CQORCamDevice::DEVICE_ID_FPGA;

// The depth code is the bit count less one, and the capability mask sets the bit of the same
// index: code 11 pairs with kBit12 = 1 << 11 = 0x800, code 15 with kBit16 = 1 << 15 = 0x8000.
constexpr uint32_t kDepthCode12 = 11;
constexpr uint32_t kDepthCode16 = 15;
// Depth and LSB position share the config register, so one mask covers both and they change in a
// single write.
constexpr uint32_t kPixelFormatMask = F::KVRX_FPGA_CONFIGREG_PIXELDEPTH_MASK | F::KVRX_FPGA_CONFIGREG_PIXELLSB_MASK;
// The LSB position has four bits; a larger argument loses its upper bits, so 0x12 is stored as 2.
constexpr uint32_t kPixelLsbField = 0xF;
constexpr uint32_t kBit12 = 1u << 11;
constexpr uint32_t kBit16 = 1u << 15;
constexpr uint32_t kScanMask = F::KVRX_FPGA_SENSOR7_HSCAN_MASK | F::KVRX_FPGA_SENSOR7_VSCAN_MASK;
constexpr uint32_t kTestImageMask = F::KVRX_FPGA_TESTREG_ENABLETESTPATTERN | F::KVRX_FPGA_TESTREG_FORMAT_ROWTYPE;
// A tracking offset word holds the row in 14 bits starting at bit 14, with the column below it.
// Row 100 gives 100 << 14 = 0x190000, and as a stop row 0x190000 | 2047 = 0x1907FF.
constexpr uint32_t kTrackingRowMask = 0x3FFF;
constexpr uint32_t kTrackingRowShift = 14;
// The tracking band always ends at this column.
constexpr uint32_t kTrackingStopColumn = 2047;

// The IMX183's second word: the pattern its sensor generates, by test image type.
bool Imx183PatternWord(KVRXTESTIMAGETYPE eType, uint32_t& uiWord) {
  // The switch works on the plain integer, so a value that is no named enumerator still reaches
  // the default. Types 0 and 1 and those above 7 have no word here: the result is false and uiWord
  // keeps what the caller put there.
  switch (static_cast<uint32_t>(eType)) {
    case 2:
      uiWord = F::KVRX_FPGA_IMX183_VERTICAL_TEST_PATTERN_MASK2;
      return true;
    case 3:
      uiWord = F::KVRX_FPGA_IMX183_HORIZONTAL_TEST_PATTERN_MASK2;
      return true;
    case 4:
      uiWord = F::KVRX_FPGA_IMX183_ALL_LOW_TEST_PATTERN_MASK2;
      return true;
    case 5:
      uiWord = F::KVRX_FPGA_IMX183_ALL_HIGH_TEST_PATTERN_MASK2;
      return true;
    case 6:
      uiWord = F::KVRX_FPGA_IMX183_REPEAT_L_H_TEST_PATTERN_MASK2;
      return true;
    case 7:
      uiWord = F::KVRX_FPGA_IMX183_REPEAT_H_L_TEST_PATTERN_MASK2;
      return true;
    default:
      return false;
  }
}

// Only the GSENSE frame classes unpack 12-bit pixels; every other sensor's
// frames are 16-bit words.
bool Unpacks12BitPixels(uint32_t uiDeviceType) {
  // The choice goes by frame class, not by device type. A class missing from this list makes
  // SetPixelFormat refuse 12-bit for its cameras, even if their capability mask offers it.
  switch (kvrx::TraitsOf(uiDeviceType).eFrameClass) {
    case kvrx::FrameClass::kGSense400:
    case kvrx::FrameClass::kGSense2020:
    case kvrx::FrameClass::kGSense4040:
    case kvrx::FrameClass::kGSense6060:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Plain and packed 12-bit share code 11, and both 16-bit formats share code 15, so the register
// cannot tell which of a pair was asked for. On an unknown format uiDepthCode is left unset.
int CQORCamDevice::PixelFormatToPixelDepth(KVRX_PIXEL_FORMAT ePixFormat, uint32_t& uiDepthCode) {
  switch (ePixFormat) {
    case KVRX_PIXEL_FORMAT_12BIT:
    case KVRX_PIXEL_FORMAT_12BIT_PACKED:
      uiDepthCode = kDepthCode12;
      return 0;
    case KVRX_PIXEL_FORMAT_16BIT:
    case KVRX_PIXEL_FORMAT_16BIT_ALT:
      uiDepthCode = kDepthCode16;
      return 0;
    default:
      return -1;
  }
}

// The inverse of SetPixelFormat, though not exact: depth code 15 reads as 16BIT and every other
// code as 12BIT_PACKED, so a camera set to 16BIT_ALT reports 16BIT. pPixelLSB may be null. On
// failure neither output is written.
int CQORCamDevice::GetPixelFormat(KVRX_PIXEL_FORMAT* pPixelDepth, uint32_t* pPixelLSB) {
  if (pPixelDepth == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  uint32_t uiConfig = 0;
  const int iResult = DoReadDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_CONFIG_REG, &uiConfig);
  if (iResult < 0) return iResult;
  *pPixelDepth = (uiConfig & F::KVRX_FPGA_CONFIGREG_PIXELDEPTH_MASK) == kDepthCode16 ? KVRX_PIXEL_FORMAT_16BIT
                                                                                     : KVRX_PIXEL_FORMAT_12BIT_PACKED;
  if (pPixelLSB != nullptr) {
    *pPixelLSB = (uiConfig & F::KVRX_FPGA_CONFIGREG_PIXELLSB_MASK) >> F::KVRX_FPGA_CONFIGREG_PIXELLSB_SHIFT;
  }
  return iResult;
}

int CQORCamDevice::SetPixelFormat(KVRX_PIXEL_FORMAT ePixFormat, uint32_t uiPixelLSB) {
  uint32_t uiDepthCode = 0;
  if (PixelFormatToPixelDepth(ePixFormat, uiDepthCode) < 0) return -1;
  // A depth the camera does not have, or whose frames no unpacker takes, is
  // refused before the camera is touched.
  const uint32_t uiDepthBit = uiDepthCode == kDepthCode16 ? kBit16 : kBit12;
  // This check and the next need only the stored capabilities, so they run without the command
  // lock.
  if ((m_caps.CapGetPixelDepths() & uiDepthBit) == 0) return -1;
  if (uiDepthCode == kDepthCode12 && !Unpacks12BitPixels(m_caps.CapGetDeviceType())) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  const uint32_t uiValue = uiDepthCode | (uiPixelLSB & kPixelLsbField) << F::KVRX_FPGA_CONFIGREG_PIXELLSB_SHIFT;
  // The read-modify-write keeps the other bits of the config register, and sends no write when
  // both fields already hold these values.
  return DoRMWDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_CONFIG_REG, uiValue, kPixelFormatMask);
}

// The camera offers one format: 16-bit when it has 16-bit pixels, else 12-bit.
int CQORCamDevice::GetSupportedPixelFormats(KVRX_PIXEL_FORMAT* pFormats, uint32_t* pCount) {
  // pCount is the room in pFormats on entry and the number of entries on return; with a null
  // pFormats it only receives the number available.
  const uint32_t uiDepths = m_caps.CapGetPixelDepths();
  KVRX_PIXEL_FORMAT eFormat = KVRX_PIXEL_FORMAT_16BIT;
  uint32_t uiEntries = 1;
  // The 16-bit flag wins when both are set: depths 0x8800 give 16BIT alone, 0x0800 gives
  // 12BIT_PACKED, and a mask with neither flag gives an empty list.
  if ((uiDepths & kBit16) == 0) {
    eFormat = KVRX_PIXEL_FORMAT_12BIT_PACKED;
    if ((uiDepths & kBit12) == 0) uiEntries = 0;
  }
  if (pCount == nullptr) return 0;
  if (pFormats == nullptr) {
    *pCount = uiEntries;
    return 0;
  }
  // Room for zero entries copies nothing and reports 0, which the caller cannot tell from a camera
  // without formats unless it asks with a null pFormats.
  const uint32_t uiCopied = *pCount < uiEntries ? *pCount : uiEntries;
  if (uiCopied > 0) pFormats[0] = eFormat;
  *pCount = uiCopied;
  return 0;
}

// The two bits have opposite senses: a set HSCAN bit means inverted, while a set VSCAN bit means
// not inverted. Both outputs are false after a failed read.
int CQORCamDevice::GetScanDirection(bool* pHInverted, bool* pVInverted) {
  if (pHInverted == nullptr || pVInverted == nullptr) return -1;
  *pHInverted = false;
  *pVInverted = false;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  uint32_t uiSensor7 = 0;
  const int iResult = DoReadDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_SENSOR_7_REG, &uiSensor7);
  if (iResult < 0) return iResult;
  *pHInverted = (uiSensor7 & F::KVRX_FPGA_SENSOR7_HSCAN_MASK) != 0;
  *pVInverted = (uiSensor7 & F::KVRX_FPGA_SENSOR7_VSCAN_MASK) == 0;
  return iResult;
}

int CQORCamDevice::SetScanDirection(bool bHInverted, bool bVInverted) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  // Uses the same senses as GetScanDirection: no inversion on either axis clears HSCAN and sets
  // VSCAN. Changing one method without the other would make the settings read back wrongly.
  const uint32_t uiValue =
      (bHInverted ? F::KVRX_FPGA_SENSOR7_HSCAN_MASK : 0) | (bVInverted ? 0 : F::KVRX_FPGA_SENSOR7_VSCAN_MASK);
  return DoRMWDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_SENSOR_7_REG, uiValue, kScanMask);
}

int CQORCamDevice::GetTestImageEnable(bool* pEnable, KVRXTESTIMAGETYPE* pFormat) {
  if (pEnable == nullptr || pFormat == nullptr) return -1;
  // The IMX183's own test image cannot be read back.
  if (m_caps.CapGetDeviceType() == KVRX_CAM_DEVICE_TYPE_IMX183) {
    *pEnable = false;
    return 0;
  }
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  uint32_t uiTest = 0;
  const int iResult = DoReadDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_TEST_REG, &uiTest);
  if (iResult < 0) return iResult;
  if (uiTest & F::KVRX_FPGA_TESTREG_ENABLETESTPATTERN) *pEnable = true;
  if (uiTest & F::KVRX_FPGA_TESTREG_FORMAT_ROWTYPE) *pFormat = static_cast<KVRXTESTIMAGETYPE>(0);
  return iResult;
}

// The IMX183 takes two words written to its sensor register, a mode and a pattern; other sensors
// have an enable bit and a format bit in the FPGA test register.
int CQORCamDevice::SetTestImageEnable(bool bEnable, KVRXTESTIMAGETYPE eFormat) {
  if (m_caps.CapGetDeviceType() == KVRX_CAM_DEVICE_TYPE_IMX183) {
    uint32_t uiMode = F::KVRX_FPGA_IMX183_NORMAL_IMAGE_MASK;
    uint32_t uiPattern = F::KVRX_FPGA_IMX183_NORMAL_IMAGE_MASK2;
    if (bEnable) {
      // An unsupported pattern is refused before anything is sent. When the test image is being
      // switched off, eFormat is not looked at.
      if (!Imx183PatternWord(eFormat, uiPattern)) return -1;
      uiMode = F::KVRX_FPGA_IMX183_TEST_IMAGE_MASK;
    }
    kvrx::MutexHold cmdLock(m_CmdMutex);
    if (!m_pCamDriver) return -1;
    // Both words go to the same register, so their order is what tells them apart. The lock is
    // held across the pair to keep another thread's command from coming between them.
    DoWriteDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_IMX183_SENSOR_REGISTER, uiMode);
    return DoWriteDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_IMX183_SENSOR_REGISTER, uiPattern);
  }
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  // Type 0 selects the row format and any other type clears that bit, whether or not the pattern
  // is enabled.
  const uint32_t uiValue = (bEnable ? F::KVRX_FPGA_TESTREG_ENABLETESTPATTERN : 0) |
                           (static_cast<uint32_t>(eFormat) == 0 ? F::KVRX_FPGA_TESTREG_FORMAT_ROWTYPE : 0);
  return DoRMWDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_TEST_REG, uiValue, kTestImageMask);
}

// The start row goes out first, and the stop row follows only if that write succeeded. Rows keep
// their low 14 bits, so 16384 becomes row 0; the start column is 0.
int CQORCamDevice::SetTrackingArea(uint32_t uiStartRow, uint32_t uiEndRow) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  int iResult = DoWriteDeviceReg(pDriver, kFpga, F::KVRX_FPGA_FOCUS_FRAME_START_OFFSET_REG,
                                 (uiStartRow & kTrackingRowMask) << kTrackingRowShift);
  if (iResult >= 0) {
    iResult = DoWriteDeviceReg(pDriver, kFpga, F::KVRX_FPGA_FOCUS_FRAME_STOP_OFFSET_REG,
                               (uiEndRow & kTrackingRowMask) << kTrackingRowShift | kTrackingStopColumn);
  }
  return iResult;
}

// The count is written whole, without a mask or a range check; the rows come separately from
// SetTrackingArea.
int CQORCamDevice::SetTrackingAreaEnable(uint32_t uiNumTrackingFrames) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  return DoWriteDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_FOCUS_FRAME_NUM_REG, uiNumTrackingFrames);
}
