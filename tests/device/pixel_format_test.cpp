// Pixel format, scan direction, test image and tracking area: the register
// words a simulated camera receives for each setting and what it reads back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CCamDeviceList.h"
#include "CQORCamDevice.h"
#include "Clock.h"
#include "DeviceTestSupport.h"
#include "SimCameraTest.h"
#include "kavrixcore.h"
#include "kvrxsim/SimBus.h"
#include "usb/IUsbBus.h"
#include "usb/SimUsbBus.h"

namespace {

using Packet = std::vector<uint8_t>;

// Applies readout settings through the C API to a simulated camera and checks both ends: the
// packets or register values that arrive, and what the matching getter reads back. PlugAndOpen
// comes first in each test and leaves an open handle and an empty trace, so Sent() then holds just
// the packets of the settings under test. Core() gives direct access to the simulated registers;
// several tests preset unrelated bits there to show that a setting changes its own field and
// leaves the rest. Rejected input must fail without sending a packet.
Packet Write(uint8_t uiReg, uint32_t uiValue) {
  Packet out = {0x62, uiReg};
  const Packet value = BE32(uiValue);
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

class ReadoutSettingsTest : public SimCameraTest {
 protected:
  // Empties the trace, so that the next Sent() covers only the calls made after this point.
  void Clear() { m_pDevice->Trace().Clear(); }
};

// The low byte of register 0x0A holds the depth code in bits 0-3 (0xF for 16 bits, 0xB for 12) and
// the low-bit position in bits 4-7. Position 0x12 is cut to 2, so a 12-bit format gives 0x2B. The
// register keeps the depth and not the exact format, which is why the ALT format reads back as the
// plain 16-bit one.
TEST_F(ReadoutSettingsTest, PixelFormatSetsDepthAndLowBitOfConfig) {
  PlugAndOpen("usb:gsense4040:PF1");
  Core().SetFpgaRegister(0x0A, (Core().FpgaRegister(0x0A) & ~0xFFu) | 0x3B);
  struct Case {
    KVRX_PIXEL_FORMAT eFormat;
    uint32_t uiLsb;
    uint32_t uiField;  // CONFIG bits 0-7 afterwards
    KVRX_PIXEL_FORMAT eReadBack;
  };
  const Case cases[] = {
      {KVRX_PIXEL_FORMAT_16BIT_ALT, 0, 0x0F, KVRX_PIXEL_FORMAT_16BIT},
      {KVRX_PIXEL_FORMAT_12BIT, 0x12, 0x2B, KVRX_PIXEL_FORMAT_12BIT_PACKED},  // position cut to 4 bits
      {KVRX_PIXEL_FORMAT_16BIT, 4, 0x4F, KVRX_PIXEL_FORMAT_16BIT},
      {KVRX_PIXEL_FORMAT_12BIT_PACKED, 0, 0x0B, KVRX_PIXEL_FORMAT_12BIT_PACKED},
  };
  for (const Case& c : cases) {
    const uint32_t uiOther = Core().FpgaRegister(0x0A) & ~0xFFu;
    EXPECT_EQ(KVRXFrame_SetPixelFormat(m_iHandle, c.eFormat, c.uiLsb), 0);
    EXPECT_EQ(Core().FpgaRegister(0x0A), uiOther | c.uiField) << c.eFormat;
    // Neither preset matches an expected result, so an output the getter leaves untouched is
    // noticed.
    KVRX_PIXEL_FORMAT eFormat = KVRX_PIXEL_FORMAT_12BIT;
    uint32_t uiLsb = 99;
    EXPECT_EQ(KVRXFrame_GetPixelFormat(m_iHandle, &eFormat, &uiLsb), 0);
    EXPECT_EQ(eFormat, c.eReadBack);
    EXPECT_EQ(uiLsb, c.uiField >> 4);
  }
  // The depth enters the frame size: 12-bit pairs against 16-bit words.
  ASSERT_EQ(KVRXFrame_SetImageArea(m_iHandle, 0, 0, 4096, 8), 0);
  const int iSize12 = KVRXFrame_ComputeFrameSize(m_iHandle);
  ASSERT_EQ(KVRXFrame_SetPixelFormat(m_iHandle, KVRX_PIXEL_FORMAT_16BIT, 0), 0);
  // Two pixels take three bytes at 12 bits and four at 16, so 4096 x 8 pixels grow from 49152 to
  // 65536 bytes. The 384 bytes are taken off both sides first because they do not scale with the
  // depth.
  EXPECT_EQ(KVRXFrame_ComputeFrameSize(m_iHandle) - 384, (iSize12 - 384) / 3 * 4);

  // Unknown formats never reach the camera; an unchanged one reads only.
  Clear();
  for (int iFormat : {0, 12, 15, 17, 21, 24, 0x7FFFFFFF}) {
    EXPECT_EQ(KVRXFrame_SetPixelFormat(m_iHandle, static_cast<KVRX_PIXEL_FORMAT>(iFormat), 0), -1) << iFormat;
  }
  EXPECT_TRUE(Sent().empty());
  // The ALT format gives the same register field, 0x0F, as the 16-bit format already set, so the
  // masked write ends after its read.
  EXPECT_EQ(KVRXFrame_SetPixelFormat(m_iHandle, KVRX_PIXEL_FORMAT_16BIT_ALT, 0), 0);
  EXPECT_EQ(Sent(), (std::vector<Packet>{{0x63, 0x0A}}));
  KVRX_PIXEL_FORMAT eFormat = KVRX_PIXEL_FORMAT_12BIT;
  // The low-bit output is optional; the format output is not.
  EXPECT_EQ(KVRXFrame_GetPixelFormat(m_iHandle, &eFormat, nullptr), 0);
  EXPECT_EQ(KVRXFrame_GetPixelFormat(m_iHandle, nullptr, nullptr), -1);
}

// uiCount goes in as the capacity of the list and comes out as the number of entries written. With
// a null list it returns the number available instead.
TEST_F(ReadoutSettingsTest, SupportedFormatsComeFromTheDepthMask) {
  PlugAndOpen("usb:gsense2020:PF2");  // 12- and 16-bit pixels: only 22 is offered
  CCamDeviceList* pList = CCamDeviceList::GetInstance();
  CQORCamDevice* pCamera = pList->GetDevice(m_iHandle);
  ASSERT_NE(pCamera, nullptr);
  // All three slots start with a format this camera does not offer, so a write past the reported
  // count would show.
  KVRX_PIXEL_FORMAT list[3] = {KVRX_PIXEL_FORMAT_12BIT, KVRX_PIXEL_FORMAT_12BIT, KVRX_PIXEL_FORMAT_12BIT};
  uint32_t uiCount = 3;
  EXPECT_EQ(pCamera->GetSupportedPixelFormats(list, &uiCount), 0);
  EXPECT_EQ(uiCount, 1u);
  EXPECT_EQ(list[0], KVRX_PIXEL_FORMAT_16BIT);
  EXPECT_EQ(list[1], KVRX_PIXEL_FORMAT_12BIT);
  list[0] = KVRX_PIXEL_FORMAT_12BIT;
  uiCount = 0;
  EXPECT_EQ(pCamera->GetSupportedPixelFormats(list, &uiCount), 0);
  EXPECT_EQ(uiCount, 0u);
  EXPECT_EQ(list[0], KVRX_PIXEL_FORMAT_12BIT);
  uiCount = 0;
  EXPECT_EQ(pCamera->GetSupportedPixelFormats(nullptr, &uiCount), 0);
  EXPECT_EQ(uiCount, 1u);
  EXPECT_EQ(pCamera->GetSupportedPixelFormats(list, nullptr), 0);
  // The list comes from capabilities the open already read, so asking for it costs no traffic.
  EXPECT_TRUE(Sent().empty());
  pCamera->DeviceRelease();
  pList->Release();
}

// The two bits have opposite polarity: 0x1000 is set for an inverted horizontal scan, 0x4 is
// cleared for an inverted vertical one. The plain direction is therefore 0x4 and not 0.
TEST_F(ReadoutSettingsTest, ScanDirectionBitsOfSensor7) {
  PlugAndOpen("usb:gsense6060:SD1");
  Core().SetFpgaRegister(0x07, 0xA0000000);  // other bits stay
  struct Case {
    bool bH, bV;
    uint32_t uiBits;  // 0x1000 set: horizontal inverted; 0x4 clear: vertical inverted
  };
  const Case cases[] = {{false, false, 0x4}, {true, false, 0x1004}, {true, true, 0x1000}, {false, true, 0x0}};
  for (const Case& c : cases) {
    EXPECT_EQ(KVRXSensor_SetScanDirection(m_iHandle, c.bH, c.bV), 0);
    EXPECT_EQ(Core().FpgaRegister(0x07), 0xA0000000 | c.uiBits);
    // Both outputs start as the opposite of the expected value, so a getter that leaves one
    // untouched fails.
    bool bH = !c.bH;
    bool bV = !c.bV;
    EXPECT_EQ(KVRXSensor_GetScanDirection(m_iHandle, &bH, &bV), 0);
    EXPECT_EQ(bH, c.bH);
    EXPECT_EQ(bV, c.bV);
  }
  bool bH = false;
  EXPECT_EQ(KVRXSensor_GetScanDirection(m_iHandle, &bH, nullptr), -1);
}

// In register 0x0C, 0x2 enables the test image and 0x4 selects the row pattern. Other types fall
// back to the column pattern, as the ALL_HIGH row shows. The type bit is written even when
// disabling: off with ROW leaves 0x4.
TEST_F(ReadoutSettingsTest, FpgaTestImageBits) {
  PlugAndOpen("usb:gsense400:TI1");
  Core().SetFpgaRegister(0x0C, 0x40000000);
  struct Case {
    bool bEnable;
    KVRXTESTIMAGETYPE eType;
    uint32_t uiBits;
    bool bEnableBack;
    KVRXTESTIMAGETYPE eTypeBack;  // the entry presets 1 and the camera reports 0 only
  };
  const Case cases[] = {
      {true, KVRX_TESTIMAGE_ROW, 0x6, true, KVRX_TESTIMAGE_ROW},
      {true, KVRX_TESTIMAGE_COLUMN, 0x2, true, KVRX_TESTIMAGE_COLUMN},
      {true, KVRX_TESTIMAGE_ALL_HIGH, 0x2, true, KVRX_TESTIMAGE_COLUMN},
      {false, KVRX_TESTIMAGE_ROW, 0x4, false, KVRX_TESTIMAGE_ROW},
      {false, KVRX_TESTIMAGE_COLUMN, 0x0, false, KVRX_TESTIMAGE_COLUMN},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KVRXFrame_SetTestImageEnable(m_iHandle, c.bEnable, c.eType), 0);
    EXPECT_EQ(Core().FpgaRegister(0x0C), 0x40000000 | c.uiBits) << c.bEnable << " " << c.eType;
    bool bEnable = !c.bEnableBack;
    KVRXTESTIMAGETYPE eType = KVRX_TESTIMAGE_VERTICAL;
    EXPECT_EQ(KVRXFrame_GetTestImageEnable(m_iHandle, &bEnable, &eType), 0);
    EXPECT_EQ(bEnable, c.bEnableBack);
    EXPECT_EQ(eType, c.eTypeBack);
  }
}

// This sensor is set through FPGA register 0x11, where one word carries a sensor register: the
// value in bits 24-31 and the register number in bits 16-23. 0x0A3C0081 thus puts 0x0A into
// register 0x3C. Types 2 and 3 map to 0x0A and 0x0B, types 4 to 7 to 0 to 3. When disabling, the
// type is not checked, so 9 is accepted and the pattern is 0.
TEST_F(ReadoutSettingsTest, Imx183TestImageWordsThroughTheSensorPort) {
  PlugAndOpen("usb:imx183:TI2");
  struct Case {
    bool bEnable;
    int iType;
    uint32_t uiPattern;
  };
  const Case cases[] = {
      {true, 2, 0xA3C0081}, {true, 3, 0xB3C0081}, {true, 4, 0x3C0081},  {true, 5, 0x13C0081},
      {true, 6, 0x23C0081}, {true, 7, 0x33C0081}, {false, 9, 0x3C0081},
  };
  for (const Case& c : cases) {
    Clear();
    EXPECT_EQ(KVRXFrame_SetTestImageEnable(m_iHandle, c.bEnable, static_cast<KVRXTESTIMAGETYPE>(c.iType)), 0);
    const uint32_t uiMode = c.bEnable ? 0x113B0081 : 0x3B0081;
    EXPECT_EQ(Sent(), (std::vector<Packet>{Write(0x11, uiMode), Write(0x11, c.uiPattern)})) << c.iType;
    EXPECT_EQ(Core().Imx183Register(0x3B), uiMode >> 24);
    EXPECT_EQ(Core().Imx183Register(0x3C), c.uiPattern >> 24);
  }
  Clear();
  // The values on either side of the accepted range 2 to 7, refused only because the image is
  // being enabled.
  for (int iType : {0, 1, 8, 0x7FFFFFFF}) {
    EXPECT_EQ(KVRXFrame_SetTestImageEnable(m_iHandle, true, static_cast<KVRXTESTIMAGETYPE>(iType)), -1) << iType;
  }
  bool bEnable = true;
  KVRXTESTIMAGETYPE eType = KVRX_TESTIMAGE_VERTICAL;
  EXPECT_EQ(KVRXFrame_GetTestImageEnable(m_iHandle, &bEnable, &eType), 0);
  EXPECT_FALSE(bEnable);
  // Covers the getter as well as the refused types: for this sensor the state is answered without
  // asking the camera.
  EXPECT_TRUE(Sent().empty());
}

// Each row goes into its word from bit 14 upwards: 100 << 14 is 0x190000, and 200 << 14 is
// 0x320000, with 2047 in the low bits making 0x3207FF. The enable value is passed on as it is.
TEST_F(ReadoutSettingsTest, TrackingAreaWords) {
  PlugAndOpen("usb:gsense4040:TR1");
  EXPECT_EQ(KVRXFrame_SetTrackingArea(m_iHandle, 100, 200), 0);
  EXPECT_EQ(KVRXFrame_SetTrackingAreaEnable(m_iHandle, 7), 0);
  EXPECT_EQ(Sent(), (std::vector<Packet>{Write(0x32, 0x190000), Write(0x33, 0x3207FF), Write(0x39, 7)}));
  // Rows are cut to their 14 bits.
  Clear();
  // Out-of-range rows are masked and not refused: 0x4005 becomes 5, and 0xFFFFFFFF becomes 0x3FFF.
  EXPECT_EQ(KVRXFrame_SetTrackingArea(m_iHandle, 0x4005, 0xFFFFFFFF), 0);
  EXPECT_EQ(Sent(), (std::vector<Packet>{Write(0x32, 5u << 14), Write(0x33, 0x3FFFu << 14 | 2047)}));
}

}  // namespace
