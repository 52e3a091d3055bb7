/*
 * Drives a VQ camera through the vendor transport, turning the device calls of the base class into
 * feature and register accesses. Opening builds the tables later calls rely on: pixel formats,
 * capabilities, binning pairs and gain steps, found by trying values on the camera and reading
 * them back. Calls that change settings hold the command lock, while the frame receive holds the
 * image lock alone. A received frame is laid out as encoded meta data, the vendor's descriptor and
 * then pixels, so sizing, receiving and streaming have to agree on the same header length. The
 * temperature, set point and black level written into that header are cached members, not values
 * read for each frame.
 */
#include "CQORCamDevicePxl.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "CAlgo.h"
#include "CImageConverter.h"
#include "CPxlUSBInterface.h"
#include "CStacker.h"
#include "DeviceGainTables.h"
#include "DeviceHelpers.h"
#include "IDiskStreamer.h"
#include "Log.h"
#include "OSHelpers.h"
#include "OSWaitObject.h"
#include "TransportFactory.h"
#include "UnpackedBuffers.h"
#include "VqControllerIds.h"
#include "kavrixcore.h"

namespace {

constexpr uint32_t DESCRIPTOR_SIZE = CPxlUSBInterface::DESCRIPTOR_SIZE;
constexpr auto DEVICE_TYPE_VQ = static_cast<uint32_t>(KVRX_CAM_DEVICE_TYPE_VQCMOS);
// Listed with 8 bits as the single format when the camera's pixel format range cannot be read, so
// that the format list is not left empty.
constexpr uint32_t UNKNOWN_FORMAT = 42;
constexpr uint32_t IMAGE_INVERTABLE_BOTH = 0x10001;
// Probing loops stop here whatever the camera reports.
constexpr uint32_t MAX_PIXEL_CODES = 256;
// Upper bound for each binning factor tried. With two independent factors this means at most 16 x
// 16 = 256 set-and-read-back rounds on the camera during an open.
constexpr uint32_t MAX_BINNING = 16;
// Bounds the turns of the gain walk, so that an absurd gain range reported by the camera cannot
// keep the open busy without end.
constexpr uint32_t MAX_GAIN_STEPS = 4096;
constexpr double GAIN_STEP_DB = 0.1;
constexpr int GPIO_MODE_OUTPUT = 1;
constexpr int GPIO_MODE_EXPOSURE_ACTIVE = 4;
constexpr int GPIO_MODE_INPUT = 5;

// One step of a staircase: uiValue applies from dSeconds up to the next row's dSeconds.
// DoSetExposure relies on the rows being in ascending order.
struct ExposureRow {
  double dSeconds;
  uint32_t uiValue;
};
constexpr std::array<ExposureRow, 5> kExposureTable = {
    {{0.0, 640}, {0.5, 8112}, {1.0, 16864}, {2.0, 33088}, {5.0, 65535}}};

// Ties a sensor depth to its black-level register. The mask bit is 1 << (depth - 1), so 12 bits
// give 0x800, the same bit rule GetCameraCapabilities uses for its depth capability.
struct DepthRegister {
  uint32_t uiMaskBit;
  int iDepth;
  uint32_t uiReg;
};
constexpr std::array<DepthRegister, 5> kBlackLevelRegisters = {
    {{0x80, 8, 0x6048C}, {0x200, 10, 0x60490}, {0x800, 12, 0x60494}, {0x2000, 14, 0x60498}, {0x8000, 16, 0x6049C}}};
constexpr uint32_t BLACK_LEVEL_REG_DEFAULT = 0x6048C;
constexpr uint32_t BLACK_LEVEL_REG_OTHER = 0x6049C;

// The black-level offset is a staircase over the gain in decibels, and its edges are not uniform:
// 6.0 still gives 21, 12.0 already gives 48, 15.0 still gives 48 and 18.0 already gives 69. Keep
// the mix of < and <= when editing.
uint32_t BlackLevelOffsetForGain(double dGain) {
  if (dGain <= 6.0) return 21;
  if (dGain < 12.0) return 32;
  if (dGain <= 15.0) return 48;
  if (dGain < 18.0) return 64;
  return 69;
}

// Rounds up, so a partly filled group counts as one more: 5 by 2 gives 3. A divisor of 0 returns
// the dividend unchanged instead of dividing.
uint32_t CeilDiv(uint32_t a, uint32_t b) { return b == 0 ? a : (a + b - 1) / b; }

// Thousandths of a degree as the controller keeps them, in the record's tenths.
int32_t ToTenths(int iThousandths) {
  // The unread marker passes through undivided, since a divided marker would look like a real
  // temperature. Other values are cut toward zero: 25340 becomes 253 and -1250 becomes -12.
  return iThousandths == CQORCamDevicePxl::TEMPERATURE_UNREAD ? iThousandths : iThousandths / 100;
}

}  // namespace

// The stop wakes the camera's own frame wait first and runs whole.
CQORCamDevicePxl::CQORCamDevicePxl() { m_bStreamerStopsInParts = false; }

CQORCamDevicePxl::~CQORCamDevicePxl() { m_GainArray.clear(); }

// Null both when no driver is held and when the driver is of another transport, which is why
// callers test the result before using it. The device keeps ownership; the pointer is good only as
// long as m_pCamDriver is not reset.
CPxlUSBInterface* CQORCamDevicePxl::Pxl() const { return dynamic_cast<CPxlUSBInterface*>(m_pCamDriver.get()); }

// Bytes in front of the pixels. DoComputeFrameBytes adds this length and RecvImageData places the
// pixels behind it, so both must see the same meta data version, which GetCameraCapabilities sets
// during the open.
uint32_t CQORCamDevicePxl::HeaderSize() const { return m_FrameMetaData.GetMetaDataLength() + DESCRIPTOR_SIZE; }

// ---- Open ---------------------------------------------------------------------------------

bool CQORCamDevicePxl::OpenNewDevice(device_info_t* pDevInfo, uint32_t uiHandle) {
  return DoOpen(pDevInfo, uiHandle, false);
}

bool CQORCamDevicePxl::OpenNewDeviceENG(device_info_t* pDevInfo, uint32_t uiHandle) {
  return DoOpen(pDevInfo, uiHandle, true);
}

// Closes the camera but keeps the driver object, so Pxl() can still return it afterwards;
// m_bIsOpen is what tells that no camera is open.
void CQORCamDevicePxl::DoCloseAfterFailure() {
  if (m_pCamDriver) {
    m_pCamDriver->CloseDevice();
  }
  m_bIsOpen = false;
}

// Shared path of both opens. It replaces the driver, opens the camera, probes the formats and then
// reads the capabilities. The engineering open ends there and accepts a failure of the
// capabilities; the normal open treats it as fatal and goes on to set up gain, black level and the
// cached header values.
bool CQORCamDevicePxl::DoOpen(device_info_t* pDevInfo, uint32_t uiHandle, bool bEngineering) {
  const wchar_t* kName = bEngineering ? L"CQORCamDevicePxl::OpenNewDeviceENG" : L"CQORCamDevicePxl::OpenNewDevice";
  if (pDevInfo == nullptr) {
    return false;
  }
  m_PixelFormats.clear();
  kvrx::MutexHold cmdLock(m_CmdMutex);
  m_pLog->logTrace(L"%ls: ENTERED\n", kName);
  {
    // The image lock is taken inside the command lock and held just for the swap, so a receive in
    // progress on the old driver ends before that driver is destroyed. Keep this order of the two
    // locks.
    kvrx::MutexHold imageLock(m_ImageMutex);
    // The old driver is destroyed before the new one is created, so the two do not exist side by
    // side.
    m_pCamDriver.reset();
    m_bIsOpen = false;
    m_bHostOnly = false;
    m_pCamDriver.reset(
        CreateCamDriverInterface(static_cast<KVRXCONNECTION>(pDevInfo->eConnType), CONNECTION_SUBTYPE_PXL));
    m_DeviceInfo = device_info_t{};
  }
  CPxlUSBInterface* pPxl = Pxl();
  if (pPxl == nullptr) {
    m_pCamDriver.reset();
    return false;
  }
  m_bIsOpen = pPxl->OpenNewDevice(pDevInfo);
  if (!m_bIsOpen) {
    // Nothing of a camera that did not open is kept.
    kvrx::MutexHold imageLock(m_ImageMutex);
    m_pCamDriver.reset();
    return false;
  }
  // Stored only after the camera has opened; after a failed open the device record stays zeroed.
  m_DeviceInfo = *pDevInfo;
  m_iHandle = static_cast<int>(uiHandle);
  if (InitializePixelFormats(pPxl) < 0) {
    m_pLog->logTrace(
        L"%ls: Failed to initialize Pixel Formats. Make sure Camera Firmware and API revisions are compatible.\n",
        kName);
    DoCloseAfterFailure();
    return false;
  }
  // Has to follow the format probing, because the bit-depth capability is built from
  // m_PixelFormats.
  const int iCaps = GetCameraCapabilities(pPxl);
  if (bEngineering) {
    return m_bIsOpen;
  }
  if (iCaps < 0) {
    m_pLog->logTrace(
        L"%ls: Failed to get Camera Capabilities. Make sure Camera Firmware and API revisions are compatible.\n",
        kName);
    DoCloseAfterFailure();
    return false;
  }
  const float gainSetup[5] = {14.0f, 3.0f, 0.0f, 0.0f, 1.0f};
  pPxl->SetFeature(FEATURE_GAIN, FEATURE_FLAG_MANUAL, gainSetup, 5);
  // Walks the camera through its gain range and then puts the gain found at the start back, so the
  // gain set just above is still in force for the black-level setup below.
  InitializeGainTables(pPxl);
  float fExposure = 0;
  DoGetExposureSeconds(pPxl, &fExposure);
  // Reads the gain back to choose the offsets, so it has to run after the gain is settled.
  InitializeBlackLevelOffsets(pPxl);
  pPxl->GetFirmwareVersionNumber(&m_uiFirmwareVersion);
  uint32_t uiValue = 0;
  // Read after the offsets were written, so the cached value reflects them. It goes into frame
  // headers; a failed read counts as 0.
  m_iBlackLevel = pPxl->ReadFpgaRegister(BlackLevelRegister(pPxl), &uiValue) == 0 ? static_cast<int>(uiValue) : 0;
  m_iSetPoint = pPxl->ReadRegister(kvrx::kVqControllerDevice, REG_SET_POINT, &uiValue) == 0
                    ? static_cast<int32_t>(uiValue)
                    : TEMPERATURE_UNREAD;
  uint32_t uiOther = 0;
  // Both registers must be readable for the temperature to count, but only the sensor register's
  // value is kept. If either read fails, the unread marker goes into the headers.
  m_iTemperature = pPxl->ReadRegister(kvrx::kVqControllerDevice, REG_TEMPERATURE_OTHER, &uiOther) == 0 &&
                           pPxl->ReadRegister(kvrx::kVqControllerDevice, REG_TEMPERATURE_SENSOR, &uiValue) == 0
                       ? static_cast<int32_t>(uiValue)
                       : TEMPERATURE_UNREAD;
  m_pLog->logTrace(L"%ls: LEAVING\n", kName);
  return m_bIsOpen;
}

// Finds the accepted formats by trial: each code in the camera's range is set and read back, and
// it is listed only if the same code returns. Entries pair the kvrx code with the bits per pixel.
// The camera's live format changes during the walk, so this must not run while frames are being
// taken.
int CQORCamDevicePxl::InitializePixelFormats(CPxlUSBInterface* pPxl) {
  m_PixelFormats.clear();
  float fMin = 0;
  float fMax = 0;
  float fCurrent = 0;
  if (pPxl->GetFeatureLimits(FEATURE_PIXEL_FORMAT, &fMin, &fMax) != 0 ||
      pPxl->GetFeatureValue(FEATURE_PIXEL_FORMAT, &fCurrent) != 0 || fMin < 0 || fMax < fMin) {
    m_PixelFormats.emplace_back(UNKNOWN_FORMAT, 8);
    return 0;
  }
  const auto uiFirst = static_cast<uint32_t>(fMin);
  // The range end comes from the camera, so it is capped relative to the first code; a broken
  // maximum cannot make the loop run for ages.
  const auto uiLast = std::min(static_cast<uint32_t>(fMax), uiFirst + MAX_PIXEL_CODES);
  for (uint32_t v = uiFirst; v <= uiLast; ++v) {
    float fBack = -1;
    if (pPxl->SetFeatureValue(FEATURE_PIXEL_FORMAT, static_cast<float>(v)) == 0 &&
        pPxl->GetFeatureValue(FEATURE_PIXEL_FORMAT, &fBack) == 0 && PxlCode(fBack) == v) {
      const CPxlUSBInterface::VendorFormat format = CPxlUSBInterface::MapVendorPixelFormat(v);
      m_PixelFormats.emplace_back(format.uiKvrxCode, format.uiBits);
    }
  }
  // Puts back the format that was active before the probing.
  pPxl->SetFeatureValue(FEATURE_PIXEL_FORMAT, fCurrent);
  return 0;
}

// Rebuilds the header template, the capability words and the binning table from the opened camera.
// Without usable ROI limits it returns -1, yet still stores the words it has and builds the
// binning table, which lets the engineering open continue.
int CQORCamDevicePxl::GetCameraCapabilities(ICamDriverInterface* pDriver) {
  static const wchar_t* const kName = L"CQORCamDevicePxl::GetCameraCapabilities";
  m_pLog->log(LOG_TRACE, L"%ls: ENTERED: ", kName);
  m_BinningTable.clear();
  auto* pPxl = dynamic_cast<CPxlUSBInterface*>(pDriver);
  if (pPxl == nullptr) {
    m_pLog->log(LOG_ERROR, L"%ls: (internal) Unable to cast interface pointer!", kName);
    return -1;
  }
  // The template starts from a clean record, so nothing of a previously opened camera carries over
  // into new headers.
  m_FrameMetaData.Reset();
  m_FrameMetaData.SetVersion(4);
  const std::string name = pPxl->GetCameraName();
  m_FrameMetaData.SetCameraModel(name.c_str(), static_cast<uint32_t>(name.size()));
  const std::string serial = pPxl->GetSerialNumberString();
  m_FrameMetaData.SetSerialNumber(serial.c_str(), static_cast<uint32_t>(serial.size()));
  // The descriptor travels as an extra block between the meta data and the pixels. The offset and
  // the length must both equal the block that RecvImageData encodes and HeaderSize counts.
  m_FrameMetaData.V4ImageOffset = DESCRIPTOR_SIZE;
  m_FrameMetaData.V4MetaInfo = 1;
  m_FrameMetaData.V4OtherType = 1;
  m_FrameMetaData.V4OtherTypeLength = DESCRIPTOR_SIZE;

  uint32_t caps[KVRXCAP_NUM] = {};
  caps[KVRXCAP_DEVICE_TYPE] = DEVICE_TYPE_VQ;
  caps[KVRXCAP_META_DATA_SIZE] = m_FrameMetaData.GetMetaDataLength();
  caps[KVRXCAP_IMAGE_INVERTABLE] = IMAGE_INVERTABLE_BOTH;
  // On a normal open these two sizes are provisional: the gain tables are built later, and
  // InitializeGainTables writes the sizes again.
  caps[KVRXCAP_LOW_GAIN_TABLE_SIZE] = static_cast<uint32_t>(m_GainArray.size());
  caps[KVRXCAP_HIGH_GAIN_TABLE_SIZE] = static_cast<uint32_t>(m_GainArray.size());
  int iResult = 0;
  std::vector<float> minima;
  std::vector<float> maxima;
  // ROI values three and four are width and height; their maxima give the largest frame. Fewer
  // than four values count as a failure.
  if (pPxl->GetFeatureParamLimits(FEATURE_ROI, minima, maxima) == 0 && maxima.size() >= 4) {
    caps[KVRXCAP_MAX_PIXEL_WIDTH] = static_cast<uint32_t>(std::max(0.0f, maxima[2]));
    caps[KVRXCAP_MAX_PIXEL_HEIGHT] = static_cast<uint32_t>(std::max(0.0f, maxima[3]));
    for (const auto& format : m_PixelFormats) {
      if (format.second >= 1 && format.second <= 32) {
        // Depth n sets bit n - 1, so formats of 8 and 12 bits give 0x880. The range test above
        // keeps the shift within 32 bits.
        caps[KVRXCAP_PIXEL_BIT_DEPTHS] |= 1u << (format.second - 1);
      }
    }
  } else {
    iResult = -1;
  }
  m_caps.SetCaps(caps, KVRXCAP_NUM);
  InitializeBinningTable(pPxl, m_BinningTable);
  if (m_caps.SetBinningTableValues(m_BinningTable) == 0 && !m_BinningTable.empty()) {
    m_pLog->log(LOG_WARNING, L"%ls: Unable to set up binning table.", kName);
  }
  m_pLog->log(LOG_TRACE, L"%ls: LEAVING: iResult= %d", kName, iResult);
  return iResult;
}

// ---- Binning ------------------------------------------------------------------------------

int CQORCamDevicePxl::InitializeBinningTable(CPxlUSBInterface* pPxl, std::vector<uint32_t>& table) {
  table.clear();
  std::vector<float> minima;
  std::vector<float> maxima;
  if (pPxl->GetFeatureParamLimits(FEATURE_PIXEL_ADDRESSING, minima, maxima) != 0) {
    m_pLog->log(LOG_WARNING, L"%ls: Error getting Binning Table min and max.",
                L"CQORCamDevicePxl::InitializeBinningTable");
    return 0;
  }
  // The second value is the addressing mode, so the table is built only if the camera's mode range
  // includes 2. Four values mean separate factors for each direction, fewer mean one shared factor
  // in the first value.
  if (minima.size() >= 2 && maxima.size() >= 2 && minima[1] <= 2.0f && maxima[1] >= 2.0f) {
    // A negative maximum becomes 0, which yields no tries; a large one is cut to MAX_BINNING.
    auto count = [](float f) { return std::min(static_cast<uint32_t>(std::max(0.0f, f)), MAX_BINNING); };
    if (minima.size() >= 4 && maxima.size() >= 4) {
      BuildAsymmetricBinningTable(pPxl, count(maxima[2]), count(maxima[3]), table);
    } else {
      BuildSymmetricBinningTable(pPxl, count(maxima[0]), table);
    }
  }
  return 0;
}

// Handles cameras with one factor for both directions. Each factor is set and read back, and only
// those the camera really kept are listed, so a factor silently rounded to a neighbour is left
// out. The addressing in force at the start is put back at the end.
int CQORCamDevicePxl::BuildSymmetricBinningTable(CPxlUSBInterface* pPxl, uint32_t uiCount,
                                                 std::vector<uint32_t>& table) {
  static const wchar_t* const kName = L"CQORCamDevicePxl::BuildSymmetricBinningTable";
  std::vector<float> current;
  if (pPxl->GetFeatureParams(FEATURE_PIXEL_ADDRESSING, current) != 0) {
    m_pLog->log(LOG_WARNING, L"%ls: Unable to get current Binning settings.", kName);
    return -1;
  }
  if (current.size() != 2) {
    m_pLog->log(LOG_WARNING, L"%ls: Invalid parameters (%d).", kName, static_cast<int>(current.size()));
    return -1;
  }
  for (uint32_t i = 1; i <= uiCount; ++i) {
    std::vector<float> values = {static_cast<float>(i), static_cast<float>(PIXEL_ADDRESSING_MODE_BIN)};
    if (pPxl->SetFeatureParams(FEATURE_PIXEL_ADDRESSING, FEATURE_FLAG_MANUAL, values) != 0) {
      m_pLog->log(LOG_WARNING, L"%ls: Setting %d:%d failed.", kName, static_cast<int>(i), static_cast<int>(i));
      continue;
    }
    if (pPxl->GetFeatureParams(FEATURE_PIXEL_ADDRESSING, values) != 0 || values.size() < 2) {
      m_pLog->log(LOG_WARNING, L"%ls: Getting %d:%d failed.", kName, static_cast<int>(i), static_cast<int>(i));
      continue;
    }
    if (PxlCode(values[1]) == PIXEL_ADDRESSING_MODE_BIN && PxlCode(values[0]) == i) {
      // X goes in the upper half and Y in the lower: factor 2 is stored as 0x00020002. SetBinning
      // packs its request the same way to look it up.
      table.push_back((i << 16) | i);
    }
  }
  pPxl->SetFeatureParams(FEATURE_PIXEL_ADDRESSING, FEATURE_FLAG_MANUAL, current);
  return 0;
}

// The counterpart for cameras with independent factors: every pair up to uiX by uiY is tried, so 2
// by 1 is listed as 0x00020001 if it reads back unchanged. A pair that cannot be set or read is
// logged and skipped without ending the walk.
int CQORCamDevicePxl::BuildAsymmetricBinningTable(CPxlUSBInterface* pPxl, uint32_t uiX, uint32_t uiY,
                                                  std::vector<uint32_t>& table) {
  static const wchar_t* const kName = L"CQORCamDevicePxl::BuildAsymmetricBinningTable";
  std::vector<float> current;
  if (pPxl->GetFeatureParams(FEATURE_PIXEL_ADDRESSING, current) != 0) {
    m_pLog->log(LOG_WARNING, L"%ls: Unable to get current Binning settings.", kName);
    return -1;
  }
  if (current.size() < 4) {
    m_pLog->log(LOG_WARNING, L"%ls: Invalid parameters (%d).", kName, static_cast<int>(current.size()));
    return -1;
  }
  for (uint32_t i = 1; i <= uiX; ++i) {
    for (uint32_t j = 1; j <= uiY; ++j) {
      // Starts afresh from the saved values at each try, because the read-back below overwrites
      // this vector and the camera may have altered other entries.
      std::vector<float> values = current;
      values[1] = static_cast<float>(PIXEL_ADDRESSING_MODE_BIN);
      values[2] = static_cast<float>(i);
      values[3] = static_cast<float>(j);
      if (pPxl->SetFeatureParams(FEATURE_PIXEL_ADDRESSING, FEATURE_FLAG_MANUAL, values) != 0) {
        m_pLog->log(LOG_WARNING, L"%ls: Setting %d:%d failed.", kName, static_cast<int>(i), static_cast<int>(j));
        continue;
      }
      if (pPxl->GetFeatureParams(FEATURE_PIXEL_ADDRESSING, values) != 0 || values.size() < 4) {
        m_pLog->log(LOG_WARNING, L"%ls: Getting %d:%d failed.", kName, static_cast<int>(i), static_cast<int>(j));
        continue;
      }
      if (PxlCode(values[1]) == PIXEL_ADDRESSING_MODE_BIN && PxlCode(values[2]) == i && PxlCode(values[3]) == j) {
        table.push_back((i << 16) | j);
      }
    }
  }
  // Without this the camera would stay at the last pair tried.
  pPxl->SetFeatureParams(FEATURE_PIXEL_ADDRESSING, FEATURE_FLAG_MANUAL, current);
  return 0;
}

// Accepts only pairs found by the probing. The present parameters are read first so that entries
// other than the mode and the factors go back as they were.
int CQORCamDevicePxl::SetBinning(uint32_t uiXBin, uint32_t uiYBin) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  // Factors above 16 bits are refused before packing, since their upper bits would spill out of
  // their half and could match a different pair.
  if (pPxl == nullptr || uiXBin > 0xFFFF || uiYBin > 0xFFFF ||
      std::find(m_BinningTable.begin(), m_BinningTable.end(), (uiXBin << 16) | uiYBin) == m_BinningTable.end()) {
    return -1;
  }
  std::vector<float> values;
  if (pPxl->GetFeatureParams(FEATURE_PIXEL_ADDRESSING, values) != 0 || values.size() < 2) {
    return -1;
  }
  values[1] = static_cast<float>(PIXEL_ADDRESSING_MODE_BIN);
  // One shared factor is enough here, because the table of such a camera holds only equal pairs.
  if (values.size() < 4) {
    values[0] = static_cast<float>(uiXBin);
  } else {
    values[2] = static_cast<float>(uiXBin);
    values[3] = static_cast<float>(uiYBin);
  }
  return pPxl->SetFeatureParams(FEATURE_PIXEL_ADDRESSING, FEATURE_FLAG_MANUAL, values) != 0 ? -1 : 0;
}

// Picks the factors by the same layout rule as SetBinning: entries three and four if present,
// otherwise the first for both directions. The outputs are written only once both factors have
// proved usable.
int CQORCamDevicePxl::GetBinning(uint32_t* pXBin, uint32_t* pYBin) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  std::vector<float> values;
  if (pPxl == nullptr || pXBin == nullptr || pYBin == nullptr ||
      pPxl->GetFeatureParams(FEATURE_PIXEL_ADDRESSING, values) != 0) {
    return -1;
  }
  uint32_t uiX = PXL_NO_CODE;
  uint32_t uiY = PXL_NO_CODE;
  if (values.size() >= 4) {
    uiX = PxlCode(values[2]);
    uiY = PxlCode(values[3]);
  } else if (values.size() >= 2) {
    uiX = uiY = PxlCode(values[0]);
  }
  // A reply without factors, or with one that is no factor, is no binning.
  if (uiX == PXL_NO_CODE || uiY == PXL_NO_CODE || uiX == 0 || uiY == 0) {
    return -1;
  }
  *pXBin = uiX;
  *pYBin = uiY;
  return 0;
}

// ---- Gain and black level -----------------------------------------------------------------

int CQORCamDevicePxl::InitializeGainTables(CPxlUSBInterface* pPxl) {
  static const wchar_t* const kName = L"CQORCamDevicePxl::InitializeGainTables";
  m_GainList.clear();
  float fMin = 0;
  float fMax = 0;
  float fCurrent = 0;
  if (pPxl->GetFeatureLimits(FEATURE_GAIN, &fMin, &fMax) != 0 || pPxl->GetFeatureValue(FEATURE_GAIN, &fCurrent) != 0 ||
      fMax < fMin) {
    // Without a readable range the list holds the single value 1000, so the tables still have one
    // entry.
    m_GainList.emplace_back(1000, 0);
  } else {
    // Steps counted in whole tenths of a decibel from the minimum, so that the
    // values neither drift nor go back when the camera rounds its own way.
    long step = 0;
    // Example: a range of 0 to 12 dB gives lastStep 120, so up to 121 requests.
    const long lastStep = std::lround((static_cast<double>(fMax) - fMin) / GAIN_STEP_DB);
    for (uint32_t turn = 0; step <= lastStep && turn < MAX_GAIN_STEPS; ++turn) {
      const double g = fMin + step * GAIN_STEP_DB;
      float fBack = 0;
      if (pPxl->SetFeatureValue(FEATURE_GAIN, static_cast<float>(g)) != 0 ||
          pPxl->GetFeatureValue(FEATURE_GAIN, &fBack) != 0) {
        // A gain the camera refuses is passed over, so one gap does not end the walk.
        ++step;
        continue;
      }
      const int iValue = static_cast<int>(std::lround(static_cast<double>(fBack) * 1000.0));
      // Only rising values are kept, which removes duplicates and keeps the list sorted. The
      // second member is the entry's own position, as the size is taken before the entry is added.
      if (m_GainList.empty() || iValue > m_GainList.back().first) {
        m_GainList.emplace_back(iValue, static_cast<uint32_t>(m_GainList.size()));
      }
      // Jumps past steps the camera rounds together. If 0.1 dB is asked for from a minimum of 0
      // and 0.6 comes back, the next step is 7. When the camera rounds down, step + 1 wins, so the
      // walk moves forward on every turn.
      step = std::max(step + 1, std::lround((static_cast<double>(fBack) - fMin) / GAIN_STEP_DB) + 1);
    }
    pPxl->SetFeatureValue(FEATURE_GAIN, fCurrent);
    if (m_GainList.empty()) {
      m_GainList.emplace_back(1000, 0);
    }
  }
  m_GainArray.clear();
  for (const auto& entry : m_GainList) {
    // The table's values are unsigned, so a negative gain is stored as 0; GetGainIndex clamps in
    // the same way before its lookup.
    m_GainArray.push_back({static_cast<uint32_t>(std::max(entry.first, 0)), entry.second});
  }
  m_pGainTables = kvrx::MakeOwned<IDeviceGainTables>(IDeviceGainTables::Create({DEVICE_TYPE_VQ, false}, nullptr));
  if (!m_pGainTables) {
    m_pLog->log(LOG_ERROR, L"%ls: Unable to create gain tables for device type 0x%x. Is it supported?", kName,
                DEVICE_TYPE_VQ);
    return -1;
  }
  const auto uiCount = static_cast<uint32_t>(m_GainArray.size());
  m_pGainTables->SetGainTable(0, m_GainArray.data(), uiCount);
  m_pGainTables->SetGainTable(1, m_GainArray.data(), uiCount);
  uint32_t caps[KVRXCAP_NUM];
  // SetCaps takes the whole array, so the present words are copied first; otherwise the words not
  // changed here would be overwritten.
  for (uint32_t i = 0; i < KVRXCAP_NUM; ++i) {
    caps[i] = m_caps.CapGetWord(static_cast<KVRXCAPS>(i));
  }
  caps[KVRXCAP_LOW_GAIN_TABLE_SIZE] = m_pGainTables->GetGainTableSize(0);
  caps[KVRXCAP_HIGH_GAIN_TABLE_SIZE] = m_pGainTables->GetGainTableSize(1);
  m_caps.SetCaps(caps, KVRXCAP_NUM);
  m_caps.SetBinningTableValues(m_BinningTable);
  return 0;
}

// Derives the offset from the gain the camera reports at this moment, so the gain must be set
// before the call. A failure is logged and handed back; if the gain cannot be read, the register
// is not written.
int CQORCamDevicePxl::InitializeBlackLevelOffsetReg(CPxlUSBInterface* pPxl, uint32_t uiReg) {
  float fGain = 0;
  int iResult = pPxl->GetFeatureValue(FEATURE_GAIN, &fGain);
  if (iResult == 0) {
    iResult = pPxl->WriteFpgaRegister(uiReg, BlackLevelOffsetForGain(fGain));
  }
  if (iResult != 0) {
    m_pLog->logWarning(L"%ls: Error initializing Black Level offset for uiReg %d.",
                       L"CQORCamDevicePxl::InitializeBlackLevelOffsetReg", static_cast<int>(uiReg));
  }
  return iResult;
}

// Writes the offset for each supported depth, not just the active one, so a later change of format
// finds its register prepared. A failing register does not stop the others; the last error is
// returned.
int CQORCamDevicePxl::InitializeBlackLevelOffsets(CPxlUSBInterface* pPxl) {
  uint32_t uiMask = 0;
  if (pPxl->GetSupportedDepthMask(&uiMask) != 0) {
    return -1;
  }
  int iResult = 0;
  for (const DepthRegister& row : kBlackLevelRegisters) {
    if ((uiMask & row.uiMaskBit) != 0) {
      const int iReg = InitializeBlackLevelOffsetReg(pPxl, row.uiReg);
      if (iReg != 0) {
        iResult = iReg;
      }
    }
  }
  return iResult;
}

// The register follows the depth of the current pixel format, so it must be looked up anew for
// each access. Depth 10 gives 0x60490; depth 16 and unlisted depths give 0x6049C; an unreadable
// format or depth falls back to 0x6048C.
uint32_t CQORCamDevicePxl::BlackLevelRegister(CPxlUSBInterface* pPxl) {
  float fFormat = 0;
  int iDepth = 0;
  if (pPxl->GetFeatureValue(FEATURE_PIXEL_FORMAT, &fFormat) != 0 ||
      pPxl->GetSensorBitDepth(PxlCode(fFormat), &iDepth) != 0) {
    return BLACK_LEVEL_REG_DEFAULT;
  }
  for (const DepthRegister& row : kBlackLevelRegisters) {
    if (row.iDepth == iDepth && row.iDepth != 16) {
      return row.uiReg;
    }
  }
  return BLACK_LEVEL_REG_OTHER;
}

// The channel argument has no effect: there is a single value, that of the current depth's
// register.
int CQORCamDevicePxl::GetBlackLevelAdjust(KVRXBLACKADJUSTCHAN /*eChan*/, uint32_t* pAdjustValue) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  if (pPxl == nullptr || pAdjustValue == nullptr) {
    return -1;
  }
  return pPxl->ReadFpgaRegister(BlackLevelRegister(pPxl), pAdjustValue) != 0 ? -1 : 0;
}

// Applies to the current depth's register only. SetGainIndex rewrites the registers of the
// supported depths from the gain, so an adjustment meant to last has to be made after the gain is
// chosen.
int CQORCamDevicePxl::SetBlackLevelAdjust(KVRXBLACKADJUSTCHAN /*eChan*/, uint32_t uiAdjustValue) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  if (pPxl == nullptr) {
    return -1;
  }
  const int iResult = pPxl->WriteFpgaRegister(BlackLevelRegister(pPxl), uiAdjustValue);
  m_iBlackLevel = static_cast<int>(uiAdjustValue);
  return iResult != 0 ? -1 : 0;
}

int CQORCamDevicePxl::SetGainIndex(KVRXGAINTABLE eTable, uint32_t uiGainIndex) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  const auto uiTable = static_cast<uint32_t>(eTable);
  if (pPxl == nullptr || !m_pGainTables || uiTable > 1 || uiGainIndex >= m_pGainTables->GetGainTableSize(uiTable)) {
    return -1;
  }
  const uint32_t uiValue = m_pGainTables->GetGainValue(uiTable, uiGainIndex);
  // Table values are thousandths of a decibel: 12000 is sent as 12.0.
  if (pPxl->SetFeatureValue(FEATURE_GAIN, static_cast<float>(uiValue / 1000.0)) != 0) {
    return -1;
  }
  // The offsets depend on the gain, so they are renewed with it; the move to 12.0 dB writes 48. A
  // failure here is returned although the gain itself has already changed.
  return InitializeBlackLevelOffsets(pPxl);
}

int CQORCamDevicePxl::GetGainIndex(KVRXGAINTABLE eTable, uint32_t* pGainIndex) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  float fGain = 0;
  if (pPxl == nullptr || !m_pGainTables || pGainIndex == nullptr || static_cast<uint32_t>(eTable) > 1 ||
      pPxl->GetFeatureValue(FEATURE_GAIN, &fGain) != 0) {
    return -1;
  }
  // Rounded, not cut: a gain of 0.7 held as a float is slightly below 0.7 and would otherwise
  // become 699 and miss the entry 700.
  const auto uiValue = static_cast<uint32_t>(std::max(0L, std::lround(static_cast<double>(fGain) * 1000.0)));
  *pGainIndex = m_pGainTables->GetPositionOfValue(static_cast<uint32_t>(eTable), uiValue);
  return 0;
}

uint32_t CQORCamDevicePxl::GetGainSettingsNum(KVRXGAINTABLE eTable) {
  return m_pGainTables ? CQORCamDevice::GetGainSettingsNum(eTable) : 0;
}

int CQORCamDevicePxl::GetGainTable(KVRXGAINTABLE eTable, gain_value_t* pGainValues, uint32_t* pNumEntries) {
  return m_pGainTables ? CQORCamDevice::GetGainTable(eTable, pGainValues, pNumEntries) : -1;
}

// ---- Exposure and frame rate --------------------------------------------------------------

int CQORCamDevicePxl::DoGetExposureSeconds(CPxlUSBInterface* pPxl, float* pSeconds) {
  const int iResult = pPxl->GetFeatureValue(FEATURE_EXPOSURE, pSeconds);
  if (iResult == 0) {
    m_pLog->logInfo(L"%ls: %f", L"CQORCamDevicePxl::DoGetExposure", static_cast<double>(*pSeconds));
  }
  return iResult;
}

// Sets the exposure feature and then writes one matching value to three FPGA registers. A failed
// register write ends the call with -1, with the new exposure already in force on the camera.
int CQORCamDevicePxl::DoSetExposure(CPxlUSBInterface* pPxl, double dSeconds) {
  m_pLog->logInfo(L"%ls: %f", L"CQORCamDevicePxl::DoSetExposure", dSeconds);
  if (pPxl->SetFeatureValue(FEATURE_EXPOSURE, static_cast<float>(dSeconds)) != 0) {
    return -1;
  }
  uint32_t uiValue = kExposureTable[0].uiValue;
  // The last row not above the exposure wins, without interpolation: 1.5 s takes the row of 1.0
  // and gives 16864, while 0.001 s takes the first and gives 640.
  for (const ExposureRow& row : kExposureTable) {
    if (dSeconds >= row.dSeconds) {
      uiValue = row.uiValue;
    }
  }
  for (uint32_t uiReg : {REG_EXPOSURE_A, REG_EXPOSURE_B, REG_EXPOSURE_C}) {
    if (pPxl->WriteFpgaRegister(uiReg, uiValue) != 0) {
      return -1;
    }
  }
  return 0;
}

// Prefers the actual frame rate over the set one and succeeds if either can be read. If neither
// can, it returns -1 but leaves 1.0 in the output, so callers still get a number they can divide
// by.
int CQORCamDevicePxl::DoGetFrameRate(CPxlUSBInterface* pPxl, float* pFps) {
  *pFps = 1.0f;
  float fRate = 0;
  const bool bRate = pPxl->GetFeatureValue(FEATURE_FRAME_RATE, &fRate) == 0;
  if (bRate) {
    m_pLog->logInfo(L"%ls: FEATURE_FRAME_RATE %f", L"CQORCamDevicePxl::DoGetFrameRate", static_cast<double>(fRate));
    *pFps = fRate;
  }
  if (pPxl->GetFeatureValue(FEATURE_ACTUAL_FRAME_RATE, &fRate) == 0) {
    m_pLog->logInfo(L"%ls: FEATURE_ACTUAL_FRAME_RATE %f", L"CQORCamDevicePxl::DoGetFrameRate",
                    static_cast<double>(fRate));
    *pFps = fRate;
    return 0;
  }
  return bRate ? 0 : -1;
}

// First measures how fast the camera can go, then sets the wanted rate or that limit, whichever is
// lower. The measurement shortens the exposure to 1 ms, turns the manual rate off, reads the
// resulting rate and restores the exposure.
int CQORCamDevicePxl::DoSetFrameRate(CPxlUSBInterface* pPxl, double dFps) {
  static const wchar_t* const kName = L"CQORCamDevicePxl::DoSetFrameRate";
  m_pLog->logTrace(L"%ls: ENTERED: want %f fps", kName, dFps);
  float fExposure = 0;
  // Saved before the measurement changes it. This is also why SetExposure must set the new
  // exposure before it calls here: the value read now is the one put back.
  pPxl->GetFeatureValue(FEATURE_EXPOSURE, &fExposure);
  DoSetExposure(pPxl, 0.001);
  const float fOff = 1000.0f;
  pPxl->SetFeature(FEATURE_FRAME_RATE, FEATURE_FLAG_OFF, &fOff, 1);
  float fFastest = 0;
  DoGetFrameRate(pPxl, &fFastest);
  DoSetExposure(pPxl, fExposure);
  pPxl->SetFeature(FEATURE_FRAME_RATE, FEATURE_FLAG_MANUAL, &fFastest, 1);
  m_pLog->logTrace(L"%ls: Fastest calculated Frame rate: %f\n", L"CQORCamDevicePxl::DoGetFastestFramerate",
                   static_cast<double>(fFastest));
  // An exposure and delay of 0 ask for an infinite rate: the fastest then.
  if (!(dFps <= fFastest)) {
    dFps = fFastest;
    m_pLog->logTrace(L"%ls: slowed to %f fps based on camera settings", kName, dFps);
  }
  const auto fWanted = static_cast<float>(dFps);
  const int iResult = pPxl->SetFeature(FEATURE_FRAME_RATE, FEATURE_FLAG_MANUAL, &fWanted, 1);
  m_pLog->logTrace(L"%ls: LEAVING:", kName);
  return iResult != 0 ? -1 : 0;
}

int CQORCamDevicePxl::SetExposure(uint64_t ullExposureNs, bool /*bImmediate*/, uint64_t ullFrameDelayNs) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  if (pPxl == nullptr) {
    return -1;
  }
  const double dSeconds = static_cast<double>(ullExposureNs) / 1e9;
  const int iResult = DoSetExposure(pPxl, dSeconds);
  if (iResult != 0) {
    return iResult;
  }
  // The frame period is exposure plus delay: 10 ms and 40 ms make 50 ms, hence 20 fps.
  return DoSetFrameRate(pPxl, 1.0 / (static_cast<double>(ullFrameDelayNs) / 1e9 + dSeconds));
}

// The delay is worked out backwards as the frame period less the exposure: 20 fps at 10 ms gives
// 40 ms. The delay output is optional, and without it the frame rate is not read.
int CQORCamDevicePxl::GetExposure(uint64_t* pExposureNs, bool* pImmediate, uint64_t* pFrameDelayNs) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  if (pPxl == nullptr || pExposureNs == nullptr) {
    return -1;
  }
  if (pImmediate != nullptr) {
    *pImmediate = false;
  }
  float fSeconds = 0;
  if (DoGetExposureSeconds(pPxl, &fSeconds) != 0) {
    return -1;
  }
  *pExposureNs = static_cast<uint64_t>(std::llround(static_cast<double>(fSeconds) * 1e9));
  if (pFrameDelayNs == nullptr) {
    return 0;
  }
  float fRate = 0;
  // The result is held back, not acted on at once: when no rate can be read, the delay is still
  // filled from the default of 1 fps and the caller gets -1.
  const int iResult = DoGetFrameRate(pPxl, &fRate);
  if (fRate > 0) {
    const double dPeriod = 1.0 / fRate;
    *pFrameDelayNs =
        dPeriod > fSeconds ? static_cast<uint64_t>(std::llround((dPeriod - static_cast<double>(fSeconds)) * 1e9)) : 0;
  }
  return iResult;
}

// ---- Frame size and frames ----------------------------------------------------------------

int CQORCamDevicePxl::DoComputeFramePixels(CPxlUSBInterface* pPxl, uint64_t* pPixels) {
  std::vector<float> roi;
  std::vector<float> binning;
  if (pPxl->GetFeatureParams(FEATURE_ROI, roi) != 0 || roi.size() < 4 ||
      pPxl->GetFeatureParams(FEATURE_PIXEL_ADDRESSING, binning) != 0 || binning.empty()) {
    return -1;
  }
  const auto width = static_cast<uint32_t>(std::max(0.0f, roi[2]));
  const auto height = static_cast<uint32_t>(std::max(0.0f, roi[3]));
  // Four values bin each direction by its own factor.
  uint32_t bx = static_cast<uint32_t>(std::max(0.0f, binning[0]));
  uint32_t by = bx;
  if (binning.size() >= 4) {
    bx = static_cast<uint32_t>(std::max(0.0f, binning[2]));
    by = static_cast<uint32_t>(std::max(0.0f, binning[3]));
  }
  // A factor of 0 is treated as no binning.
  const uint64_t pixels = uint64_t{CeilDiv(width, std::max(bx, 1u))} * CeilDiv(height, std::max(by, 1u));
  *pPixels = pPxl->GetHDRMode() == 2 ? pixels * 2 : pixels;
  return 0;
}

int CQORCamDevicePxl::DoComputeFrameBytes(CPxlUSBInterface* pPxl, uint64_t* pBytes) {
  uint64_t pixels = 0;
  float fFormat = 0;
  if (DoComputeFramePixels(pPxl, &pixels) != 0 || pPxl->GetFeatureValue(FEATURE_PIXEL_FORMAT, &fFormat) != 0) {
    return -1;
  }
  const uint32_t bits = CPxlUSBInterface::MapVendorPixelFormat(PxlCode(fFormat)).uiBits;
  *pBytes = (pixels * bits + 7) / 8 + HeaderSize();
  return 0;
}

// Sizes a whole frame for the present settings, prepares the driver's buffers and records the size
// that RecvImageData later checks against. Call it again after a change of ROI, binning, format or
// HDR mode.
int CQORCamDevicePxl::ComputeFrameSize() {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  if (pPxl == nullptr) {
    return -1;
  }
  // From here on RecvImageData puts the header in front of the pixels, which the size computed
  // below already includes.
  m_bMetaDataInFrame = true;
  uint64_t bytes = 0;
  // The size is returned as an int with negative values meaning failure, so anything beyond its
  // range is refused.
  if (DoComputeFrameBytes(pPxl, &bytes) != 0 || bytes > static_cast<uint64_t>(std::numeric_limits<int>::max())) {
    return -1;
  }
  if (pPxl->AllocateFrameBuffers(static_cast<uint32_t>(bytes)) != 0) {
    return -1;
  }
  // The vendor layer delivers the frame as computed, header included.
  DoSetFrameSizes(static_cast<uint32_t>(bytes), static_cast<uint32_t>(bytes));
  return static_cast<int>(bytes);
}

int CQORCamDevicePxl::ComputeFrameSizePixels(uint32_t* /*pWidth*/, uint32_t* /*pHeight*/) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  std::vector<float> roi;
  std::vector<float> binning;
  if (pPxl == nullptr) {
    return -1;
  }
  uint64_t pixels = 0;
  if (DoComputeFramePixels(pPxl, &pixels) != 0) {
    return -1;
  }
  if (pPxl->GetHDRMode() == 2) {
    // Counts a single image: the doubling that DoComputeFramePixels applies to an HDR pair is
    // taken back.
    pixels /= 2;
  }
  return pixels > static_cast<uint64_t>(std::numeric_limits<int>::max()) ? -1 : static_cast<int>(pixels);
}

// Receives the pixels straight into their final place behind the space left for the header, then
// writes the header in front, so no second copy of the pixels is needed. On entry *pLength is the
// room, on success the whole frame with its header; on the failures after the header check it is
// left as it was.
int CQORCamDevicePxl::RecvImageData(uint8_t* pBuffer, uint32_t* pLength) {
  static const wchar_t* const kName = L"tCQORCamDevicePxl::RecvImageData";
  if (pBuffer == nullptr || pLength == nullptr) {
    return -1;
  }
  m_pLog->logTrace(L"%ls: ENTERED: length %d (0x%x)\n", kName, static_cast<int>(*pLength), *pLength);
  // The image lock only: an abort or a stop from another thread reaches the
  // camera while this receive waits for its frame.
  kvrx::MutexHold imageLock(m_ImageMutex);
  CPxlUSBInterface* pPxl = Pxl();
  if (pPxl == nullptr) {
    return -1;
  }
  // Without a header the driver fills the caller's buffer and length directly.
  if (!m_bMetaDataInFrame) {
    return pPxl->RecvImageData(pBuffer, pLength);
  }
  const uint32_t uiHeader = HeaderSize();
  // Equality is refused too, as it would leave no room for even one pixel byte.
  if (*pLength <= uiHeader) {
    m_pLog->logError(L"%ls: Invalid image length %d, smaller than meta data %d.\n", kName, static_cast<int>(*pLength),
                     static_cast<int>(uiHeader));
    return -1;
  }
  // A room smaller than the frame of the current settings is refused before
  // the frame is taken from the ring: it stays for the next receive.
  const uint32_t uiFrame = m_uiFrameSize;
  if (uiFrame != 0 && *pLength < uiFrame) {
    m_pLog->logError(L"%ls: Buffer of %d bytes is too small for a frame of %d bytes\n", kName,
                     static_cast<int>(*pLength), static_cast<int>(uiFrame));
    return RECV_BUFFER_TOO_SMALL;
  }
  uint32_t uiRoom = *pLength - uiHeader;
  const int n = pPxl->RecvImageData(pBuffer + uiHeader, &uiRoom);
  if (n < 0) {
    return n;
  }
  uint8_t descriptor[DESCRIPTOR_SIZE];
  // Must be taken after the receive, as the descriptor belongs to the frame that has just arrived;
  // the pixel count is then checked against its geometry.
  pPxl->CopyLastDescriptor(descriptor);
  // A frame cut short by the room is not a frame.
  if (static_cast<uint32_t>(n) < pPxl->FramePixelBytes(descriptor)) {
    return RECV_BUFFER_TOO_SMALL;
  }
  // A copy, so that values of this one frame do not stay in the template used for the next.
  CMetaData record = m_FrameMetaData;
  pPxl->FillFrameMetaData(record);
  record.FirmwareVersion = m_uiFirmwareVersion;
  record.TemperatureSetPoint = ToTenths(m_iSetPoint);
  record.SensorColdTemp = ToTenths(m_iTemperature);
  record.BlackLevelAdjust = static_cast<uint32_t>(m_iBlackLevel);
  // Only the header: the encoder clears the room it is given.
  if (record.EncodeWithExtra(pBuffer, uiHeader, descriptor, DESCRIPTOR_SIZE) < 0) {
    return -1;
  }
  *pLength = uiHeader + static_cast<uint32_t>(n);
  m_pLog->logTrace(L"%ls: LEAVING: length %d (0x%x)\n", kName, static_cast<int>(*pLength), *pLength);
  return static_cast<int>(*pLength);
}

// With no driver it reports success and no frame, whereas most other calls here return -1 in that
// case.
int CQORCamDevicePxl::IsFrameDataAvailable(bool* pAvailable) {
  if (pAvailable == nullptr) {
    return -1;
  }
  *pAvailable = false;
  CPxlUSBInterface* pPxl = Pxl();
  return pPxl == nullptr ? 0 : pPxl->IsImageDataAvailable(pAvailable);
}

// ---- Pixel format -------------------------------------------------------------------------

int CQORCamDevicePxl::SetPixelFormat(KVRX_PIXEL_FORMAT ePixFormat, uint32_t /*uiPixelLSB*/) {
  static const wchar_t* const kName = L"CQORCamDevicePxl::SetPixelFormat";
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  if (pPxl == nullptr) {
    return -1;
  }
  uint32_t uiVendor = 0;
  if (CPxlUSBInterface::MapPixelFormatToVendor(static_cast<uint32_t>(ePixFormat), &uiVendor) != 0) {
    m_pLog->log(LOG_ERROR, L"%ls: Invalid Pixel format %d.\n", kName, static_cast<int>(ePixFormat));
    return -1;
  }
  if (pPxl->SetFeatureValue(FEATURE_PIXEL_FORMAT, static_cast<float>(uiVendor)) != 0) {
    m_pLog->log(LOG_ERROR, L"%ls: Error setting Pixel Format %d.\n", kName, static_cast<int>(uiVendor));
    return -1;
  }
  float fExposure = 0;
  return DoGetExposureSeconds(pPxl, &fExposure) == 0 ? 0 : -1;
}

// Meant to be called twice: with a null array it reports how many formats there are, then it
// copies as many as the caller's count allows and returns the number copied. The order is that of
// the vendor codes probed at the open.
int CQORCamDevicePxl::GetSupportedPixelFormats(KVRX_PIXEL_FORMAT* pFormats, uint32_t* pCount) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (pCount == nullptr) {
    return -1;
  }
  if (pFormats == nullptr) {
    *pCount = static_cast<uint32_t>(m_PixelFormats.size());
    return 0;
  }
  const uint32_t n = std::min(*pCount, static_cast<uint32_t>(m_PixelFormats.size()));
  for (uint32_t i = 0; i < n; ++i) {
    pFormats[i] = static_cast<KVRX_PIXEL_FORMAT>(m_PixelFormats[i].first);
  }
  *pCount = n;
  return 0;
}

int CQORCamDevicePxl::GetPixelFormat(KVRX_PIXEL_FORMAT* pPixelDepth, uint32_t* /*pPixelLSB*/) {
  if (pPixelDepth != nullptr) {
    *pPixelDepth = static_cast<KVRX_PIXEL_FORMAT>(0);
  }
  return -1;
}

// ---- Triggers and capture -----------------------------------------------------------------

int CQORCamDevicePxl::SetExternalTriggerEnable(uint32_t /*uiFrameCount*/, ext_trigger_info_t* pInfo) {
  if (pInfo == nullptr) {
    return -1;
  }
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  if (pPxl == nullptr) {
    return -1;
  }
  // The type carries two choices: 0 and 1 give mode 0, 2 and up give mode 1; polarity is 1 for
  // type 1 and for 3 and up. Type 2 thus becomes mode 1 with polarity 0. Whether triggering is
  // enabled goes in the separate trigger type value, 2 for on and 1 for off.
  const uint32_t uiType = pInfo->eTriggerType;
  const float fMode = uiType >= 2 ? 1.0f : 0.0f;
  const float fPolarity = (uiType == 1 || uiType >= 3) ? 1.0f : 0.0f;
  const float fType = pInfo->bEnable ? 2.0f : 1.0f;
  return pPxl->SetExternalTrigger(fMode, fType, fPolarity);
}

int CQORCamDevicePxl::GetExternalTriggerEnable(ext_trigger_info_t* pInfo) {
  if (pInfo == nullptr) {
    return -1;
  }
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  if (pPxl == nullptr) {
    return -1;
  }
  // Defaults set before the query, so that a failed or short reply reads as a disabled trigger of
  // type 0.
  pInfo->bSingleFramePerTrigger = true;
  pInfo->bEnable = false;
  pInfo->eTriggerType = 0;
  std::vector<float> values;
  const int iResult = pPxl->GetFeatureParams(FEATURE_TRIGGER, values);
  if (iResult == 0 && values.size() >= 3) {
    pInfo->bEnable = static_cast<int>(values[1]) == 2;
    const bool bMode = values[0] != 0.0f;
    const bool bPolarity = values[2] != 0.0f;
    // The inverse of the mapping in SetExternalTriggerEnable; a type above 3 set there comes back
    // as 3.
    pInfo->eTriggerType = bMode ? (bPolarity ? 3 : 2) : (bPolarity ? 1 : 0);
  }
  return iResult;
}

int CQORCamDevicePxl::DoPrepareFrameRing(CPxlUSBInterface* pPxl, uint32_t uiFrames) {
  // Only single frames come through the ring. It is sized for the settings in
  // force now (a caller need not have computed the frame size); the same size
  // keeps the buffers.
  if (uiFrames != 1) {
    return 0;
  }
  uint64_t bytes = 0;
  if (DoComputeFrameBytes(pPxl, &bytes) != 0 || bytes > static_cast<uint64_t>(std::numeric_limits<int>::max()) ||
      pPxl->AllocateFrameBuffers(static_cast<uint32_t>(bytes)) != 0) {
    m_pLog->log(LOG_ERROR, L"%ls: Unable to size the frame buffers for the capture.\n",
                L"CQORCamDevicePxl::ImageCaptureStart");
    return -1;
  }
  return 0;
}

int CQORCamDevicePxl::ImageCaptureStart(uint32_t uiFrameCount) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  // The ring must fit the current settings before the capture starts, since frames begin to arrive
  // from then on.
  if (pPxl == nullptr || DoPrepareFrameRing(pPxl, uiFrameCount) != 0) {
    return -1;
  }
  return pPxl->StartCapture(uiFrameCount);
}

int CQORCamDevicePxl::ImageCaptureAbort() {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  if (pPxl == nullptr) {
    return -1;
  }
  // Wakes a receive waiting for its frame before the data path is reset. The receive holds the
  // image lock, not the command lock taken here, so this call is not blocked by it.
  if (IOSWaitObject* pWait = pPxl->GetWaitObject()) {
    pWait->Signal(1);
  }
  return pPxl->ResetImageDataPath();
}

// ---- Auxiliary IO -------------------------------------------------------------------------

int CQORCamDevicePxl::DoGpioPin(CPxlUSBInterface* pPxl, KVRXAUXIO eAuxIO, float* pPin) {
  const int iIndex = LowestSetBitIndex(static_cast<uint32_t>(eAuxIO));
  float fMin = 0;
  float fMax = 0;
  const float fPin = static_cast<float>(iIndex + 1);
  if (iIndex < 0 || pPxl->GetFeatureLimits(FEATURE_GPIO, &fMin, &fMax) != 0 || fPin < fMin || fPin > fMax) {
    m_pLog->log(LOG_ERROR, L"%ls: IO Pin %d not supported.\n", L"CQORCamDevicePxl::AuxIO", iIndex + 1);
    return -1;
  }
  *pPin = fPin;
  return 0;
}

int CQORCamDevicePxl::AuxIOGetPin(KVRXAUXIO eAuxIO, KVRXAUXIO_DIR* pDirection, KVRXAUXIO_STATE* pState) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  float fPin = 0;
  if (pPxl == nullptr || pDirection == nullptr || pState == nullptr || DoGpioPin(pPxl, eAuxIO, &fPin) != 0) {
    return -1;
  }
  // The pin number goes in the first entry, which names the pin the request is about; the reply
  // comes back in the same vector.
  std::vector<float> values = {fPin, 0, 0, 0, 0, 0};
  if (pPxl->GetFeatureParams(FEATURE_GPIO, values) != 0 || values.size() < 4) {
    return -1;
  }
  *pDirection = static_cast<int>(values[1]) != GPIO_MODE_INPUT ? KVRX_AUXIO_DIR_OUTPUT : KVRX_AUXIO_DIR_INPUT;
  *pState = values[3] != 0.0f ? KVRX_AUXIO_STATE_SET : KVRX_AUXIO_STATE_CLEAR;
  return 0;
}

int CQORCamDevicePxl::AuxIOSetPin(KVRXAUXIO eAuxIO, KVRXAUXIO_DIR eDirection, KVRXAUXIO_STATE eState) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  float fPin = 0;
  if (pPxl == nullptr || DoGpioPin(pPxl, eAuxIO, &fPin) != 0) {
    return -1;
  }
  std::vector<float> values = {fPin, 0, 0, 0, 0, 0};
  if (eDirection == KVRX_AUXIO_DIR_OUTPUT) {
    values[1] = GPIO_MODE_OUTPUT;
    values[2] = eState == KVRX_AUXIO_STATE_SET ? 1.0f : 0.0f;
  } else {
    values[1] = GPIO_MODE_INPUT;
  }
  return pPxl->SetFeatureParams(FEATURE_GPIO, FEATURE_FLAG_MANUAL, values) != 0 ? -1 : 0;
}

int CQORCamDevicePxl::AuxIOGetExposureActiveType(KVRXAUXIO eAuxIO, KVRXAUXIO_EXPACTIVETYPE* pType, bool* pPolarity) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  float fPin = 0;
  if (pPxl == nullptr || pType == nullptr || pPolarity == nullptr || DoGpioPin(pPxl, eAuxIO, &fPin) != 0) {
    return -1;
  }
  std::vector<float> values = {fPin, 0, 0, 0, 0, 0};
  if (pPxl->GetFeatureParams(FEATURE_GPIO, values) != 0 || values.size() < 3) {
    return -1;
  }
  // Modes 0 and 4 are both reported as the exposure-active type this device can set; other modes
  // yield the value 4, which AuxIOSetExposureActiveType does not accept.
  const int iMode = static_cast<int>(values[1]);
  *pType = (iMode == 0 || iMode == GPIO_MODE_EXPOSURE_ACTIVE) ? KVRX_AUXIO_EXPACTIVETYPE_0
                                                              : static_cast<KVRXAUXIO_EXPACTIVETYPE>(4);
  *pPolarity = values[2] != 0.0f;
  return 0;
}

int CQORCamDevicePxl::AuxIOSetExposureActiveType(KVRXAUXIO eAuxIO, KVRXAUXIO_EXPACTIVETYPE eType, bool bPolarity) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  float fPin = 0;
  if (pPxl == nullptr || eType != KVRX_AUXIO_EXPACTIVETYPE_0 || DoGpioPin(pPxl, eAuxIO, &fPin) != 0) {
    return -1;
  }
  float fExposure = 0;
  if (pPxl->GetFeatureValue(FEATURE_EXPOSURE, &fExposure) != 0) {
    return -1;
  }
  // The exposure is the one read just above, so call this after setting the exposure the pin
  // should go by.
  const std::vector<float> values = {fPin, GPIO_MODE_EXPOSURE_ACTIVE, bPolarity ? 1.0f : 0.0f, 0, fExposure, 0};
  return pPxl->SetFeatureParams(FEATURE_GPIO, FEATURE_FLAG_MANUAL, values) != 0 ? -1 : 0;
}

// ---- Images, stacking and streaming -------------------------------------------------------

int CQORCamDevicePxl::DoConvert(uint8_t* pFrame, uint32_t uiSize, unpacked_images_t* pImages) {
  std::unique_ptr<CImageConverterBase> pConverter(
      CImageConverterFactory::CImageConverter_Create(pFrame, uiSize, pImages->uiVendorFormat));
  if (!pConverter) {
    return -1;
  }
  return pConverter->Convert(pImages);
}

int CQORCamDevicePxl::AlgoMergeImage(uint8_t* pFrame, uint32_t uiSize, unpacked_images_t* pImages,
                                     unpacked_stats_t* /*pStats*/) {
  if (pFrame == nullptr || pImages == nullptr) {
    return -1;
  }
  kvrx::MutexHold cmdLock(m_CmdMutex);
  const int iResult = DoConvert(pFrame, uiSize, pImages);
  return iResult < 0 ? -1 : 0;
}

// Clears the work images, requests every kind of output and tells the stacker how many pixels to
// expect. It has to run again after a change of the frame size, because the count is taken from
// the camera's present settings.
int CQORCamDevicePxl::StackerInitialize() {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  if (!m_pStacker || !m_StackImages || pPxl == nullptr) {
    return -1;
  }
  unpacked_images_t& work = *m_StackImages;
  // Freed before the memset, which would otherwise wipe the pointers and lose the buffers.
  kvrx::FreeUnpackedImages(&work);
  std::memset(&work, 0, sizeof(work));
  work.bMetaDataRequest = true;
  work.bLowImageRequest = true;
  work.bHighImageRequest = true;
  work.bMergedImageRequest = true;
  // The stacker counts pixels: every pixel of the frame, both images of an HDR pair.
  uint64_t pixels = 0;
  if (DoComputeFramePixels(pPxl, &pixels) != 0) {
    return -1;
  }
  return m_pStacker->Initialize(pixels);
}

// Parses the header into a scratch record, unpacks the frame into the shared work images and
// passes the stacker the combination that came out: low with high, low with merged, or merged
// alone.
int CQORCamDevicePxl::StackerNextFrame(uint8_t* pFrame, uint32_t uiSize) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pStacker || !m_StackImages || pFrame == nullptr) {
    return -1;
  }
  const int iParse = m_ScratchMetaData.ParseBuffer(pFrame, uiSize);
  if (iParse < 0) {
    return iParse;
  }
  unpacked_images_t& work = *m_StackImages;
  if (DoConvert(pFrame, uiSize, &work) < 0) {
    return -1;
  }
  if (work.pLowImage != nullptr && work.pHighImage != nullptr && work.ulLowImagePixels != 0) {
    return m_pStacker->StackNextFrame(work.pLowImage, work.pHighImage, work.ulLowImagePixels);
  }
  if (work.pLowImage != nullptr && work.pMergedImage != nullptr && work.ulLowImagePixels != 0) {
    return m_pStacker->StackNextFrame(work.pLowImage, work.pMergedImage, work.ulMergedImagePixels);
  }
  // With only a merged image, the frame's own pixel format decides the width: a code other than 0
  // is stacked with the image's own element type, 0 as single bytes.
  if (m_ScratchMetaData.V4PixelFormat != 0) {
    return m_pStacker->StackNextFrame(work.pMergedImage, work.ulMergedImagePixels);
  }
  return m_pStacker->StackNextFrame(reinterpret_cast<const uint8_t*>(work.pMergedImage), work.ulMergedImagePixels);
}

int CQORCamDevicePxl::StreamerInitialize(uint32_t uiFrameSize, const wchar_t* pRootPath, const wchar_t* pPrefix) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  if (pPxl == nullptr) {
    return -1;
  }
  const int iResult = CQORCamDevice::StreamerInitialize(uiFrameSize, pRootPath, pPrefix);
  // Streamed frames take their header values from this template, so the cached readings are copied
  // in before it is handed to the driver. The driver gets it even when the base setup failed; the
  // caller sees that failure in the result.
  m_FrameMetaData.FirmwareVersion = m_uiFirmwareVersion;
  m_FrameMetaData.TemperatureSetPoint = ToTenths(m_iSetPoint);
  m_FrameMetaData.SensorColdTemp = ToTenths(m_iTemperature);
  m_FrameMetaData.BlackLevelAdjust = static_cast<uint32_t>(m_iBlackLevel);
  pPxl->SetStreamerMetaData(&m_FrameMetaData, 1);
  return iResult;
}

// Starts the camera first and the disk stream second. A host-only device skips the camera part and
// just runs the stream; a streamer still stopping refuses the start.
int CQORCamDevicePxl::StreamerCaptureStart(uint32_t uiFrames, uint64_t ullIntervalMs) {
  static const wchar_t* const kName = L"CQORCamDevicePxl::StreamerCaptureStart";
  kvrx::MutexHold cmdLock(m_CmdMutex);
  CPxlUSBInterface* pPxl = Pxl();
  if (pPxl == nullptr || !m_pDiskStreamer) {
    m_pLog->log(LOG_ERROR, L"%ls: No driver interfaces provided\n", kName);
    return -1;
  }
  if (m_pDiskStreamer->IsStopping()) return -1;
  if (!m_bHostOnly) {
    m_pLog->log(LOG_TRACE, L"%ls: Triggering Camera Images....\n", kName);
    const int iStart = DoPrepareFrameRing(pPxl, uiFrames) != 0 ? -1 : pPxl->StartCapture(uiFrames);
    m_pLog->log(LOG_TRACE, L"%ls: Done Triggering Camera Images.\n", kName);
    if (iStart < 0) {
      return iStart;
    }
  }
  const int iResult = m_pDiskStreamer->StartStream(uiFrames, ullIntervalMs);
  if (iResult < 0) {
    // The camera is already capturing here, so both sides are undone: first the stream is stopped,
    // then the driver's data path is reset.
    m_pDiskStreamer->StopStream();
    pPxl->ResetImageDataPath();
  }
  return iResult;
}

int CQORCamDevicePxl::StreamerCaptureStop() {
  CPxlUSBInterface* pPxl = nullptr;
  {
    // The command lock covers only the lookup and is released before the driver is told to stop
    // receiving; it is taken again for the stop of the stream.
    kvrx::MutexHold cmdLock(m_CmdMutex);
    pPxl = Pxl();
    if (pPxl == nullptr) {
      return -1;
    }
  }
  // The stop wakes the streamer's blocked receive before its thread is joined.
  int iResult = pPxl->StreamerStopReceive();
  kvrx::MutexHold cmdLock(m_CmdMutex);
  // A failed stream stop turns the result into -1; otherwise the driver's own result is returned,
  // also when no disk streamer exists.
  if (m_pDiskStreamer && m_pDiskStreamer->StopStream() < 0) iResult = -1;
  return iResult;
}
