// How the statistics of large images are gathered on several cores while the
// results stay those of one pass in row order:
// - bands: the rows are cut into pieces that a few bands (the calling thread
//   and persistent workers) unpack (or merge) and count side by side, each
//   band into accumulators of its own that are added into the image's
//   afterwards, ties going to the lower row as in one pass;
// - a row sink straight into an accumulator, or through a worker thread that
//   adds the rows in the order they come while a single-threaded unpack goes
//   on, for layouts whose rows cannot be cut into bands.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "FrameLayouts.h"
#include "ImageStatistics.h"

namespace kvrx {

// Images from this many pixels on have their statistics gathered on worker
// threads (when the machine has more than one).
inline constexpr uint64_t kThreadedStatisticsPixels = uint64_t{1} << 20;
bool UseStatisticsThreads(uint64_t imagePixels);

// Bands for work over this many pixels: one below kThreadedStatisticsPixels,
// else kMaxBands or as many as the machine has cores. Past a few bands the
// work no longer shrinks as fast as the machine's other work (and the
// caller's) is crowded out.
inline constexpr uint64_t kMaxBands = 4;
uint64_t BandCount(uint64_t pixels);

// Most band workers kept from run to run (a job of more bands starts the
// others for the run). The workers are started as jobs first ask for them.
inline constexpr uint64_t kMaxBandWorkers = 15;

// Bands for counting the statistics of images from kWideStatisticsPixels on:
// counting costs several times the unpack or merge it rides on and is bound
// by the core rather than by memory, so it keeps shrinking up to
// kMaxStatisticsBands or the machine's cores.
inline constexpr uint64_t kWideStatisticsPixels = uint64_t{1} << 22;
inline constexpr uint64_t kMaxStatisticsBands = 8;
uint64_t StatisticsBandCount(uint64_t pixels);

// Bands of [0, count) of at least align items each (but the last): each band
// is ceil(count / bands) rounded up to a multiple of align.
inline uint64_t BandLength(uint64_t count, uint64_t bands, uint64_t align) {
  bands = std::max<uint64_t>(1, std::min(bands, count));
  align = std::max<uint64_t>(1, align);
  return std::max<uint64_t>(1, ((count + bands - 1) / bands + align - 1) / align * align);
}
inline uint64_t BandsUsed(uint64_t count, uint64_t bands, uint64_t align) {
  const uint64_t per = BandLength(count, bands, align);
  return count == 0 ? 1 : (count + per - 1) / per;
}

// A run of work cut into pieces that the calling thread and a few workers
// claim in order, each under a band index of its own.
struct BandJob {
  uint64_t count = 0;
  uint64_t piece = 1;  // items per piece (the last may be shorter)
  uint64_t pieces = 0;
  uint64_t bands = 1;  // band indices [0, bands) may take part
  const void* context = nullptr;
  void (*call)(const void* context, uint64_t band, uint64_t first, uint64_t end) = nullptr;
  // When set, called by each band that took pieces once it finds none left.
  void (*leave)(const void* context, uint64_t band) = nullptr;
  std::atomic<uint64_t> next{0};
};
// Runs the job on the calling thread (band 0) and on as many of the
// persistent band workers as are free (threads of their own when another run
// holds them, or for bands past kMaxBandWorkers); returns when every piece is
// done.
void RunBandJob(BandJob& job);

// Pieces per band: a band whose worker is held up by the machine's other work
// leaves most of its pieces to the others instead of keeping them waiting,
// and the bands finish within a short piece of each other.
inline constexpr uint64_t kPiecesPerBand = 32;

// Runs fn(band, first, end) over [0, count) in pieces of a multiple of align
// items, up to bands of them at once. One band index is never busy twice at
// a time and takes its pieces in increasing order, but may take any number of
// them (none at all, too); band 0 is the calling thread. Each band that took
// pieces then calls leave(band) on its thread. Returns when every piece is
// done and every band has left.
template <typename Fn, typename Leave>
void RunInBands(uint64_t count, uint64_t bands, uint64_t align, const Fn& fn, const Leave& leave) {
  const uint64_t per = BandLength(count, bands, align);
  if (per >= count) {
    fn(uint64_t{0}, uint64_t{0}, count);
    leave(uint64_t{0});
    return;
  }
  struct Calls {
    const Fn& fn;
    const Leave& leave;
  } const calls{fn, leave};
  BandJob job;
  job.count = count;
  job.piece = BandLength(count, bands * kPiecesPerBand, align);
  job.pieces = BandsUsed(count, bands * kPiecesPerBand, align);
  job.bands = bands;
  job.context = &calls;
  job.call = [](const void* context, uint64_t band, uint64_t first, uint64_t end) {
    static_cast<const Calls*>(context)->fn(band, first, end);
  };
  job.leave = [](const void* context, uint64_t band) { static_cast<const Calls*>(context)->leave(band); };
  RunBandJob(job);
}

template <typename Fn>
void RunInBands(uint64_t count, uint64_t bands, uint64_t align, const Fn& fn) {
  RunInBands(count, bands, align, fn, [](uint64_t) {});
}

// Rows counted in bands into the accumulators of up to three images (low and
// high gain and their merge; any may be absent), as if one pass had added
// every row in order. Each band counts into accumulators of its own, kept
// from run to run; the bands then move their counts into the images'
// accumulators side by side, each band a range of values, which leaves
// theirs empty for the next run.
class BandedStatistics {
 public:
  // work(first, end, low, high) handles rows [first, end) and adds their
  // pixels to low and high (null where the image's accumulator is null).
  template <typename Work>
  void Run(uint64_t rows, uint64_t bands, CImageStatistics* low, CImageStatistics* high, const Work& work) {
    Run(rows, bands, low, high, nullptr,
        [&](uint64_t first, uint64_t end, CImageStatistics* bandLow, CImageStatistics* bandHigh, CImageStatistics*) {
          work(first, end, bandLow, bandHigh);
        });
  }
  // The same with the merged image: work(first, end, low, high, merged).
  template <typename Work>
  void Run(uint64_t rows, uint64_t bands, CImageStatistics* low, CImageStatistics* high, CImageStatistics* merged,
           const Work& work) {
    CImageStatistics* const images[kImages] = {low, high, merged};
    const bool counting = low != nullptr || high != nullptr || merged != nullptr;
    const uint64_t used = BandLength(rows, bands, 1) >= rows ? 1 : bands;
    if (used == 1 || !counting || !Reserve(used, images)) {
      // Nothing to merge: one band counts straight into the images'
      // accumulators.
      RunInBands(rows, counting ? 1 : bands, 1,
                 [&](uint64_t, uint64_t first, uint64_t end) { work(first, end, low, high, merged); });
      return;
    }
    auto accumulator = [&](uint64_t band, uint32_t image) -> CImageStatistics* {
      return images[image] == nullptr ? nullptr : m_Bands[kImages * band + image].get();
    };
    // Empty after the last merge; clearing costs nothing then.
    for (uint64_t b = 0; b < used; ++b) {
      for (uint32_t image = 0; image < kImages; ++image) {
        if (CImageStatistics* s = accumulator(b, image)) s->Reset();
      }
    }
    RunInBands(
        rows, bands, 1,
        [&](uint64_t band, uint64_t first, uint64_t end) {
          work(first, end, accumulator(band, 0), accumulator(band, 1), accumulator(band, 2));
        },
        [&](uint64_t band) {
          for (uint32_t image = 0; image < kImages; ++image) {
            if (CImageStatistics* s = accumulator(band, image)) s->Settle();
          }
        });
    MergeBands(images, used);
  }

 private:
  static constexpr uint32_t kImages = 3;
  // Accumulators of the images given for the bands; false when memory is short.
  bool Reserve(uint64_t bands, CImageStatistics* const (&images)[kImages]);
  void MergeBands(CImageStatistics* const images[kImages], uint64_t bands);

  // Values merged a piece at a time: 4 KB of counters of a set.
  static constexpr uint64_t kMergeValues = 1024;

  std::vector<std::unique_ptr<CImageStatistics>> m_Bands;  // low, high and merged of each band
  std::vector<CImageStatistics*> m_Parts;                  // the bands' low ones, then their high ones, then the merged
};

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
