// Umbral CCD frames end to end: for the three sensors, each readout and a
// table of binnings (with and without row dummy pixels), a captured frame has
// the size the host computes, unpacks to the camera's binned scene with as
// many pixels as KVRXFrame_ComputeFrameSizePixels gives, and the same frame
// saved as a file unpacks to the same image. A frame cut short is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "CaptureCamera.h"
#include "Frame.h"
#include "TestFiles.h"

namespace {

using captest::CaptureCamera;
using captest::ParseMeta;

// One row of the sensor table. The area spans the full sensor width from column 0, so a row gives
// only its vertical extent. The entry string both opens the simulated camera and supplies the
// model part of the test's name.
struct UmbralCase {
  const char* entry;
  KVRXSENSREADCFG readout;
  uint32_t row, rows;  // the area's rows
  uint32_t x, y;       // 0: half the sensor width across
};

// googletest wants a unique name for each parameter. This one is built from the model, whether the
// entry mentions dummy pixels, the readout's number, the first row and the binning. The area's
// height, the dummy counts and the last part of the entry (U1) are left out, so two rows differing
// only in those would collide.
std::string Name(const ::testing::TestParamInfo<UmbralCase>& info) {
  const UmbralCase& c = info.param;
  std::string entry = c.entry;
  // Skips the four characters of "usb:" and stops at the next colon: in "usb:ccd230-42:U1" that
  // colon is at index 13, so 9 characters, "ccd230-42", are taken.
  std::string name = entry.substr(4, entry.find(':', 4) - 4) +
                     (entry.find("dummy") != std::string::npos ? "_dummy" : "") + "_readout" +
                     std::to_string(c.readout) + "_row" + std::to_string(c.row) + "_" +
                     (c.x == 0 ? std::string("half") : std::to_string(c.x)) + "x" + std::to_string(c.y);
  // googletest accepts only letters, digits and underscores here, so "ccd230-42" becomes
  // "ccd230_42".
  for (char& ch : name) {
    if (ch == '-') ch = '_';
  }
  return name;
}

// Widens byte by byte, which carries an ASCII path over intact, for KVRXFrame_UnpackFile, which is
// called with a wide string.
std::wstring Wide(const std::filesystem::path& p) {
  const std::string s = p.string();
  return std::wstring(s.begin(), s.end());
}

class UmbralCapture : public ::testing::TestWithParam<UmbralCase> {};

TEST_P(UmbralCapture, FramesUnpackToTheBinnedScene) {
  const UmbralCase& c = GetParam();
  CaptureCamera cam(c.entry);
  const kvrx_handle_t h = cam.Handle();
  ASSERT_GE(h, 0);
  const uint32_t width = cam.Core().Model().maxWidth;
  // The half-width binning depends on the model, so it is resolved only once the camera is open: a
  // 2048-pixel width gives 1024.
  const uint32_t x = c.x == 0 ? width / 2 : c.x;
  ASSERT_EQ(KVRXSensor_SetReadoutConfiguration(h, c.readout), 0);
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, c.row, width, c.rows), 0);
  ASSERT_EQ(KVRXSensor_SetBinning(h, x, c.y), 0);

  // Readout, area and binning are all set by now. The host's size and the simulator's plan have to
  // describe the same settings, and the expected scene is later drawn from this plan.
  const uint32_t size = cam.FrameSize();
  const kvrxsim::FramePlan plan = cam.Frames().PlanNow();
  ASSERT_EQ(size, plan.frameBytes) << "the camera sends the size the host computes";
  const kvrxsim::PixelPlan layout = kvrxsim::PlanPixels(plan.pixels);
  const uint64_t pixels = uint64_t{layout.width} * layout.height;
  uint32_t w = 0, hh = 0;
  EXPECT_EQ(KVRXFrame_ComputeFrameSizePixels(h, &w, &hh), static_cast<int>(pixels));

  ASSERT_EQ(KVRXFrame_CaptureStart(h, 1), 0);
  int result = 0;
  const std::vector<uint8_t> frame = cam.Receive(&result, 3000);
  ASSERT_EQ(result, static_cast<int>(size));
  const auto meta = ParseMeta(frame);
  ASSERT_NE(meta, nullptr);
  // The default scene changes with the frame number, so the expected image uses the number the
  // frame arrived with, not an assumed first one.
  const std::vector<uint16_t> scene = kvrxsim::SceneImage(plan, 0, meta->FrameNumber);
  ASSERT_EQ(scene.size(), pixels);

  // Shared by both unpacking routes. A failed ASSERT leaves only this lambda, not the test, but it
  // does keep the loop from reading a missing or wrongly sized image.
  auto expectScene = [&](const unpacked_images_t& images, const char* road) {
    SCOPED_TRACE(road);
    ASSERT_EQ(images.ulLowImagePixels, pixels);
    ASSERT_NE(images.pLowImage, nullptr);
    uint64_t wrong = 0;
    for (uint64_t i = 0; i < pixels; ++i) {
      // The counter advances on mismatches alone, so wrong ends as the full total while only the
      // first five are printed.
      if (images.pLowImage[i] != scene[i] && wrong++ < 5) {
        ADD_FAILURE() << "pixel " << i % layout.width << "," << i / layout.width << ": " << images.pLowImage[i]
                      << " != " << scene[i];
      }
    }
    EXPECT_EQ(wrong, 0u);
  };

  std::unique_ptr<IFrame> unpacker(IFrame::CreateFromMetaData(*meta));
  ASSERT_EQ(unpacker->Initialize(*meta, frame.data(), frame.size(), nullptr), 0);
  unpacked_images_t images{};
  images.bLowImageRequest = true;
  ASSERT_EQ(unpacker->Unpack(&images), 0);
  expectScene(images, "as received");
  KVRXFrame_FreeUnpackedBuffers(&images);

  kvrx::test::TempDir dir;
  // The file holds the received bytes unchanged, metadata block included. The unpacking call takes
  // no camera handle, so the geometry has to come from the file itself.
  kvrx::test::WriteFile(dir / "frame.raw", std::string(frame.begin(), frame.end()));
  unpacked_images_t fromFile{};
  fromFile.bLowImageRequest = true;
  ASSERT_EQ(KVRXFrame_UnpackFile(Wide(dir / "frame.raw").c_str(), &fromFile, nullptr), 0);
  expectScene(fromFile, "from the file");
  KVRXFrame_FreeUnpackedBuffers(&fromFile);
}

constexpr KVRXSENSREADCFG kAll = KVRX_SENSREADCFG_ALL_QUADRANTS;
constexpr KVRXSENSREADCFG kUpper = KVRX_SENSREADCFG_QUADRANT_3;
constexpr KVRXSENSREADCFG kLower = KVRX_SENSREADCFG_QUADRANT_1;

// Among the rows that bin vertically, only the 64-row area is a multiple of its binning; the
// others, such as 37 rows by 2 or 41 by 8, leave a remainder.
INSTANTIATE_TEST_SUITE_P(
    Sensors, UmbralCapture,
    ::testing::Values(
        // All four amplifiers: a window within the upper half, one across the
        // middle (its rows are the readout window's, not the area's).
        UmbralCase{"usb:ccd230-42:U1", kAll, 100, 37, 1, 1}, UmbralCase{"usb:ccd230-42:U1", kAll, 100, 37, 2, 2},
        UmbralCase{"usb:ccd230-42:U1", kAll, 1000, 60, 3, 1}, UmbralCase{"usb:ccd230-42:U1", kAll, 100, 37, 1, 2},
        UmbralCase{"usb:ccd230-42:U1", kAll, 100, 37, 0, 1}, UmbralCase{"usb:ccd230-84:U2", kAll, 200, 29, 4, 4},
        UmbralCase{"usb:ccd4320:U3", kAll, 50, 41, 8, 8},
        UmbralCase{"usb:ccd230-42:U1,predummy=5", kAll, 100, 37, 3, 2},
        // One amplifier, from the upper and from the lower edge.
        UmbralCase{"usb:ccd230-42:U1", kUpper, 100, 37, 1, 1}, UmbralCase{"usb:ccd230-42:U1", kUpper, 100, 37, 3, 1},
        UmbralCase{"usb:ccd230-84:U2", kUpper, 10, 33, 2, 2}, UmbralCase{"usb:ccd4320:U3", kUpper, 300, 20, 0, 1},
        UmbralCase{"usb:ccd230-42:U1", kLower, 100, 37, 1, 2}, UmbralCase{"usb:ccd4320:U3", kLower, 0, 64, 8, 8},
        UmbralCase{"usb:ccd230-84:U2", KVRX_SENSREADCFG_QUADRANT_2, 7, 19, 4, 4},
        UmbralCase{"usb:ccd230-42:U1,predummy=3,postdummy=7", kUpper, 100, 37, 2, 3},
        UmbralCase{"usb:ccd4320:U3,predummy=6,postdummy=5", kLower, 100, 23, 4, 1}),
    Name);

// A binned-pixels register at odds with the binning sizes the frame, while
// the block keeps the binning's geometry: fewer bytes than it needs are
// refused, more unpack to the scene.
TEST(UmbralCaptureFaults, BinnedPixelsAtOddsWithTheBinning) {
  constexpr uint8_t kRegBinned = 0xAC;
  struct Case {
    const char* name;
    uint32_t held;
    bool unpacks;
  };
  // The held value has columns in its low 16 bits and rows in the high 16. By the size formula
  // below, "fewer" gives 16000 bytes after the block, "none" gives 0 and "more" gives 303104. The
  // 3x1 image of 684 x 74 16-bit pixels needs 101232, which lies between them.
  const Case cases[] = {
      {"fewer", 20u << 16 | 100u, false},
      {"none", 0, false},
      {"more", 37u << 16 | 1024u, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureCamera cam("usb:ccd230-42:U5");
    const kvrx_handle_t h = cam.Handle();
    // Held before the binning is set; the size check below shows that the held value still decides
    // the frame size after KVRXSensor_SetBinning.
    cam.Core().HoldFpgaRegister(kRegBinned, c.held);
    ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 100, 2048, 37), 0);
    ASSERT_EQ(KVRXSensor_SetBinning(h, 3, 1), 0);
    const uint32_t size = cam.FrameSize();
    const uint32_t held[2] = {c.held & 0xFFFF, c.held >> 16};
    EXPECT_EQ(size, 384 + 4 * 2 * held[0] * held[1]);
    const kvrxsim::FramePlan plan = cam.Frames().PlanNow();
    ASSERT_EQ(KVRXFrame_CaptureStart(h, 1), 0);
    int result = 0;
    std::vector<uint8_t> frame = cam.Receive(&result, 3000);
    ASSERT_EQ(result, static_cast<int>(size));
    // Asks for the spare capacity to be dropped, so that a read past the frame's last byte leaves
    // the allocation and a memory checker can see it.
    frame.shrink_to_fit();
    const auto meta = ParseMeta(frame);
    ASSERT_NE(meta, nullptr);
    std::unique_ptr<IFrame> unpacker(IFrame::CreateFromMetaData(*meta));
    // Initialize accepts the short frames as well; the refusal is expected from Unpack.
    ASSERT_EQ(unpacker->Initialize(*meta, frame.data(), frame.size(), nullptr), 0);
    unpacked_images_t images{};
    images.bLowImageRequest = true;
    const int unpacked = unpacker->Unpack(&images);
    if (c.unpacks) {
      ASSERT_EQ(unpacked, 0);
      // Half of 2048 columns is 1024, which binned by 3 rounds up to 342, and two halves make 684.
      // The 37 rows, unbinned, are doubled to 74.
      EXPECT_EQ(images.ulLowImagePixels, 684u * 74u);
      const std::vector<uint16_t> scene = kvrxsim::SceneImage(plan, 0, meta->FrameNumber);
      ASSERT_EQ(scene.size(), images.ulLowImagePixels);
      EXPECT_TRUE(std::equal(scene.begin(), scene.end(), images.pLowImage));
    } else {
      EXPECT_EQ(unpacked, -1);
    }
    KVRXFrame_FreeUnpackedBuffers(&images);
  }
}

// Binned frames stack to the average of the scenes they carried: the series
// has the camera's binned quadrant geometry, so every frame is taken and the
// averages are the truncated means of the frames received.
TEST(UmbralStacking, BinnedFramesStackToTheirAverages) {
  struct Case {
    const char* entry;
    KVRXSENSREADCFG readout;
    uint32_t row, rows, x, y;
  } const cases[] = {
      {"usb:ccd230-42:S1", kAll, 100, 37, 3, 1},
      {"usb:ccd230-84:S2,predummy=5", kAll, 1000, 60, 2, 2},
      {"usb:ccd230-42:S3,predummy=3,postdummy=7", kUpper, 100, 37, 2, 3},
      {"usb:ccd4320:S4", kLower, 0, 64, 8, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    CaptureCamera cam(c.entry);
    const kvrx_handle_t h = cam.Handle();
    ASSERT_GE(h, 0);
    ASSERT_EQ(KVRXSensor_SetReadoutConfiguration(h, c.readout), 0);
    ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, c.row, cam.Core().Model().maxWidth, c.rows), 0);
    ASSERT_EQ(KVRXSensor_SetBinning(h, c.x, c.y), 0);
    const uint32_t size = cam.FrameSize();
    const kvrxsim::FramePlan plan = cam.Frames().PlanNow();
    const kvrxsim::PixelPlan layout = kvrxsim::PlanPixels(plan.pixels);
    const uint64_t pixels = uint64_t{layout.width} * layout.height;

    // Comes after readout, area and binning, because the series takes its geometry from the
    // camera's settings and refuses frames of another one.
    ASSERT_EQ(KVRXAlgo_StackInitialize(h), 0);
    constexpr uint32_t kFrames = 3;
    ASSERT_EQ(KVRXFrame_CaptureStart(h, kFrames), 0);
    // Three 16-bit values add up to at most 196605, far within 32 bits.
    std::vector<uint32_t> sums(pixels, 0);
    for (uint32_t i = 0; i < kFrames; ++i) {
      std::vector<uint8_t> frame(size);
      // Set again for every frame, since the call takes the room through length and hands back the
      // received size in it.
      uint32_t length = size;
      ASSERT_EQ(KVRXAlgo_StackNextFrame(h, frame.data(), &length, 3000), 0) << "frame " << i;
      ASSERT_EQ(length, size);
      const auto meta = ParseMeta(frame);
      ASSERT_NE(meta, nullptr);
      const std::vector<uint16_t> scene = kvrxsim::SceneImage(plan, 0, meta->FrameNumber);
      ASSERT_EQ(scene.size(), pixels);
      for (uint64_t k = 0; k < pixels; ++k) sums[k] += scene[k];
    }
    KVRXFrame_CaptureStop(h);
    uint16_t* low = nullptr;
    uint16_t* high = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(KVRXAlgo_StackFinish(h, &low, &high, &count, nullptr, nullptr), 0);
    ASSERT_EQ(count, pixels);
    uint64_t wrong = 0;
    for (uint64_t k = 0; k < pixels; ++k) {
      // Integer division truncates as the stacker is expected to: values 10, 10 and 11 sum to 31
      // and average to 10.
      if (low[k] != sums[k] / kFrames && wrong++ < 5) {
        ADD_FAILURE() << "pixel " << k << ": " << low[k] << " != " << sums[k] / kFrames;
      }
    }
    EXPECT_EQ(wrong, 0u);
    // Ends the series only after low has been compared.
    EXPECT_EQ(KVRXAlgo_StackDeinitialize(h), 0);
  }
}

TEST(UmbralCaptureFaults, ShortFramesAreRefused) {
  CaptureCamera cam("usb:ccd230-42:U4");
  const kvrx_handle_t h = cam.Handle();
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 100, 2048, 40), 0);
  ASSERT_EQ(KVRXSensor_SetBinning(h, 2, 2), 0);
  // Set before the capture starts, as the capture consists of a single frame.
  cam.Frames().ShortenNextFrame(1000);
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 1), 0);
  int result = 0;
  cam.Receive(&result, 3000);
  // Here the camera sends less than the host computed, so the receive itself fails. In the
  // held-register test both sides agree on the size, and the shortage shows only when unpacking.
  EXPECT_LT(result, 0);
}

}  // namespace
