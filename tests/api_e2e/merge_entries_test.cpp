// The hardware-merge entries on a simulated USB camera: the settings stay in
// the camera's software merge, reference files are read or refused with their
// errors, and each entry writes its trace lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "LogWatch.h"
#include "MetaData.h"
#include "SimulatedUsb.h"
#include "TestFiles.h"
#include "kavrixcore.h"

namespace {

using Plane = std::vector<uint16_t>;

// Builds the expected log lines with printf formatting. The result is cut at 511 characters, so a
// longer expectation would be compared only in part. Arguments pass through varargs unchecked,
// which is why callers hand over c_str() and not a std::string.
std::string F(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  return text;
}

// A reference file: the meta-data block of a w x h image without reference
// pixels or rows, then the low-gain and the high-gain plane, little-endian.
std::string RefFile(uint32_t w, uint32_t h, uint16_t low, uint16_t high) {
  CMetaData meta;
  meta.SetDefaults(true);
  meta.SetImageArea(0, 0, w, h);
  // With the reference margins at zero, the w x h area is meant to account for every pixel that
  // follows the block.
  meta.PreRowRefPixels = meta.PostRowRefPixels = 0;
  meta.PreReferenceRows = meta.PostReferenceRows = 0;
  std::string bytes(384, '\0');
  // A block that does not encode to exactly 384 bytes gives an empty string, so the file written
  // from it holds nothing and the tests that expect it to load fail.
  if (meta.Encode(reinterpret_cast<uint8_t*>(bytes.data()), 384) != 384) return {};
  // Each plane repeats one value, two bytes per pixel. For 4 x 2 that is 384 + 2 * 8 * 2 = 416
  // bytes.
  for (uint16_t v : {low, high}) {
    for (uint32_t i = 0; i < w * h; ++i) {
      bytes.push_back(static_cast<char>(v & 0xFF));
      bytes.push_back(static_cast<char>(v >> 8));
    }
  }
  return bytes;
}

// Gives each test its own simulated camera, opened in SetUp, and its own directory for reference
// files. TearDown closes the handle before the members are destroyed, so the simulated bus still
// exists at that point. GoogleTest runs TearDown even when SetUp fails, and the handle is then
// still negative.
class MergeEntries : public ::testing::Test {
 protected:
  void SetUp() override {
    kvrx::usb::InstallSimClockHooks();
    ASSERT_EQ(m_Usb.bus.LoadFromList("usb:gsense4040:MRG1", {}), 1u);
    m_iHandle = kvrx::test::OpenOnlyCamera();
    ASSERT_GE(m_iHandle, 0);
  }
  void TearDown() override { KVRXCam_Close(m_iHandle); }

  // Returns a temporary: c_str() on it lasts until the end of the calling expression. Tests that
  // need the pointer for longer keep the string in a variable.
  std::wstring Path(const std::string& name) const { return (m_Dir / name).wstring(); }

  kvrx::test::SimulatedUsb m_Usb;
  kvrx::test::TempDir m_Dir;
  kvrx_handle_t m_iHandle = -1;
};

TEST_F(MergeEntries, UsbSettingsAreKeptForTheSoftwareMerge) {
  uint16_t low = 0, high = 0;
  ASSERT_EQ(KVRXAlgo_GetHardwareMergeThresholds(m_iHandle, &low, &high), 0);
  // Read before anything is set, so 3700 and 128 are the values a newly opened camera reports.
  EXPECT_EQ(low, 3700);
  EXPECT_EQ(high, 128);
  EXPECT_EQ(KVRXAlgo_SetHardwareMergeThresholds(m_iHandle, 3000, 64), 0);
  ASSERT_EQ(KVRXAlgo_GetHardwareMergeThresholds(m_iHandle, &low, &high), 0);
  EXPECT_EQ(low, 3000);
  EXPECT_EQ(high, 64);

  // The fields differ from the zeroed record that is read into below, so a getter that wrote
  // nothing would not pass.
  const hw_merge_enables_t set{true, 2, 1};
  EXPECT_EQ(KVRXAlgo_SetHardwareMergeEnables(m_iHandle, set), 0);
  hw_merge_enables_t read{};
  ASSERT_EQ(KVRXAlgo_GetHardwareMergeEnables(m_iHandle, &read), 0);
  EXPECT_TRUE(read.bMergeEnable);
  EXPECT_EQ(read.eMergeFormat, 2u);
  EXPECT_EQ(read.eMergeFrames, 1u);

  // One plane of 16 * 8 = 128 values; the other three plane pointers stay null, and the call must
  // accept that.
  Plane add(16 * 8, 8);
  ref_frames_t frames{16, 8, add.data(), nullptr, nullptr, nullptr};
  EXPECT_EQ(KVRXAlgo_SetHardwareMergeReferenceFrames(m_iHandle, &frames), 0);
  EXPECT_EQ(frames.pMultiplicativeLowGain, nullptr);  // the caller's record is untouched

  // Null outputs and records are refused by the camera.
  EXPECT_EQ(KVRXAlgo_GetHardwareMergeEnables(m_iHandle, nullptr), -1);
  // One null output is enough for a refusal, even when the other pointer is valid.
  EXPECT_EQ(KVRXAlgo_GetHardwareMergeThresholds(m_iHandle, &low, nullptr), -1);
  EXPECT_EQ(KVRXAlgo_SetHardwareMergeReferenceFrames(m_iHandle, nullptr), -1);
}

TEST_F(MergeEntries, ReferenceFilesAreReadOrRefusedWithTheirErrors) {
  kvrx::test::WriteFile(m_Dir / "a.dsnu", RefFile(4, 2, 8, 16));
  kvrx::test::WriteFile(m_Dir / "a.prnu", RefFile(4, 2, 2048, 1024));
  kvrx::test::WriteFile(m_Dir / "b.prnu", RefFile(4, 3, 2048, 1024));
  // Keeps the whole block but 20 of the 32 pixel bytes, so the size can still be parsed and the
  // length check is what fails.
  kvrx::test::WriteFile(m_Dir / "cut.prnu", RefFile(4, 2, 2048, 1024).substr(0, 384 + 20));
  // Longer than the 384-byte block, so the content is refused and not the length.
  kvrx::test::WriteFile(m_Dir / "bad.dsnu", std::string(400, 'x'));

  EXPECT_EQ(KVRXAlgo_SetHardwareMergeReferenceFiles(m_iHandle, Path("a.dsnu").c_str(), Path("a.prnu").c_str()), 0);
  EXPECT_EQ(KVRXAlgo_SetHardwareMergeReferenceFiles(m_iHandle, nullptr, Path("a.prnu").c_str()), 0);

  struct Case {
    const char* dsnu;
    const char* prnu;
    const char* error;
  };
  const Case cases[] = {
      {"a.dsnu", "b.prnu", "PRNU File size w: 4, h: 3 does not match DSNU size w: 4, h: 2"},
      {nullptr, "cut.prnu", "PRNU File is too short for w: 4, h: 2."},
      {"bad.dsnu", nullptr, "Error parsing DSNU File Meta Data"},
      {"missing.dsnu", "a.prnu", "Could not open DSNU File"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    // The empty string is a placeholder; the call below passes a null pointer when the case has no
    // name.
    const std::wstring dsnu = c.dsnu ? Path(c.dsnu) : L"";
    const std::wstring prnu = c.prnu ? Path(c.prnu) : L"";
    kvrxtest::LogWatch log;
    EXPECT_EQ(KVRXAlgo_SetHardwareMergeReferenceFiles(m_iHandle, c.dsnu ? dsnu.c_str() : nullptr,
                                                      c.prnu ? prnu.c_str() : nullptr),
              -1);
    EXPECT_TRUE(log.Has(c.error));
  }

  // Both names missing: refused at the entry, the device list untouched.
  kvrxtest::LogWatch log;
  EXPECT_EQ(KVRXAlgo_SetHardwareMergeReferenceFiles(m_iHandle, nullptr, nullptr), -1);
  EXPECT_TRUE(
      log.Has(", ERROR, KVRXAlgo_SetHardwareMergeReferenceFiles: Both file name pointers are NULL.  At least "
              "one must point to a valid file name.\n"));
  EXPECT_TRUE(log.Has(", TRACE, KVRXAlgo_SetHardwareMergeReferenceFiles: LEAVING: iResult= -1\n"));
  EXPECT_FALSE(log.Has("CCamDeviceList::GetDevice"));
}

// The software merge of a received frame follows the reference file loaded:
// an additive 5.0 on the low-gain image and -2.0 on the high-gain one.
TEST_F(MergeEntries, LoadedReferenceFileCorrectsTheMergedImage) {
  ASSERT_EQ(KVRXSensor_SetHDREnable(m_iHandle, KVRX_HDR_ON), 0);
  ASSERT_EQ(KVRXFrame_SetImageArea(m_iHandle, 0, 0, 4096, 4), 0);
  const int frameSize = KVRXFrame_ComputeFrameSize(m_iHandle);
  ASSERT_GT(frameSize, 384);
  std::vector<uint8_t> frame(static_cast<size_t>(frameSize));
  // Captures one frame into the shared buffer. The size is set again on each call because the
  // receive takes it by pointer, and the capture is stopped before the result is returned, so a
  // failed receive does not leave it running.
  auto capture = [&](unpacked_images_t* pImages) {
    uint32_t size = static_cast<uint32_t>(frameSize);
    EXPECT_EQ(KVRXFrame_CaptureStart(m_iHandle, 1), 0);
    const int iResult = KVRXFrame_GetVideoFrameUnpacked(m_iHandle, frame.data(), &size, 100, pImages, nullptr);
    KVRXFrame_CaptureStop(m_iHandle);
    return iResult;
  };
  ASSERT_EQ(capture(nullptr), 0);

  // The file takes the frame's own block, so its geometry is the frame's.
  CMetaData meta;
  meta.SetDefaults(false);
  ASSERT_GE(meta.ParseBuffer(frame.data(), static_cast<uint32_t>(frame.size())), 0);
  uint32_t w = 0, h = 0;
  meta.GetFrameSize(&w, &h);
  ASSERT_EQ(w * h, 4096u * 4);
  std::string dsnu(reinterpret_cast<const char*>(frame.data()), 384);
  // The stored values are signed eighths: 40 / 8 = 5.0, and 0xFFF0 is -16 as a signed 16-bit
  // number, so -16 / 8 = -2.0. The low-gain plane comes first.
  for (uint16_t v : {uint16_t{40}, uint16_t{0xFFF0}}) {
    for (uint32_t i = 0; i < w * h; ++i) {
      dsnu.push_back(static_cast<char>(v & 0xFF));
      dsnu.push_back(static_cast<char>(v >> 8));
    }
  }
  kvrx::test::WriteFile(m_Dir / "frame.dsnu", dsnu);
  ASSERT_EQ(KVRXAlgo_SetHardwareMergeReferenceFiles(m_iHandle, Path("frame.dsnu").c_str(), nullptr), 0);

  for (uint32_t which : {1u, 2u}) {  // the corrected low-gain, then the corrected high-gain image
    SCOPED_TRACE(which);
    ASSERT_EQ(KVRXAlgo_SetHardwareMergeEnables(m_iHandle, {true, 0, which}), 0);
    unpacked_images_t images{};
    // The separate images are requested too, because the expected merged values are computed from
    // them.
    images.bLowImageRequest = images.bHighImageRequest = images.bMergedImageRequest = true;
    ASSERT_GE(capture(&images), 0);
    ASSERT_EQ(images.ulMergedImagePixels, uint64_t{w} * h);
    ASSERT_NE(images.pMergedImage, nullptr);
    const uint16_t* source = which == 1 ? images.pLowImage : images.pHighImage;
    const int offset = which == 1 ? 5 : -2;
    // Mismatches are counted, so a wrong correction gives one failure and not up to 16384.
    size_t wrong = 0;
    // On the low-gain pass a source of 4095 gives 4100 and is held at 4096; on the high-gain pass
    // a source of 1 gives -1 and is held at 0.
    for (uint64_t i = 0; i < images.ulMergedImagePixels; ++i) {
      // Corrected values stop at the additive limit 4095.875, which rounds to 4096.
      const int want = std::clamp(source[i] + offset, 0, 4096);
      if (images.pMergedImage[i] != want) ++wrong;
    }
    EXPECT_EQ(wrong, 0u);
    // Releases this pass's images before the next pass starts with a zeroed record.
    KVRXFrame_FreeUnpackedBuffers(&images);
  }
}

TEST_F(MergeEntries, EachEntryWritesItsTraceLines) {
  uint16_t low = 0, high = 0;
  hw_merge_enables_t enables{};
  ref_frames_t frames{2, 2, nullptr, nullptr, nullptr, nullptr};
  // This file is never written. The string stays in a variable because args keeps its pointer
  // through the loop.
  const std::wstring dsnu = Path("none.dsnu");
  struct Entry {
    const char* name;
    std::string entered;  // what follows the name; empty: the standard text
    // A plain function pointer, so the lambdas cannot capture; what they need reaches them as an
    // Args behind the void pointer.
    int (*call)(kvrx_handle_t, void*);
  };
  struct Args {
    uint16_t* pLow;
    uint16_t* pHigh;
    hw_merge_enables_t* pEnables;
    ref_frames_t* pFrames;
    const wchar_t* pDsnu;
  } args{&low, &high, &enables, &frames, dsnu.c_str()};
  const Entry entries[] = {
      {"KVRXAlgo_GetHardwareMergeEnables", "",
       [](kvrx_handle_t h, void* a) { return KVRXAlgo_GetHardwareMergeEnables(h, static_cast<Args*>(a)->pEnables); }},
      {"KVRXAlgo_SetHardwareMergeEnables", ", bMergeEnable= TRUE, eMergeFormat= 1, eMergeFrames= 2",
       [](kvrx_handle_t h, void*) {
         return KVRXAlgo_SetHardwareMergeEnables(h, {true, 1, 2});
       }},
      {"KVRXAlgo_GetHardwareMergeThresholds", "",
       [](kvrx_handle_t h, void* a) {
         return KVRXAlgo_GetHardwareMergeThresholds(h, static_cast<Args*>(a)->pLow, static_cast<Args*>(a)->pHigh);
       }},
      {"KVRXAlgo_SetHardwareMergeThresholds", "",
       [](kvrx_handle_t h, void*) { return KVRXAlgo_SetHardwareMergeThresholds(h, 3000, 64); }},
      {"KVRXAlgo_SetHardwareMergeReferenceFrames", "",
       [](kvrx_handle_t h, void* a) {
         return KVRXAlgo_SetHardwareMergeReferenceFrames(h, static_cast<Args*>(a)->pFrames);
       }},
      {"KVRXAlgo_SetHardwareMergeReferenceFiles", "",
       [](kvrx_handle_t h, void* a) {
         return KVRXAlgo_SetHardwareMergeReferenceFiles(h, static_cast<Args*>(a)->pDsnu, nullptr);
       }},
  };
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    // Runs every entry on the open camera and on 0x7E, which names no device and must give -1.
    for (kvrx_handle_t h : {m_iHandle, kvrx_handle_t{0x7E}}) {
      kvrxtest::LogWatch log;
      const int iResult = e.call(h, &args);
      if (h != m_iHandle) {
        EXPECT_EQ(iResult, -1);
      }
      EXPECT_TRUE(log.Has(F(", TRACE, %s: ENTERED: iHandle= 0x%x%s\n", e.name, h, e.entered.c_str())));
      // Uses the result just returned, so the trace must agree with the call whether it succeeded
      // or failed.
      EXPECT_TRUE(log.Has(F(", TRACE, %s: LEAVING: iResult= %d\n", e.name, iResult)));
    }
  }
  // FALSE in capitals as well.
  kvrxtest::LogWatch log;
  KVRXAlgo_SetHardwareMergeEnables(m_iHandle, {false, 0, 0});
  EXPECT_TRUE(
      log.Has(F("KVRXAlgo_SetHardwareMergeEnables: ENTERED: iHandle= 0x%x, bMergeEnable= FALSE, eMergeFormat= "
                "0, eMergeFrames= 0\n",
                m_iHandle)));
}

}  // namespace
