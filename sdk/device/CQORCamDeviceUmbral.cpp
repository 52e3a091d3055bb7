// Camera object of the Umbral CCD cameras: binning, row window and first bin
// of the camera FPGA, readout quadrants, mode, test image, frame size from the
// binned-pixel register and the image pipe timeout from the pixel clock.
#include "CQORCamDeviceUmbral.h"

#include <cstdint>
#include <limits>

#include "CFPGADevice.h"
#include "DeviceHelpers.h"
#include "FrameLayouts.h"
#include "ICamDriverInterface.h"
#include "Log.h"

namespace {

using F = CFPGADevice;
constexpr uint32_t kFpga = CQORCamDevice::DEVICE_ID_FPGA;

constexpr uint32_t kReadoutAll = KVRX_SENSREADCFG_ALL_QUADRANTS;
// Binning, window and binned-pixel registers are all packed in two 16-bit halves: the vertical
// value (factor, row or row count) in the high half, the horizontal one in the low half.
constexpr uint32_t kFieldMask = 0xFFFF;
constexpr uint32_t kHighShift = 16;
constexpr uint32_t kQuadrantsPerFrame = 4;
constexpr uint32_t kTestPatternMask = 0x6;
// The mask covers two bits but the on value sets just one of them, so enabling also clears the
// other, and disabling clears both.
constexpr uint32_t kTestPatternOn = 0x2;

// TPC_SELECT: clocks per pixel minus 1, row delay in microseconds, pixel clock.
constexpr uint32_t kClocksPerPixelMask = 0xFF;
constexpr uint32_t kRowDelayShift = 20;
constexpr uint32_t kRowDelayMask = 0xF;
// Pixel clock codes 0 to 3; code 3 runs at 24 MHz as code 0 does.
constexpr double kPixelClockHz[4] = {24000000.0, 48000000.0, 96000000.0, 24000000.0};

// Each register packs four one-byte delays in microseconds; GetVerticalDelays adds up all sixteen.
constexpr uint32_t kVerticalDelayRegs[] = {
    F::KVRX_FPGA_VERTICAL_STATE_MACHINE_DELAY_1, F::KVRX_FPGA_VERTICAL_STATE_MACHINE_DELAY_2,
    F::KVRX_FPGA_VERTICAL_STATE_MACHINE_DELAY_3, F::KVRX_FPGA_VERTICAL_STATE_MACHINE_DELAY_4};

// Slack in milliseconds added to the computed frame time; DoUpdateImagePipeTransferTimeout picks
// one by whether the external trigger is enabled.
constexpr uint32_t kTriggeredMarginMs = 1000;
constexpr uint32_t kFreeRunMarginMs = 10000;

// Accepts a single amplifier bit or the all-quadrants code. Anything else, such as 3 for two
// amplifiers, must not reach the readout register or the unpack geometry unless it is that code.
bool IsValidReadout(uint32_t uiReadout) {
  return uiReadout == 1 || uiReadout == 2 || uiReadout == 4 || uiReadout == 8 || uiReadout == kReadoutAll;
}

// Rounds up without adding uiBin - 1 first, so a large count cannot overflow: 10 by 4 gives 2 + 1
// = 3. uiBin must not be 0.
uint32_t CeilDiv(uint32_t uiCount, uint32_t uiBin) { return uiCount / uiBin + (uiCount % uiBin != 0 ? 1 : 0); }

// The size of the first bin along one axis: what is left over, or a whole bin.
uint32_t FirstBin(uint32_t uiCount, uint32_t uiBin) {
  // 10 rows binned by 4 leave 2, so the first bin holds 2 rows and two whole bins follow, which
  // makes the 3 bins CeilDiv counts. 8 rows by 4 leave nothing, and the first bin is a whole one
  // of 4. uiBin must not be 0.
  const uint32_t uiRest = uiCount % uiBin;
  return uiRest == 0 ? uiBin : uiRest;
}

}  // namespace

CQORCamDeviceUmbral::~CQORCamDeviceUmbral() = default;

// ---- Readout configuration ------------------------------------------------------

int CQORCamDeviceUmbral::DoGetReadout(uint32_t& uiReadout) {
  // The output is 0 after a failed read. The field is returned as the register holds it, without a
  // check by IsValidReadout, and no lock is taken here: the callers hold m_CmdMutex.
  uiReadout = 0;
  uint32_t uiValue = 0;
  const int iResult = DoReadDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_SENSOR_READOUT_REG, &uiValue);
  if (iResult >= 0) uiReadout = (uiValue & F::KVRX_FPGA_CB_SENSOR_READOUT_MASK) >> F::KVRX_FPGA_CB_SENSOR_READOUT_SHIFT;
  return iResult;
}

int CQORCamDeviceUmbral::GetSensorReadoutConfiguration(KVRXSENSREADCFG* pReadCfg) {
  if (pReadCfg == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  uint32_t uiReadout = 0;
  const int iResult = DoGetReadout(uiReadout);
  if (iResult >= 0) *pReadCfg = static_cast<KVRXSENSREADCFG>(uiReadout);
  return iResult;
}

// The steps depend on each other. The row window is mirrored according to the readout, so it is
// rewritten for the same image area; UpdateFirstBin then reads that window back from the
// registers; and the timeout changes because four amplifiers each read half the columns and half
// the rows.
int CQORCamDeviceUmbral::SetSensorReadoutConfiguration(KVRXSENSREADCFG eReadCfg) {
  const auto uiReadout = static_cast<uint32_t>(eReadCfg);
  if (!IsValidReadout(uiReadout)) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  int iResult = DoRMWDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_SENSOR_READOUT_REG,
                               uiReadout << F::KVRX_FPGA_CB_SENSOR_READOUT_SHIFT, F::KVRX_FPGA_CB_SENSOR_READOUT_MASK);
  if (iResult < 0) return iResult;
  uint32_t uiCol = 0, uiRow = 0, uiWidth = 0, uiHeight = 0;
  iResult = DoGetImageArea(uiCol, uiRow, uiWidth, uiHeight);
  if (iResult < 0) return iResult;
  iResult = SetCalculatedStartStop(uiReadout, uiRow, uiHeight);
  if (iResult >= 0) {
    UpdateFirstBin(uiReadout);
    DoUpdateImagePipeTransferTimeout(uiReadout);
  }
  return iResult;
}

// ---- Binning and image area -------------------------------------------------------

int CQORCamDeviceUmbral::SetBinning(uint32_t uiXBin, uint32_t uiYBin) {
  // Half the width is what one amplifier reads per row in the four-quadrant readout, so a wider
  // bin could not be filled there.
  const uint32_t uiHalfWidth = m_caps.CapGetMaxImageWidth() / 2;
  if (uiXBin > uiHalfWidth) {
    m_pLog->log(LOG_ERROR, L"%s: Invalid Horizontal Binning 0x%x, max is= 0x%x...\n",
                L"CQORCamDeviceUmbral::SetBinning", uiXBin, uiHalfWidth);
    return -1;
  }
  // A zero factor would divide the first-bin counts by zero, and a vertical
  // factor beyond its 16 bits would be stored as another factor.
  if (uiXBin == 0 || uiYBin == 0 || uiXBin > kFieldMask || uiYBin > kFieldMask) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  // A vertical factor of 2 with a horizontal factor of 4 is stored as 0x20004. This write has to
  // come before UpdateFirstBin, which takes the factors from the register and not from the
  // arguments.
  int iResult = DoWriteDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_BINNING_REG, uiYBin << kHighShift | uiXBin);
  if (iResult < 0) return iResult;
  uint32_t uiReadout = 0;
  iResult = DoGetReadout(uiReadout);
  if (iResult < 0) return iResult;
  uint32_t uiCol = 0, uiRow = 0, uiWidth = 0, uiHeight = 0;
  iResult = DoGetImageArea(uiCol, uiRow, uiWidth, uiHeight);
  if (iResult < 0) return iResult;
  iResult = SetCalculatedStartStop(uiReadout, uiRow, uiHeight);
  if (iResult >= 0) UpdateFirstBin(uiReadout);
  return iResult;
}

int CQORCamDeviceUmbral::SetImageArea(uint32_t uiColOffset, uint32_t uiRowOffset, uint32_t uiWidth, uint32_t uiHeight,
                                      bool bSoftwareROI) {
  // Held over the base operation and the register writes that follow, so that no other command
  // holding this mutex sees the new area with the old row window.
  kvrx::MutexHold cmdLock(m_CmdMutex);
  // The base operation checks the area and runs the base worker.
  int iResult = CQORCamDevice::SetImageArea(uiColOffset, uiRowOffset, uiWidth, uiHeight, bSoftwareROI);
  if (iResult < 0) return iResult;
  uint32_t uiReadout = 0;
  iResult = DoGetReadout(uiReadout);
  if (iResult < 0) return iResult;
  SetCalculatedStartStop(uiReadout, uiRowOffset, uiHeight);
  UpdateFirstBin(uiReadout);
  return iResult;
}

// Turns the image area into the rows an amplifier has to read and writes them as inclusive start
// and stop values. The start column is always 0 and the stop column is the last one of the
// amplifier's line, so the column offset plays no part. Example for H = 1000, offset 100, height
// 200: readouts 4 and 8 get rows 100 to 299, readouts 1 and 2 get rows 700 to 899. UpdateFirstBin
// reads both registers back, so it must run after this.
int CQORCamDeviceUmbral::SetCalculatedStartStop(uint32_t uiReadout, uint32_t uiRowOffset, uint32_t uiHeight) {
  const uint32_t W = m_caps.CapGetMaxImageWidth();
  const uint32_t H = m_caps.CapGetMaxImageHeight();
  const uint32_t R = uiRowOffset;
  const uint32_t h = uiHeight;
  uint32_t uiStart = 0;
  uint32_t uiStop = 0;
  if (uiReadout == 4 || uiReadout == 8) {
    uiStart = R << kHighShift;
    uiStop = (R + h - 1) << kHighShift | (W - 1);
  } else if (uiReadout == kReadoutAll) {
    // Each amplifier reads half the width; the lower two mirror the rows of
    // the upper two, so the window is the upper half's share of the area.
    const uint32_t uiHalf = H / 2;
    const uint32_t uiLastColumn = W / 2 - 1;
    if (R > uiHalf) {
      uiStart = (H - R - h) << kHighShift;
      uiStop = (H - R - 1) << kHighShift | uiLastColumn;
    } else if (R + h - 1 <= uiHalf) {
      uiStart = R << kHighShift;
      uiStop = (R + h - 1) << kHighShift | uiLastColumn;
    } else {
      // An area across the middle must be read up to the centre line by both halves, starting at
      // whichever edge lies farther out. With H = 1000, offset 400 and height 300, the mirrored
      // edge is 300, so each half reads rows 300 to 499, and the window covers more than was asked
      // for at the top.
      const uint32_t uiMirrored = H - R - h;
      uiStart = (R < uiMirrored ? R : uiMirrored) << kHighShift;
      uiStop = (uiHalf - 1) << kHighShift | uiLastColumn;
    }
  } else {
    // The amplifiers of readouts 1 and 2 count rows from the far edge.
    uiStart = (H - R - h) << kHighShift;
    uiStop = (H - R - 1) << kHighShift | (W - 1);
  }
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  int iResult = DoWriteDeviceReg(pDriver, kFpga, F::KVRX_FPGA_CALCULATED_START_REG, uiStart);
  if (iResult >= 0) iResult = DoWriteDeviceReg(pDriver, kFpga, F::KVRX_FPGA_CALCULATED_STOP_REG, uiStop);
  m_pLog->log(LOG_TRACE, L"%s: Calculated Start= 0x%x, Stop= 0x%x...\n", L"CQORCamDeviceUmbral::SetCalculatedStartStop",
              uiStart, uiStop);
  return iResult;
}

// Derives the size of the first bin and the number of binned pixels from the binning, start and
// stop registers, so all three must be current before the call. The counts written here are what
// ComputeFrameSize and ComputeFrameSizePixels later read back, which ties the frame size to this
// step.
int CQORCamDeviceUmbral::UpdateFirstBin(uint32_t uiReadout) {
  static const wchar_t* const kName = L"CQORCamDeviceUmbral::UpdateFirstBin";
  m_pLog->log(LOG_TRACE, L"%s: ENTERED...\n", kName);
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  const uint32_t W = m_caps.CapGetMaxImageWidth();
  // These defaults, unbinned and without dummy pixels, stand when the reads below fail.
  uint32_t x = 1;
  uint32_t y = 1;
  uint32_t uiPre = 0;
  uint32_t uiPost = 0;
  uint32_t uiAreaHeight = 0;
  uint32_t uiBinning = 0;
  if (DoReadDeviceReg(pDriver, kFpga, F::KVRX_FPGA_BINNING_REG, &uiBinning) >= 0) {
    x = uiBinning & kFieldMask;
    y = uiBinning >> kHighShift;
    uint32_t uiPreRef = 0;
    uint32_t uiPostRef = 0;
    if (DoGetRefRows(uiPreRef, uiPostRef) >= 0) {
      const uint32_t uiDummy = m_caps.CapGetRowDummyPixels();
      // The capability packs two counts in one value: dummy pixels before the line in the high
      // half, those after it in the low half.
      uiPre = uiDummy >> kHighShift;
      uiPost = uiDummy & kFieldMask;
      uint32_t uiCol = 0, uiRow = 0, uiWidth = 0;
      DoGetImageArea(uiCol, uiRow, uiWidth, uiAreaHeight);
    }
  }
  m_pLog->log(LOG_TRACE, L"%s: Got xBin= 0x%x, yBin= 0x%x...\n", kName, x, y);
  // A factor of 0 reads out unbinned, as the base camera's binning fields do.
  if (x == 0) x = 1;
  if (y == 0) y = 1;

  uint32_t n = uiAreaHeight;
  uint32_t uiStart = 0;
  uint32_t uiStop = 0;
  int iResult = DoReadDeviceReg(pDriver, kFpga, F::KVRX_FPGA_CALCULATED_START_REG, &uiStart);
  if (iResult >= 0) iResult = DoReadDeviceReg(pDriver, kFpga, F::KVRX_FPGA_CALCULATED_STOP_REG, &uiStop);
  if (iResult < 0) {
    m_pLog->log(LOG_TRACE, L"%s: LEAVING...\n", kName);
    return iResult;
  }
  // Both rows are inclusive, hence the + 1: rows 300 to 499 are 200 rows. In the four-quadrant
  // readout this is the count for one quadrant, not for the whole image.
  n = (uiStop >> kHighShift) - (uiStart >> kHighShift) + 1;

  uint32_t uiFirstBin = 0;
  uint32_t uiBinnedPixels = 0;
  if (uiReadout == kReadoutAll) {
    const uint32_t uiColumns = W / 2 + uiPre;
    // The constant for 1x1 equals what FirstBin would give, since every count divides by 1 and
    // leaves a whole bin of 1 on both axes.
    uiFirstBin = (x == 1 && y == 1) ? 0x10001 : FirstBin(n, y) << kHighShift | FirstBin(uiColumns, x);
    uiBinnedPixels = CeilDiv(n, y) << kHighShift | CeilDiv(uiColumns, x);
  } else {
    // Halving and doubling drops the last column of an odd width, as DoGetUnpackedImagePixels does
    // for its geometry.
    const uint32_t uiColumns = (W / 2) * 2 + uiPre;
    uiFirstBin = FirstBin(n, y) << kHighShift | FirstBin(uiColumns, x);
    // The trailing dummy pixels start a bin of their own, so they are rounded up apart from the
    // line. 1010 columns and 6 trailing pixels binned by 4 give 253 + 2 = 255, where a joint count
    // of 1016 would give 254.
    uiBinnedPixels = CeilDiv(n, y) << kHighShift | (CeilDiv(uiColumns, x) + CeilDiv(uiPost, x));
  }
  iResult = DoWriteDeviceReg(pDriver, kFpga, F::KVRX_FPGA_FIRST_BINSIZE_REG, uiFirstBin);
  m_pLog->log(LOG_TRACE, L"%s: First Bin set to 0x%x\n", kName, uiFirstBin);
  if (iResult >= 0) {
    iResult = DoWriteDeviceReg(pDriver, kFpga, F::KVRX_FPGA_FIRST_BINNED_PIXELS_REG, uiBinnedPixels);
    m_pLog->log(LOG_TRACE, L"%s: Num Binned pixels= 0x%x\n", kName, uiBinnedPixels);
  }
  m_pLog->log(LOG_TRACE, L"%s: LEAVING...\n", kName);
  return iResult;
}

// ---- Frame size ---------------------------------------------------------------------

int CQORCamDeviceUmbral::DoGetBinnedFrame(uint32_t& uiBits, uint32_t& uiReadout, uint32_t& uiBinnedPixels) {
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  uint32_t uiPreRef = 0;
  uint32_t uiPostRef = 0;
  uint32_t uiBinning = 0;
  int iResult = DoGetRefRows(uiPreRef, uiPostRef);
  if (iResult >= 0) iResult = DoReadDeviceReg(pDriver, kFpga, F::KVRX_FPGA_BINNING_REG, &uiBinning);
  if (iResult >= 0) iResult = DoGetPixelSize(uiBits);
  if (iResult >= 0) iResult = DoGetReadout(uiReadout);
  if (iResult >= 0) iResult = DoReadDeviceReg(pDriver, kFpga, F::KVRX_FPGA_FIRST_BINNED_PIXELS_REG, &uiBinnedPixels);
  return iResult;
}

int CQORCamDeviceUmbral::ComputeFrameSize() {
  if (!m_pCamDriver) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  m_bMetaDataInFrame = true;
  uint32_t uiBits = 0;
  uint32_t uiReadout = 0;
  uint32_t uiBinnedPixels = 0;
  const int iResult = DoGetBinnedFrame(uiBits, uiReadout, uiBinnedPixels);
  if (iResult < 0) return iResult;
  const uint32_t uiWidth = uiBinnedPixels & kFieldMask;
  const uint32_t uiHeight = uiBinnedPixels >> kHighShift;
  // The register counts one quadrant, and each quadrant is rounded up to whole bytes before the
  // multiplication: 12 bits at 3 x 3 pixels are 108 bits or 14 bytes, so four quadrants take 56
  // bytes and not 54.
  const uint32_t uiImages = uiReadout == kReadoutAll ? kQuadrantsPerFrame : 1;
  // A register the camera left inconsistent must not wrap to a small size.
  const uint64_t ullBytes = (uint64_t{uiBits} * uiWidth * uiHeight + 7) / 8 * uiImages + m_caps.CapGetMetaDataSize();
  // The first test protects the 32-bit product in DoComputeFrameSizeFromPixelSize, the second the
  // int this method returns. 16 bits at 20000 x 20000 make 6.4 billion bits, more than 32 bits
  // hold, and are refused.
  if (uint64_t{uiBits} * uiWidth * uiHeight > std::numeric_limits<uint32_t>::max() ||
      ullBytes > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
    return -1;
  }
  const int iSize = DoComputeFrameSizeFromPixelSize(uiBits, uiWidth, uiHeight) * static_cast<int>(uiImages) +
                    static_cast<int>(m_caps.CapGetMetaDataSize());
  // The camera sends the frame as computed: what a receive takes, and what
  // the caller gets.
  DoSetFrameSizes(static_cast<uint32_t>(iSize), static_cast<uint32_t>(iSize));
  return iSize;
}

// Width and height describe one quadrant in the four-quadrant readout, while the result counts the
// pixels of all four: 1010 x 500 returns 2020000. Either pointer may be null, and both outputs are
// filled even if the total is too large and -1 is returned.
int CQORCamDeviceUmbral::ComputeFrameSizePixels(uint32_t* pWidth, uint32_t* pHeight) {
  if (!m_pCamDriver) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  uint32_t uiBits = 0;
  uint32_t uiReadout = 0;
  uint32_t uiBinnedPixels = 0;
  const int iResult = DoGetBinnedFrame(uiBits, uiReadout, uiBinnedPixels);
  if (iResult < 0) return iResult;
  const uint32_t uiWidth = uiBinnedPixels & kFieldMask;
  const uint32_t uiHeight = uiBinnedPixels >> kHighShift;
  if (pWidth != nullptr) *pWidth = uiWidth;
  if (pHeight != nullptr) *pHeight = uiHeight;
  const uint64_t ullPixels = uint64_t{uiWidth} * uiHeight * (uiReadout == kReadoutAll ? kQuadrantsPerFrame : 1);
  if (ullPixels > static_cast<uint64_t>(std::numeric_limits<int>::max())) return -1;
  return static_cast<int>(ullPixels);
}

// Counts the pixels of the image after unpacking, which sizes the stacker. It works from the
// registers, so the window must have been written first; the caller holds m_CmdMutex, and the
// output stays 0 on failure.
int CQORCamDeviceUmbral::DoGetUnpackedImagePixels(uint64_t& uiPixels) {
  uiPixels = 0;
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  uint32_t uiReadout = 0;
  uint32_t uiBinning = 0;
  uint32_t uiStart = 0;
  uint32_t uiStop = 0;
  int iResult = DoGetReadout(uiReadout);
  if (iResult >= 0) iResult = DoReadDeviceReg(pDriver, kFpga, F::KVRX_FPGA_BINNING_REG, &uiBinning);
  if (iResult >= 0) iResult = DoReadDeviceReg(pDriver, kFpga, F::KVRX_FPGA_CALCULATED_START_REG, &uiStart);
  if (iResult >= 0) iResult = DoReadDeviceReg(pDriver, kFpga, F::KVRX_FPGA_CALCULATED_STOP_REG, &uiStop);
  if (iResult < 0) return iResult;
  const uint32_t uiFirstRow = uiStart >> kHighShift;
  const uint32_t uiLastRow = uiStop >> kHighShift;
  // A stop row before the start row would make the unsigned row count below wrap to a huge number.
  if (uiLastRow < uiFirstRow || !IsValidReadout(uiReadout)) return -1;
  // The frame's block carries the same settings, from which the unpack takes
  // its geometry.
  const bool bFour = uiReadout == kReadoutAll;
  const uint32_t W = m_caps.CapGetMaxImageWidth();
  const uint32_t uiDummy = m_caps.CapGetRowDummyPixels();
  const kvrx::Quadrants quadrants{bFour || (uiReadout & 8) != 0, bFour || (uiReadout & 4) != 0,
                                  bFour || (uiReadout & 2) != 0, bFour || (uiReadout & 1) != 0};
  const kvrx::UmbralGeometry u = kvrx::UmbralGeometry::Make(
      bFour ? W / 2 : (W / 2) * 2, uint64_t{uiLastRow} - uiFirstRow + 1, uiDummy >> kHighShift, uiDummy & kFieldMask,
      uiBinning & kFieldMask, uiBinning >> kHighShift, quadrants);
  uiPixels = u.Pixels();
  return 0;
}

// ---- Stacking ---------------------------------------------------------------------------

int CQORCamDeviceUmbral::StackerInitialize() {
  if (!m_pCamDriver) return -1;
  uint64_t uiPixels = 0;
  {
    // The lock covers just the register reads; it is released before the stacker is set up, which
    // needs nothing but the pixel count.
    kvrx::MutexHold cmdLock(m_CmdMutex);
    const int iResult = DoGetUnpackedImagePixels(uiPixels);
    if (iResult < 0) return iResult;
  }
  return DoStackerInitialize(uiPixels);
}

// ---- Mode and test image --------------------------------------------------------------

int CQORCamDeviceUmbral::SetMode(uint32_t uiModeIndex) {
  if (!m_pCamDriver) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  int iResult = DoSelectMode(uiModeIndex, L"CQORCamDeviceUmbral::SetMode");
  if (iResult < 0) return iResult;
  uint32_t uiReadout = 0;
  // The timeout is worked out again after the mode is selected, from the clock and delay registers
  // as they then stand.
  iResult = DoGetReadout(uiReadout);
  if (iResult >= 0) DoUpdateImagePipeTransferTimeout(uiReadout);
  return iResult;
}

// The image type is ignored: there is one pattern, switched on or off.
int CQORCamDeviceUmbral::SetTestImageEnable(bool bEnable, KVRXTESTIMAGETYPE) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  return DoRMWDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_TEST_REG, bEnable ? kTestPatternOn : 0,
                        kTestPatternMask);
}

// ---- Trigger, shutter and the image pipe timeout ----------------------------------------

int CQORCamDeviceUmbral::SetExternalTriggerEnable(uint32_t uiFrameCount, ext_trigger_info_t* pInfo) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  const int iResult = CQORCamDevice::SetExternalTriggerEnable(uiFrameCount, pInfo);
  if (iResult < 0) return iResult;
  // This takes m_CmdMutex again while it is already held here, so the mutex has to be recursive.
  // The timeout must follow the base call because its margin depends on the trigger state.
  return UpdateImagePipeTransferTimeout();
}

int CQORCamDeviceUmbral::SetShutterDelays(uint32_t uiOpenDelay, int iCloseDelay) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  const int iResult = CQORCamDevice::SetShutterDelays(uiOpenDelay, iCloseDelay);
  if (iResult < 0) return iResult;
  // Both shutter delays are part of the frame time, so the timeout is renewed once the base call
  // has accepted them.
  return UpdateImagePipeTransferTimeout();
}

int CQORCamDeviceUmbral::UpdateImagePipeTransferTimeout() {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  uint32_t uiReadout = 0;
  const int iResult = DoGetReadout(uiReadout);
  if (iResult < 0) return iResult;
  return DoUpdateImagePipeTransferTimeout(uiReadout);
}

// Adds the four bytes of each register: 0x04030201 contributes 4 + 3 + 2 + 1 = 10 microseconds.
// After a failed read the output holds a partial sum and must not be used.
int CQORCamDeviceUmbral::GetVerticalDelays(uint32_t& uiMicroseconds) {
  uiMicroseconds = 0;
  for (const uint32_t uiReg : kVerticalDelayRegs) {
    uint32_t uiValue = 0;
    const int iResult = DoReadDeviceReg(m_pCamDriver.get(), kFpga, uiReg, &uiValue);
    if (iResult < 0) return iResult;
    for (int i = 0; i < 4; ++i) uiMicroseconds += (uiValue >> (8 * i)) & 0xFF;
  }
  return 0;
}

// Estimates the time to read the full sensor, whatever the binning or image area, which is why
// changing those does not call it. 2000 columns at 12 clocks and 24 MHz take 1 ms; with 0.1 ms of
// vertical delay and 1000 rows that is about 1.1 s, and the free-running margin brings the timeout
// to about 11100 ms. The caller holds m_CmdMutex.
int CQORCamDeviceUmbral::DoUpdateImagePipeTransferTimeout(uint32_t uiReadout) {
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  if (pDriver == nullptr) return -1;
  uint32_t uiVerticalUs = 0;
  int iResult = GetVerticalDelays(uiVerticalUs);
  if (iResult < 0) return iResult;
  uint32_t uiTpc = 0;
  iResult = DoReadDeviceReg(pDriver, kFpga, F::KVRX_FPGA_TPC_SELECT_REG, &uiTpc);
  if (iResult < 0) return iResult;
  const double dblPixelPeriod =
      1.0 / kPixelClockHz[(uiTpc & F::KVRX_FPGA_CLOCK_FREQ_MUX_MASK) >> F::KVRX_FPGA_CLOCK_FREQ_MUX_SHIFT];
  const double dblClocksPerPixel = static_cast<double>((uiTpc & kClocksPerPixelMask) + 1);
  const double dblRowDelay = static_cast<double>((uiTpc >> kRowDelayShift) & kRowDelayMask) / 1000000.0;
  const double dblVertical = static_cast<double>(uiVerticalUs) / 1000000.0;

  const uint32_t W = m_caps.CapGetMaxImageWidth();
  const uint32_t H = m_caps.CapGetMaxImageHeight();
  const double dblColumns = static_cast<double>(uiReadout == kReadoutAll ? W / 2 : W);
  const double dblRows = static_cast<double>(uiReadout == kReadoutAll ? H / 2 : H);

  uint32_t uiOpenMs = 0;
  int iCloseMs = 0;
  GetShutterDelays(uiOpenMs, iCloseMs);
  double dblSeconds = (dblColumns * dblClocksPerPixel * dblPixelPeriod + dblRowDelay + dblVertical) * dblRows +
                      static_cast<double>(uiOpenMs) / 1000.0;
  // The close delay is signed, and a negative one does not shorten the timeout.
  if (iCloseMs > 0) dblSeconds += static_cast<double>(iCloseMs) / 1000.0;

  // Zeroed first, so the trigger counts as disabled, with the longer margin, unless the query sets
  // it.
  ext_trigger_info_t trigger{};
  DoGetExternalTriggerEnable(&trigger);
  const uint32_t uiMarginMs = trigger.bEnable ? kTriggeredMarginMs : kFreeRunMarginMs;
  // Capping the frame time at INT_MAX minus the margin keeps the sum within an int, which the log
  // line casts it to, and avoids converting a double too large for uint32_t, which is undefined.
  const double dblMaxFrameMs = static_cast<double>(std::numeric_limits<int>::max() - uiMarginMs);
  const double dblFrameMs = dblSeconds * 1000.0;
  const uint32_t uiTimeoutMs =
      (dblFrameMs < dblMaxFrameMs ? static_cast<uint32_t>(dblFrameMs) : static_cast<uint32_t>(dblMaxFrameMs)) +
      uiMarginMs;
  m_pLog->log(LOG_TRACE, L"%s: USB Transfer Timeout set to %d msecs\n",
              L"CQORCamDeviceUmbral::DoUpdateImagePipeTransferTimeout", static_cast<int>(uiTimeoutMs));
  pDriver->SetImagePipeTransferTimeout(uiTimeoutMs);
  return iResult;
}
