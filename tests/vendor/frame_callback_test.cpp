#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "CPxlFrameCallback.h"
#include "Clock.h"
#include "LogWatch.h"

namespace {

constexpr uint32_t kDesc = CPxlFrameCallback::DESCRIPTOR_SIZE;

std::vector<uint8_t> Frame(uint32_t size, uint8_t seed) {
  std::vector<uint8_t> f(size);
  for (uint32_t i = 0; i < size; ++i) f[i] = static_cast<uint8_t>(seed + i);
  return f;
}

TEST(FrameCallback, KeepsThreeFramesInOrderAndDropsTheFourth) {
  kvrx::VirtualClock clock;
  kvrx::SetClock(&clock);
  CPxlFrameCallback ring;
  ASSERT_EQ(ring.AllocateBuffers(64), 0);
  std::vector<uint8_t> desc(kDesc, 0);
  for (uint8_t i = 0; i < 4; ++i) {
    desc[0] = i;
    const std::vector<uint8_t> f = Frame(32, i);
    EXPECT_EQ(ring.EnqueFrame(f.data(), 32, 0, desc.data()), 0);
  }
  for (uint8_t i = 0; i < 3; ++i) {
    std::vector<uint8_t> out(64, 0);
    std::vector<uint8_t> outDesc(kDesc, 0xFF);
    uint32_t length = 64;
    // The frame's own length comes back, not the slot's.
    ASSERT_EQ(ring.GetNextFrame(out.data(), &length, outDesc.data(), 0), 32);
    EXPECT_EQ(length, 32u);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 32), Frame(32, i));
    EXPECT_EQ(outDesc[0], i);
  }
  uint32_t length = 64;
  EXPECT_EQ(ring.GetNextFrame(nullptr, &length, nullptr, 0), -1);
  EXPECT_EQ(length, CPxlFrameCallback::LENGTH_TIMED_OUT);
  EXPECT_EQ(ring.GetDroppedFrames(), 1u);
  kvrx::SetClock(nullptr);
}

TEST(FrameCallback, CopiesAtMostWhatEachSideHolds) {
  CPxlFrameCallback ring;
  ASSERT_EQ(ring.AllocateBuffers(16), 0);
  std::vector<uint8_t> desc(kDesc, 0);
  // A frame larger than a slot keeps the slot's bytes; a small room takes less.
  const std::vector<uint8_t> big = Frame(40, 1);
  ASSERT_EQ(ring.EnqueFrame(big.data(), 40, 0, desc.data()), 0);
  std::vector<uint8_t> out(8, 0);
  uint32_t length = 8;
  EXPECT_EQ(ring.GetNextFrame(out.data(), &length, nullptr, 0), 8);
  EXPECT_EQ(out, Frame(8, 1));

  // Without a frame or buffers nothing is queued, and nothing comes out.
  EXPECT_EQ(ring.EnqueFrame(nullptr, 16, 0, desc.data()), -1);
  CPxlFrameCallback empty;
  EXPECT_EQ(empty.AllocateBuffers(0), -1);
  {
    // A frame lost for want of buffers is logged and counted.
    kvrxtest::LogWatch watch;
    EXPECT_EQ(empty.EnqueFrame(big.data(), 16, 0, desc.data()), -1);
    EXPECT_TRUE(watch.Has("CPxlFrameCallback::EnqueFrame: Frame dropped, no buffer for it"));
    EXPECT_EQ(empty.GetDroppedFrames(), 1u);
  }
  length = 16;
  EXPECT_EQ(empty.GetNextFrame(out.data(), &length, nullptr, 0), -1);

  // The same size again keeps the buffers and empties the ring.
  ASSERT_EQ(ring.EnqueFrame(big.data(), 16, 0, desc.data()), 0);
  ASSERT_EQ(ring.AllocateBuffers(16), 0);
  EXPECT_FALSE(ring.HasFrame());
  EXPECT_EQ(ring.GetFrameSize(), 16u);
}

TEST(FrameCallback, InterruptEndsAWaitOnTheEmptyRingUntilTheNextReset) {
  kvrx::VirtualClock clock;
  kvrx::SetClock(&clock);
  CPxlFrameCallback ring;
  ASSERT_EQ(ring.AllocateBuffers(8), 0);
  std::vector<uint8_t> out(8);
  const uint64_t start = clock.NowMs();
  std::thread stopper([&] {
    clock.SleepMs(300);
    ring.Interrupt();
  });
  uint32_t length = 8;
  EXPECT_EQ(ring.GetNextFrame(out.data(), &length, nullptr, 10000), -1);
  stopper.join();
  EXPECT_LT(clock.NowMs() - start, 500u);
  // It holds for later waits until the ring is reset; a frame queued still comes.
  length = 8;
  EXPECT_EQ(ring.GetNextFrame(out.data(), &length, nullptr, 10000), -1);
  EXPECT_LT(clock.NowMs() - start, 500u);
  std::vector<uint8_t> desc(kDesc, 0);
  const std::vector<uint8_t> f = Frame(8, 5);
  ASSERT_EQ(ring.EnqueFrame(f.data(), 8, 0, desc.data()), 0);
  length = 8;
  EXPECT_EQ(ring.GetNextFrame(out.data(), &length, nullptr, 10000), 8);
  ASSERT_EQ(ring.Reset(), 0);
  // A probe that says the source is gone ends the wait at its next step.
  length = 8;
  const uint64_t probed = clock.NowMs();
  EXPECT_EQ(ring.GetNextFrame(out.data(), &length, nullptr, 10000, [&] { return clock.NowMs() - probed < 200; }), -1);
  EXPECT_LT(clock.NowMs() - probed, 400u);
  kvrx::SetClock(nullptr);
}

TEST(FrameCallback, WaitEndsAtTheFrameNotTheTimeOut) {
  kvrx::VirtualClock clock;
  kvrx::SetClock(&clock);
  CPxlFrameCallback ring;
  ASSERT_EQ(ring.AllocateBuffers(8), 0);
  std::vector<uint8_t> desc(kDesc, 0);
  const std::vector<uint8_t> f = Frame(8, 3);
  const uint64_t start = clock.NowMs();
  std::thread producer([&] {
    clock.SleepMs(250);
    ring.EnqueFrame(f.data(), 8, 0, desc.data());
  });
  std::vector<uint8_t> out(8);
  uint32_t length = 8;
  EXPECT_EQ(ring.GetNextFrame(out.data(), &length, nullptr, 10000), 8);
  producer.join();
  EXPECT_LT(clock.NowMs() - start, 1000u);
  EXPECT_EQ(out, f);
  kvrx::SetClock(nullptr);
}

// A burst from the producer's thread while the consumer takes frames: every
// frame either arrives whole and once, or is one the ring logged as dropped.
TEST(FrameCallback, BurstLosesOnlyTheLoggedDrops) {
  kvrxtest::LogWatch watch;
  CPxlFrameCallback ring;
  constexpr uint32_t kSize = 4096;
  constexpr int kFrames = 400;
  ASSERT_EQ(ring.AllocateBuffers(kSize), 0);
  std::atomic<bool> done{false};
  std::thread producer([&] {
    std::vector<uint8_t> desc(kDesc, 0);
    for (int i = 0; i < kFrames; ++i) {
      std::memcpy(desc.data(), &i, sizeof(i));
      const std::vector<uint8_t> f = Frame(kSize, static_cast<uint8_t>(i));
      ring.EnqueFrame(f.data(), kSize, 0, desc.data());
      if (i % 3 == 0) std::this_thread::yield();
    }
    done = true;
  });
  std::vector<int> seen;
  std::vector<uint8_t> out(kSize);
  std::vector<uint8_t> desc(kDesc);
  while (true) {
    uint32_t length = kSize;
    const int got = ring.GetNextFrame(out.data(), &length, desc.data(), done ? 0 : 5);
    if (got < 0) {
      if (done && !ring.HasFrame()) break;
      continue;
    }
    int number = 0;
    std::memcpy(&number, desc.data(), sizeof(number));
    ASSERT_EQ(out, Frame(kSize, static_cast<uint8_t>(number))) << number;
    if (!seen.empty()) {
      ASSERT_GT(number, seen.back());
    }
    seen.push_back(number);
  }
  producer.join();
  const size_t drops = watch.Count("Q IS FULL!!!.");
  EXPECT_EQ(seen.size() + drops, static_cast<size_t>(kFrames));
}

}  // namespace
