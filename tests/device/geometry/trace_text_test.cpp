// The log lines of the geometry, exposure and mode entries and operations, as
// the library writes them (texts kept exactly, the library's own typos too).
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "SimCamera.h"
#include "Log.h"
#include "LogWatch.h"
#include "TextConv.h"
#include "kavrixcore.h"

namespace {

using kvrxtest::LogWatch;

TEST(TraceTexts, GeometryOperations) {
  SimCamera camera("usb:gsense4040");
  const kvrx_handle_t h = camera.Handle();
  LogWatch log;
  // The odd column offset 101 breaks the 2-pixel rule. The one refused call must leave two lines:
  // the reason from the area check and the whole rejected area from the operation that ran it.
  EXPECT_EQ(KVRXFrame_SetImageArea(h, 101, 0, 200, 4096), -1);
  EXPECT_TRUE(
      log.Has("CROIProcessor::CheckROIArea: ROI Must be on 2 pixel boundaries: ColOffset= 101, "
              "ImageWidth= 200\n"));
  EXPECT_TRUE(
      log.Has("CQORCamDevice::DoSetImageArea: Invalid Image Area specified: ColOffset= 101, "
              "ImageWidth= 200, RowOffset= 0, ImageHeight= 4096\n"));
  EXPECT_EQ(KVRXFrame_SetImageArea(h, 0, 8, 4096, 16), 0);
  EXPECT_TRUE(
      log.Has("CQORCamDevice::DoSetImageArea: Setting: ColOffset= 0, ImageWidth= 4096, RowOffset= 8, "
              "ImageHeight= 16\n"));
  // Binning comes before the size is computed because it enters the result: 2 x 4 is the last
  // division by 8 in the sum below. An assertion stops the test here, since the later texts depend
  // on it.
  ASSERT_GE(KVRXSensor_SetBinning(h, 2, 4), 0);
  EXPECT_GT(KVRXFrame_ComputeFrameSize(h), 0);
  EXPECT_TRUE(log.Has("CQORCamDevice::DoComputeFrameSize: Camera ImageWidth= 4096, Camera ImageHeight= 16\n"));
  EXPECT_TRUE(log.Has("CQORCamDevice::DoComputeFrameSize: uiPreRefRows= 0, uiPostRefRows= 0\n"));
  EXPECT_TRUE(log.Has("CQORCamDevice::DoComputeFrameSize: uiPreDummyPixels= 0, uiPostDummyPixels= 0\n"));
  EXPECT_TRUE(log.Has("CQORCamDevice::DoComputeFrameSize: uiXBin= 2, uiYBin= 4\n"));
  EXPECT_TRUE(log.Has("CQORCamDevice::DoComputeFrameSize: uiPixelSize= 12\n"));
  // 12 x 4096 x 16 / 8 x 2 / 8 + 384 = 24960.
  EXPECT_TRUE(log.Has("KVRXFrame_ComputeFrameSize: LEAVING: frame size 24960 (0x6180)\n"));
  // Sixteen rows over the full width were logged as "Camera" above. An area of 200 columns
  // starting at 100 takes the "ROI" wording instead.
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 100, 8, 200, 16), 0);
  EXPECT_GT(KVRXFrame_ComputeFrameSize(h), 0);
  EXPECT_TRUE(log.Has("CQORCamDevice::DoComputeFrameSize: ROI ImageWidth= 200, ROI ImageHeight= 16\n"));
}

TEST(TraceTexts, Entries) {
  SimCamera camera("usb:gsense2020");
  const kvrx_handle_t h = camera.Handle();
  LogWatch log;
  uint32_t x = 0, y = 0;
  // Unequal factors show which argument lands in which field of the entry line.
  ASSERT_GE(KVRXSensor_SetBinning(h, 2, 3), 0);
  ASSERT_GE(KVRXSensor_GetBinning(h, &x, &y), 0);
  // The handle's value differs from run to run, so the match stops at "0x" and the rest of the
  // line is matched from the next comma on.
  EXPECT_TRUE(log.Has("KVRXSensor_SetBinning: ENTERED: iHandle= 0x"));
  EXPECT_TRUE(log.Has(", uiXBin= 0x2,uiYBin= 0x3\n"));
  EXPECT_TRUE(log.Has("KVRXSensor_GetBinning: LEAVING: *pXBin= 0x2,*pXBin= 0x2, iResult= 0\n"));
  ASSERT_GE(KVRXCtrl_SetExposure(h, 1000000, 16, true), 0);
  // The numbers are logged in hexadecimal: 1000000 is 0xf4240 and 16 is 0x10.
  EXPECT_TRUE(log.Has(", uiExposureTime= 0xf4240, uiFrameDelay= 0x10, bImmediate= TRUE\n"));
  uint32_t count = 0, current = 0;
  ASSERT_EQ(KVRXSensor_GetModeCount(h, &count, &current), 0);
  // The blank before the line end belongs to the expected text.
  EXPECT_TRUE(log.Has("KVRXSensor_GetModeCount: LEAVING: *pCount= 0x4, *pCurrentMode=0x0, iResult= 0 \n"));
  ASSERT_GE(KVRXFrame_SetDummyPixelEnable(h, true), 0);
  // This entry writes the flag in lower case, while the exposure entry writes TRUE.
  EXPECT_TRUE(log.Has(", bEnable= true\n"));
  ASSERT_GE(KVRXFrame_SetFrameReferenceRows(h, 2, 4), 0);
  EXPECT_TRUE(log.Has(", uiPreRows= 0x2, uiPostRows= 0x4\n"));
}

}  // namespace
