// Threads kept from frame to frame for work cut into bands. Starting a thread
// for each band of each frame costs, on a loaded machine, about as much as
// unpacking a band of a binned frame; these wait for the next frame instead.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kvrx {

class BandWorkers {
 public:
  // Most threads kept: bands past this many run on the caller.
  static constexpr uint32_t kMaxWorkers = 15;

  BandWorkers() = default;
  BandWorkers(const BandWorkers&) = delete;
  BandWorkers& operator=(const BandWorkers&) = delete;
  ~BandWorkers();

  // Runs work(band) for every band in [0, bands): band 0 on the calling
  // thread, the others on the kept threads, started on first need. A band no
  // thread could be started for runs on the caller after band 0. Returns when
  // every band is done.
  // work is called as work(uint32_t band); it is not copied, so nothing is
  // allocated per run.
  template <typename Work>
  void Run(uint32_t bands, const Work& work) {
    RunErased(
        bands, [](const void* w, uint32_t band) { (*static_cast<const Work*>(w))(band); }, &work);
  }

 private:
  using Call = void (*)(const void* work, uint32_t band);
  void RunErased(uint32_t bands, Call call, const void* work);
  void Loop(uint32_t band);

  std::mutex m_Mutex;
  std::condition_variable m_Start;
  std::condition_variable m_Done;
  std::vector<std::thread> m_Threads;  // thread i runs band i + 1
  Call m_Call = nullptr;
  const void* m_pWork = nullptr;
  uint64_t m_uiGeneration = 0;  // one per Run, so each thread takes each run once
  uint32_t m_uiActive = 0;      // threads with a band in this run
  uint32_t m_uiPending = 0;     // of those, the ones not done yet
  bool m_bStop = false;
};

}  // namespace kvrx
