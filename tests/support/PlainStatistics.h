// The statistics of pixels added one at a time, in order, to one accumulator:
// what every way of gathering them (rows, bands on several threads, a fused
// unpack or merge) must give, to the last bit.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "ImageStatistics.h"
#include "kavrixcore.h"

namespace teststats {

// Every figure of two results, to the last bit (the histograms apart).
inline void ExpectSameFigures(const image_stats_t& got, const image_stats_t& want) {
  EXPECT_EQ(got.uiLowCut, want.uiLowCut);
  EXPECT_EQ(got.uiHighCut, want.uiHighCut);
  EXPECT_EQ(got.dblMean, want.dblMean);
  EXPECT_EQ(got.dblMidRange, want.dblMidRange);
  EXPECT_EQ(got.dblMode, want.dblMode);
  EXPECT_EQ(got.dblStdDev, want.dblStdDev);
  EXPECT_EQ(got.uiMaxValue, want.uiMaxValue);
  EXPECT_EQ(got.uiMaxX, want.uiMaxX);
  EXPECT_EQ(got.uiMaxY, want.uiMaxY);
  EXPECT_EQ(got.uiMinValue, want.uiMinValue);
  EXPECT_EQ(got.uiMinX, want.uiMinX);
  EXPECT_EQ(got.uiMinY, want.uiMinY);
}

// pixels: items with a value v and a place x, y, in adding order.
template <typename Pixels>
void ExpectSameAsOnePass(const image_stats_t& got, const Pixels& pixels, const char* which) {
  SCOPED_TRACE(which);
  CImageStatistics plain;
  for (const auto& p : pixels) plain.Add(p.v, p.x, p.y);
  plain.Finish();
  std::vector<double> histogram(CImageStatistics::kCopiedBins, -1.0);
  image_stats_t want{};
  want.pHistogram = histogram.data();
  want.uiHistogramCount = CImageStatistics::kCopiedBins;
  plain.CopyTo(&want);
  ExpectSameFigures(got, want);
  ASSERT_NE(got.pHistogram, nullptr);
  int mismatches = 0;
  for (uint32_t v = 0; v < got.uiHistogramCount && v < histogram.size() && mismatches < 5; ++v) {
    if (got.pHistogram[v] != histogram[v]) {
      ADD_FAILURE() << "histogram bin " << v << ": " << got.pHistogram[v] << " != " << histogram[v];
      ++mismatches;
    }
  }
}

}  // namespace teststats
