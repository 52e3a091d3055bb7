// Camera object: the capability read of the opens, version queries and the
// host card's identity.
#include <cstring>
#include <new>

#include "CAlgo.h"
#include "CFPGADevice.h"
#include "CNVStorageInterface.h"
#include "CQORCamDevice.h"
#include "ByteOrder.h"
#include "CameraNVMergeSettings.h"
#include "DeviceGainTables.h"
#include "Log.h"
#include "DeviceHelpers.h"
#include "IControllerInterface.h"
#include "ICamDriverInterface.h"
#include "SensorTraits.h"

namespace {

// Reads what the camera says about itself and builds the objects that depend on it.
// GetCameraCapabilities drives the open: DoGetBaseCapabilities fills m_caps and replaces the
// controller, then the binning table, the illumination side and the calibration block are read,
// and the gain tables are created from them. The device type in m_caps is the thread through it
// all, as it selects the controller, the gain tables, the ROI support and the form of the hardware
// version. The version queries come after the open and talk to the camera or its host card through
// m_pCamDriver.
constexpr uint8_t kQuery = 0x02;
// Second byte of a two-byte command, after kQuery: the record length is asked for with 02 02, the
// record itself with 02 03.
constexpr uint8_t kCmdCapabilityLength = 0x02;
constexpr uint8_t kCmdCapabilityRecord = 0x03;
constexpr uint8_t kCmdFirmwareVersion = 0x0A;
constexpr uint8_t kCmdBinningTable = 0x14;
constexpr uint32_t kVersionTextChars = 32;

}  // namespace

uint32_t CQORCamDevice::GetROICapability(KVRXDEVICETYPE eType) {
  return kvrx::TraitsOf(static_cast<uint32_t>(eType)).uiROICapability;
}

void CQORCamDevice::DoReplaceController() {
  // Every capability read replaces the controller by one for the device type.
  m_pController.reset();
  // The type comes from m_caps, so this must run after the record is parsed. After a failed read
  // it is whatever m_caps then holds.
  m_pController = kvrx::MakeController(static_cast<KVRXDEVICETYPE>(m_caps.CapGetDeviceType()));
}

// Asks for the record's length first, then for the record. The return value covers only the
// exchange with the camera; how the parse went is kept in m_iCapParseResult, so a result of zero
// or more does not prove that the record was understood.
int CQORCamDevice::DoGetBaseCapabilities(ICamDriverInterface* pDriver) {
  static const wchar_t* const kName = L"CQORCamDevice::DoGetBaseCapabilities";
  int iResult = -1;
  m_pLog->log(LOG_DEBUG, L"%s: Asking for capabilities length...", kName);
  m_iCapParseResult = 0;
  if (pDriver != nullptr) {
    uint8_t lengthCommand[2] = {kQuery, kCmdCapabilityLength};
    uint8_t lengthReply[4] = {};
    uint32_t uiRxLength = sizeof(lengthReply);
    iResult = pDriver->SendRecvCommand(lengthCommand, sizeof(lengthCommand), lengthReply, &uiRxLength);
    // A short reply holds no length.
    if (iResult >= 0 && uiRxLength < sizeof(lengthReply)) iResult = -1;
    if (iResult < 0) {
      m_pLog->log(LOG_ERROR, L"%s: Error getting capabilities length", kName);
    } else {
      // The length arrives high byte first: 00 00 02 10 is 528 bytes.
      const uint32_t uiLength = kvrx::LoadBE32(lengthReply);
      m_pLog->log(LOG_DEBUG, L"%s: Got capabilities length %d.", kName, static_cast<int>(uiLength));
      // The camera supplies this number, so it is checked before it sizes a buffer.
      if (uiLength > CCamCapabilities::KVRX_CAP_MAX_BUF_SIZE) {
        m_pLog->log(LOG_ERROR, L"%s: Capabilities length %u is above the limit of %u bytes", kName, uiLength,
                    CCamCapabilities::KVRX_CAP_MAX_BUF_SIZE);
        iResult = -1;
      } else if (m_caps.SetCapBufferSize(uiLength) < uiLength) {
        m_pLog->log(LOG_ERROR, L"%s: Error setting cap buffer to %d?", kName, static_cast<int>(uiLength));
        iResult = -1;
      } else {
        uint8_t recordCommand[2] = {kQuery, kCmdCapabilityRecord};
        // Goes in as the room in the buffer and comes back as the number of bytes received.
        uiRxLength = uiLength;
        iResult = pDriver->SendRecvCommand(recordCommand, sizeof(recordCommand), m_caps.GetCapBuffer(), &uiRxLength);
        if (iResult < 0) {
          m_pLog->log(LOG_ERROR, L"%s: Error sendrecv on get capabilities of length %d.", kName,
                      static_cast<int>(uiLength));
        } else {
          // Only the bytes that arrived are parsed: a short record fails its parse.
          m_iCapParseResult = m_caps.ParseBuffer(uiRxLength < uiLength ? uiRxLength : uiLength);
          // Set after the parse, so the value 1 stands whatever the record held.
          m_caps.SetCapValue(KVRXCAP_NATIVE_CAMERA, 1);
        }
      }
    }
  }
  // Runs on the failure paths too, a null driver included, so the controller is replaced on every
  // call.
  DoReplaceController();
  return iResult;
}

// Only a null driver returns early. After any other failure the gain tables and settings are still
// built from what m_caps holds, and iResult carries the error to the end.
int CQORCamDevice::GetCameraCapabilities(ICamDriverInterface* pDriver) {
  static const wchar_t* const kName = L"CQORCamDevice::GetCameraCapabilities";
  if (pDriver == nullptr) return -1;
  m_pLog->log(LOG_TRACE, L"%s: ENTERED\n", kName);

  int iResult = DoGetBaseCapabilities(pDriver);
  // Each condition of this chain is evaluated only when the ones before it passed, so the binning
  // buffer is sized for a read only after both sizes are within their limits. A table size of 0
  // skips the query.
  if (iResult < 0) {
    m_pLog->log(LOG_ERROR, L"%s: Error obtaining capabilities?", kName);
  } else if (const uint32_t uiWanted = m_caps.CapGetBinningTableSize();
             uiWanted > CCamCapabilities::KVRX_CAP_MAX_BINNING_TABLE_SIZE) {
    m_pLog->log(LOG_ERROR, L"%s: Binning table size %u is above the limit of %u bytes", kName, uiWanted,
                CCamCapabilities::KVRX_CAP_MAX_BINNING_TABLE_SIZE);
    m_caps.SetBinningTableBufferSize();
    iResult = -1;
  } else if (const uint32_t uiMeta = m_caps.CapGetMetaDataSize();
             uiMeta > CCamCapabilities::KVRX_CAP_MAX_META_DATA_SIZE) {
    m_pLog->log(LOG_ERROR, L"%s: Meta data size %u is above the limit of %u bytes", kName, uiMeta,
                CCamCapabilities::KVRX_CAP_MAX_META_DATA_SIZE);
    iResult = -1;
  } else if (const uint32_t uiTableSize = m_caps.SetBinningTableBufferSize(); uiTableSize != 0) {
    uint8_t tableCommand[2] = {kQuery, kCmdBinningTable};
    uint32_t uiRxLength = uiTableSize;
    const int iTable =
        pDriver->SendRecvCommand(tableCommand, sizeof(tableCommand), m_caps.GetBinningBuffer(), &uiRxLength);
    if (iTable < 0) {
      m_pLog->log(LOG_ERROR, L"%s: Error obtaining Binning Table?", kName);
      iResult = iTable;
    }
  }

  // The key of the gain tables: device type and illumination side.
  bool bBackSide = false;
  // This reads through m_pCamDriver, not pDriver, so the driver must already be installed there.
  // On failure bBackSide stays false and the open goes on.
  IsBackSideIlluminated(&bBackSide);

  // A missing or broken calibration block leaves the settings at their
  // defaults; it never fails the open.
  auto pSettings = kvrx::MakeOwned<CCameraNVMergeSettings>(new (std::nothrow) CCameraNVMergeSettings());
  // If the allocation failed, pSettings is null and is handed on as null below.
  if (iResult >= 0 && pSettings) {
    DoReadNVMergeBlock(pDriver);
    pSettings->ParseSettings(m_NVMergeBlock.data(), static_cast<int>(m_NVMergeBlock.size()));
  }
  m_pGainTables.reset();
  const gain_tables_key_t key{m_caps.CapGetDeviceType(), bBackSide};
  if (m_pAlgo) m_pAlgo->Initialize(key, pSettings.get());
  m_pGainTables = kvrx::MakeOwned<IDeviceGainTables>(IDeviceGainTables::Create(key, pSettings.get()));
  if (m_pGainTables) {
    m_caps.CapAdjustGainTableSize(m_pGainTables.get());
  } else {
    m_pLog->log(LOG_ERROR, L"%s: Unable to create gain tables for device type 0x%x. Is it supported?", kName,
                m_caps.CapGetDeviceType());
    // Unlike a missing calibration block, missing gain tables fail the open.
    iResult = -1;
  }
  // Moving changes the owner but not the address, so the pointer given to the algorithm and the
  // gain tables still points to a live object. The former settings go only now, after the old
  // tables were released.
  m_pNVMergeSettings = std::move(pSettings);

  // Taken from the traits of the device type and written after the parse, so it replaces any value
  // from the record.
  m_caps.SetCapValue(KVRXCAP_ROI_SUPPORT, GetROICapability(static_cast<KVRXDEVICETYPE>(m_caps.CapGetDeviceType())));

  // Skipped after an earlier error, in which case m_uiFPGARevision keeps its previous value.
  if (iResult >= 0) {
    iResult = DoReadDeviceReg(pDriver, DEVICE_ID_FPGA, CFPGADevice::KVRX_FPGA_FIRMWARE_REV_REG, &m_uiFPGARevision);
  }
  m_pLog->log(LOG_INFO, L"%s: Device Type: 0x%08x, FPGA: 0x%08x", kName, m_caps.CapGetDeviceType(), m_uiFPGARevision);
  m_pLog->log(LOG_TRACE, L"%s: LEAVING: iResult= %d\n", kName, iResult);
  return iResult;
}

// Leaves m_NVMergeBlock empty on any failure, which the caller passes on as a length of 0.
void CQORCamDevice::DoReadNVMergeBlock(ICamDriverInterface* pDriver) {
  m_NVMergeBlock.clear();
  CNVStorageInterface storage;
  // Only a whole block is kept: a part read would hand stale bytes to its parser.
  if (storage.ReadNVData(pDriver, 0) != static_cast<int>(CNVStorageInterface::KVRX_NV_CACHE_BYTES)) return;
  // A copy is needed because the cache belongs to the local storage object.
  m_NVMergeBlock.assign(storage.GetCache(), storage.GetCache() + CNVStorageInterface::KVRX_NV_CACHE_BYTES);
}

// Answers from m_caps without asking the camera, yet still requires an installed driver.
int CQORCamDevice::GetDeviceCapabilities(uint32_t* pCaps, uint32_t* pCount) {
  if (pCaps == nullptr || pCount == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  return m_caps.CopyTo(pCaps, pCount);
}

int CQORCamDevice::GetDeviceInfo(device_info_t* pDevInfo) {
  if (pDevInfo == nullptr) return -1;
  *pDevInfo = m_DeviceInfo;
  return 0;
}

// The output is false on every failure past the null check, so callers that ignore the result get
// a defined value.
int CQORCamDevice::IsBackSideIlluminated(bool* pBSI) {
  if (pBSI == nullptr) return -1;
  *pBSI = false;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  uint32_t uiConfig = 0;
  const int iResult = DoReadDeviceReg(m_pCamDriver.get(), DEVICE_ID_FPGA, CFPGADevice::KVRX_FPGA_CONFIG_REG, &uiConfig);
  if (iResult >= 0) *pBSI = (uiConfig & CFPGADevice::KVRX_FPGA_CONFIGREG_BACKSIDE_ILLUMINATION) != 0;
  return iResult;
}

// Leaves pText untouched on failure. A reply of 01 02 00 0F becomes 1.2.0.15.
int CQORCamDevice::GetFirmwareVersion(wchar_t* pText, uint32_t uiLength) {
  if (pText == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  uint8_t command[2] = {kQuery, kCmdFirmwareVersion};
  uint8_t reply[4] = {};
  uint32_t uiRxLength = sizeof(reply);
  int iResult = m_pCamDriver->SendRecvCommand(command, sizeof(command), reply, &uiRxLength);
  // The text needs all four bytes; fewer would show bytes that never arrived.
  if (iResult >= 0 && uiRxLength < sizeof(reply)) iResult = -1;
  if (iResult >= 0) {
    kvrx::FormatAsciiToWide(pText, uiLength < kVersionTextChars ? uiLength : kVersionTextChars, "%u.%u.%u.%u", reply[0],
                            reply[1], reply[2], reply[3]);
  }
  return iResult;
}

// Callers hold the command lock. uiSensorFpga is not written for a device without a sensor FPGA,
// so callers set it to 0 beforehand.
int CQORCamDevice::DoGetCameraFPGAVersions(uint32_t& uiFpga, uint32_t& uiSensorFpga) {
  ICamDriverInterface* pDriver = m_pCamDriver.get();
  if (pDriver == nullptr) return -1;
  int iResult = DoReadDeviceReg(pDriver, DEVICE_ID_FPGA, CFPGADevice::KVRX_FPGA_FIRMWARE_REV_REG, &uiFpga);
  // A failed first read is reported, not hidden behind a good second one.
  if (iResult >= 0 && kvrx::TraitsOf(m_caps.CapGetDeviceType()).bSensorFpga) {
    iResult = DoReadDeviceReg(pDriver, DEVICE_ID_FPGA, CFPGADevice::KVRX_FPGA_SENSOR_FPGA_VERSION, &uiSensorFpga);
  }
  return iResult;
}

// Errors come back as a negative code cast to unsigned: -1 is 0xFFFFFFFF, the value also used for
// a null pointer or no driver.
uint32_t CQORCamDevice::GetHardwareVersion(wchar_t* pText, uint32_t uiLength) {
  if (pText == nullptr) return 0xFFFFFFFF;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return 0xFFFFFFFF;
  uint32_t uiFpga = 0;
  uint32_t uiSensorFpga = 0;
  const int iResult = DoGetCameraFPGAVersions(uiFpga, uiSensorFpga);
  if (iResult >= 0) {
    // The same trait decides whether the second register was read, so its number is shown only
    // when there is one.
    if (kvrx::TraitsOf(m_caps.CapGetDeviceType()).bSensorFpga) {
      kvrx::FormatAsciiToWide(pText, uiLength, "%08X:%08X", uiFpga, uiSensorFpga);
    } else {
      kvrx::FormatAsciiToWide(pText, uiLength, "%08X", uiFpga);
    }
  }
  return static_cast<uint32_t>(iResult);
}

int CQORCamDevice::GetHardwareVersionNum(uint32_t& uiFpga, uint32_t& uiSensorFpga) {
  uiFpga = 0;
  uiSensorFpga = 0;
  // The lock is re-entrant and cheap; it keeps the two reads together.
  kvrx::MutexHold cmdLock(m_CmdMutex);
  return DoGetCameraFPGAVersions(uiFpga, uiSensorFpga);
}

// Without a driver the version is 0, not the 0xFFFFFFFF of GetHardwareVersion.
uint32_t CQORCamDevice::GetHostHardwareVersion(wchar_t* pText, uint32_t uiLength) {
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return 0;
  return m_pCamDriver->GetHostHardwareVersion(pText, uiLength);
}

int CQORCamDevice::GetHostInterfaceInfo(host_if_info* pInfo) {
  if (pInfo == nullptr) return -1;
  kvrx::MutexHold cmdLock(m_CmdMutex);
  if (!m_pCamDriver) return -1;
  return m_pCamDriver->GetHostInterfaceInfo(pInfo);
}

// Driver information is asked for only on a fibre link; any other connection gets -1 before the
// driver is queried.
int CQORCamDevice::GetHostDriverInfo(DRV_INFO* pInfo) {
  if (!m_pCamDriver) return 0;
  if (m_pCamDriver->GetConnectionType() != KVRX_CONNECTION_FIBRE) return -1;
  return m_pCamDriver->GetHostDriverInfo(pInfo);
}

int CQORCamDevice::GetHostDriverVersion(uint32_t* pVersion) {
  if (!m_pCamDriver) return 0;
  if (m_pCamDriver->GetConnectionType() != KVRX_CONNECTION_FIBRE) return -1;
  return m_pCamDriver->GetHostDriverVersion(pVersion);
}
