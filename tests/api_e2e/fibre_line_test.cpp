// The fibre line through the C API against simulated host cards on the
// virtual clock: frames the card merges are received whole in every setting,
// streamed merged frames are files of their kind, the receive waits follow the
// caller on fibre as on USB, and cameras on two cards work side by side.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ByteOrder.h"
#include "Clock.h"
#include "Eventually.h"
#include "SimulatedUsb.h"
#include "TestFiles.h"
#include "hostcard/IHostCardBus.h"
#include "hostcard/SimHostCardBus.h"
#include "kavrixcore.h"
#include "kvrxsim/SimPcieCard.h"
#include "kvrxsim/kvrxsim.h"

namespace {

constexpr uint32_t kTiffHeaderArea = 656;

// Simulated USB cameras and host cards on one bus and one virtual clock.
struct SimulatedLine : kvrx::test::SimulatedUsb {
  kvrx::hostcard::SimHostCardBus cards{bus};
  kvrx::hostcard::ScopedHostCardBus useCards{&cards};
};

class FibreLine : public ::testing::Test {
 protected:
  void TearDown() override {
    for (kvrx_handle_t h : m_Handles) KVRXCam_Close(h);
  }
  // Loads the list and opens the camera with this serial number.
  kvrx_handle_t Open(const std::wstring& serial) {
    device_info_t info{};
    if (!kvrx::test::FindCamera(serial, &info)) return -1;
    kvrx_handle_t h = -1;
    if (KVRXCam_Open(&info, &h) < 0) return -1;
    m_Handles.push_back(h);
    return h;
  }
  void Close(kvrx_handle_t h) {
    KVRXCam_Close(h);
    m_Handles.erase(std::remove(m_Handles.begin(), m_Handles.end(), h), m_Handles.end());
  }
  uint64_t Now() { return m_Line.clock.NowMs(); }

  SimulatedLine m_Line;
  std::vector<kvrx_handle_t> m_Handles;
};

uint32_t RoundUp(uint32_t v, uint32_t m) { return (v + m - 1) / m * m; }

// The frame a host card that processes frames sends, as its geometry rule
// gives it: the block, 16-bit pixels in lines of the aligned width for the
// image and reference rows over the vertical binning, and the TIFF header
// area in merge format 1.
uint32_t MergedFrameBytes(uint32_t uiMeta, uint32_t uiOutWidth, uint32_t uiBits, uint32_t uiRows, uint32_t uiYBin,
                          bool bTiff) {
  uint32_t uiAligned = RoundUp(uiOutWidth, 8);
  while (uiAligned * uiBits % 128 != 0) uiAligned += 8;
  return uiMeta + 2 * uiAligned * uiRows / uiYBin + (bTiff ? kTiffHeaderArea : 0);
}

uint32_t FrameNumber(const uint8_t* pBlock) {
  // The block's big-endian 16-bit frame number.
  return kvrx::LoadBE16(pBlock + 132);
}

TEST_F(FibreLine, MergedFramesAreWholeInEverySetting) {
  ASSERT_EQ(m_Line.bus.LoadFromList("fibre:gsense400:M400,card=0;fibre:gsense4040:M4040,card=1;"
                                    "fibre:gsense2020:M2020,card=2",
                                    {}),
            3u);
  struct Model {
    const wchar_t* serial;
    uint32_t uiWidth;  // of the window
  };
  struct Setting {
    hw_merge_enables_t enables;
    bool bHDR;
    uint32_t uiBin;
  };
  const Model models[] = {{L"M400", 1024}, {L"M4040", 1000}, {L"M2020", 512}};
  const Setting settings[] = {
      {{true, 0, 0}, true, 1}, {{true, 0, 0}, false, 1}, {{true, 1, 0}, true, 1},  {{true, 1, 1}, true, 2},
      {{true, 0, 2}, true, 1}, {{true, 1, 2}, false, 2}, {{true, 0, 1}, false, 1},
  };
  for (const Model& m : models) {
    const kvrx_handle_t h = Open(m.serial);
    ASSERT_GE(h, 0);
    for (const Setting& s : settings) {
      SCOPED_TRACE(testing::Message() << m.uiWidth << " wide, enables {" << s.enables.bMergeEnable << ","
                                      << s.enables.eMergeFormat << "," << s.enables.eMergeFrames << "} hdr " << s.bHDR
                                      << " bin " << s.uiBin);
      ASSERT_EQ(KVRXSensor_SetHDREnable(h, s.bHDR ? KVRX_HDR_ON : KVRX_HDR_OFF), 0);
      ASSERT_EQ(KVRXSensor_SetBinning(h, s.uiBin, s.uiBin), 0);
      ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 64, m.uiWidth, 16), 0);
      ASSERT_EQ(KVRXAlgo_SetHardwareMergeEnables(h, s.enables), 0);
      hw_merge_enables_t read{};
      ASSERT_EQ(KVRXAlgo_GetHardwareMergeEnables(h, &read), 0);
      EXPECT_TRUE(read.bMergeEnable);
      EXPECT_EQ(read.eMergeFormat, s.enables.eMergeFormat == 1 ? 1u : 0u);
      // A camera with one image has nothing to merge: the card gives that
      // image (frames mode 1) unless the high-gain mode is asked for.
      EXPECT_EQ(read.eMergeFrames, s.enables.eMergeFrames == 0 && !s.bHDR ? 1u : s.enables.eMergeFrames);

      const int iSize = KVRXFrame_ComputeFrameSize(h);
      ASSERT_GT(iSize, 0);
      uint32_t uiPre = 0, uiPost = 0;
      ASSERT_EQ(KVRXFrame_GetFrameReferenceRows(h, &uiPre, &uiPost), 0);
      // The card takes whole camera rows (a window of columns ends with the
      // merge): the camera's area, and its pixel width with the row's dummy
      // pixels, unbinned.
      uint32_t uiCol = 0, uiRow = 0, uiAreaWidth = 0, uiAreaHeight = 0;
      ASSERT_EQ(KVRXFrame_GetImageArea(h, &uiCol, &uiRow, &uiAreaWidth, &uiAreaHeight), 0);
      EXPECT_EQ(uiAreaHeight, 16u);
      uint32_t uiPixelWidth = 0;
      ASSERT_GE(KVRXFrame_ComputeFrameSizePixels(h, &uiPixelWidth, nullptr), 0);
      const uint32_t uiDummy = uiPixelWidth - uiAreaWidth;
      const bool bTiff = s.enables.eMergeFormat == 1;
      // Room for two frames: each receive still takes one.
      std::vector<uint8_t> frame(2 * static_cast<size_t>(iSize) + 64);
      ASSERT_EQ(KVRXFrame_CaptureStart(h, 0), 0);
      uint32_t uiPrevious = 0;
      for (int i = 0; i < 3; ++i) {
        uint32_t length = static_cast<uint32_t>(frame.size());
        const int got = i == 1 ? KVRXFrame_GetVideoFrameExt(h, frame.data(), &length)
                               : KVRXFrame_GetVideoFrame(h, frame.data(), &length, 6000);
        ASSERT_EQ(got, iSize) << "receive " << i;
        ASSERT_EQ(length, static_cast<uint32_t>(iSize));
        const uint8_t* pBlock = frame.data() + (bTiff ? kTiffHeaderArea : 0);
        ASSERT_EQ(std::memcmp(pBlock, "Meta", 4), 0);
        const uint32_t uiMeta = kvrx::LoadBE16(pBlock + 4);
        if (bTiff) {
          EXPECT_EQ(std::memcmp(frame.data(), "II*\0", 4), 0);
          EXPECT_EQ(kvrx::LoadLE32(frame.data() + 4), 14u);
        }
        // The card's frame as its own rule sizes it, 12-bit camera pixels.
        EXPECT_EQ(static_cast<uint32_t>(iSize),
                  MergedFrameBytes(uiMeta, uiAreaWidth / s.uiBin + uiDummy, 12, 16 + uiPre + uiPost, s.uiBin, bTiff));
        const uint32_t uiNumber = FrameNumber(pBlock);
        if (i > 0) {
          EXPECT_EQ(uiNumber, (uiPrevious + 1) & 0xFFFF);
        }
        uiPrevious = uiNumber;
      }
      ASSERT_EQ(KVRXFrame_CaptureAbort(h), 0);
    }
  }
}

struct ToolResult {
  int status = -1;
  std::string output;
};
ToolResult RunTool(const std::string& command) {
  ToolResult r;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, p) != nullptr) r.output += buffer;
  r.status = pclose(p);
  return r;
}

TEST_F(FibreLine, MergedStreamsWriteFilesOfTheirKind) {
  if (RunTool("command -v tiffinfo").status != 0) GTEST_SKIP() << "tiffinfo is not installed";
  ASSERT_EQ(m_Line.bus.LoadFromList("fibre:gsense4040:MS1", {}), 1u);
  m_Line.clock.SetRealSleepPause(std::chrono::milliseconds(1));
  const kvrx_handle_t h = Open(L"MS1");
  ASSERT_GE(h, 0);
  ASSERT_EQ(KVRXSensor_SetHDREnable(h, KVRX_HDR_ON), 0);
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 1024, 1024, 16), 0);
  struct Case {
    hw_merge_enables_t enables;
    const char* extension;
  };
  for (const Case c : {Case{{true, 1, 0}, ".tiff"}, Case{{true, 0, 0}, ".wjd"}}) {
    SCOPED_TRACE(c.extension);
    ASSERT_EQ(KVRXAlgo_SetHardwareMergeEnables(h, c.enables), 0);
    const int iSize = KVRXFrame_ComputeFrameSize(h);
    ASSERT_GT(iSize, 0);
    // Whole camera rows, 16-bit: 4096 columns need no alignment.
    uint32_t uiCol = 0, uiRow = 0, uiAreaWidth = 0, uiAreaHeight = 0;
    ASSERT_EQ(KVRXFrame_GetImageArea(h, &uiCol, &uiRow, &uiAreaWidth, &uiAreaHeight), 0);
    kvrx::test::TempDir dir;
    ASSERT_EQ(KVRXFrame_StreamInitialize(h, static_cast<uint32_t>(iSize), dir.Path().wstring().c_str(), L"cam"), 0);
    ASSERT_EQ(KVRXFrame_StreamStart(h, 3, 0), 0);
    kvrx_stream_stats_t stats{};
    // This thread's sleeps move the clock: slowly enough that the card's
    // frames are made within the streamer's time for one.
    for (int turn = 0; turn < 4000 && stats.uiDiskFramesWritten < 3; ++turn) {
      kvrx::Clock().SleepMs(5);
      ASSERT_EQ(KVRXFrame_StreamGetStatistics(h, &stats), 0);
    }
    KVRXFrame_StreamStop(h);
    KVRXFrame_StreamDeinitialize(h);
    ASSERT_EQ(stats.uiDiskFramesWritten, 3u);
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.Path())) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
    ASSERT_EQ(files.size(), 3u);
    for (const auto& file : files) {
      EXPECT_EQ(file.extension().string(), c.extension);
      const std::string bytes = kvrx::test::ReadFile(file);
      ASSERT_GE(bytes.size(), static_cast<size_t>(iSize));
      if (std::string(c.extension) == ".tiff") {
        const ToolResult info = RunTool("tiffinfo '" + file.string() + "'");
        EXPECT_EQ(info.status, 0) << info.output;
        EXPECT_EQ(info.output.find("rror"), std::string::npos) << info.output;
        EXPECT_EQ(info.output.find("arning"), std::string::npos) << info.output;
        EXPECT_NE(info.output.find("Image Width: " + std::to_string(uiAreaWidth) + " Image Length: 16"),
                  std::string::npos)
            << info.output;
        EXPECT_NE(info.output.find("Bits/Sample: 16"), std::string::npos) << info.output;
        EXPECT_EQ(bytes.compare(kTiffHeaderArea, 4, "Meta"), 0);
      } else {
        // A raw frame file: the block, then the pixels.
        EXPECT_EQ(bytes.compare(0, 4, "Meta"), 0);
      }
    }
  }
}

// The three waits, on USB and on fibre alike: other calls go through while a
// receive waits for a long exposure, a receive waits as long as its caller
// says (longer than the pipe's time-out) and no longer, and a close ends a
// polling receive instead of waiting for its frame.
class Waits : public FibreLine, public ::testing::WithParamInterface<const char*> {
 protected:
  // Opens the camera with a small window and this exposure; the handle, or -1.
  // bLongWait: the receives wait in steps of a few milliseconds, and a short
  // real slice a step keeps seconds of waiting cheap.
  kvrx_handle_t Start(uint64_t uiExposureNs, bool bLongWait = true) {
    if (bLongWait) m_Line.clock.SetRealWaitSlice(std::chrono::microseconds(500));
    const std::string entry = GetParam();
    EXPECT_EQ(m_Line.bus.LoadFromList(entry, {}), 1u);
    const kvrx_handle_t h = kvrx::test::OpenOnlyCamera();
    if (h < 0) return -1;
    m_Handles.push_back(h);
    EXPECT_EQ(KVRXFrame_SetImageArea(h, 0, 1024, 256, 16), 0);
    m_iSize = KVRXFrame_ComputeFrameSize(h);
    EXPECT_GT(m_iSize, 0);
    m_Frame.assign(m_iSize > 0 ? static_cast<size_t>(m_iSize) : 1, 0);
    EXPECT_EQ(KVRXCtrl_SetExposure(h, uiExposureNs, 0, false), 0);
    return h;
  }
  int Receive(kvrx_handle_t h, uint32_t uiTimeoutMs) {
    uint32_t length = static_cast<uint32_t>(m_Frame.size());
    return KVRXFrame_GetVideoFrame(h, m_Frame.data(), &length, uiTimeoutMs);
  }

  int m_iSize = 0;
  std::vector<uint8_t> m_Frame;
};

// Judged by what happened first, not by the clock: a command's reply wait
// moves the virtual clock as it polls, by how long the camera's thread takes.
TEST_P(Waits, OtherCallsGoThroughWhileAReceiveWaits) {
  const kvrx_handle_t h = Start(4000000000ull);
  ASSERT_GE(h, 0);
  const uint64_t uiStart = Now();
  std::atomic<int> iResult{1};
  std::thread receiver([&] { iResult = Receive(h, 60000); });
  // The receive's waits are the only ones that move the clock until the
  // capture starts: once it moved, the receive waits.
  EXPECT_TRUE(kvrx::test::Eventually("the receive's first waits", [&] { return Now() - uiStart >= 50; }));
  // No frame can come before the capture starts: a call that waited for the
  // receive would find it ended.
  uint32_t value = 0;
  EXPECT_EQ(KVRXCmd_ReadReg(h, 0x0A, &value), 0);
  EXPECT_EQ(iResult.load(), 1);
  EXPECT_EQ(KVRXFrame_CaptureStart(h, 1), 0);
  receiver.join();
  EXPECT_EQ(iResult.load(), m_iSize);
  EXPECT_GE(Now() - uiStart, 4000u);
}

TEST_P(Waits, AReceiveWaitsAsLongAsItsCallerSays) {
  // Longer than the pipe's 10 s: the frame comes after 12 s.
  const kvrx_handle_t h = Start(12000000000ull);
  ASSERT_GE(h, 0);
  uint64_t uiStart = Now();
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 1), 0);
  EXPECT_EQ(Receive(h, 15000), m_iSize);
  EXPECT_GE(Now() - uiStart, 12000u);
  EXPECT_LT(Now() - uiStart, 15000u);
  ASSERT_EQ(KVRXFrame_CaptureAbort(h), 0);

  // With the trigger on and none given: the caller's 5 s, not the pipe's 1 s.
  ASSERT_EQ(KVRXCtrl_SetExposure(h, 1000000ull, 0, false), 0);
  ext_trigger_info_t trigger{1, false, true};
  ASSERT_EQ(KVRXCtrl_SetExternalTriggerEnable(h, 1, &trigger), 0);
  uiStart = Now();
  EXPECT_EQ(Receive(h, 5000), -2);
  EXPECT_GE(Now() - uiStart, 5000u);
  EXPECT_LT(Now() - uiStart, 6000u);
}

TEST_P(Waits, ACloseEndsAPollingReceive) {
  // Frames wait for a trigger that never comes: the receive polls until the
  // close ends it.
  const kvrx_handle_t h = Start(1000000ull, false);
  ASSERT_GE(h, 0);
  ext_trigger_info_t trigger{1, false, true};
  ASSERT_EQ(KVRXCtrl_SetExternalTriggerEnable(h, 1, &trigger), 0);
  std::atomic<int> iResult{1};
  std::thread receiver([&] {
    uint32_t length = static_cast<uint32_t>(m_Frame.size());
    iResult = KVRXFrame_GetVideoFrameExt(h, m_Frame.data(), &length);
  });
  // The receive's polling waits move the clock: once it moved, the receive polls.
  const uint64_t uiCapture = Now();
  EXPECT_TRUE(kvrx::test::Eventually("the receive's polls", [&] { return Now() - uiCapture >= 300; }));
  const uint64_t uiStart = Now();
  Close(h);
  const uint64_t uiClose = Now() - uiStart;
  receiver.join();
  // Ended by the close, at once.
  EXPECT_EQ(iResult.load(), -1);
  EXPECT_LT(uiClose, 30000u);
}

INSTANTIATE_TEST_SUITE_P(UsbAndFibre, Waits, ::testing::Values("usb:gsense4040:WU1", "fibre:gsense4040:WF1"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                           return std::string(param.param).substr(0, std::string(param.param).find(':'));
                         });

TEST_F(FibreLine, CamerasOnTwoCardsCaptureSideBySide) {
  ASSERT_EQ(m_Line.bus.LoadFromList("fibre:gsense4040:C0,card=0;fibre:gsense400:C1,card=1", {}), 2u);
  device_info_t list[4];
  uint32_t count = 4;
  ASSERT_EQ(KVRXCam_GetCameraList(list, &count), 2);
  const kvrx_handle_t h0 = Open(L"C0");
  ASSERT_GE(h0, 0);
  // The first camera's card stays open; the second card is listed and opens.
  count = 4;
  ASSERT_EQ(KVRXCam_GetCameraList(list, &count), 2);
  const kvrx_handle_t h1 = Open(L"C1");
  ASSERT_GE(h1, 0);
  const auto cards = m_Line.bus.HostCards();
  ASSERT_EQ(cards.size(), 2u);

  // Each card's registers are its own.
  ASSERT_EQ(KVRXCmd_PCIEWriteReg(h0, 0x1070, 0x00400100), 0);
  ASSERT_EQ(KVRXCmd_PCIEWriteReg(h1, 0x1070, 0x00200300), 0);
  uint32_t value = 0;
  ASSERT_EQ(KVRXCmd_PCIEReadReg(h0, 0x1070, &value), 0);
  EXPECT_EQ(value, 0x00400100u);
  ASSERT_EQ(KVRXCmd_PCIEReadReg(h1, 0x1070, &value), 0);
  EXPECT_EQ(value, 0x00200300u);

  struct Capture {
    kvrx_handle_t h;
    int iSize = 0;
    std::vector<int> results;
    std::vector<uint32_t> numbers;
  };
  Capture captures[2] = {{h0}, {h1}};
  for (Capture& c : captures) {
    ASSERT_EQ(KVRXFrame_SetImageArea(c.h, 0, 512, 512, 32), 0);
    c.iSize = KVRXFrame_ComputeFrameSize(c.h);
    ASSERT_GT(c.iSize, 0);
    ASSERT_EQ(KVRXFrame_CaptureStart(c.h, 0), 0);
  }
  EXPECT_NE(captures[0].iSize, captures[1].iSize);  // the models' frames differ
  auto run = [](Capture* c) {
    std::vector<uint8_t> frame(static_cast<size_t>(c->iSize) + 256);
    for (int i = 0; i < 4; ++i) {
      uint32_t length = static_cast<uint32_t>(frame.size());
      c->results.push_back(KVRXFrame_GetVideoFrame(c->h, frame.data(), &length, 6000));
      c->numbers.push_back(std::memcmp(frame.data(), "Meta", 4) == 0 ? FrameNumber(frame.data()) : 0xFFFFFFFF);
    }
  };
  std::thread first(run, &captures[0]);
  std::thread second(run, &captures[1]);
  first.join();
  second.join();
  for (const Capture& c : captures) {
    EXPECT_EQ(c.results, std::vector<int>(4, c.iSize));
    for (size_t i = 1; i < c.numbers.size(); ++i) EXPECT_EQ(c.numbers[i], (c.numbers[i - 1] + 1) & 0xFFFF);
    EXPECT_EQ(KVRXFrame_CaptureAbort(c.h), 0);
  }
  // Closing one camera leaves the other's card open.
  Close(h0);
  ASSERT_EQ(KVRXCmd_PCIEReadReg(h1, 0x1070, &value), 0);
  EXPECT_EQ(value, 0x00200300u);
}

}  // namespace
