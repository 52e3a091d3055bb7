// Camera object: frame geometry (image area, binning, reference rows, dummy
// pixels, pixel depth), the frame size in bytes and pixels, and on the fibre
// link the host card's line and frame geometry.
//
// Every setting lives in a camera register; the object keeps only the image
// area its ROI processor holds.

#include "CFPGADevice.h"
#include "CQORCamDevice.h"
#include "ByteOrder.h"
#include "Log.h"
#include "CROIProcessor.h"
#include "DeviceHelpers.h"
#include "FileFormatSizes.h"
#include "ICamDriverInterface.h"
#include "SensorTraits.h"

namespace {

using F = CFPGADevice;
constexpr uint32_t kFpga = CQORCamDevice::DEVICE_ID_FPGA;

constexpr uint32_t kAreaFieldMask = 0x3FFF;
constexpr uint32_t kAreaRowShift = 14;
constexpr uint32_t kBinningRMWMask = F::KVRX_FPGA_CONFIGREG_XBIN_MASK | F::KVRX_FPGA_CONFIGREG_YBIN_MASK;
// The CONFIG binning fields hold 4 bits each, register 0xF3 16 bits each.
constexpr uint32_t kConfigBinMax = 0xF;
constexpr uint32_t kBin6060Max = 0xFFFF;
constexpr uint32_t kReferenceRowsMax = 0xFFF;
constexpr uint32_t kReferenceRowsMask =
    F::KVRX_FPGA_DUMMYCONFIG_PREDUMMY_COUNT_MASK | F::KVRX_FPGA_DUMMYCONFIG_POSTDUMMY_COUNT_MASK;
constexpr uint32_t kDummyPixelEnableShift = 8;

// Host card (fibre link) geometry.
constexpr uint32_t kHostGeometryVersion = 0x2000000;
constexpr uint32_t kHostFrameSizeReg = 0xA8;
constexpr uint32_t kHostMergeControlReg = 0x1038;
constexpr uint32_t kHostLineDescriptorReg = 0x60;
constexpr uint32_t kHostLineLengthReg = 0x70;
constexpr uint32_t kMergeOff = 0x01;
constexpr uint32_t kMergeFramesMode1 = 0x08;
constexpr uint32_t kMergeFramesMode2 = 0x10;
constexpr uint32_t kMergeHDRFrames = 0x20;
constexpr uint32_t kMergeFormat1 = 0x80;
// Frames of merge format 1 (TIFF) leave the host card longer by the TIFF header area.
constexpr uint32_t kMergeFormat1ExtraBytes = kvrx::kTiffHeaderArea;
constexpr uint32_t kLineDescriptorHDR = 0x10000000;
constexpr uint32_t kLineDescriptorMetaShift = 16;
constexpr uint32_t kHostPixelBits = 16;
constexpr uint32_t kHostVersionTextChars = 32;

using kvrx::Traits;

// Whether a frame of these settings carries both gain images.
bool BothGainImages(kvrx::GainImages eRule, bool bHDR, bool bHighGainOnly) {
  if (bHighGainOnly) return false;
  return eRule == kvrx::GainImages::kAlways || (eRule == kvrx::GainImages::kInHDR && bHDR);
}

uint32_t RoundUp(uint32_t uiValue, uint32_t uiStep) { return (uiValue + uiStep - 1) / uiStep * uiStep; }

// ceil(pixels x bits / 8) in 32 bits, as the camera's own line counters.
uint32_t PackedBytes(uint32_t uiPixels, uint32_t uiBits) {
  return static_cast<uint32_t>((static_cast<uint64_t>(uiPixels * uiBits) + 7) / 8);
}

// The host card processes (merges or reorders) the frames unless it runs in
// plain pass-through.
bool IsHostProcessed(uint32_t uiMergeControl) {
  if ((uiMergeControl & kMergeFormat1) != 0) return true;
  const bool bBothFrameModes = (uiMergeControl & kMergeFramesMode1) != 0 && (uiMergeControl & kMergeFramesMode2) != 0;
  return uiMergeControl != kMergeOff && uiMergeControl != (kMergeOff | kMergeHDRFrames) && !bBothFrameModes;
}

}  // namespace

// ---- Image area ---------------------------------------------------------------

int CQORCamDevice::GetImageArea(uint32_t* pColOffset, uint32_t* pRowOffset, uint32_t* pWidth, uint32_t* pHeight) {
  if (pColOffset == nullptr || pRowOffset == nullptr || pWidth == nullptr || pHeight == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  return DoGetImageArea(*pColOffset, *pRowOffset, *pWidth, *pHeight);
}

int CQORCamDevice::DoGetImageArea(uint32_t& uiColOffset, uint32_t& uiRowOffset, uint32_t& uiWidth, uint32_t& uiHeight) {
  if (!m_pROIProcessor) return -1;
  m_pROIProcessor->GetImageArea(&uiColOffset, &uiRowOffset, &uiWidth, &uiHeight);
  return 0;
}

int CQORCamDevice::SetImageArea(uint32_t uiColOffset, uint32_t uiRowOffset, uint32_t uiWidth, uint32_t uiHeight,
                                bool bSoftwareROI) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  const uint32_t uiMaxWidth = m_caps.CapGetMaxImageWidth();
  const uint32_t uiMaxHeight = m_caps.CapGetMaxImageHeight();
  if (uiColOffset > uiMaxWidth || uiWidth > uiMaxWidth || uiRowOffset > uiMaxHeight || uiHeight > uiMaxHeight ||
      uiColOffset + uiWidth > uiMaxWidth || uiRowOffset + uiHeight > uiMaxHeight) {
    return -1;
  }
  // An empty area would program a stop before the start (the stop register
  // wraps) and leave a zero-sized frame behind.
  if (uiWidth == 0 || uiHeight == 0) return -1;
  return DoSetImageArea(uiColOffset, uiRowOffset, uiWidth, uiHeight, bSoftwareROI);
}

int CQORCamDevice::DoSetImageArea(uint32_t uiColOffset, uint32_t uiRowOffset, uint32_t uiWidth, uint32_t uiHeight,
                                  bool bSoftwareROI) {
  static const wchar_t* const kName = L"CQORCamDevice::DoSetImageArea";
  if (!m_pROIProcessor) return -1;
  bool bAccepted = false;
  {
    // A receive on another thread reads the areas to cut its frame.
    kvrx::MutexHold imageLock(m_ImageMutex);
    CROIProcessor::Area previous;
    m_pROIProcessor->GetImageArea(&previous.uiColOffset, &previous.uiRowOffset, &previous.uiWidth, &previous.uiHeight);
    bAccepted = m_pROIProcessor->CheckROIArea(uiColOffset, uiWidth, uiRowOffset, uiHeight, bSoftwareROI);
    // A window whose columns the binned frames cannot be cut at is refused
    // now, not frame by frame, and the area held before stays.
    uint32_t uiXBin = 1;
    uint32_t uiYBin = 1;
    if (bAccepted && m_pROIProcessor->IsSoftwareROIActive() && m_pCamDriver &&
        (DoGetBinning(uiXBin, uiYBin) < 0 || !m_pROIProcessor->CanCut(uiXBin))) {
      m_pLog->log(LOG_ERROR, L"%s: ROI cannot be cut from binned frames: ColOffset= %d, ImageWidth= %d, XBin= %d\n",
                  kName, static_cast<int>(uiColOffset), static_cast<int>(uiWidth), static_cast<int>(uiXBin));
      m_pROIProcessor->CheckROIArea(previous.uiColOffset, previous.uiWidth, previous.uiRowOffset, previous.uiHeight,
                                    false);
      return -1;
    }
  }
  if (!bAccepted) {
    // The processor keeps the area it held before, so the refused request
    // itself is what the line shows.
    m_pLog->log(LOG_ERROR,
                L"%s: Invalid Image Area specified: ColOffset= %d, ImageWidth= %d, RowOffset= %d, ImageHeight= %d\n",
                kName, static_cast<int>(uiColOffset), static_cast<int>(uiWidth), static_cast<int>(uiRowOffset),
                static_cast<int>(uiHeight));
    return -1;
  }
  const CROIProcessor::Area& area = m_pROIProcessor->CameraArea();
  m_pLog->log(LOG_TRACE, L"%s: Setting: ColOffset= %d, ImageWidth= %d, RowOffset= %d, ImageHeight= %d\n", kName,
              static_cast<int>(area.uiColOffset), static_cast<int>(area.uiWidth), static_cast<int>(area.uiRowOffset),
              static_cast<int>(area.uiHeight));
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  if (pDriver == nullptr) return -1;
  int iResult = DoWriteDeviceReg(pDriver, kFpga, F::KVRX_FPGA_IMAGE_START_OFFSET_REG,
                                 area.uiColOffset | area.uiRowOffset << kAreaRowShift);
  if (iResult >= 0) {
    iResult = DoWriteDeviceReg(pDriver, kFpga, F::KVRX_FPGA_IMAGE_STOP_OFFSET_REG,
                               (area.uiColOffset + area.uiWidth - 1) | (area.uiRowOffset + area.uiHeight - 1)
                                                                           << kAreaRowShift);
  }
  return iResult;
}

int CQORCamDevice::DoGetCameraImageArea(uint32_t& uiColOffset, uint32_t& uiRowOffset, uint32_t& uiWidth,
                                        uint32_t& uiHeight) {
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  uint32_t uiStart = 0;
  uint32_t uiStop = 0;
  int iResult = DoReadDeviceReg(pDriver, kFpga, F::KVRX_FPGA_IMAGE_START_OFFSET_REG, &uiStart);
  if (iResult < 0) return iResult;
  iResult = DoReadDeviceReg(pDriver, kFpga, F::KVRX_FPGA_IMAGE_STOP_OFFSET_REG, &uiStop);
  if (iResult < 0) return iResult;
  uiColOffset = uiStart & kAreaFieldMask;
  uiRowOffset = (uiStart >> kAreaRowShift) & kAreaFieldMask;
  uiWidth = (uiStop & kAreaFieldMask) - uiColOffset + 1;
  uiHeight = ((uiStop >> kAreaRowShift) & kAreaFieldMask) - uiRowOffset + 1;
  return iResult;
}

int CQORCamDevice::DoInitializeROIProcessor() {
  if (!m_pROIProcessor) return -1;
  {
    kvrx::MutexHold imageLock(m_ImageMutex);
    m_pROIProcessor->Initialize(m_caps.CapGetDeviceType(), m_caps.CapGetROIType(), m_caps.CapGetMaxImageWidth(),
                                m_caps.CapGetMaxImageHeight());
  }
  uint32_t uiColOffset = 0;
  uint32_t uiRowOffset = 0;
  uint32_t uiWidth = 0;
  uint32_t uiHeight = 0;
  const int iResult = DoGetCameraImageArea(uiColOffset, uiRowOffset, uiWidth, uiHeight);
  if (iResult < 0) return iResult;
  bool bAccepted = false;
  {
    kvrx::MutexHold imageLock(m_ImageMutex);
    bAccepted = m_pROIProcessor->CheckROIArea(uiColOffset, uiWidth, uiRowOffset, uiHeight, false);
  }
  if (!bAccepted) {
    // Reports the area the camera was left with.
    return DoSetImageArea(uiColOffset, uiRowOffset, uiWidth, uiHeight, false);
  }
  // A window the camera cannot read as it stands (columns on a camera that
  // reads whole rows) is programmed as the library holds it: the frames sent
  // then have the size the frame-size computation gives.
  const CROIProcessor::Area registers{uiColOffset, uiRowOffset, uiWidth, uiHeight};
  if (m_pROIProcessor->CameraArea() == registers) return iResult;
  return DoSetImageArea(uiColOffset, uiRowOffset, uiWidth, uiHeight, false);
}

// ---- Binning ----------------------------------------------------------------

int CQORCamDevice::GetBinning(uint32_t* pXBin, uint32_t* pYBin) {
  if (pXBin == nullptr || pYBin == nullptr || !m_pCamDriver) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  return DoGetBinning(*pXBin, *pYBin);
}

int CQORCamDevice::DoGetBinning(uint32_t& uiXBin, uint32_t& uiYBin) {
  uiXBin = 1;
  uiYBin = 1;
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  uint32_t uiValue = 0;
  int iResult;
  uint32_t uiX;
  uint32_t uiY;
  if (Traits(m_caps).bWideBinningRegister) {
    iResult = DoReadDeviceReg(pDriver, kFpga, F::KVRX_FPGA_BIN6060_REG, &uiValue);
    uiX = (uiValue & F::KVRX_FPGA_BIN6060_XBIN_MASK) >> F::KVRX_FPGA_BIN6060_XBIN_SHIFT;
    uiY = (uiValue & F::KVRX_FPGA_BIN6060_YBIN_MASK) >> F::KVRX_FPGA_BIN6060_YBIN_SHIFT;
  } else {
    iResult = DoReadDeviceReg(pDriver, kFpga, F::KVRX_FPGA_CONFIG_REG, &uiValue);
    uiX = (uiValue & F::KVRX_FPGA_CONFIGREG_XBIN_MASK) >> F::KVRX_FPGA_CONFIGREG_XBIN_SHIFT;
    uiY = (uiValue & F::KVRX_FPGA_CONFIGREG_YBIN_MASK) >> F::KVRX_FPGA_CONFIGREG_YBIN_SHIFT;
  }
  if (iResult < 0) return iResult;
  // A zero field reads out unbinned; every frame size divides by these.
  if (uiX != 0) uiXBin = uiX;
  if (uiY != 0) uiYBin = uiY;
  return iResult;
}

int CQORCamDevice::SetBinning(uint32_t uiXBin, uint32_t uiYBin) {
  if (!m_pCamDriver || !m_caps.CapValidateBinning(uiXBin, uiYBin)) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  // A software window must stay on whole binned pixels.
  if (m_pROIProcessor) {
    kvrx::MutexHold imageLock(m_ImageMutex);
    if (!m_pROIProcessor->CanCut(uiXBin)) {
      m_pLog->log(LOG_ERROR, L"%s: ROI cannot be cut from binned frames: XBin= %d\n", L"CQORCamDevice::SetBinning",
                  static_cast<int>(uiXBin));
      return -1;
    }
  }
  return DoSetBinning(uiXBin, uiYBin);
}

int CQORCamDevice::DoSetBinning(uint32_t uiXBin, uint32_t uiYBin) {
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  if (Traits(m_caps).bWideBinningRegister) {
    if (uiXBin == 0 || uiYBin == 0 || uiXBin > kBin6060Max || uiYBin > kBin6060Max) return -1;
    return DoWriteDeviceReg(pDriver, kFpga, F::KVRX_FPGA_BIN6060_REG,
                            uiYBin << F::KVRX_FPGA_BIN6060_YBIN_SHIFT | (uiXBin & F::KVRX_FPGA_BIN6060_XBIN_MASK));
  }
  // A factor the 4-bit fields cannot hold would be cut to another factor, or
  // to 0 (which no frame size can divide by).
  if (uiXBin == 0 || uiYBin == 0 || uiXBin > kConfigBinMax || uiYBin > kConfigBinMax) return -1;
  const uint32_t uiValue = (((uiYBin << 4) | (uiXBin & 0xF)) & 0xFF) << F::KVRX_FPGA_CONFIGREG_XBIN_SHIFT;
  return DoRMWDeviceReg(pDriver, kFpga, F::KVRX_FPGA_CONFIG_REG, uiValue, kBinningRMWMask);
}

int CQORCamDevice::GetBinningTable(uint32_t* pBinTable, uint32_t* pTableSizeBytes) {
  if (pTableSizeBytes == nullptr) return -1;
  if (pBinTable == nullptr) {
    *pTableSizeBytes = 0;
    return -1;
  }
  const uint8_t* pTable = m_caps.GetBinningBuffer();
  // Never more than the buffer really holds, whatever the size word says.
  uint32_t uiBytes = m_caps.CapGetBinningTableSize();
  if (uiBytes > m_caps.GetBinningBufferSize()) uiBytes = m_caps.GetBinningBufferSize();
  uiBytes -= uiBytes % 4;
  if (pTable == nullptr) uiBytes = 0;
  if (*pTableSizeBytes < uiBytes) {
    *pTableSizeBytes = uiBytes;
    return -1;
  }
  // Entries are x << 16 | y, kept in the camera's little-endian order.
  for (uint32_t i = 0; i < uiBytes / 4; ++i) pBinTable[i] = kvrx::LoadLE32(pTable + 4 * i);
  *pTableSizeBytes = uiBytes;
  return 0;
}

// ---- Reference rows, dummy pixels, pixel depth ---------------------------------

int CQORCamDevice::GetFrameReferenceRows(uint32_t* pPre, uint32_t* pPost) {
  if (pPre == nullptr || pPost == nullptr || !m_pCamDriver) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  return DoGetRefRows(*pPre, *pPost);
}

int CQORCamDevice::DoGetRefRows(uint32_t& uiPre, uint32_t& uiPost) {
  uiPre = 0;
  uiPost = 0;
  uint32_t uiValue = 0;
  const int iResult = DoReadDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_DUMMY_CONFIG_REG, &uiValue);
  if (iResult < 0) return iResult;
  uiPre = (uiValue & F::KVRX_FPGA_DUMMYCONFIG_PREDUMMY_COUNT_MASK) >> F::KVRX_FPGA_DUMMYCONFIG_PREDUMMY_COUNT_SHIFT;
  uiPost = (uiValue & F::KVRX_FPGA_DUMMYCONFIG_POSTDUMMY_COUNT_MASK) >> F::KVRX_FPGA_DUMMYCONFIG_POSTDUMMY_COUNT_SHIFT;
  return iResult;
}

int CQORCamDevice::SetFrameReferenceRows(uint32_t uiPre, uint32_t uiPost) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  return DoSetReferenceRows(uiPre, uiPost);
}

int CQORCamDevice::DoSetReferenceRows(uint32_t uiPre, uint32_t uiPost) {
  // A count wider than its 12-bit field would spill into the other one.
  if (uiPre > kReferenceRowsMax || uiPost > kReferenceRowsMax) return -1;
  return DoRMWDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_DUMMY_CONFIG_REG,
                        uiPre | uiPost << F::KVRX_FPGA_DUMMYCONFIG_POSTDUMMY_COUNT_SHIFT, kReferenceRowsMask);
}

int CQORCamDevice::DoGetDummyPixels(uint32_t& uiPre, uint32_t& uiPost) {
  uiPre = 0;
  uiPost = 0;
  const uint32_t uiCap = m_caps.CapGetRowDummyPixels();
  if (!Traits(m_caps).bSwitchedDummyPixels) {
    uiPre = uiCap >> 16;
    uiPost = uiCap & 0xFFFF;
    return 0;
  }
  uint32_t uiConfig = 0;
  const int iResult = DoReadDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_CONFIG_REG, &uiConfig);
  if (iResult < 0) return iResult;
  if ((uiConfig & F::KVRX_FPGA_CONFIGREG_DUMMYPIXEL_ENABLE) != 0) uiPost = uiCap & 0xFFFF;
  return iResult;
}

int CQORCamDevice::GetDummyPixelEnable(bool* pEnable) {
  if (pEnable == nullptr || !m_pCamDriver) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  return DoGetDummyPixelEnable(pEnable);
}

int CQORCamDevice::DoGetDummyPixelEnable(bool* pEnable) {
  uint32_t uiConfig = 0;
  const int iResult = DoReadDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_CONFIG_REG, &uiConfig);
  if (iResult >= 0 && (uiConfig & F::KVRX_FPGA_CONFIGREG_DUMMYPIXEL_ENABLE) != 0) *pEnable = true;
  return iResult;
}

int CQORCamDevice::SetDummyPixelEnable(bool bEnable) {
  if (!m_pCamDriver) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  return DoSetDummyPixelEnable(bEnable);
}

int CQORCamDevice::DoSetDummyPixelEnable(bool bEnable) {
  return DoRMWDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_CONFIG_REG,
                        static_cast<uint32_t>(bEnable) << kDummyPixelEnableShift,
                        F::KVRX_FPGA_CONFIGREG_DUMMYPIXEL_ENABLE);
}

int CQORCamDevice::DoGetPixelSize(uint32_t& uiBits) {
  uiBits = 0;
  uint32_t uiConfig = 0;
  const int iResult = DoReadDeviceReg(m_pCamDriver.get(), kFpga, F::KVRX_FPGA_CONFIG_REG, &uiConfig);
  if (iResult < 0) return iResult;
  uiBits = (uiConfig & F::KVRX_FPGA_CONFIGREG_PIXELDEPTH_MASK) + 1;
  return iResult;
}

int CQORCamDevice::DoGetHDRMode(bool& bHDR, bool& bHighGainOnly) {
  bHDR = false;
  bHighGainOnly = false;
  if (!Traits(m_caps).bHDRModes) return 0;
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  uint32_t uiValue = 0;
  int iResult = DoReadDeviceReg(pDriver, kFpga, F::KVRX_FPGA_CONFIG_REG, &uiValue);
  if (iResult < 0) return iResult;
  bHDR = (uiValue & F::KVRX_FPGA_CONFIGREG_HDRMODE_ENABLE) != 0;
  iResult = DoReadDeviceReg(pDriver, kFpga, F::KVRX_FPGA_CONTROL_REG, &uiValue);
  if (iResult >= 0) bHighGainOnly = (uiValue & F::KVRX_FPGA_CONTROLREG_HIGH_GAIN_ONLY_MODE) != 0;
  return iResult;
}

// ---- Frame size -------------------------------------------------------------

int CQORCamDevice::ComputeFrameSize() {
  if (!m_pCamDriver) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  m_bMetaDataInFrame = true;
  uint32_t uiWidth = 0;
  uint32_t uiHeight = 0;
  return DoComputeFrameSize(m_pROIProcessor.get(), uiWidth, uiHeight);
}

int CQORCamDevice::DoGetFrameExtras(FrameExtras& extras) {
  extras = FrameExtras{};
  int iResult = DoGetRefRows(extras.uiPreRef, extras.uiPostRef);
  if (iResult >= 0) iResult = DoGetDummyPixels(extras.uiPreDummy, extras.uiPostDummy);
  if (iResult >= 0) iResult = DoGetBinning(extras.uiXBin, extras.uiYBin);
  return iResult;
}

int CQORCamDevice::DoComputeFrameSize(CROIProcessor* pROI, uint32_t& uiWidth, uint32_t& uiHeight) {
  static const wchar_t* const kName = L"CQORCamDevice::DoComputeFrameSize";
  if (pROI == nullptr) return -1;
  FrameExtras extras;
  uint32_t uiBits = 0;
  int iResult = DoGetFrameExtras(extras);
  if (iResult >= 0) iResult = DoGetPixelSize(uiBits);
  if (iResult < 0) return iResult;
  const uint32_t uiPreRef = extras.uiPreRef;
  const uint32_t uiPostRef = extras.uiPostRef;
  const uint32_t uiPreDummy = extras.uiPreDummy;
  const uint32_t uiPostDummy = extras.uiPostDummy;
  const uint32_t uiXBin = extras.uiXBin;
  const uint32_t uiYBin = extras.uiYBin;

  const CROIProcessor::Area camera = pROI->CameraArea();
  m_pLog->log(LOG_TRACE, L"%s: Camera ImageWidth= %d, Camera ImageHeight= %d\n", kName,
              static_cast<int>(camera.uiWidth), static_cast<int>(camera.uiHeight));
  m_pLog->log(LOG_TRACE, L"%s: uiPreRefRows= %d, uiPostRefRows= %d\n", kName, static_cast<int>(uiPreRef),
              static_cast<int>(uiPostRef));
  m_pLog->log(LOG_TRACE, L"%s: uiPreDummyPixels= %d, uiPostDummyPixels= %d\n", kName, static_cast<int>(uiPreDummy),
              static_cast<int>(uiPostDummy));
  m_pLog->log(LOG_TRACE, L"%s: uiXBin= %d, uiYBin= %d\n", kName, static_cast<int>(uiXBin), static_cast<int>(uiYBin));
  m_pLog->log(LOG_TRACE, L"%s: uiPixelSize= %d\n", kName, static_cast<int>(uiBits));

  const uint32_t uiDummy = uiPreDummy + uiPostDummy;
  const uint32_t uiRefRows = uiPreRef + uiPostRef;
  uiWidth = camera.uiWidth / uiXBin + uiDummy;
  uiHeight = camera.uiHeight / uiYBin + uiRefRows;

  bool bHDR = false;
  bool bHighGainOnly = false;
  iResult = DoGetHDRMode(bHDR, bHighGainOnly);
  if (iResult < 0) return iResult;

  int iSize = DoComputeFrameSizeFromSettings(camera.uiWidth, camera.uiHeight, uiBits, uiXBin * uiYBin, uiDummy,
                                             uiRefRows, bHDR, bHighGainOnly);
  if (iSize < 0) return iSize;
  {
    // The receive path fills this buffer under the image-data lock.
    kvrx::MutexHold imageLock(m_ImageMutex);
    pROI->SetFrameBufferSize(static_cast<uint32_t>(iSize));
  }

  // What arrives: the camera's frame, or the host card's when it processes it.
  iSize = DoProgramHostGeometry(pROI, iSize, uiWidth, uiBits, uiYBin, uiRefRows, bHDR);
  const uint32_t uiDelivered = static_cast<uint32_t>(iSize);

  if (pROI->IsSoftwareROIActive()) {
    const CROIProcessor::Area& requested = pROI->RequestedArea();
    m_pLog->log(LOG_TRACE, L"%s: ROI ImageWidth= %d, ROI ImageHeight= %d\n", kName, static_cast<int>(requested.uiWidth),
                static_cast<int>(requested.uiHeight));
    iSize = DoComputeFrameSizeFromSettings(requested.uiWidth, requested.uiHeight, uiBits, uiXBin * uiYBin, uiDummy,
                                           uiRefRows, bHDR, bHighGainOnly);
  }
  if (iSize >= 0) DoSetFrameSizes(uiDelivered, static_cast<uint32_t>(iSize));
  return iSize;
}

void CQORCamDevice::DoSetFrameSizes(uint32_t uiDelivered, uint32_t uiCaller) {
  // Both under the image-data lock, so that a receive never sees one
  // setting's frame with another's room.
  kvrx::MutexHold imageLock(m_ImageMutex);
  m_uiDeliveredFrameSize = uiDelivered;
  m_uiFrameSize = uiCaller;
}

// The host card of a fibre link learns the frame and line geometry; when it
// merges or reorders the frames, the host's frame size replaces the camera's.
int CQORCamDevice::DoProgramHostGeometry(CROIProcessor* pROI, int iSize, uint32_t uiWidth, uint32_t uiBits,
                                         uint32_t uiYBin, uint32_t uiRefRows, bool bHDR) {
  // Its log lines keep the name of the frame-size computation they belong to.
  static const wchar_t* const kName = L"CQORCamDevice::DoComputeFrameSize";
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  m_uiFrameBlockOffset = 0;
  wchar_t hostVersion[kHostVersionTextChars] = {};
  if (pDriver == nullptr || pDriver->GetConnectionType() != KVRX_CONNECTION_FIBRE ||
      pDriver->GetHostHardwareVersion(hostVersion, kHostVersionTextChars) < kHostGeometryVersion) {
    return iSize;
  }
  const CROIProcessor::Area camera = pROI->CameraArea();
  const uint32_t uiMetaSize = m_caps.CapGetMetaDataSize();
  const uint32_t uiHDRFlag = bHDR ? kLineDescriptorHDR : 0;
  pDriver->PCIEWriteRegister(kHostFrameSizeReg, RoundUp(static_cast<uint32_t>(iSize), 16));
  uint32_t uiAlignedLineBytes = 0;
  uint32_t uiLineBytes = 0;
  const uint32_t uiAlignedWidth = DoComputeLineLengthAligned(uiWidth, uiBits, uiAlignedLineBytes, uiLineBytes);
  uint32_t uiMerge = 0;
  bool bHostProcessed = false;
  if (pDriver->PCIEReadRegister(kHostMergeControlReg, &uiMerge) < 0) {
    // Without the card's merge setting nothing is known about its frames:
    // leave the setting alone and describe the plain camera frame.
    m_pLog->log(LOG_ERROR, L"%s: Failed to read the host merge control register 0x%x\n", kName, kHostMergeControlReg);
  } else {
    bHostProcessed = IsHostProcessed(uiMerge);
  }
  if (bHostProcessed) {
    uiMerge = bHDR ? (uiMerge | kMergeHDRFrames) : (uiMerge & ~kMergeHDRFrames);
    pDriver->PCIEWriteRegister(kHostMergeControlReg, uiMerge);
    uint32_t uiHostSize = uiMetaSize + static_cast<uint32_t>(DoComputeFrameSizeFromPixelSize(
                                           kHostPixelBits, uiAlignedWidth, camera.uiHeight + uiRefRows)) /
                                           uiYBin;
    if ((uiMerge & kMergeFormat1) != 0) uiHostSize += kMergeFormat1ExtraBytes;
    iSize = static_cast<int>(uiHostSize);
    pDriver->PCIEWriteRegister(kHostLineDescriptorReg,
                               uiAlignedLineBytes | uiMetaSize << kLineDescriptorMetaShift | uiHDRFlag);
    pDriver->PCIEWriteRegister(kHostLineLengthReg, uiLineBytes);
    kvrx::MutexHold imageLock(m_ImageMutex);
    pROI->ResetROIArea();
    // The card's frame, not the camera's, is what a receive takes whole: its
    // size, and its meta-data block behind the TIFF header area it leads with.
    pROI->SetFrameBufferSize(uiHostSize);
    if ((uiMerge & kMergeFormat1) != 0) m_uiFrameBlockOffset = kMergeFormat1ExtraBytes;
  } else {
    pDriver->PCIEWriteRegister(kHostLineDescriptorReg,
                               uiLineBytes | uiMetaSize << kLineDescriptorMetaShift | uiHDRFlag);
    pDriver->PCIEWriteRegister(kHostLineLengthReg, uiLineBytes);
  }
  pDriver->PCIESetReferenceFrameSize(camera.uiColOffset, camera.uiRowOffset, m_caps.CapGetMaxImageWidth(),
                                     m_caps.CapGetMaxImageHeight());
  return iSize;
}

int CQORCamDevice::DoComputeFrameSizeFromSettings(uint32_t uiWidth, uint32_t uiHeight, uint32_t uiBitsPerPixel,
                                                  uint32_t uiBinning, uint32_t uiDummyPixels, uint32_t uiReferenceRows,
                                                  bool bHDR, bool bHighGainOnly) {
  if (uiBinning == 0) return -1;
  const kvrx::SensorTraits& traits = Traits(m_caps);
  const bool bBothImages = BothGainImages(traits.eGainImagesInBytes, bHDR, bHighGainOnly);
  uint32_t uiBytes;
  if (traits.bPackedDummyPixels) {
    const uint32_t uiRows = uiHeight + uiReferenceRows;
    uiBytes = static_cast<uint32_t>(DoComputeFrameSizeFromPixelSize(uiBitsPerPixel, uiWidth, uiRows));
    // Dummy pixels are packed at 12 bits: 3 bytes per pair, 2 for an odd one.
    const uint32_t uiDummyBytes = uiDummyPixels * 3 / 2 + (uiDummyPixels & 1);
    uiBytes += uiDummyBytes * (uiRows / traits.uiRowsPerDummyRow);
    if (bBothImages) uiBytes *= 2;
    uiBytes /= uiBinning;
  } else {
    uiBytes = static_cast<uint32_t>(DoComputeFrameSizeFromPixelSize(uiBitsPerPixel, uiWidth + uiDummyPixels,
                                                                    uiHeight + uiReferenceRows)) /
              uiBinning;
    if (bBothImages) uiBytes *= 2;
  }
  if (m_bMetaDataInFrame) uiBytes += m_caps.CapGetMetaDataSize();
  return static_cast<int>(uiBytes);
}

uint32_t CQORCamDevice::DoComputeLineLengthAligned(uint32_t uiWidth, uint32_t uiBitsPerPixel,
                                                   uint32_t& uiAlignedLineBytes, uint32_t& uiLineBytes) {
  uiLineBytes = PackedBytes(uiWidth, uiBitsPerPixel);
  uint32_t uiAligned = RoundUp(uiWidth, 8);
  // Lines travel in 128-bit words; at most 16 steps of 8 pixels reach one.
  while ((uiAligned * uiBitsPerPixel) % 128 != 0) uiAligned += 8;
  uiAlignedLineBytes = uiAligned * uiBitsPerPixel / 8;
  return uiAligned;
}

int CQORCamDevice::ComputeFrameSizePixels(uint32_t* pWidth, uint32_t* pHeight) {
  if (!m_pCamDriver) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  uint32_t uiColOffset = 0;
  uint32_t uiRowOffset = 0;
  uint32_t uiWidth = 0;
  uint32_t uiHeight = 0;
  uint32_t uiPreRef = 0;
  uint32_t uiPostRef = 0;
  uint32_t uiPreDummy = 0;
  uint32_t uiPostDummy = 0;
  uint32_t uiXBin = 1;
  uint32_t uiYBin = 1;
  int iResult = DoGetImageArea(uiColOffset, uiRowOffset, uiWidth, uiHeight);
  if (iResult >= 0) iResult = DoGetRefRows(uiPreRef, uiPostRef);
  if (iResult >= 0) iResult = DoGetDummyPixels(uiPreDummy, uiPostDummy);
  if (iResult >= 0) iResult = DoGetBinning(uiXBin, uiYBin);
  if (iResult < 0) return iResult;

  const uint32_t uiDummy = uiPreDummy + uiPostDummy;
  const uint32_t uiRows = uiHeight + uiPreRef + uiPostRef;
  if (pWidth != nullptr) *pWidth = uiWidth + uiDummy;
  if (pHeight != nullptr) *pHeight = uiRows;

  bool bHDR = false;
  bool bHighGainOnly = false;
  iResult = DoGetHDRMode(bHDR, bHighGainOnly);
  if (iResult < 0) return iResult;

  const kvrx::SensorTraits& traits = Traits(m_caps);
  uint32_t uiPixels = uiRows * uiWidth + uiDummy * (uiRows / traits.uiRowsPerDummyRow);
  // Both gain images travel unless in high-gain-only mode; some sensors count
  // both even without HDR.
  const bool bBothImages = BothGainImages(traits.eGainImagesInPixels, bHDR, bHighGainOnly);
  const uint32_t uiBinning = uiXBin * uiYBin;
  if (traits.bPixelsDoubledBeforeBinning) {
    if (bBothImages) uiPixels *= 2;
    uiPixels /= uiBinning;
  } else {
    uiPixels /= uiBinning;
    if (bBothImages) uiPixels *= 2;
  }
  return static_cast<int>(uiPixels);
}
