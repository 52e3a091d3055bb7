// Replies of the vendor library that no sound camera gives, through the KVRX
// API: feature values that are no numbers or far out of range, and frames
// whose descriptor disagrees with their pixels. Each is a failure, never a
// success with made-up values nor a read past the frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "VqFixture.h"
#include "pxl/PxLReplyEditor.h"

namespace {

using kvrx::pxl::PxlReply;
using vqtest::VqCameraTest;

// Writes byte by byte, so the reply is little-endian on any host and p needs no alignment.
void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Copies the bit pattern and does not convert the value, so NaN and infinity reach the reply
// intact.
void PutF32(uint8_t* p, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  PutLE32(p, u);
}
float F32(const uint8_t* p) {
  // The top byte is widened to unsigned first, because shifting it as an int could run into the
  // sign bit.
  const uint32_t u = p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

// Edits the replies of one kind while armed.
class OneKindEditor final : public kvrx::pxl::IPxlReplyEditor {
 public:
  using Change = std::function<void(uint8_t* bytes, uint32_t* length)>;
  // Kind and change are swapped under one lock, so an Edit on another thread never pairs the new
  // kind with the old change.
  void Arm(PxlReply kind, Change change) {
    std::lock_guard<std::mutex> hold(m_lock);
    m_kind = kind;
    m_change = std::move(change);
  }
  // The empty change is what switches editing off; the kind is only a placeholder.
  void Disarm() { Arm(PxlReply::CameraCount, nullptr); }
  // Touches only replies that succeeded and passes the result on as it was, so the caller sees
  // PXL_OK together with the altered bytes. The change runs with the lock held and must not call
  // Arm or Disarm, which would deadlock.
  int32_t Edit(PxlReply kind, uint8_t* bytes, uint32_t, uint32_t* length, int32_t result) override {
    std::lock_guard<std::mutex> hold(m_lock);
    if (kind == m_kind && m_change && result == PXL_OK) m_change(bytes, length);
    return result;
  }

 private:
  std::mutex m_lock;
  PxlReply m_kind = PxlReply::CameraCount;
  Change m_change;
};

class VqBadRepliesTest : public VqCameraTest {
 protected:
  // The editor is taken out first, so the base teardown works with unedited replies.
  void TearDown() override {
    kvrx::pxl::SetPxlReplyEditor(nullptr);
    VqCameraTest::TearDown();
  }
  OneKindEditor m_editor;
  // Declared after m_editor, whose address it holds, so it is destroyed before it.
  kvrx::pxl::ScopedPxlReplyEditor m_scopedEditor{&m_editor};
};

TEST_F(VqBadRepliesTest, FeatureValuesThatAreNoNumbersOrFarOutOfRangeFailTheRead) {
  const kvrx_handle_t handles[2] = {Open(0), Open(1)};  // two and four binning values
  // NaN makes every ordered comparison false, so a plain range check can let it through. The two
  // finite values do not fit in 32 bits.
  const float kBad[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 6.3e29f,
                        -5.0e9f};
  for (kvrx_handle_t h : handles) {
    ASSERT_GE(h, 0);
    for (float bad : kBad) {
      SCOPED_TRACE(std::to_string(bad));
      // Every value of every feature read.
      m_editor.Arm(PxlReply::Feature, [bad](uint8_t* bytes, uint32_t* length) {
        // Starts at byte 8 and leaves the two words before it alone. A reply of 16 bytes gets the
        // bad value at offsets 8 and 12.
        for (uint32_t at = 8; at + 4 <= *length; at += 4) PutF32(bytes + at, bad);
      });
      uint32_t x = 0, y = 0;
      EXPECT_LT(KVRXSensor_GetBinning(h, &x, &y), 0);
      uint32_t area[4] = {};
      EXPECT_LT(KVRXFrame_GetImageArea(h, &area[0], &area[1], &area[2], &area[3]), 0);
      int32_t temperature = 0;
      EXPECT_LT(KVRXCtrl_GetSensorTemperature(h, &temperature), 0);
      m_editor.Disarm();
    }
    // A binning factor that is no factor at all.
    m_editor.Arm(PxlReply::Feature, [](uint8_t* bytes, uint32_t* length) {
      // Unlike the values above, -3 is finite and fits an integer, so a check for range of type
      // alone would accept it.
      for (uint32_t at = 8; at + 4 <= *length; at += 4) PutF32(bytes + at, -3.0f);
    });
    uint32_t x = 0, y = 0;
    EXPECT_LT(KVRXSensor_GetBinning(h, &x, &y), 0);
    m_editor.Disarm();
    // The same handle works again once the replies are left alone, so the failures came from the
    // values and did not spoil the open camera.
    EXPECT_EQ(KVRXSensor_GetBinning(h, &x, &y), 0);
    EXPECT_EQ(x, 1u);
  }
}

TEST_F(VqBadRepliesTest, FramesWhoseDescriptorDisagreesWithTheirPixelsAreNoFrames) {
  struct Case {
    const char* name;
    OneKindEditor::Change change;
  };
  // Size and byte count are integer words, the other fields floats, hence the two ways of writing
  // them. Seven pixel bytes are far too few for the 32 x 8 = 256 pixels of the image area.
  const std::vector<Case> cases = {
      {"wider than the pixels", [](uint8_t* d, uint32_t*) { PutF32(d + PXL_DESC_WIDTH, F32(d + PXL_DESC_WIDTH) * 4); }},
      {"height no number",
       [](uint8_t* d, uint32_t*) { PutF32(d + PXL_DESC_HEIGHT, std::numeric_limits<float>::quiet_NaN()); }},
      {"start column out of range", [](uint8_t* d, uint32_t*) { PutF32(d + PXL_DESC_START_COLUMN, 1e12f); }},
      {"unknown pixel format", [](uint8_t* d, uint32_t*) { PutF32(d + PXL_DESC_PIXEL_FORMAT, 99.0f); }},
      {"pixel bytes short", [](uint8_t* d, uint32_t*) { PutLE32(d + PXL_DESC_PIXEL_BYTES, 7); }},
      {"size word", [](uint8_t* d, uint32_t*) { PutLE32(d + PXL_DESC_SIZE, 600); }},
  };
  const kvrx_handle_t h = Open(1);
  ASSERT_GE(h, 0);
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 0, 32, 8), 0);
  const int size = KVRXFrame_ComputeFrameSize(h);
  ASSERT_GT(size, 0);
  // The spare 4096 bytes and the full length passed below keep a small buffer from being the
  // reason for a failure.
  std::vector<uint8_t> frame(static_cast<size_t>(size) + 4096);
  for (const bool callback : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (callback ? " (callback)" : " (polling)"));
      // The two capture modes receive their descriptors through different replies, so the kind has
      // to match the mode or the edit would never apply.
      m_editor.Arm(callback ? PxlReply::CallbackDescriptor : PxlReply::FrameDescriptor, c.change);
      ASSERT_EQ(KVRXFrame_CaptureStart(h, callback ? 1 : 0), 0);
      uint32_t length = static_cast<uint32_t>(frame.size());
      EXPECT_LT(KVRXFrame_GetVideoFrame(h, frame.data(), &length, 200), 0);
      // The capture ends before the editor is disarmed, so no unedited frame can arrive within the
      // case.
      ASSERT_EQ(KVRXFrame_CaptureAbort(h), 0);
      m_editor.Disarm();
    }
    // The same capture unedited is a whole frame.
    ASSERT_EQ(KVRXFrame_CaptureStart(h, callback ? 1 : 0), 0);
    uint32_t length = static_cast<uint32_t>(frame.size());
    EXPECT_EQ(KVRXFrame_GetVideoFrame(h, frame.data(), &length, 1000), size);
    ASSERT_EQ(KVRXFrame_CaptureAbort(h), 0);
  }
}

TEST_F(VqBadRepliesTest, AFormattedImageOfAnotherSizeThanTheFramesFailsTheUnpack) {
  struct Case {
    const char* name;
    PxlReply kind;
    OneKindEditor::Change change;
  };
  // The first size is about 2.8 billion, more than a signed 32-bit integer holds. The second is
  // only 2 too large, so the size must match exactly and not just be plausible. The third leaves
  // the size alone and halves the length of the image itself.
  const std::vector<Case> cases = {
      {"size beyond any frame", PxlReply::FormatSize, [](uint8_t* b, uint32_t*) { PutLE32(b, 0xA7A7A7A7u); }},
      {"size a word more", PxlReply::FormatSize,
       [](uint8_t* b, uint32_t*) { PutLE32(b, (b[0] | (b[1] << 8) | (b[2] << 16)) + 2); }},
      {"image cut short", PxlReply::FormatImage, [](uint8_t*, uint32_t* length) { *length /= 2; }},
  };
  const kvrx_handle_t h = Open(0);
  ASSERT_GE(h, 0);
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 0, 32, 8), 0);
  const int size = KVRXFrame_ComputeFrameSize(h);
  ASSERT_GT(size, 0);
  std::vector<uint8_t> frame(static_cast<size_t>(size));
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 0), 0);
  // Returns the negative error or the number of merged pixels. The count is copied before the
  // buffers are freed, and they are freed after a failure as well.
  auto unpack = [&] {
    unpacked_images_t images{};
    images.bMergedImageRequest = true;
    images.uiVendorFormat = 1;  // the vendor's own formatting
    uint32_t length = static_cast<uint32_t>(frame.size());
    const int iResult = KVRXFrame_GetVideoFrameUnpacked(h, frame.data(), &length, 1000, &images, nullptr);
    const uint64_t pixels = images.ulMergedImagePixels;
    KVRXFrame_FreeUnpackedBuffers(&images);
    return iResult < 0 ? iResult : static_cast<int>(pixels);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    m_editor.Arm(c.kind, c.change);
    EXPECT_LT(unpack(), 0);
    m_editor.Disarm();
  }
  // The capture was started once and has run through all the failed cases, so this also shows that
  // a refused image does not stop the frames after it.
  EXPECT_EQ(unpack(), 32 * 8);
  ASSERT_EQ(KVRXFrame_CaptureAbort(h), 0);
}

}  // namespace
