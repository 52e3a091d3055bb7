/*
 * Hands bands of work to lasting threads through one job slot guarded by m_Mutex. RunErased fills
 * the slot, raises the generation and wakes the threads; Loop runs its fixed band and counts
 * m_uiPending down, which RunErased awaits before clearing the slot. Runs must not overlap, as
 * they share that slot.
 */
#include "BandWorkers.h"

#include <algorithm>
#include <system_error>

namespace kvrx {

BandWorkers::~BandWorkers() {
  {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_bStop = true;
  }
  m_Start.notify_all();
  for (std::thread& t : m_Threads) t.join();
}

void BandWorkers::RunErased(uint32_t bands, Call call, const void* work) {
  if (bands == 0) return;
  const uint32_t wanted = std::min(bands - 1, kMaxWorkers);
  try {
    m_Threads.reserve(wanted);
    while (m_Threads.size() < wanted) {
      const auto band = static_cast<uint32_t>(m_Threads.size() + 1);
      m_Threads.emplace_back(&BandWorkers::Loop, this, band);
    }
  } catch (const std::exception&) {
    // Fewer threads: the caller takes the rest.
  }
  const auto helpers = std::min(wanted, static_cast<uint32_t>(m_Threads.size()));
  if (helpers > 0) {
    {
      std::lock_guard<std::mutex> lock(m_Mutex);
      m_Call = call;
      m_pWork = work;
      m_uiActive = helpers;
      m_uiPending = helpers;
      ++m_uiGeneration;
    }
    m_Start.notify_all();
  }
  call(work, 0);
  // With 20 bands and 15 helpers, the caller runs band 0 and then 16 to 19.
  for (uint32_t band = helpers + 1; band < bands; ++band) call(work, band);
  if (helpers > 0) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Done.wait(lock, [this] { return m_uiPending == 0; });
    m_Call = nullptr;
    m_pWork = nullptr;
  }
}

void BandWorkers::Loop(uint32_t band) {
  uint64_t seen = 0;
  std::unique_lock<std::mutex> lock(m_Mutex);
  for (;;) {
    m_Start.wait(lock, [&] { return m_bStop || m_uiGeneration != seen; });
    if (m_bStop) return;
    seen = m_uiGeneration;
    // A newly started thread may first see an earlier run's generation; its band lies above that
    // run's m_uiActive, so it waits again.
    if (band > m_uiActive) continue;  // not needed in this run
    const Call call = m_Call;
    const void* work = m_pWork;
    lock.unlock();
    call(work, band);
    lock.lock();
    if (--m_uiPending == 0) m_Done.notify_one();
  }
}

}  // namespace kvrx
