#include "StatisticsPipeline.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>

namespace kvrx {
namespace {

void TakePieces(BandJob& job, uint64_t band) {
  bool took = false;
  for (;;) {
    const uint64_t p = job.next.fetch_add(1, std::memory_order_relaxed);
    if (p >= job.pieces) break;
    const uint64_t first = p * job.piece;
    job.call(job.context, band, first, std::min(job.count, first + job.piece));
    took = true;
  }
  if (took && job.leave != nullptr) job.leave(job.context, band);
}

// A thread woken from sleep may take tens of microseconds to run (in a
// virtual machine the host must interrupt the sleeping core), several times
// what a band of a frame takes to start. So waits spin first: workers
// between the frames of a stream, the caller for the last pieces.
constexpr auto kSpin = std::chrono::microseconds(200);
// Past a few microseconds an idle worker yields its core on each turn, so
// that on a machine with more work than cores the threads with work run
// instead. The caller does not: a thread that yields may wait a whole time
// slice of another for its core back, while the frame waits for it.
constexpr auto kSpinHard = std::chrono::microseconds(5);

inline void Relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Threads waiting for a condition on atomics that other threads change.
class Waiters {
 public:
  explicit Waiters(bool yields) : m_bYields(yields) {}

  // Returns once ready() holds: spins for a while, then sleeps until woken.
  // ready() reads the atomics in sequentially consistent order.
  template <typename Ready>
  void Wait(const Ready& ready) {
    const auto start = std::chrono::steady_clock::now();
    const auto spun = [&] { return std::chrono::steady_clock::now() - start; };
    const auto hard = m_bYields ? kSpinHard : kSpin;
    for (uint32_t i = 1; !ready(); ++i) {
      Relax();
      if (i % 64 == 0 && spun() >= hard) break;
    }
    while (m_bYields && !ready() && spun() < kSpin) std::this_thread::yield();
    if (ready()) return;
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_uiSleepers.fetch_add(1);
    m_Wake.wait(lock, ready);
    m_uiSleepers.fetch_sub(1);
  }
  // After a sequentially consistent change that may make ready() hold:
  // wakes one sleeper or all of them (nothing to do when none sleeps).
  void WakeOne() { Wake(false); }
  void WakeAll() { Wake(true); }

 private:
  void Wake(bool all) {
    if (m_uiSleepers.load() == 0) return;
    // A sleeper between its check and its sleep holds the mutex.
    { std::lock_guard<std::mutex> lock(m_Mutex); }
    if (all) {
      m_Wake.notify_all();
    } else {
      m_Wake.notify_one();
    }
  }

  const bool m_bYields;
  std::mutex m_Mutex;
  std::condition_variable m_Wake;
  std::atomic<uint32_t> m_uiSleepers{0};
};

// Workers kept for the whole process: starting threads for every frame costs
// more than the bands save once the machine is busy. One run holds them at a
// time; a run that finds them held starts threads of its own.
class BandWorkers {
 public:
  BandWorkers() = default;
  BandWorkers(const BandWorkers&) = delete;
  BandWorkers& operator=(const BandWorkers&) = delete;

  // Held: starts workers until bands - 1 of them (at most kMaxBandWorkers)
  // are kept, as many as can be started; returns how many there are.
  uint64_t Grow(uint64_t bands) {
    const uint64_t wanted = std::min(bands - 1, kMaxBandWorkers);
    try {
      if (m_Threads.size() < wanted) m_Threads.reserve(wanted);
      while (m_Threads.size() < wanted) m_Threads.emplace_back(&BandWorkers::Serve, this, m_Threads.size() + 1);
    } catch (const std::exception&) {
      // Fewer workers: the calling thread takes the pieces nobody claims.
    }
    return m_Threads.size();
  }
  // One run at a time; a flag rather than a mutex, since a band may itself
  // ask for bands on the thread that holds the workers.
  bool TryHold() { return !m_bHeld.exchange(true, std::memory_order_acquire); }
  void Release() { m_bHeld.store(false, std::memory_order_release); }

  // Held: offers the job to the workers, runs band 0 here and waits for
  // every worker that joined.
  void Run(BandJob& job) {
    m_pJob.store(&job);
    m_uiGeneration.fetch_add(1);
    // One sleeper woken here; it wakes the others, so that this thread
    // starts its band without waiting for every wake-up.
    m_Idle.WakeOne();
    TakePieces(job, 0);
    m_pJob.store(nullptr);  // a worker that comes from now on stays out
    m_Done.Wait([this] { return m_uiActive.load() == 0; });
  }

 private:
  void Serve(uint64_t band) {
    uint64_t seen = 0;
    for (;;) {
      m_Idle.Wait([&] { return m_uiGeneration.load() != seen; });
      m_Idle.WakeAll();
      seen = m_uiGeneration.load();
      // Counted in before the job is looked at: the caller waits for every
      // worker counted in, so a job seen here stays alive until it is left.
      m_uiActive.fetch_add(1);
      BandJob* job = m_pJob.load();
      if (job != nullptr && band < job->bands) TakePieces(*job, band);
      if (m_uiActive.fetch_sub(1) == 1) m_Done.WakeAll();
    }
  }

  std::atomic<bool> m_bHeld{false};
  // What the workers poll, on a line of its own.
  alignas(64) std::atomic<uint64_t> m_uiGeneration{0};
  std::atomic<BandJob*> m_pJob{nullptr};
  alignas(64) std::atomic<uint64_t> m_uiActive{0};
  Waiters m_Idle{true};                // workers waiting for a job
  Waiters m_Done{false};               // the caller waiting for the workers to leave a job
  std::vector<std::thread> m_Threads;  // touched by the holder only
};

// Never destroyed: the workers wait until the process ends, so no frame
// unpacked from another static's destructor finds them gone, and a child
// forked without them does not try to join them.
BandWorkers& Workers() {
  static BandWorkers* const workers = new BandWorkers;
  return *workers;
}

// Threads for bands [from, job.bands), as many as can be started.
class ExtraBands {
 public:
  ExtraBands(BandJob& job, uint64_t from) {
    try {
      for (uint64_t band = from; band < job.bands; ++band) {
        m_Threads.emplace_back([&job, band] { TakePieces(job, band); });
      }
    } catch (const std::exception&) {
      // The pieces these would have taken go to the others.
    }
  }
  ExtraBands(const ExtraBands&) = delete;
  ExtraBands& operator=(const ExtraBands&) = delete;
  ~ExtraBands() {
    for (std::thread& t : m_Threads) t.join();
  }

 private:
  std::vector<std::thread> m_Threads;
};

}  // namespace

void RunBandJob(BandJob& job) {
  job.next.store(0, std::memory_order_relaxed);
  if (job.bands <= 1 || job.pieces <= 1) {
    TakePieces(job, 0);
    return;
  }
  BandWorkers& workers = Workers();
  if (!workers.TryHold()) {
    // Another run (or this one, from inside a band) holds the workers.
    ExtraBands extra(job, 1);
    TakePieces(job, 0);
    return;
  }
  {
    ExtraBands extra(job, workers.Grow(job.bands) + 1);
    workers.Run(job);
  }
  workers.Release();
}

bool UseStatisticsThreads(uint64_t imagePixels) {
  static const bool severalCores = std::thread::hardware_concurrency() > 1;
  return severalCores && imagePixels >= kThreadedStatisticsPixels;
}

uint64_t BandCount(uint64_t pixels) {
  static const uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
  return pixels < kThreadedStatisticsPixels ? 1 : std::min(kMaxBands, cores);
}

uint64_t StatisticsBandCount(uint64_t pixels) {
  static const uint64_t cores = std::max(1u, std::thread::hardware_concurrency());
  return pixels < kWideStatisticsPixels ? BandCount(pixels) : std::min(kMaxStatisticsBands, cores);
}

bool BandedStatistics::Reserve(uint64_t bands, CImageStatistics* const (&images)[kImages]) {
  try {
    // Only the images being counted get accumulators.
    if (m_Bands.size() < kImages * bands) m_Bands.resize(kImages * bands);
    for (uint64_t i = 0; i < kImages * bands; ++i) {
      if (images[i % kImages] != nullptr && !m_Bands[i]) m_Bands[i] = std::make_unique<CImageStatistics>();
    }
    if (m_Parts.size() < kImages * bands) m_Parts.resize(kImages * bands);
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void BandedStatistics::MergeBands(CImageStatistics* const images[kImages], uint64_t bands) {
  uint32_t lo = CImageStatistics::kBins;
  uint32_t hi = 0;
  for (uint32_t image = 0; image < kImages; ++image) {
    for (uint64_t b = 0; b < bands; ++b) {
      CImageStatistics* part = m_Bands[kImages * b + image].get();
      m_Parts[image * bands + b] = part;
      if (images[image] == nullptr || part->Count() == 0) continue;
      lo = std::min(lo, part->MinValue());
      hi = std::max(hi, part->MaxValue());
    }
  }
  if (lo <= hi) {
    RunInBands(uint64_t{hi} - lo + 1, bands, kMergeValues, [&](uint64_t, uint64_t first, uint64_t end) {
      for (uint32_t image = 0; image < kImages; ++image) {
        if (images[image] == nullptr) continue;
        images[image]->MergeCounts(&m_Parts[image * bands], bands, static_cast<uint32_t>(lo + first),
                                   static_cast<uint32_t>(lo + end));
      }
    });
  }
  for (uint32_t image = 0; image < kImages; ++image) {
    if (images[image] != nullptr) images[image]->MergeTotals(&m_Parts[image * bands], bands);
  }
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
