// One whole frame per receive, through the C API on every camera line on the
// virtual clock. Over each camera's setting changes (binning, area, HDR,
// depth, quadrant readout, readout mode), made after the frame size was last
// asked for: a buffer sized for the old settings that is too small is refused
// and the frame stays for the next receive; the exact and a larger buffer get
// exactly one frame of the new settings, block first. Also the thumbnail in larger
// buffers and a camera opened with a column window left in its registers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "Clock.h"
#include "Eventually.h"
#include "hostcard/IHostCardBus.h"
#include "hostcard/SimHostCardBus.h"
#include "kavrixcore.h"
#include "kvrxsim/SimBus.h"
#include "usb/IUsbBus.h"
#include "usb/SimUsbBus.h"

namespace {

constexpr uint32_t kTimeoutMs = 20000;
constexpr uint32_t kExtra = 4096;

using Change = std::function<int(kvrx_handle_t)>;

struct Step {
  const char* what;
  Change change;
};

struct Camera {
  const char* name;
  const char* entry;  // the simulator's list entry
  std::vector<Step> steps;
};

Change Area(uint32_t c, uint32_t r, uint32_t w, uint32_t h) {
  return [=](kvrx_handle_t d) { return KVRXFrame_SetImageArea(d, c, r, w, h); };
}
Change Binning(uint32_t x, uint32_t y) {
  return [=](kvrx_handle_t d) { return KVRXSensor_SetBinning(d, x, y); };
}
Change Depth(uint32_t bits) {
  return [=](kvrx_handle_t d) {
    return KVRXFrame_SetPixelFormat(d, bits == 16 ? KVRX_PIXEL_FORMAT_16BIT : KVRX_PIXEL_FORMAT_12BIT_PACKED, 0);
  };
}
Change Hdr(bool on) {
  return [=](kvrx_handle_t d) { return KVRXSensor_SetHDREnable(d, on ? KVRX_HDR_ON : KVRX_HDR_OFF); };
}
Change Dummy(bool on) {
  return [=](kvrx_handle_t d) { return KVRXFrame_SetDummyPixelEnable(d, on); };
}
Change Readout(KVRXSENSREADCFG m) {
  return [=](kvrx_handle_t d) { return KVRXSensor_SetReadoutConfiguration(d, m); };
}
// A readout mode of the camera's command processor; the GSENSE cameras' HDR
// modes switch the interleaved lines on.
Change Mode(uint32_t index) {
  return [=](kvrx_handle_t d) { return KVRXSensor_SetMode(d, index); };
}

// Small areas throughout: the guarantee does not need a full frame.
const std::vector<Camera>& Cameras() {
  static const std::vector<Camera> cameras = {
      {"usb_gsense400",
       "usb:gsense400:RG400",
       {{"area", Area(0, 100, 2048, 16)},
        {"binning", Binning(2, 2)},
        {"hdr", Hdr(true)},
        {"standard mode", Mode(0)},
        {"hdr mode", Mode(2)},
        {"depth", Depth(16)},
        {"dummy", Dummy(true)}}},
      {"usb_gsense4040",
       "usb:gsense4040:RG4040",
       {{"area", Area(0, 64, 4096, 8)},
        {"window", Area(100, 64, 300, 8)},
        {"hdr", Hdr(true)},
        {"binning", Binning(2, 2)},
        {"high speed mode", Mode(1)},
        {"hdr high speed mode", Mode(3)},
        {"depth", Depth(16)}}},
      {"usb_gsense2020",
       "usb:gsense2020:RG2020",
       {{"area", Area(0, 32, 2048, 16)},
        {"hdr", Hdr(true)},
        {"binning", Binning(2, 2)},
        {"standard mode", Mode(0)},
        {"hdr mode", Mode(2)}}},
      {"usb_gsense6060",
       "usb:gsense6060:RG6060",
       {{"area", Area(0, 32, 6144, 8)},
        {"binning", Binning(2, 2)},
        {"hdr", Hdr(true)},
        {"standard mode", Mode(0)},
        {"hdr mode", Mode(2)}}},
      {"usb_imx183", "usb:imx183:RG183", {{"area", Area(0, 32, 5472, 8)}, {"binning", Binning(2, 2)}}},
      {"usb_ccd230_42",
       "usb:ccd230-42:RG23042",
       {{"area", Area(0, 0, 2048, 32)},
        {"binning", Binning(2, 2)},
        {"unbinned", Binning(1, 1)},
        {"readout", Readout(KVRX_SENSREADCFG_QUADRANT_3)},
        {"taller", Area(0, 100, 2048, 64)}}},
      {"usb_ccd4320",
       "usb:ccd4320:RG4320",
       {{"area", Area(0, 0, 2048, 32)},
        {"readout", Readout(KVRX_SENSREADCFG_QUADRANT_1)},
        {"binning", Binning(2, 1)},
        {"all", Readout(KVRX_SENSREADCFG_ALL_QUADRANTS)}}},
      {"fibre_gsense4040",
       "fibre:gsense4040:RGF4040",
       {{"area", Area(0, 64, 4096, 8)},
        {"window", Area(200, 64, 400, 8)},
        {"binning", Binning(2, 2)},
        {"hdr", Hdr(true)},
        {"standard mode", Mode(0)},
        {"hdr mode", Mode(2)}}},
      {"fibre_gsense400",
       "fibre:gsense400:RGF400",
       {{"area", Area(0, 32, 2048, 8)}, {"hdr mode", Mode(2)}, {"depth", Depth(16)}, {"standard mode", Mode(0)}}},
      {"vq_imx183",
       "vq:imx183:RGVQ183,module=4321",
       {{"area", Area(0, 0, 640, 8)}, {"taller", Area(0, 0, 640, 24)}, {"depth", Depth(16)}}},
  };
  return cameras;
}

class ReceiveGuarantee : public ::testing::Test {
 protected:
  void SetUp() override {
    kvrx::usb::InstallSimClockHooks();
    m_Clock.SetRealWaitSlice(std::chrono::milliseconds(1));
  }
  void TearDown() override { Close(); }

  void Open(const std::string& entry) {
    Close();
    // The VQ cameras live on the vendor library's bus.
    const bool vq = entry.rfind("vq:", 0) == 0;
    kvrxsim::SimBus& bus = vq ? kvrxsim::SimBus::Instance() : m_Bus;
    bus.SetLogHook([](const std::string&) {});
    ASSERT_EQ(bus.LoadFromList(entry, {}), 1u);
    m_bVq = vq;
    device_info_t info{};
    uint32_t count = 1;
    ASSERT_EQ(KVRXCam_GetCameraList(&info, &count), 1);
    ASSERT_GE(KVRXCam_Open(&info, &m_Handle), 0);
  }
  void Close() {
    if (m_Handle >= 0) KVRXCam_Close(m_Handle);
    m_Handle = -1;
    m_Bus.Clear();
    if (m_bVq) {
      kvrxsim::SimBus::Instance().Clear();
      kvrxsim::SimBus::Instance().SetLogHook({});
    }
    m_bVq = false;
  }

  // One receive into a buffer of `room` bytes: its result and the bytes it
  // reports, the buffer kept for the checks.
  int Receive(uint32_t room, std::vector<uint8_t>& buffer, uint32_t& length) {
    buffer.assign(room, 0xEE);
    length = room;
    return KVRXFrame_GetVideoFrame(m_Handle, buffer.data(), &length, kTimeoutMs);
  }

  // A success is one whole frame: the size the settings give, its block first.
  // The length by reference: it is read after the receive in the same call has run.
  void ExpectOneFrame(int result, const std::vector<uint8_t>& buffer, const uint32_t& length, uint32_t size,
                      const char* room) {
    SCOPED_TRACE(room);
    EXPECT_EQ(result, static_cast<int>(size));
    EXPECT_EQ(length, size);
    ASSERT_GE(buffer.size(), 8u);
    EXPECT_EQ(std::memcmp(buffer.data(), "Meta", 4), 0) << "a frame starts with its block";
    if (buffer.size() > size) {
      EXPECT_EQ(buffer[size], 0xEE) << "nothing beyond the frame";
    }
  }

  kvrx::VirtualClock m_Clock;
  kvrx::ScopedClock m_UseClock{m_Clock};
  kvrxsim::SimBus m_Bus;
  kvrx::usb::SimUsbBus m_Usb{m_Bus};
  kvrx::usb::ScopedUsbBus m_UseUsb{&m_Usb};
  kvrx::hostcard::SimHostCardBus m_Card{m_Bus};
  kvrx::hostcard::ScopedHostCardBus m_UseCard{&m_Card};
  kvrx_handle_t m_Handle = -1;
  bool m_bVq = false;
};

class EveryCameraLine : public ReceiveGuarantee, public ::testing::WithParamInterface<Camera> {};

TEST_P(EveryCameraLine, EveryReceiveIsOneWholeFrameOfTheCurrentSettings) {
  const Camera& camera = GetParam();
  Open(camera.entry);
  ASSERT_GE(m_Handle, 0);
  for (const Step& step : camera.steps) {
    SCOPED_TRACE(step.what);
    // The caller sized its buffer for the settings before the change.
    const int before = KVRXFrame_ComputeFrameSize(m_Handle);
    ASSERT_GT(before, 0);
    ASSERT_EQ(step.change(m_Handle), 0);
    // The vendor cameras size their frame ring with the frame size.
    if (m_bVq) {
      ASSERT_GT(KVRXFrame_ComputeFrameSize(m_Handle), 0);
    }
    // Two frames: each refusal must leave both for the receives after it.
    ASSERT_EQ(KVRXFrame_CaptureStart(m_Handle, 2), 0);
    const int now = KVRXFrame_ComputeFrameSize(m_Handle);
    ASSERT_GT(now, 0);
    const uint32_t size = static_cast<uint32_t>(now);

    std::vector<uint8_t> buffer;
    uint32_t length = 0;
    const uint32_t old = static_cast<uint32_t>(before);
    if (old < size) {
      // Refused with nothing read: the frame is the next receive's.
      EXPECT_LT(Receive(old, buffer, length), 0) << "a buffer of the old size";
      EXPECT_LT(Receive(size - 1, buffer, length), 0) << "one byte short";
      ExpectOneFrame(Receive(size, buffer, length), buffer, length, size, "exact");
      ExpectOneFrame(Receive(size * 4 + kExtra, buffer, length), buffer, length, size, "larger");
    } else {
      ExpectOneFrame(Receive(old + kExtra, buffer, length), buffer, length, size, "the old size and more");
      ExpectOneFrame(Receive(size, buffer, length), buffer, length, size, "exact");
    }
    ASSERT_EQ(KVRXFrame_CaptureStop(m_Handle), 0);
  }
}

std::string CameraName(const ::testing::TestParamInfo<Camera>& param) { return param.param.name; }

INSTANTIATE_TEST_SUITE_P(ReceiveGuarantee, EveryCameraLine, ::testing::ValuesIn(Cameras()), CameraName);

TEST_F(ReceiveGuarantee, ThumbnailFitsAnyBufferOfItsSizeOrMore) {
  Open("usb:gsense400:RGTHUMB");
  ASSERT_GE(m_Handle, 0);
  for (const uint32_t room : {0x60000u, 0x60001u, 0x100000u}) {
    SCOPED_TRACE(room);
    ASSERT_EQ(KVRXFrame_CaptureThumbnail(m_Handle), 0);
    std::vector<uint8_t> buffer(room, 0xEE);
    uint32_t length = room;
    EXPECT_EQ(KVRXFrame_GetThumbnailFrame(m_Handle, buffer.data(), &length), 0);
    EXPECT_EQ(length, 0x60000u);
    EXPECT_TRUE(std::any_of(buffer.begin(), buffer.begin() + 0x60000, [](uint8_t b) { return b != 0xEE; }));
    if (room > 0x60000u) {
      EXPECT_EQ(buffer[0x60000], 0xEE);
    }
  }
}

// Stream buffers take one frame as it arrives: a frame size below the
// camera's is refused at set-up; a larger one still writes one whole frame
// per file (its size rounded up to 16 bytes), never the start of the next.
TEST_F(ReceiveGuarantee, StreamFilesHoldWholeFramesWhateverTheSizeGiven) {
  Open("usb:gsense400:RGSTREAM");
  ASSERT_GE(m_Handle, 0);
  ASSERT_EQ(KVRXFrame_SetImageArea(m_Handle, 0, 16, 2048, 4), 0);
  const int size = KVRXFrame_ComputeFrameSize(m_Handle);
  ASSERT_GT(size, 0);
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("kvrx_rg_stream_" + std::to_string(::getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  const std::wstring wroot = root.wstring();
  EXPECT_EQ(KVRXFrame_StreamInitialize(m_Handle, static_cast<uint32_t>(size) - 1, wroot.c_str(), L"rg"), -1);
  ASSERT_EQ(KVRXFrame_StreamInitialize(m_Handle, static_cast<uint32_t>(size) + kExtra, wroot.c_str(), L"rg"), 0);
  constexpr uint32_t kFrames = 3;
  ASSERT_EQ(KVRXFrame_StreamStart(m_Handle, kFrames, 0), 0);
  kvrx_stream_stats_t stats{};
  EXPECT_TRUE(kvrx::test::Eventually("the frames on disk", [&] {
    return KVRXFrame_StreamGetStatistics(m_Handle, &stats) < 0 || stats.uiDiskFramesWritten >= kFrames ||
           stats.iStatus < 0;
  }));
  KVRXFrame_StreamStop(m_Handle);
  KVRXFrame_StreamDeinitialize(m_Handle);
  EXPECT_EQ(stats.uiDiskFramesWritten, kFrames);
  uint32_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(entry.file_size(), (static_cast<uintmax_t>(size) + 15) / 16 * 16) << entry.path();
    std::ifstream file(entry.path(), std::ios::binary);
    char magic[4] = {};
    file.read(magic, 4);
    EXPECT_EQ(std::memcmp(magic, "Meta", 4), 0) << entry.path();
  }
  EXPECT_EQ(files, kFrames);
  std::filesystem::remove_all(root);
}

// A column window another program left in 0x34/0x35 is not what these
// cameras read: after the open the library's area, the frame size and the
// registers agree, and the first capture is whole.
TEST_F(ReceiveGuarantee, CameraOpenedWithAColumnWindowCapturesAtOnce) {
  struct Case {
    const char* model;
    uint32_t width, expectedColumn, expectedWidth;  // the area reported after the reopen
  };
  for (const Case c : {Case{"gsense400", 2048, 0, 2048}, Case{"gsense4040", 4096, 100, 200}}) {
    SCOPED_TRACE(c.model);
    Open(std::string("usb:") + c.model + ":RGWIN");
    ASSERT_GE(m_Handle, 0);
    // Columns 100..299 of rows 64..79, written behind the library's back.
    ASSERT_EQ(KVRXCmd_WriteReg(m_Handle, 0x34, 100 | 64u << 14, 0xFFFFFFFF), 0);
    ASSERT_EQ(KVRXCmd_WriteReg(m_Handle, 0x35, 299 | 79u << 14, 0xFFFFFFFF), 0);
    KVRXCam_Close(m_Handle);
    m_Handle = -1;
    device_info_t info{};
    uint32_t count = 1;
    ASSERT_EQ(KVRXCam_GetCameraList(&info, &count), 1);
    ASSERT_GE(KVRXCam_Open(&info, &m_Handle), 0);

    uint32_t column = 0, row = 0, width = 0, height = 0;
    ASSERT_EQ(KVRXFrame_GetImageArea(m_Handle, &column, &row, &width, &height), 0);
    EXPECT_EQ(column, c.expectedColumn);
    EXPECT_EQ(width, c.expectedWidth);
    EXPECT_EQ(row, 64u);
    EXPECT_EQ(height, 16u);
    uint32_t start = 0, stop = 0;
    ASSERT_EQ(KVRXCmd_ReadReg(m_Handle, 0x34, &start), 0);
    ASSERT_EQ(KVRXCmd_ReadReg(m_Handle, 0x35, &stop), 0);
    EXPECT_EQ(start, 64u << 14) << "the camera reads whole rows";
    EXPECT_EQ(stop, (c.width - 1) | 79u << 14);

    const int size = KVRXFrame_ComputeFrameSize(m_Handle);
    ASSERT_GT(size, 0);
    ASSERT_EQ(KVRXFrame_CaptureStart(m_Handle, 1), 0);
    std::vector<uint8_t> buffer;
    uint32_t length = 0;
    ExpectOneFrame(Receive(static_cast<uint32_t>(size), buffer, length), buffer, length, static_cast<uint32_t>(size),
                   "first capture");
    KVRXFrame_CaptureStop(m_Handle);
    Close();
  }
}

}  // namespace
