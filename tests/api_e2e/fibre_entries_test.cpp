// The entries whose host-card branches need a fibre camera, through the C API
// on a simulated card: the stream's "tiff" files and its control register,
// the card's HDR-frames bit beside the merge enables, reference frames the
// card cannot take, a failed card request, and the host bridge given up by
// its last user.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "Eventually.h"
#include "MetaData.h"
#include "SimulatedUsb.h"
#include "TestFiles.h"
#include "hostbridge/Chostbridge.h"
#include "hostcard/IHostCardBus.h"
#include "hostcard/SimHostCardBus.h"
#include "kavrixcore.h"
#include "kvrxsim/SimPcieCard.h"
#include "kvrxsim/kvrxsim.h"

namespace {

class FibreEntries : public ::testing::Test {
 protected:
  void Start(const std::string& entry) {
    ASSERT_EQ(m_Sim.LoadFromList(entry, {}), 1u);
    m_iHandle = kvrx::test::OpenOnlyCamera();
    ASSERT_GE(m_iHandle, 0);
    m_pCard = std::dynamic_pointer_cast<kvrxsim::SimPcieCard>(m_Sim.HostCards().front());
  }
  void TearDown() override {
    if (m_iHandle >= 0) KVRXCam_Close(m_iHandle);
  }

  kvrxsim::SimBus m_Sim;
  kvrx::hostcard::SimHostCardBus m_Bus{m_Sim};
  kvrx::hostcard::ScopedHostCardBus m_ScopedBus{&m_Bus};
  std::shared_ptr<kvrxsim::SimPcieCard> m_pCard;
  kvrx_handle_t m_iHandle = -1;
};

// Streams n frames and waits until the writers have them all.
void StreamFrames(kvrx_handle_t h, const std::filesystem::path& root, uint32_t n, kvrx_stream_stats_t* pStats) {
  const int size = KVRXFrame_ComputeFrameSize(h);
  ASSERT_GT(size, 0);
  ASSERT_EQ(KVRXFrame_StreamInitialize(h, static_cast<uint32_t>(size), root.wstring().c_str(), L"cam"), 0);
  ASSERT_EQ(KVRXFrame_StreamStart(h, n, 0), 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(KVRXFrame_StreamGetStatistics(h, pStats), 0);
  } while (pStats->uiDiskFramesWritten < n && std::chrono::steady_clock::now() < deadline);
  KVRXFrame_StreamStop(h);
  KVRXFrame_StreamDeinitialize(h);
}

std::vector<std::filesystem::path> FilesUnder(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST_F(FibreEntries, StreamFilesTakeTheCardsFormat) {
  Start("fibre:gsense4040:FST1");
  KVRXFrame_SetImageArea(m_iHandle, 0, 1024, 4096, 64);
  struct Case {
    uint32_t uiMergeControl;
    const char* extension;
  };
  for (const Case c : {Case{0x01, ".wjd"}, Case{0x81, ".tiff"}}) {
    SCOPED_TRACE(c.extension);
    m_pCard->PokeRegister(0x1038, c.uiMergeControl);
    kvrx::test::TempDir dir;
    kvrx_stream_stats_t stats{};
    StreamFrames(m_iHandle, dir.Path(), 3, &stats);
    EXPECT_EQ(stats.uiDiskFramesWritten, 3u);
    // The card's register 32 (its QSFP status) comes with the statistics.
    EXPECT_EQ(stats.uiStreamControlReg, m_pCard->PeekRegister(0x20));
    EXPECT_NE(stats.uiStreamControlReg & 0x70000u, 0u);
    const int size = KVRXFrame_ComputeFrameSize(m_iHandle);
    const std::vector<std::filesystem::path> files = FilesUnder(dir.Path());
    ASSERT_EQ(files.size(), 3u);
    for (size_t i = 0; i < files.size(); ++i) {
      EXPECT_EQ(files[i].filename().string(), "cam_000000" + std::to_string(i) + c.extension);
      EXPECT_EQ(std::filesystem::file_size(files[i]), static_cast<uintmax_t>((size + 15) / 16 * 16));
    }
  }
}

// A window the host cuts from whole rows streams cut over the card too: the
// camera's frames come by DMA with their padding, and every file holds the
// window's frame, its block first and naming the window.
TEST_F(FibreEntries, StreamOfAWindowTheHostCuts) {
  Start("fibre:gsense4040:FSW1");
  m_pCard->PokeRegister(0x1038, 0x01);
  ASSERT_EQ(KVRXFrame_SetImageArea(m_iHandle, 102, 16, 62, 7), 0);
  uint32_t column = 0, row = 0, width = 0, height = 0;
  ASSERT_EQ(KVRXFrame_GetImageArea(m_iHandle, &column, &row, &width, &height), 0);
  ASSERT_EQ(column, 102u);
  ASSERT_EQ(width, 62u);
  kvrx::test::TempDir dir;
  kvrx_stream_stats_t stats{};
  constexpr uint32_t kFrames = 20;
  StreamFrames(m_iHandle, dir.Path(), kFrames, &stats);
  EXPECT_EQ(stats.uiDiskFramesWritten, kFrames);
  EXPECT_EQ(stats.uiNumFramesDropped, 0u);
  const int size = KVRXFrame_ComputeFrameSize(m_iHandle);
  const std::vector<std::filesystem::path> files = FilesUnder(dir.Path());
  ASSERT_EQ(files.size(), kFrames);
  uint32_t previous = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string bytes = kvrx::test::ReadFile(files[i]);
    ASSERT_EQ(bytes.size(), static_cast<size_t>((size + 15) / 16 * 16));
    ASSERT_EQ(bytes.compare(0, 4, "Meta"), 0) << i;
    CMetaData record;
    record.SetDefaults(false);
    ASSERT_GE(record.ParseBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<uint32_t>(bytes.size())),
              0);
    EXPECT_EQ(record.ImageStartColumn, 102u);
    EXPECT_EQ(record.ImageStopColumn, 163u);
    EXPECT_EQ(record.ImageStartRow, 16u);
    // Frames follow one another: none lost or split across the DMA padding.
    if (i > 0) {
      EXPECT_EQ(record.FrameNumber, previous + 1) << i;
    }
    previous = record.FrameNumber;
  }
}

TEST_F(FibreEntries, MergeEnablesKeepTheCardsHDRFramesBit) {
  Start("fibre:gsense4040:FHDR1");
  struct Case {
    KVRXHDR eHDR;
    uint32_t uiMergeControl;  // what the card holds after the enables
  };
  // Frames mode 2 with merge format 1, and the HDR bit from the camera's mode;
  // a stale bit is cleared when the camera leaves HDR.
  for (const Case c : {Case{KVRX_HDR_ON, 0x90 | 0x20}, Case{KVRX_HDR_OFF, 0x90}, Case{KVRX_HDR_ON, 0x90 | 0x20}}) {
    SCOPED_TRACE(c.eHDR);
    ASSERT_EQ(KVRXSensor_SetHDREnable(m_iHandle, c.eHDR), 0);
    m_pCard->PokeRegister(0x1038, 0x21);
    const hw_merge_enables_t enables{true, 1, 2};
    EXPECT_EQ(KVRXAlgo_SetHardwareMergeEnables(m_iHandle, enables), 0);
    EXPECT_EQ(m_pCard->PeekRegister(0x1038), c.uiMergeControl);
    hw_merge_enables_t read{};
    EXPECT_EQ(KVRXAlgo_GetHardwareMergeEnables(m_iHandle, &read), 0);
    EXPECT_TRUE(read.bMergeEnable);
    EXPECT_EQ(read.eMergeFormat, 1u);
    EXPECT_EQ(read.eMergeFrames, 2u);
  }
}

TEST_F(FibreEntries, ReferenceFramesTheCardCannotTakeLeaveItUntouched) {
  Start("fibre:gsense4040:FREF1");
  std::vector<uint16_t> planes[4];
  for (auto& plane : planes) plane.assign(64, 0x1234);
  ref_frames_t frames{31, 1, planes[0].data(), planes[1].data(), planes[2].data(), planes[3].data()};
  m_pCard->PokeRegister(0x1044, 0xABCD);
  EXPECT_EQ(KVRXAlgo_SetHardwareMergeReferenceFrames(m_iHandle, &frames), -1);
  EXPECT_TRUE(m_pCard->ReferenceWords().empty());
  EXPECT_EQ(m_pCard->PeekRegister(0x1044), 0xABCDu);
  frames.uiWidth = 32;
  EXPECT_EQ(KVRXAlgo_SetHardwareMergeReferenceFrames(m_iHandle, &frames), 0);
  EXPECT_EQ(m_pCard->ReferenceWords().size(), 64u);
  EXPECT_EQ(m_pCard->PeekRegister(0x1044), 32u * 8);
}

TEST_F(FibreEntries, FailedCardRequestIsNoSuccess) {
  Start("fibre:gsense4040:FERR1");
  uint32_t uiValue = 0;
  // The system's positive code of a failed request reaches the caller negative.
  m_pCard->FailRequests(kvrx::hostcard::kRequestReadRegister, 21);
  EXPECT_LT(KVRXCmd_PCIEReadReg(m_iHandle, 0x1004, &uiValue), 0);
  EXPECT_EQ(KVRXCmd_PCIEReadReg(m_iHandle, 0x1004, &uiValue), 0);
  EXPECT_EQ(uiValue, 0x20231107u);
  m_pCard->FailRequests(kvrx::hostcard::kRequestWriteRegister, 21);
  EXPECT_LT(KVRXCmd_PCIEWriteReg(m_iHandle, 0x1234, 1), 0);
}

// A card that goes away during a stream ends it as a lost camera, as a USB
// or VQ camera unplugged mid-stream does, not as a failed receive.
TEST_F(FibreEntries, CardRemovedDuringAStreamEndsItAsLost) {
  Start("fibre:gsense4040:FRM2");
  KVRXFrame_SetImageArea(m_iHandle, 0, 1024, 4096, 16);
  const int size = KVRXFrame_ComputeFrameSize(m_iHandle);
  ASSERT_GT(size, 0);
  kvrx::test::TempDir dir;
  ASSERT_EQ(KVRXFrame_StreamInitialize(m_iHandle, static_cast<uint32_t>(size), dir.Path().wstring().c_str(), L"cam"),
            0);
  ASSERT_EQ(KVRXFrame_StreamStart(m_iHandle, 0, 0), 0);
  kvrx_stream_stats_t stats{};
  EXPECT_TRUE(kvrx::test::Eventually("frames written", [&] {
    return KVRXFrame_StreamGetStatistics(m_iHandle, &stats) == 0 && stats.uiDiskFramesWritten >= 2;
  }));
  m_pCard->Remove();
  EXPECT_TRUE(kvrx::test::Eventually("the stream to end", [&] {
    return KVRXFrame_StreamGetStatistics(m_iHandle, &stats) == 0 && stats.iStatus != KVRX_STREAM_STATUS_RUNNING;
  }));
  EXPECT_EQ(stats.iStatus, KVRX_STREAM_STATUS_CAMERA_LOST);
  EXPECT_EQ(KVRXFrame_StreamStop(m_iHandle), 0);
  EXPECT_EQ(KVRXFrame_StreamDeinitialize(m_iHandle), 0);
}

TEST_F(FibreEntries, CardRemovedDuringACapture) {
  Start("fibre:gsense4040:FRM1");
  KVRXFrame_SetImageArea(m_iHandle, 0, 1024, 4096, 64);
  const int size = KVRXFrame_ComputeFrameSize(m_iHandle);
  ASSERT_GT(size, 0);
  std::vector<uint8_t> frame(static_cast<size_t>(size));
  ASSERT_EQ(KVRXFrame_CaptureStart(m_iHandle, 0), 0);
  uint32_t length = static_cast<uint32_t>(size);
  ASSERT_EQ(KVRXFrame_GetVideoFrame(m_iHandle, frame.data(), &length, 6000), size);
  m_pCard->Remove();
  length = static_cast<uint32_t>(size);
  EXPECT_LT(KVRXFrame_GetVideoFrame(m_iHandle, frame.data(), &length, 6000), 0);
  uint32_t uiValue = 0;
  EXPECT_LT(KVRXCmd_PCIEReadReg(m_iHandle, 0x1004, &uiValue), 0);
  device_info_t record{};
  EXPECT_EQ(KVRXCam_GetDeviceInfo(m_iHandle, &record), 0);
  EXPECT_EQ(KVRXCam_Close(m_iHandle), 0);
  m_iHandle = -1;
  // Later opens fail.
  kvrx_handle_t h = -1;
  EXPECT_EQ(KVRXCam_Open(&record, &h), -1);
  device_info_t info{};
  uint32_t count = 1;
  EXPECT_EQ(KVRXCam_GetCameraList(&info, &count), 0);
  host_if_info host{};
  uint32_t n = 0;
  EXPECT_EQ(KVRXCam_GetHostInterfaceInfo(&host, &n), -1);
  EXPECT_EQ(n, 0u);
}

TEST_F(FibreEntries, GeometryOfOneCameraLeavesTheOtherItsChannel) {
  ASSERT_EQ(m_Sim.LoadFromList("fibre:gsense4040:FGT1;fibre:gsense4040:FGB2", {}), 2u);
  m_pCard = std::dynamic_pointer_cast<kvrxsim::SimPcieCard>(m_Sim.HostCards().front());
  device_info_t records[2] = {};
  uint32_t count = 2;
  ASSERT_EQ(KVRXCam_GetCameraList(records, &count), 2);
  kvrx_handle_t hTop = -1, hBottom = -1;
  ASSERT_GE(KVRXCam_Open(&records[0], &hTop), 0);
  ASSERT_GE(KVRXCam_Open(&records[1], &hBottom), 0);
  // The line-length write to the channel register selects neither the other
  // camera's channel nor loses the lanes.
  ASSERT_EQ(KVRXFrame_SetImageArea(hBottom, 0, 0, 4096, 128), 0);
  EXPECT_GT(KVRXFrame_ComputeFrameSize(hBottom), 0);
  EXPECT_EQ(m_pCard->ActiveChannel(), kvrxsim::FibreChannel::Bottom);
  uint32_t uiChannel = 0;
  EXPECT_EQ(KVRXCmd_PCIEReadReg(hTop, 0x70, &uiChannel), 0);
  EXPECT_EQ(uiChannel & 0x3F3Fu, 0x3F3Fu);
  ASSERT_EQ(KVRXFrame_SetImageArea(hTop, 0, 0, 4096, 256), 0);
  EXPECT_GT(KVRXFrame_ComputeFrameSize(hTop), 0);
  EXPECT_EQ(m_pCard->ActiveChannel(), kvrxsim::FibreChannel::Top);
  for (kvrx_handle_t h : {hBottom, hTop}) {
    device_info_t info{};
    ASSERT_EQ(KVRXCam_GetDeviceInfo(h, &info), 0);
    uint8_t query[2] = {0x02, 0x18};
    uint8_t reply[64] = {};
    uint32_t length = sizeof(reply);
    ASSERT_GE(KVRXCmd_SendRecvRaw(h, query, 2, reply, &length), 0);
    EXPECT_EQ(reply[0], static_cast<uint8_t>(info.cSerialNo[0]));
    EXPECT_EQ(reply[6], static_cast<uint8_t>(info.cSerialNo[3]));
  }
  EXPECT_EQ(KVRXCam_Close(hTop), 0);
  EXPECT_EQ(KVRXCam_Close(hBottom), 0);
}

TEST_F(FibreEntries, BridgeGoesWithItsLastUser) {
  Start("fibre:gsense4040:FBR1");
  double t1 = 0, t2 = 0;
  EXPECT_EQ(KVRXCtrl_GetPCIETemperatures(-1, &t1, &t2), 0);
  EXPECT_NEAR(t1, 38.7, 0.05);          // register 0x10C0
  EXPECT_NEAR(t2, 45.2, 0.05);          // register 0xC0
  EXPECT_EQ(m_pCard->OpenCount(), 1u);  // the camera's, not the host-only object's
  EXPECT_EQ(KVRXCam_Close(m_iHandle), 0);
  m_iHandle = -1;
  // The last user closed the card, and a new user finds the bridge new.
  EXPECT_EQ(m_pCard->OpenCount(), 0u);
  CHOSTBRIDGE::Chostbridge* pBridge = CHOSTBRIDGE::GetSharedInstance();
  EXPECT_FALSE(pBridge->isOpen());
  EXPECT_EQ(pBridge->getOpenCount(), 0u);
  CHOSTBRIDGE::ReleaseSharedInstance();
}

}  // namespace
