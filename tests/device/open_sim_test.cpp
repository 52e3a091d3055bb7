// End to end: the C API opens a simulated USB camera; the simulator's trace
// of command packets is compared with the open sequence, packet for packet.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "CCamDeviceList.h"
#include "CQORCamDevice.h"
#include "CameraNVMergeSettings.h"
#include "DeviceGainTables.h"
#include "SimulatedUsb.h"
#include "kavrixcore.h"
#include "kvrxsim/Models.h"
#include "kvrxsim/NvContents.h"

namespace {

using Packet = std::vector<uint8_t>;

Packet Write(uint8_t uiReg, uint32_t uiValue) {
  return {0x62,
          uiReg,
          static_cast<uint8_t>(uiValue >> 24),
          static_cast<uint8_t>(uiValue >> 16),
          static_cast<uint8_t>(uiValue >> 8),
          static_cast<uint8_t>(uiValue)};
}

std::string Describe(const std::vector<Packet>& packets) {
  std::string out;
  for (const Packet& p : packets) {
    for (uint8_t b : p) {
      char hex[4];
      std::snprintf(hex, sizeof(hex), "%02X ", b);
      out += hex;
    }
    out += "\n";
  }
  return out;
}

// Entries per gain table of a sensor, as its gain tables hold them.
uint32_t GainTableEntries(uint32_t uiType, bool bBackSide) {
  switch (uiType) {
    case 0x01000400:
      return 8;
    case 0x01002020:
      return bBackSide ? 26 : 64;
    case 0x01004040:
    case 0x01006060:
      return 58;
    case 0x04000183:
      return 4;
    default:
      return 1;
  }
}

class SimulatedCameraTest : public ::testing::Test {
 protected:
  // Plugs one camera and opens it through the C API; returns the handle.
  kvrx_handle_t PlugAndOpen(const std::string& simulation) {
    EXPECT_EQ(m_Usb.bus.LoadFromList(simulation, {}), 1u);
    m_pDevice = m_Usb.bus.UsbDevices().front();
    device_info_t list[4] = {};
    uint32_t uiCount = 4;
    EXPECT_GE(KVRXCam_GetCameraList(list, &uiCount), 0);
    EXPECT_EQ(uiCount, 1u);
    m_pDevice->Trace().Clear();
    kvrx_handle_t iHandle = -1;
    EXPECT_GE(KVRXCam_Open(&list[0], &iHandle), 0);
    return iHandle;
  }

  kvrx::test::SimulatedUsb m_Usb;
  std::shared_ptr<kvrxsim::SimUsbDevice> m_pDevice;
};

TEST_F(SimulatedCameraTest, OpenSequenceOfAGSense4040) {
  const kvrx_handle_t iHandle = PlugAndOpen("usb:gsense4040:G4040-0001,fpga=0x2A");
  ASSERT_GE(iHandle, 0);
  kvrxsim::CameraCore& core = m_pDevice->Core();
  const uint32_t uiControl = core.FpgaRegister(0x09);
  const std::vector<Packet> expected = {
      {0x02, 0x02},  // capability record length
      {0x02, 0x03},  // capability record
      {0x02, 0x14},  // binning table
      {0x63, 0x0A},  // back-side illumination
      {0x02, 0x10},  // NV storage information, then the merge calibration block
      {0x02, 0x12, 0, 0, 0x00, 0x00, 0, 0, 0x01, 0x00},
      {0x02, 0x12, 0, 0, 0x01, 0x00, 0, 0, 0x01, 0x00},
      {0x02, 0x12, 0, 0, 0x02, 0x00, 0, 0, 0x01, 0x00},
      {0x02, 0x12, 0, 0, 0x03, 0x00, 0, 0, 0x01, 0x00},
      {0x63, 0x00},  // FPGA revision
      // data path reset with the transport's image path reset
      {0x63, 0x09},
      Write(0x09, uiControl | 0x8),
      Write(0x09, uiControl),
      {0x01, 0x0B},
      // frame-buffer bypass check (USB), then the reset without the host
      {0x63, 0x09},
      {0x63, 0x09},
      Write(0x09, uiControl | 0x8),
      Write(0x09, uiControl),
      // transfer timeout from the trigger state
      {0x63, 0x09},
      {0x63, 0x0C},
      // burst mode on
      {0x63, 0x09},
      // the image area the camera holds, for the ROI processor
      {0x63, 0x34},
      {0x63, 0x35},
  };
  EXPECT_EQ(m_pDevice->Trace().Commands(), expected) << Describe(m_pDevice->Trace().Commands());
  EXPECT_EQ(uiControl & (0x2000 | 0x10000 | 0x8 | 0x1), 0u);

  device_version_info_t version{};
  EXPECT_GE(KVRXCam_GetDeviceVersion(iHandle, &version), 0);
  EXPECT_STREQ(version.cFirmware, L"1.14.2.3");
  EXPECT_STREQ(version.cHardware, L"0000002A");
  EXPECT_EQ(KVRXCam_Close(iHandle), 0);

  // The open keeps the first kilobyte of NV storage: the merge calibration block.
  std::vector<uint8_t> block(1024);
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<uint8_t>(i * 7 + 3);
  m_pDevice->Core().WriteStore(kvrxsim::StoreId::NvStorage, 0, block);
  device_info_t info{};
  uint32_t uiCount = 1;
  ASSERT_EQ(KVRXCam_GetCameraList(&info, &uiCount), 1);
  kvrx_handle_t iAgain = -1;
  ASSERT_GE(KVRXCam_Open(&info, &iAgain), 0);
  CCamDeviceList* pList = CCamDeviceList::GetInstance();
  CQORCamDevice* pCamera = pList->GetDevice(iAgain);
  ASSERT_NE(pCamera, nullptr);
  EXPECT_EQ(pCamera->GetNVMergeBlock(), block);
  pCamera->DeviceRelease();
  pList->Release();
  EXPECT_EQ(KVRXCam_Close(iAgain), 0);
}

TEST_F(SimulatedCameraTest, RegistersBeyondTheByteNeverReachTheCamera) {
  const kvrx_handle_t iHandle = PlugAndOpen("usb:gsense400:G400-0001");
  ASSERT_GE(iHandle, 0);
  kvrxsim::CameraCore& core = m_pDevice->Core();
  core.SetFpgaRegister(0x09, 0x00000400);
  m_pDevice->Trace().Clear();
  uint32_t uiValue = 0;
  EXPECT_EQ(KVRXCmd_ReadReg(iHandle, 0x100, &uiValue), -1);
  EXPECT_EQ(KVRXCmd_WriteReg(iHandle, 0x109, 0xFFFFFFFF, 0xFFFFFFFF), -1);
  EXPECT_EQ(KVRXCmd_WriteDeviceReg(iHandle, 0x31, 0x109, 0, 0x400), -1);
  EXPECT_TRUE(m_pDevice->Trace().Commands().empty());
  EXPECT_EQ(core.FpgaRegister(0x09), 0x400u);

  // A masked write of an unchanged value reads and writes nothing else.
  EXPECT_EQ(KVRXCmd_WriteReg(iHandle, 0x09, 0x400, 0x400), 0);
  EXPECT_EQ(m_pDevice->Trace().Commands(), (std::vector<Packet>{{0x63, 0x09}}));
  EXPECT_EQ(KVRXCmd_ReadReg(iHandle, 0x09, &uiValue), 0);
  EXPECT_EQ(uiValue, 0x400u);
  EXPECT_EQ(KVRXCam_Close(iHandle), 0);
}

// Every model's record reaches the capability words field for field; the
// black-level and black-sun words of each model differ, so a parse that swaps
// them is seen. The gain-table words come from the gain tables the open made,
// not from the record (whose words differ from them).
TEST_F(SimulatedCameraTest, CapabilityWordsOfEveryModel) {
  for (const kvrxsim::ModelInfo& model : kvrxsim::AllModels()) {
    SCOPED_TRACE(std::string(model.name));
    const kvrx_handle_t iHandle = PlugAndOpen("usb:" + std::string(model.name));
    ASSERT_GE(iHandle, 0);
    CCamDeviceList* pList = CCamDeviceList::GetInstance();
    CQORCamDevice* pCamera = pList->GetDevice(iHandle);
    ASSERT_NE(pCamera, nullptr);
    uint32_t words[KVRXCAP_NUM] = {};
    uint32_t uiCount = KVRXCAP_NUM;
    EXPECT_EQ(pCamera->GetDeviceCapabilities(words, &uiCount), 0);
    EXPECT_EQ(uiCount, static_cast<uint32_t>(KVRXCAP_NUM));
    EXPECT_EQ(words[KVRXCAP_DEVICE_TYPE], model.deviceType);
    EXPECT_EQ(words[KVRXCAP_MAX_PIXEL_WIDTH], model.maxWidth);
    EXPECT_EQ(words[KVRXCAP_MAX_PIXEL_HEIGHT], model.maxHeight);
    EXPECT_EQ(words[KVRXCAP_PIXEL_BIT_DEPTHS], model.pixelDepths);
    EXPECT_EQ(words[KVRXCAP_BLACK_LEVEL_MAX], model.blackLevelMax);
    EXPECT_EQ(words[KVRXCAP_BLACK_SUN_MAX], model.blackSunMax);
    const uint32_t uiGainEntries = GainTableEntries(model.deviceType, model.backsideIlluminated);
    EXPECT_EQ(words[KVRXCAP_LOW_GAIN_TABLE_SIZE], uiGainEntries);
    EXPECT_EQ(words[KVRXCAP_HIGH_GAIN_TABLE_SIZE], uiGainEntries);
    EXPECT_EQ(words[KVRXCAP_ROW_SCAN_TIME], model.rowScanTimeNs);
    EXPECT_EQ(words[KVRXCAP_ROW_DUMMY_PIXELS], model.rowDummyPixels);
    EXPECT_EQ(pCamera->CapGetBlackLevelMax(), model.blackLevelMax);
    EXPECT_EQ(pCamera->CapGetBlackSunMax(), model.blackSunMax);
    EXPECT_EQ(pCamera->CapGetRowScanTime(), model.rowScanTimeNs);
    pCamera->DeviceRelease();
    pList->Release();
    EXPECT_EQ(KVRXCam_Close(iHandle), 0);
    m_Usb.bus.Clear();
  }
}

// The open hands the merge calibration block it read to the parser; the
// camera keeps the settings, and its gain tables take the block's figures
// over the built-in ones. Without a block everything stays at the defaults.
TEST_F(SimulatedCameraTest, CalibrationBlockReachesTheGainTables) {
  const kvrx_handle_t iHandle = PlugAndOpen("usb:gsense4040:NVGAIN1,nvblock=0");
  ASSERT_GE(iHandle, 0);
  CCamDeviceList* pList = CCamDeviceList::GetInstance();
  CQORCamDevice* pCamera = pList->GetDevice(iHandle);
  ASSERT_NE(pCamera, nullptr);
  ASSERT_NE(pCamera->GetNVMergeSettings(), nullptr);
  // A store without a block: the settings keep their defaults.
  EXPECT_NE(pCamera->GetNVMergeSettings()->GetMagic(), CCameraNVMergeSettings::NV_MERGE_MAGIC);
  EXPECT_DOUBLE_EQ(pCamera->GetNVMergeSettings()->GetDefaultGainRatio(), 40.0);
  ASSERT_NE(pCamera->GetGainTables(), nullptr);
  IDeviceGainTables* pTables = pCamera->GetGainTables();
  EXPECT_DOUBLE_EQ(pTables->GetConversionValue(0, 25), 18.6916);
  pCamera->DeviceRelease();
  pList->Release();
  EXPECT_EQ(KVRXCam_Close(iHandle), 0);

  // Version 2: default ratio 38.5, one high-gain figure (62 -> 2.5) and one
  // low-gain figure (25 -> 20.0), no records.
  const std::vector<uint8_t> block = {'M',  'e', 't', 'a',  0,    44, 0,    2,    0,    0,  0x04, 0x4C, 0,    0,   0x04,
                                      0x4C, 0,   0,   0x96, 0x64, 0,  0,    0x9C, 0x40, 0,  1,    0,    1,    0,   0,
                                      0,    0,   0,   62,   0,    0,  0x61, 0xA8, 0,    25, 0,    0x03, 0x0D, 0x40};
  m_pDevice->Core().WriteStore(kvrxsim::StoreId::NvStorage, 0, block);
  device_info_t info{};
  uint32_t uiCount = 1;
  ASSERT_EQ(KVRXCam_GetCameraList(&info, &uiCount), 1);
  kvrx_handle_t iAgain = -1;
  ASSERT_GE(KVRXCam_Open(&info, &iAgain), 0);
  pCamera = pList->GetDevice(iAgain);
  ASSERT_NE(pCamera, nullptr);
  const CCameraNVMergeSettings* pSettings = pCamera->GetNVMergeSettings();
  ASSERT_NE(pSettings, nullptr);
  EXPECT_EQ(pSettings->GetVersion(), 2u);
  EXPECT_DOUBLE_EQ(pSettings->GetDefaultGainRatio(), 38.5);
  pTables = pCamera->GetGainTables();
  ASSERT_NE(pTables, nullptr);
  EXPECT_DOUBLE_EQ(pTables->GetConversionValue(0, 25), 20.0);
  EXPECT_DOUBLE_EQ(pTables->GetConversionValue(1, 62), 2.5);
  EXPECT_DOUBLE_EQ(pTables->GetConversionValue(0, 63), 8.0);
  EXPECT_DOUBLE_EQ(pTables->GetGainRatio(25, 62), 8.0);
  pCamera->DeviceRelease();
  pList->Release();
  EXPECT_EQ(KVRXCam_Close(iAgain), 0);
}

// Each model's factory calibration: the camera's settings hold its ratios and
// its gain tables the figures of every setting the sensor has.
TEST_F(SimulatedCameraTest, FactoryCalibrationOfEveryModel) {
  for (const kvrxsim::ModelInfo& model : kvrxsim::AllModels()) {
    const kvrxsim::MergeCalibration calibration = kvrxsim::FactoryCalibration(model.deviceType);
    if (calibration.version == 0) continue;
    SCOPED_TRACE(std::string(model.name));
    const kvrx_handle_t iHandle = PlugAndOpen("usb:" + std::string(model.name));
    ASSERT_GE(iHandle, 0);
    CCamDeviceList* pList = CCamDeviceList::GetInstance();
    CQORCamDevice* pCamera = pList->GetDevice(iHandle);
    ASSERT_NE(pCamera, nullptr);
    const CCameraNVMergeSettings* pSettings = pCamera->GetNVMergeSettings();
    ASSERT_NE(pSettings, nullptr);
    EXPECT_EQ(pSettings->GetVersion(), calibration.version);
    EXPECT_DOUBLE_EQ(pSettings->GetDefaultGainRatio(), calibration.defaultRatio1000 / 1000.0);
    EXPECT_DOUBLE_EQ(pSettings->GetFallbackGainRatio(), calibration.fallbackRatio1000 / 1000.0);
    EXPECT_EQ(pSettings->GetPairCount(), calibration.pairs.size());
    EXPECT_EQ(pSettings->GetDefaultRecords().size(), calibration.defaults.size());
    IDeviceGainTables* pTables = pCamera->GetGainTables();
    ASSERT_NE(pTables, nullptr);
    // Sensors whose tables take figures from the block: every figure of a
    // setting in the table arrives unchanged.
    const bool bTakesFigures =
        model.deviceType == 0x01002020 || model.deviceType == 0x01004040 || model.deviceType == 0x01006060;
    for (uint32_t uiTable = 0; uiTable < 2 && bTakesFigures; ++uiTable) {
      for (const kvrxsim::GainConversion& figure : uiTable == 0 ? calibration.ldr : calibration.hdr) {
        const uint32_t uiPosition = pTables->GetPositionOfDeviceIndex(uiTable, figure.deviceIndex);
        if (pTables->GetConversionDeviceIndex(uiTable, uiPosition) != figure.deviceIndex) continue;
        EXPECT_DOUBLE_EQ(pTables->GetConversionValue(uiTable, figure.deviceIndex), figure.value10000 / 10000.0)
            << uiTable << "/" << figure.deviceIndex;
      }
    }
    pCamera->DeviceRelease();
    pList->Release();
    EXPECT_EQ(KVRXCam_Close(iHandle), 0);
    m_Usb.bus.Clear();
  }
}

}  // namespace
