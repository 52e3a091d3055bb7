// Row sinks for the statistics of an unpack: straight into an accumulator, or
// through a worker thread that adds the rows in the order they come while the
// unpack goes on, so that the histogram work of large frames runs beside the
// unpacking instead of after each row. Either way the accumulator sees the
// same rows in the same order.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "FrameLayouts.h"
#include "ImageStatistics.h"

namespace kvrx {

// Images from this many pixels on have their statistics gathered on worker
// threads (when the machine has more than one).
inline constexpr uint64_t kThreadedStatisticsPixels = uint64_t{1} << 20;
bool UseStatisticsThreads(uint64_t imagePixels);

class DirectRowSink final : public RowSink {
 public:
  explicit DirectRowSink(CImageStatistics& stats) : m_stats(stats) {}
  void AddRow(const uint16_t* pixels, uint64_t count, uint32_t x, uint32_t y) override {
    m_stats.AddRow(pixels, count, x, y);
  }
  void AddRowReversed(const uint16_t* pixels, uint64_t count, uint32_t x, uint32_t y) override {
    m_stats.AddRowReversed(pixels, count, x, y);
  }

 private:
  CImageStatistics& m_stats;
};

class ThreadedRowSink final : public RowSink {
 public:
  ThreadedRowSink() = default;
  ThreadedRowSink(const ThreadedRowSink&) = delete;
  ThreadedRowSink& operator=(const ThreadedRowSink&) = delete;
  ~ThreadedRowSink() { Join(); }

  // Starts a worker for up to maxRows rows into stats; false when no thread
  // could be started (nothing is running then).
  bool Start(CImageStatistics& stats, uint64_t maxRows);
  void AddRow(const uint16_t* pixels, uint64_t count, uint32_t x, uint32_t y) override;
  void AddRowReversed(const uint16_t* pixels, uint64_t count, uint32_t x, uint32_t y) override;
  // Returns once every row handed over is in the accumulator.
  void Join();

 private:
  struct Row {
    const uint16_t* pixels;
    uint64_t count;
    uint32_t x;
    uint32_t y;
    bool reversed;
  };
  void Hand(const Row& row);
  void Run();

  // Rows are published to the worker a few at a time, so that the counter's
  // cache line does not travel between the two cores on every row.
  static constexpr uint64_t kPublishEvery = 8;

  CImageStatistics* m_pStats = nullptr;
  // Sized before the worker starts and never reallocated while it runs.
  std::vector<Row> m_Rows;
  uint64_t m_uiHanded = 0;
  std::thread m_Worker;
  // What the worker reads, on a line of its own.
  alignas(64) std::atomic<uint64_t> m_uiPublished{0};
  std::atomic<bool> m_bClosed{false};
  [[maybe_unused]] char m_Pad[64 - sizeof(std::atomic<uint64_t>) - sizeof(std::atomic<bool>)];
};

}  // namespace kvrx
