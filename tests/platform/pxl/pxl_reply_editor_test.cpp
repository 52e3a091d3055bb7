// The vendor layer's reply editor: what an edit may change, and what the layer
// keeps whatever the edit says (the caller's buffers and the frame it hands
// to the callback).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "Clock.h"
#include "kvrxsim/SimBus.h"
#include "pxl/PxLAPI40.h"
#include "pxl/PxLReplyEditor.h"

namespace {

using kvrx::pxl::PxlReply;

// The top byte is widened to unsigned before its shift, because shifting an int holding 0x80 or
// more by 24 would reach the sign bit. Bytes F0 FF FF FF read back as 0xFFFFFFF0.
uint32_t LE32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Claims every reply fills its buffer and, where the reply has one, a count
// or size far beyond it.
class GreedyEditor final : public kvrx::pxl::IPxlReplyEditor {
 public:
  // Passes the result through unchanged, so a call still succeeds or fails as the layer decided
  // and only the sizes it reports are false. The capacity checks keep the editor's own writes
  // inside the buffer it was given.
  int32_t Edit(PxlReply kind, uint8_t* bytes, uint32_t capacity, uint32_t* length, int32_t result) override {
    std::lock_guard<std::mutex> hold(m_lock);
    ++m_edits;
    *length = 0xFFFFFFFFu;
    // The write covers bytes 4 to 7, hence the minimum of 8. The value 1000 comes back as the
    // count when PxLGetFeature is called without values.
    if (kind == PxlReply::Feature && capacity >= 8) PutLE32(bytes + 4, 1000);
    if ((kind == PxlReply::CallbackDescriptor || kind == PxlReply::FrameDescriptor) && capacity >= 460) {
      PutLE32(bytes + PXL_DESC_PIXEL_BYTES, 0xFFFFFFF0u);
    }
    return result;
  }
  uint32_t Edits() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_edits;
  }

 private:
  std::mutex m_lock;
  uint32_t m_edits = 0;
};

class PxlReplyEditorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_clock.SetRealWaitSlice(std::chrono::milliseconds(2));
    uint32_t n = 0;
    PxLGetNumberCamerasEx(&n);
    Bus().Clear();
    Bus().SetLogHook([](const std::string&) {});
    ASSERT_EQ(2u, Bus().LoadFromList("vq:imx183:SB183A,module=1234;vq:imx420:SB420B,module=5678", {}));
    ASSERT_EQ(PXL_OK, PxLInitialize(5678, &m_h));
  }
  void TearDown() override {
    // Removed before the camera is closed, so nothing the layer does from here on can reach
    // m_editor, which dies with the fixture.
    kvrx::pxl::SetPxlReplyEditor(nullptr);
    PxLUninitialize(m_h);
    Bus().Clear();
    Bus().SetLogHook({});
  }
  static kvrxsim::SimBus& Bus() { return kvrxsim::SimBus::Instance(); }

  kvrx::VirtualClock m_clock;
  // Declared after m_clock because it refers to it: members are destroyed in reverse order, so the
  // clock outlives its use.
  kvrx::ScopedClock m_scoped{m_clock};
  PXL_HANDLE m_h = PXL_INVALID_HANDLE;
  GreedyEditor m_editor;
};

TEST_F(PxlReplyEditorTest, SizesAndCountsStayWithinTheCallersBuffers) {
  kvrx::pxl::ScopedPxlReplyEditor scoped(&m_editor);
  // Guards on each side of the room the caller gives.
  std::vector<uint32_t> serials(4, 0xA5A5A5A5u);
  // The room is elements 1 and 2. Elements 0 and 3 are the guards and must keep their fill value,
  // although the editor reports a length of 0xFFFFFFFF.
  uint32_t count = 2;
  ASSERT_EQ(PXL_OK, PxLGetNumberCameras(serials.data() + 1, &count));
  EXPECT_EQ(2u, count);
  EXPECT_EQ(0xA5A5A5A5u, serials[0]);
  EXPECT_EQ(0xA5A5A5A5u, serials[3]);

  // One guard byte before and one after the 4096 the call is told about.
  std::vector<uint8_t> block(4096 + 2, 0x5A);
  uint32_t size = 4096;
  ASSERT_EQ(PXL_OK, PxLGetCameraFeatures(m_h, FEATURE_ALL, block.data() + 1, &size));
  EXPECT_EQ(4096u, size);
  EXPECT_EQ(0x5A, block.front());
  EXPECT_EQ(0x5A, block.back());

  uint32_t flags = 0;
  std::vector<float> values(6, -7.0f);
  // Elements 1 to 4 take the four ROI values, and the editor's 1000 must be cut back to this
  // count.
  count = 4;
  ASSERT_EQ(PXL_OK, PxLGetFeature(m_h, FEATURE_ROI, &flags, &count, values.data() + 1));
  EXPECT_EQ(4u, count) << "a count beyond the values given";
  EXPECT_EQ(-7.0f, values.front());
  EXPECT_EQ(-7.0f, values.back());
  // Without values the count is the reply's own.
  ASSERT_EQ(PXL_OK, PxLGetFeature(m_h, FEATURE_ROI, &flags, &count, nullptr));
  EXPECT_EQ(1000u, count);

  std::vector<uint8_t> record(PXL_PRIVATE_CMD_SIZE + 2, 0x3C);
  // The record starts at index 1, behind the guard, so its first word lies at 1 and its second at
  // 5.
  PutLE32(record.data() + 1, PXL_PRIVATE_READ_FPGA);
  PutLE32(record.data() + 5, 0x10);
  EXPECT_EQ(PXL_OK, PxLPrivateCmd(m_h, PXL_PRIVATE_CMD_SIZE, record.data() + 1));
  EXPECT_EQ(0x3C, record.front());
  EXPECT_EQ(0x3C, record.back());
  EXPECT_GT(m_editor.Edits(), 0u);
}

TEST_F(PxlReplyEditorTest, TheCallbacksPixelBytesNeverReachPastItsFrame) {
  const float roi[] = {0, 0, 16, 8};
  ASSERT_EQ(PXL_OK, PxLSetFeature(m_h, FEATURE_ROI, FEATURE_FLAG_MANUAL, 4, roi));
  const float trigger[] = {0, TRIGGER_TYPE_SOFTWARE, 0, 0, 0};
  ASSERT_EQ(PXL_OK, PxLSetFeature(m_h, FEATURE_TRIGGER, FEATURE_FLAG_MANUAL, 5, trigger));
  // Lives on the test's stack and is handed to the layer as the callback's context, so the
  // callback has to be removed before the test ends.
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint32_t> bytes;
  } seen;
  auto callback = [](PXL_HANDLE, const void*, uint32_t, const uint8_t* desc, void* ctx) -> uint32_t {
    auto* s = static_cast<Seen*>(ctx);
    std::lock_guard<std::mutex> lock(s->m);
    s->bytes.push_back(LE32(desc + PXL_DESC_PIXEL_BYTES));
    s->cv.notify_all();
    return 0;
  };
  kvrx::pxl::ScopedPxlReplyEditor scoped(&m_editor);
  ASSERT_EQ(PXL_OK, PxLSetCallback(m_h, CALLBACK_FRAME, &seen, callback));
  ASSERT_EQ(PXL_OK, PxLSetStreamState(m_h, STREAM_START));
  uint8_t desc[PXL_FRAME_DESC_SIZE] = {};
  // The descriptor's first word carries its size and is filled in before the call.
  PutLE32(desc, PXL_FRAME_DESC_SIZE);
  ASSERT_EQ(PXL_OK, PxLGetNextFrame(m_h, 0, nullptr, desc));
  {
    std::unique_lock<std::mutex> lock(seen.m);
    // The predicate also covers a callback that ran before the wait began. The 30 seconds are real
    // time, not the fixture's virtual clock.
    ASSERT_TRUE(seen.cv.wait_for(lock, std::chrono::seconds(30), [&] { return !seen.bytes.empty(); }));
  }
  ASSERT_EQ(PXL_OK, PxLSetCallback(m_h, CALLBACK_FRAME, nullptr, nullptr));
  // 16 x 8 pixels of 8 bits: the frame the layer holds.
  EXPECT_EQ(128u, seen.bytes[0]);
}

}  // namespace
