// Work cut into bands: every item done once, one band index never busy twice
// at a time, and the banded statistics those of one pass.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "ImageStatistics.h"
#include "StatisticsPipeline.h"

namespace {

// Counts each item's visits and catches a band index used by two threads at
// once or pieces of one band out of order.
struct BandProbe {
  explicit BandProbe(uint64_t count, uint64_t bands) : visits(count), busy(bands), lastEnd(bands) {}
  std::vector<std::atomic<uint32_t>> visits;
  std::vector<std::atomic<bool>> busy;
  std::vector<uint64_t> lastEnd;
  std::atomic<bool> fault{false};

  void Visit(uint64_t band, uint64_t first, uint64_t end, uint64_t align) {
    if (band >= busy.size() || busy[band].exchange(true) || first < lastEnd[band] || first % align != 0) {
      fault = true;
      return;
    }
    lastEnd[band] = end;
    for (uint64_t i = first; i < end; ++i) ++visits[i];
    busy[band] = false;
  }
  bool EachOnce() const {
    for (const auto& v : visits) {
      if (v != 1) return false;
    }
    return !fault;
  }
};

TEST(BandRun, EveryItemOnceWithBandsKeptApart) {
  struct Case {
    uint64_t count, bands, align;
  };
  for (const Case c : {Case{1, 4, 1}, Case{7, 4, 1}, Case{4096, 4, 1}, Case{100003, 4, 64}, Case{5000, 9, 8},
                       Case{50000, kvrx::kMaxBandWorkers + 4, 1}, Case{5000, 1, 1}}) {
    BandProbe probe(c.count, c.bands);
    kvrx::RunInBands(c.count, c.bands, c.align,
                     [&](uint64_t band, uint64_t first, uint64_t end) { probe.Visit(band, first, end, c.align); });
    EXPECT_TRUE(probe.EachOnce()) << c.count << " items in " << c.bands << " bands";
  }
}

// A band that asks for bands itself, and two callers at once, while the
// workers are held by the other run: neither may wait on the other.
TEST(BandRun, NestedAndConcurrentRunsComplete) {
  constexpr uint64_t kCount = 20000;
  BandProbe inner(kCount * 4, 4);
  std::array<std::atomic<uint32_t>, kCount> outer{};
  kvrx::RunInBands(kCount, 4, 1, [&](uint64_t, uint64_t first, uint64_t end) {
    for (uint64_t i = first; i < end; ++i) ++outer[i];
    if (first == 0) {
      kvrx::RunInBands(kCount * 4, 4, 1, [&](uint64_t band, uint64_t f, uint64_t e) { inner.Visit(band, f, e, 1); });
    }
  });
  for (const auto& v : outer) EXPECT_EQ(v, 1u);
  EXPECT_TRUE(inner.EachOnce());

  std::vector<std::unique_ptr<BandProbe>> probes;
  for (int t = 0; t < 4; ++t) probes.push_back(std::make_unique<BandProbe>(kCount, 4));
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&probes, t] {
      for (int round = 0; round < 20; ++round) {
        BandProbe& p = *probes[t];
        for (auto& v : p.visits) v = 0;
        std::fill(p.lastEnd.begin(), p.lastEnd.end(), 0);
        kvrx::RunInBands(kCount, 4, 1, [&](uint64_t band, uint64_t f, uint64_t e) { p.Visit(band, f, e, 1); });
        if (!p.EachOnce()) return;
      }
    });
  }
  for (std::thread& c : callers) c.join();
  for (const auto& p : probes) EXPECT_TRUE(p->EachOnce());
}

image_stats_t Results(CImageStatistics& s) {
  s.Finish();
  image_stats_t out{};
  s.CopyTo(&out);
  return out;
}

// Rows whose extremes repeat on later rows: whichever band counted which
// rows, and in whatever order the bands are merged, the first place in row
// order holds.
TEST(BandRun, BandedStatisticsAreThoseOfOnePass) {
  constexpr uint64_t kWidth = 97;
  constexpr uint64_t kRows = 3000;
  std::mt19937 random(7);
  std::vector<uint16_t> image(kWidth * kRows);
  for (uint16_t& v : image) v = static_cast<uint16_t>(100 + random() % 50);
  // Maximum and minimum first on row 1500, again on rows 1700 and 2900.
  for (uint64_t row : {1500u, 1700u, 2900u}) {
    image[row * kWidth + (row % kWidth)] = 9000;
    image[row * kWidth + ((row + 11) % kWidth)] = 3;
  }
  CImageStatistics plain;
  for (uint64_t y = 0; y < kRows; ++y) plain.AddRow(&image[y * kWidth], kWidth, 0, static_cast<uint32_t>(y));
  const image_stats_t want = Results(plain);

  for (uint64_t bands : {2u, 4u, 7u}) {
    // Twice with the same bands: nothing the first run counted may reach the
    // second.
    kvrx::BandedStatistics banded;
    for (int run = 0; run < 2; ++run) {
      CImageStatistics stats;
      banded.Run(kRows, bands, &stats, nullptr,
                 [&](uint64_t first, uint64_t end, CImageStatistics* low, CImageStatistics* high) {
                   EXPECT_EQ(high, nullptr);
                   for (uint64_t y = first; y < end; ++y) {
                     low->AddRow(&image[y * kWidth], kWidth, 0, static_cast<uint32_t>(y));
                   }
                 });
      const image_stats_t got = Results(stats);
      EXPECT_EQ(got.uiMaxValue, want.uiMaxValue);
      EXPECT_EQ(got.uiMaxX, want.uiMaxX);
      EXPECT_EQ(got.uiMaxY, 1500u);
      EXPECT_EQ(got.uiMinValue, want.uiMinValue);
      EXPECT_EQ(got.uiMinX, want.uiMinX);
      EXPECT_EQ(got.uiMinY, 1500u);
      EXPECT_EQ(got.dblMean, want.dblMean);
      EXPECT_EQ(got.dblStdDev, want.dblStdDev);
      EXPECT_EQ(got.uiLowCut, want.uiLowCut);
      EXPECT_EQ(got.uiHighCut, want.uiHighCut);
      EXPECT_EQ(stats.Count(), plain.Count());
      for (uint32_t v : {3u, 100u, 149u, 9000u}) EXPECT_EQ(stats.Bin(v), plain.Bin(v)) << v;
    }
  }

  // Merged the wrong way round, and into an empty accumulator.
  CImageStatistics early, late, empty;
  for (uint64_t y = 1500; y < 1600; ++y) early.AddRow(&image[y * kWidth], kWidth, 0, static_cast<uint32_t>(y));
  for (uint64_t y = 1600; y < kRows; ++y) late.AddRow(&image[y * kWidth], kWidth, 0, static_cast<uint32_t>(y));
  late.Merge(early);
  empty.Merge(late);
  const image_stats_t got = Results(empty);
  EXPECT_EQ(got.uiMaxY, 1500u);
  EXPECT_EQ(got.uiMinY, 1500u);
  EXPECT_EQ(got.uiMaxX, want.uiMaxX);
  EXPECT_EQ(got.uiMinX, want.uiMinX);
}

}  // namespace
