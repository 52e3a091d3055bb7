// Every fault the simulated camera can show, met by every receive entry: the
// call that meets the fault fails with its error (or does what the camera's
// way is), no receive succeeds with wrong data, and the next capture returns
// whole frames on the same handle (an unplugged camera closes cleanly).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CaptureCamera.h"

namespace {

using captest::CaptureCamera;
using captest::ExpectedAfterMeta;
using captest::ParseMeta;

constexpr uint32_t kTimeoutMs = 6000;
constexpr uint32_t kRoomExtra = 64;  // a room larger than a frame still takes one frame
constexpr uint8_t kUnwritten = 0xEE;

enum class Entry { VideoFrame, VideoFrameExt };

enum class Fault { ShortFrame, LostFrame, LateReply, DroppedReply, StalledReplies, StalledImage, Unplug, Busy };

// What the fault does to the receives and to the abort that ends the capture.
enum class Meets {
  Receive,  // the next receive fails
  Numbers,  // the receives succeed with a gap in the frame numbers
  Abort,    // the receives succeed, the abort's CONTROL read fails
  Nothing,  // a slow camera: everything succeeds
  Removal,  // the receive fails, the handle closes
};

struct FaultRow {
  Fault fault;
  const char* name;
  Meets meets;
};

constexpr FaultRow kFaults[] = {
    {Fault::ShortFrame, "ShortFrame", Meets::Receive},  {Fault::LostFrame, "LostFrame", Meets::Numbers},
    {Fault::LateReply, "LateReply", Meets::Abort},      {Fault::DroppedReply, "DroppedReply", Meets::Abort},
    {Fault::StalledReplies, "Stalled81", Meets::Abort}, {Fault::StalledImage, "Stalled82", Meets::Receive},
    {Fault::Unplug, "Unplug", Meets::Removal},          {Fault::Busy, "Busy", Meets::Nothing},
};

struct EntryRow {
  Entry entry;
  const char* name;
};

constexpr EntryRow kEntries[] = {{Entry::VideoFrame, "GetVideoFrame"}, {Entry::VideoFrameExt, "GetVideoFrameExt"}};

// Distinct models, so that a host reading another model's layout fails.
const char* const kModels[] = {"gsense4040", "gsense400"};

void Arm(CaptureCamera& cam, Fault fault) {
  auto& faults = cam.Device().Faults();
  switch (fault) {
    case Fault::ShortFrame:
      cam.Frames().ShortenNextFrame(1000);
      break;
    case Fault::LostFrame:
      cam.Frames().LoseNextFrame();
      break;
    case Fault::LateReply:
      faults.DelayReplies(15000, 1);
      break;  // after the host's 10 s reply wait
    case Fault::DroppedReply:
      faults.DropReplies(1);
      break;
    case Fault::StalledReplies:
      faults.StallEndpoint(0x81);
      break;
    case Fault::StalledImage:
      faults.StallEndpoint(0x82);
      break;
    case Fault::Unplug:
      cam.Device().Unplug();
      break;
    case Fault::Busy:
      faults.StayBusyFor(1500);
      break;
  }
}

class Receiver {
 public:
  Receiver(CaptureCamera& cam, Entry entry) : m_Cam(cam), m_Entry(entry), m_uiSize(cam.FrameSize()) {}

  uint32_t Size() const { return m_uiSize; }

  // One receive into a room larger than a frame; the entry's result.
  int Receive(std::vector<uint8_t>* pFrame) {
    pFrame->assign(m_uiSize + kRoomExtra, kUnwritten);
    uint32_t length = static_cast<uint32_t>(pFrame->size());
    const int result = m_Entry == Entry::VideoFrame
                           ? KVRXFrame_GetVideoFrame(m_Cam.Handle(), pFrame->data(), &length, kTimeoutMs)
                           : KVRXFrame_GetVideoFrameExt(m_Cam.Handle(), pFrame->data(), &length);
    if (result > 0) {
      EXPECT_EQ(length, static_cast<uint32_t>(result));
      EXPECT_EQ((*pFrame)[m_uiSize], kUnwritten) << "nothing of the next frame";
    }
    return result;
  }

  // A receive that may fail; when it succeeds the frame must be whole (see
  // Whole). Returns the result and, on success, the frame number.
  int Next(uint32_t* pNumber) {
    std::vector<uint8_t> frame;
    const int result = Receive(&frame);
    *pNumber = ~0u;
    if (result < 0) return result;
    EXPECT_EQ(result, static_cast<int>(m_uiSize));
    if (result != static_cast<int>(m_uiSize)) return result;
    *pNumber = Check(frame);
    return result;
  }

  // A receive that must succeed with a whole frame: its block, its number and
  // the camera's pattern after the block. Returns the frame number.
  uint32_t Whole() {
    std::vector<uint8_t> frame;
    const int result = Receive(&frame);
    EXPECT_EQ(result, static_cast<int>(m_uiSize));
    if (result != static_cast<int>(m_uiSize)) return ~0u;
    return Check(frame);
  }

 private:
  uint32_t Check(std::vector<uint8_t>& frame) {
    frame.resize(m_uiSize);
    const auto meta = ParseMeta(frame);
    EXPECT_NE(meta, nullptr) << "no meta-data block at the start";
    if (meta == nullptr) return ~0u;
    const uint32_t metaBytes = m_Cam.Frames().PlanNow().metaBytes;
    EXPECT_TRUE(std::vector<uint8_t>(frame.begin() + metaBytes, frame.end()) ==
                ExpectedAfterMeta(m_Cam.Frames(), static_cast<uint16_t>(meta->FrameNumber), m_uiSize))
        << "pixels of frame " << meta->FrameNumber;
    return meta->FrameNumber;
  }

  CaptureCamera& m_Cam;
  Entry m_Entry;
  uint32_t m_uiSize;
};

void RunCase(const std::string& model, const FaultRow& row, const EntryRow& entry, int serial) {
  SCOPED_TRACE(model + " / " + row.name + " / " + entry.name);
  CaptureCamera cam("usb:" + model + ":FT" + std::to_string(serial));
  const kvrx_handle_t h = cam.Handle();
  // Whole rows (a narrower area would be cut by the host, not the camera), few of them.
  uint32_t col = 0, row0 = 0, width = 0, height = 0;
  ASSERT_EQ(KVRXFrame_GetImageArea(h, &col, &row0, &width, &height), 0);
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 0, width, 8), 0);
  ASSERT_EQ(KVRXCtrl_SetExposure(h, 20000000ull, 0, false), 0);  // 20 ms: one frame at a time
  Receiver rx(cam, entry.entry);

  ASSERT_EQ(KVRXFrame_CaptureStart(h, 0), 0);
  const uint32_t first = rx.Whole();
  ASSERT_NE(first, ~0u);
  Arm(cam, row.fault);

  std::vector<uint8_t> frame;
  switch (row.meets) {
    case Meets::Receive: {
      // Frames the camera sent before the fault was armed come first, whole
      // and in sequence; the frame the fault meets fails its own receive.
      uint32_t expected = first + 1, number = 0;
      int result = 0;
      for (int i = 0; i < 3; ++i) {
        result = rx.Next(&number);
        if (result < 0) break;
        EXPECT_EQ(number, expected++);
      }
      EXPECT_EQ(result, -2);
      // The failure reset the path, which stopped the capture.
      EXPECT_FALSE(cam.Frames().Capturing());
      break;
    }
    case Meets::Numbers: {
      // Frames read out before the fault was armed come first, in sequence;
      // then the lost one shows as a gap of one and the next follow on.
      uint32_t previous = first, number = rx.Whole();
      for (int i = 0; i < 3 && number == previous + 1; ++i) {
        previous = number;
        number = rx.Whole();
      }
      EXPECT_EQ(number, previous + 2) << "the lost frame is a gap";
      EXPECT_EQ(rx.Whole(), number + 1);
      EXPECT_EQ(KVRXFrame_CaptureAbort(h), 0);
      break;
    }
    case Meets::Abort:
    case Meets::Nothing: {
      // The image path does not use the reply endpoint.
      EXPECT_EQ(rx.Whole(), first + 1);
      EXPECT_EQ(rx.Whole(), first + 2);
      const int abort = KVRXFrame_CaptureAbort(h);
      if (row.meets == Meets::Abort) {
        EXPECT_LT(abort, 0);
        // What the failed abort left running is stopped by the next one.
        EXPECT_EQ(KVRXFrame_CaptureAbort(h), 0);
      } else {
        EXPECT_EQ(abort, 0);
      }
      EXPECT_FALSE(cam.Frames().Capturing());
      break;
    }
    case Meets::Removal: {
      const int result = rx.Receive(&frame);
      EXPECT_LT(result, 0);
      EXPECT_EQ(KVRXCam_Close(h), 0);
      cam.Close();
      return;
    }
  }

  // The next capture, on the same handle: whole frames in sequence, then
  // nothing more.
  ASSERT_EQ(KVRXFrame_CaptureStart(h, 3), 0);
  const uint32_t next = rx.Whole();
  ASSERT_NE(next, ~0u);
  EXPECT_EQ(rx.Whole(), next + 1);
  EXPECT_EQ(rx.Whole(), next + 2);
  if (entry.entry == Entry::VideoFrame) {
    std::vector<uint8_t> none(rx.Size());
    uint32_t length = rx.Size();
    EXPECT_EQ(KVRXFrame_GetVideoFrame(h, none.data(), &length, 100), -2);
    EXPECT_EQ(length, 0u);
  }
}

class FaultRecovery : public ::testing::TestWithParam<FaultRow> {};

TEST_P(FaultRecovery, EveryReceiveEntryFailsAtTheFaultAndTheNextCaptureIsWhole) {
  int serial = 0;
  for (const char* model : kModels) {
    for (const EntryRow& entry : kEntries) {
      RunCase(model, GetParam(), entry, ++serial);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultRecovery, ::testing::ValuesIn(kFaults),
                         [](const auto& test) { return std::string(test.param.name); });

}  // namespace
