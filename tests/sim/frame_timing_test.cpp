// The frame generator's timing: frames leave the camera one frame period
// apart on the clock, with the period kept to the nanosecond, not rounded to
// whole milliseconds.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "SimTestUtil.h"

namespace {

using kvrx::test::Eventually;
using simtest::SteppedClock;

TEST(FrameTiming, FractionalMillisecondPeriodsDoNotDrift) {
  SteppedClock clock;
  const kvrxsim::ModelInfo* model = kvrxsim::FindModel("gsense6060");
  ASSERT_NE(model, nullptr);
  kvrxsim::RegisterSnapshot snapshot;
  auto& r = snapshot.fpga;
  r[0x00] = model->fpgaRevision;
  r[0x0A] = (16 - 1) | 0x200;  // 16 bits, image data on
  r[0x35] = 15 | (1u << 14);   // 16 x 2 pixels
  r[0xF3] = 0x00010001;
  r[0x0F] = 149;  // 149 rows of 10 us and the transfer row: 1.5 ms
  kvrxsim::ImageStream stream;
  kvrxsim::CameraIdentity identity{
      {model->deviceType, model->metaDataSize, model->rowDummyPixels, model->rowScanTimeNs}, "T1", 0};
  kvrxsim::FrameGenerator frames(identity, stream, [&] { return snapshot; });
  ASSERT_EQ(frames.PlanNow().periodNs, 1500000u);

  std::atomic<bool> done{false};
  std::thread drain([&] {
    std::vector<uint8_t> sink(1 << 16);
    while (!done) {
      if (stream.Available() > 0) {
        stream.Read(sink.data(), sink.size(), 1, {});
      } else {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  });

  r[0x09] = 1;
  frames.OnRegisterWrite(0x09, 1, r);
  // Frame k leaves at 1.5 k ms: 200 frames by 300 ms (whole-millisecond
  // periods of 2 ms would give 150).
  for (int ms = 1; ms <= 300; ++ms) {
    clock.Advance(1);
    const uint32_t due = static_cast<uint32_t>(ms * 2 / 3);
    EXPECT_TRUE(Eventually("the frames due by then", [&] { return frames.FramesSent() >= due; })) << ms << " ms";
  }
  EXPECT_EQ(frames.FramesSent(), 200u);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(frames.FramesSent(), 200u) << "no frame before its time";

  r[0x09] = 8;
  frames.OnRegisterWrite(0x09, 8, r);
  done = true;
  drain.join();
}

}  // namespace
