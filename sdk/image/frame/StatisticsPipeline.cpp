#include "StatisticsPipeline.h"

#include <system_error>

namespace kvrx {

bool UseStatisticsThreads(uint64_t imagePixels) {
  static const bool severalCores = std::thread::hardware_concurrency() > 1;
  return severalCores && imagePixels >= kThreadedStatisticsPixels;
}

uint64_t BandCount(uint64_t pixels) {
  static const uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
  return pixels < kThreadedStatisticsPixels ? 1 : std::min(kMaxBands, cores);
}

bool BandedStatistics::Reserve(uint64_t bands) {
  try {
    while (m_Bands.size() < 2 * (bands - 1)) m_Bands.push_back(std::make_unique<CImageStatistics>());
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

bool ThreadedRowSink::Start(CImageStatistics& stats, uint64_t maxRows) {
  Join();
  try {
    if (m_Rows.size() < maxRows) m_Rows.resize(maxRows);
    m_pStats = &stats;
    m_uiHanded = 0;
    m_uiPublished.store(0, std::memory_order_relaxed);
    m_bClosed.store(false, std::memory_order_relaxed);
    m_Worker = std::thread(&ThreadedRowSink::Run, this);
  } catch (const std::exception&) {
    m_pStats = nullptr;
    return false;
  }
  return true;
}

void ThreadedRowSink::Hand(const Row& row) {
  if (m_uiHanded == m_Rows.size()) {
    // More rows than announced: finish the worker's share and go on here.
    Join();
    if (row.reversed) {
      m_pStats->AddRowReversed(row.pixels, row.count, row.x, row.y);
    } else {
      m_pStats->AddRow(row.pixels, row.count, row.x, row.y);
    }
    return;
  }
  m_Rows[m_uiHanded++] = row;
  if (m_uiHanded % kPublishEvery == 0) m_uiPublished.store(m_uiHanded, std::memory_order_release);
}

void ThreadedRowSink::AddRow(const uint16_t* pixels, uint64_t count, uint32_t x, uint32_t y) {
  Hand(Row{pixels, count, x, y, false});
}

void ThreadedRowSink::AddRowReversed(const uint16_t* pixels, uint64_t count, uint32_t x, uint32_t y) {
  Hand(Row{pixels, count, x, y, true});
}

void ThreadedRowSink::Run() {
  uint64_t done = 0;
  for (;;) {
    const bool closed = m_bClosed.load(std::memory_order_acquire);
    const uint64_t available = m_uiPublished.load(std::memory_order_acquire);
    for (; done < available; ++done) {
      const Row& row = m_Rows[done];
      if (row.reversed) {
        m_pStats->AddRowReversed(row.pixels, row.count, row.x, row.y);
      } else {
        m_pStats->AddRow(row.pixels, row.count, row.x, row.y);
      }
    }
    if (closed) return;  // everything published before the close is done
    if (done == available) std::this_thread::yield();
  }
}

void ThreadedRowSink::Join() {
  if (!m_Worker.joinable()) return;
  m_uiPublished.store(m_uiHanded, std::memory_order_release);
  m_bClosed.store(true, std::memory_order_release);
  m_Worker.join();
}

}  // namespace kvrx
