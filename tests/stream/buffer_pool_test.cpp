// The stream buffer pool: sizes and ring, the hand-over of the preview, and
// the preview copy under concurrent returns and frees.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "CStreamBufferPool.h"
#include "Clock.h"
#include "LogWatch.h"

namespace {

TEST(StreamBufferPool, AllocationSizesRingAndCount) {
  struct Case {
    size_t frame;
    uint32_t count;
    uint32_t buffers;
    size_t capacity;
    uint32_t slots;
  };
  const Case cases[] = {{100, 3, 3, 112, 8}, {100, 16, 16, 112, 17}, {100, 0, 1, 112, 8}, {96, 7, 7, 96, 8}};
  for (const Case& c : cases) {
    CStreamBufferPool pool;
    ASSERT_EQ(pool.allocate(c.frame, c.count), 0);
    EXPECT_EQ(pool.bufferCount(), c.buffers) << c.frame << "/" << c.count;
    EXPECT_EQ(pool.bufferSize(), c.capacity);
    EXPECT_EQ(pool.ringSlots(), c.slots);
    EXPECT_EQ(pool.freeCount(), c.buffers);
    // Every buffer is its own stretch of the block, 16-byte aligned relative to the first.
    std::vector<CStreamBuffer*> taken;
    while (CStreamBuffer* p = pool.getBuffer()) taken.push_back(p);
    ASSERT_EQ(taken.size(), c.buffers);
    for (size_t i = 1; i < taken.size(); ++i) {
      EXPECT_EQ(static_cast<size_t>(taken[i]->m_pData - taken[0]->m_pData), i * c.capacity);
      EXPECT_EQ(taken[i]->m_uiCapacity, c.capacity);
    }
  }
  // Size 0 leaves the earlier allocation in place.
  CStreamBufferPool pool;
  ASSERT_EQ(pool.allocate(100, 3), 0);
  EXPECT_EQ(pool.allocate(0, 16), 0);
  EXPECT_EQ(pool.bufferCount(), 3u);
  EXPECT_EQ(pool.bufferSize(), 112u);
}

TEST(StreamBufferPool, UnobtainableMemoryFailsCleanly) {
  kvrxtest::LogWatch log;
  CStreamBufferPool pool;
  EXPECT_EQ(pool.allocate(~size_t{0} - 4, 16), -1);
  EXPECT_EQ(pool.allocate(size_t{1} << 62, 16), -1);
  EXPECT_TRUE(log.Has("CStreamBufferPool::allocate unable to allocate memory"));
  EXPECT_EQ(pool.bufferCount(), 0u);
  EXPECT_EQ(pool.getBuffer(), nullptr);
  CStreamBuffer stray;
  EXPECT_EQ(pool.putBuffer(&stray, false), -1);
}

TEST(StreamBufferPool, ExhaustedNullAndUnallocatedReturns) {
  CStreamBufferPool empty;
  EXPECT_EQ(empty.getBuffer(), nullptr);
  CStreamBuffer stray;
  EXPECT_EQ(empty.putBuffer(&stray, true), -1);

  CStreamBufferPool pool;
  ASSERT_EQ(pool.allocate(64, 2), 0);
  CStreamBuffer* a = pool.getBuffer();
  CStreamBuffer* b = pool.getBuffer();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  {
    kvrxtest::LogWatch log;
    EXPECT_EQ(pool.getBuffer(), nullptr);
    EXPECT_FALSE(log.Has("Supplying buffer"));
  }
  EXPECT_EQ(pool.putBuffer(nullptr, false), -1);
  EXPECT_EQ(pool.putBuffer(a, false), 0);
  EXPECT_EQ(pool.getBuffer(), a);
}

TEST(StreamBufferPool, PreviewHandOver) {
  CStreamBufferPool pool;
  ASSERT_EQ(pool.allocate(32, 3), 0);
  CStreamBuffer* a = pool.getBuffer();
  CStreamBuffer* b = pool.getBuffer();
  std::memset(a->m_pData, 0x11, 32);
  a->m_uiFrameNumber = 7;
  std::memset(b->m_pData, 0x22, 32);
  b->m_uiFrameNumber = 8;

  // The first returned with the flag stays out of the ring as preview.
  EXPECT_EQ(pool.putBuffer(a, true), 0);
  EXPECT_EQ(pool.freeCount(), 1u);
  uint8_t copy[64] = {};
  uint32_t size = sizeof(copy);  // more than the capacity
  uint32_t frame = 0;
  EXPECT_EQ(pool.getPreviewImage(copy, &size, &frame, 0), 32);
  EXPECT_EQ(size, 32u);
  EXPECT_EQ(frame, 7u);
  EXPECT_EQ(copy[31], 0x11);
  EXPECT_EQ(copy[32], 0);
  // Reading leaves it in place; the next one puts the first back in the ring.
  EXPECT_TRUE(pool.hasPreview());
  EXPECT_EQ(pool.putBuffer(b, true), 0);
  EXPECT_EQ(pool.freeCount(), 2u);
  size = 16;
  EXPECT_EQ(pool.getPreviewImage(copy, &size, nullptr, 0), 16);
  EXPECT_EQ(copy[0], 0x22);
}

TEST(StreamBufferPool, PreviewWaitTimesOutOnTheProcessClock) {
  kvrx::VirtualClock clock;
  kvrx::ScopedClock scoped(clock);
  CStreamBufferPool pool;
  ASSERT_EQ(pool.allocate(32, 2), 0);
  uint8_t copy[32];
  uint32_t size = sizeof(copy);
  EXPECT_EQ(pool.getPreviewImage(copy, &size, nullptr, 0), -1);
  EXPECT_EQ(size, 0u);
  size = sizeof(copy);
  const uint64_t start = clock.NowMs();
  EXPECT_EQ(pool.getPreviewImage(copy, &size, nullptr, 500), -1);
  EXPECT_GE(clock.NowMs() - start, 500u);
  EXPECT_EQ(size, 0u);

  // A preview arriving during the wait ends it. The producer may start late on
  // a loaded machine, so the virtual deadline must not pass before it runs.
  clock.SetRealWaitSlice(std::chrono::seconds(30));
  std::thread producer([&] {
    // A put while the reader holds the preview lock goes back to the ring
    // instead of becoming the preview: put again until one does.
    while (!pool.hasPreview()) {
      CStreamBuffer* p = pool.getBuffer();
      if (p == nullptr) {
        std::this_thread::yield();
        continue;
      }
      p->m_uiFrameNumber = 3;
      pool.putBuffer(p, true);
    }
  });
  size = sizeof(copy);
  uint32_t frame = 0;
  EXPECT_EQ(pool.getPreviewImage(copy, &size, &frame, 100000), 32);
  EXPECT_EQ(frame, 3u);
  producer.join();
}

// Producers and writers move buffers while readers copy the preview and the
// pool is freed and allocated again: no buffer is lost, none is freed under a
// reader (the sanitizer runs see it).
TEST(StreamBufferPool, ConcurrentReturnsReadersAndFrees) {
  CStreamBufferPool pool;
  ASSERT_EQ(pool.allocate(4096, 16), 0);
  std::atomic<bool> stop{false};
  std::atomic<uint32_t> busyReturns{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        if (CStreamBuffer* p = pool.getBuffer()) {
          std::memset(p->m_pData, 0x5A, p->m_uiCapacity);
          pool.putBuffer(p, true);
        }
      }
    });
  }
  threads.emplace_back([&] {
    std::vector<uint8_t> copy(8192);
    while (!stop) {
      uint32_t size = static_cast<uint32_t>(copy.size());
      if (pool.getPreviewImage(copy.data(), &size, nullptr, 0) > 0) {
        EXPECT_EQ(copy[size - 1], 0x5A);
        busyReturns++;
      }
    }
  });
  for (int i = 0; i < 50; ++i) std::this_thread::sleep_for(std::chrono::microseconds(200));
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(pool.freeCount() + (pool.hasPreview() ? 1u : 0u), 16u);

  // Frees racing a reader.
  stop = false;
  std::thread reader([&] {
    std::vector<uint8_t> copy(4096);
    while (!stop) {
      uint32_t size = static_cast<uint32_t>(copy.size());
      pool.getPreviewImage(copy.data(), &size, nullptr, 0);
    }
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(pool.allocate(4096, 4), 0);
    CStreamBuffer* p = pool.getBuffer();
    pool.putBuffer(p, true);
    pool.freeBuffers();
  }
  stop = true;
  reader.join();
}

}  // namespace
