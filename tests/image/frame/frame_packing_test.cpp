// The pixel packings and the statistics accumulator on hand-made inputs.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "ImageStatistics.h"
#include "PixelUnpack.h"
#include "PlainStatistics.h"
#include "kvrxsim/PixelPacker.h"

namespace {

std::unique_ptr<uint8_t[]> Bytes(std::initializer_list<uint8_t> list) {
  std::unique_ptr<uint8_t[]> b(new uint8_t[list.size()]);
  std::copy(list.begin(), list.end(), b.get());
  return b;
}

TEST(FramePacking, TwelveBitPair) {
  const auto src = Bytes({0xAB, 0xCD, 0xEF});
  uint16_t out[2] = {};
  kvrx::Unpack12(src.get(), out, 2);
  EXPECT_EQ(out[0], 0xABC);
  EXPECT_EQ(out[1], 0xDEF);
}

TEST(FramePacking, TwelveBitOddRunWritesOnlyItsPixels) {
  const auto src = Bytes({0xAB, 0xCD, 0xEF, 0x12, 0x34, 0x56});
  uint16_t out[4] = {0, 0, 0, 0x7777};
  kvrx::Unpack12(src.get(), out, 3);
  EXPECT_EQ(out[2], 0x123);
  EXPECT_EQ(out[3], 0x7777);
}

// Runs of every length up to a few vector steps, from a buffer of exactly the
// run's bytes, against the pair formula.
TEST(FramePacking, TwelveBitRunsOfEveryLength) {
  for (uint64_t pixels = 0; pixels <= 100; ++pixels) {
    const uint64_t bytes = kvrx::Packed12Bytes(pixels);
    std::unique_ptr<uint8_t[]> src(new uint8_t[bytes + 1]);
    for (uint64_t i = 0; i < bytes; ++i) src[i] = static_cast<uint8_t>(i * 37 + pixels);
    std::vector<uint16_t> out(pixels + 1, 0xBEEF);
    kvrx::Unpack12(src.get(), out.data(), pixels);
    for (uint64_t i = 0; i < pixels; ++i) {
      const uint8_t* p = src.get() + i / 2 * 3;
      const uint16_t want = i % 2 == 0 ? static_cast<uint16_t>((p[0] << 4) | (p[1] >> 4))
                                       : static_cast<uint16_t>(((p[1] & 0x0F) << 8) | p[2]);
      ASSERT_EQ(out[i], want) << "pixel " << i << " of " << pixels;
    }
    EXPECT_EQ(out[pixels], 0xBEEF) << pixels;
  }
}

// 10-bit runs of every length up to several vector steps, and one long run,
// each from a buffer of exactly the run's bytes (so a read past it shows under
// the address checker), against a plain bit reader.
TEST(FramePacking, TenBitRunsOfEveryLength) {
  std::vector<uint64_t> lengths;
  for (uint64_t pixels = 0; pixels <= 120; ++pixels) lengths.push_back(pixels);
  lengths.push_back(5472 * 3 + 3);
  for (uint64_t pixels : lengths) {
    const uint64_t bytes = kvrx::Packed10Bytes(pixels);
    std::unique_ptr<uint8_t[]> src(new uint8_t[bytes]);
    for (uint64_t i = 0; i < bytes; ++i) src[i] = static_cast<uint8_t>(i * 113 + pixels * 7 + 1);
    std::vector<uint16_t> out(pixels + 1, 0xBEEF);
    kvrx::Unpack10(src.get(), out.data(), pixels);
    for (uint64_t i = 0; i < pixels; ++i) {
      uint32_t want = 0;
      for (uint64_t b = i * 10; b < i * 10 + 10; ++b) want = (want << 1) | ((src[b / 8] >> (7 - b % 8)) & 1);
      ASSERT_EQ(out[i], want) << "pixel " << i << " of " << pixels;
    }
    EXPECT_EQ(out[pixels], 0xBEEF) << pixels;
  }
}

// The streamed unpacks of large images give the pixels of a plain bit reader
// to the last bit, from random bytes into destinations at every offset the
// head before the aligned stores must cover (and ones it cannot, which take
// the cached stores), with a ragged end; nothing past the run is written.
TEST(FramePacking, StreamedUnpacksMatchAPlainBitReader) {
  struct Case {
    const char* name;
    uint32_t bits;
    void (*streamed)(const uint8_t*, uint16_t*, uint64_t);
  };
  const Case cases[] = {{"10-bit", 10, kvrx::Unpack10Streamed}, {"12-bit", 12, kvrx::Unpack12Streamed}};
  std::mt19937 random(5);
  for (const Case& c : cases) {
    for (uint64_t pixels : {uint64_t{1000}, kvrx::kStreamedPixels + 7}) {
      const uint64_t bytes = c.bits == 10 ? kvrx::Packed10Bytes(pixels) : kvrx::Packed12Bytes(pixels);
      std::unique_ptr<uint8_t[]> src(new uint8_t[bytes]);
      for (uint64_t i = 0; i < bytes; ++i) src[i] = static_cast<uint8_t>(random());
      std::vector<uint16_t> want(pixels);
      for (uint64_t i = 0; i < pixels; ++i) {
        // Most significant bit first: the pixel's bits within three bytes.
        const uint64_t bit = i * c.bits;
        const uint64_t at = bit / 8;
        uint32_t v = uint32_t{src[at]} << 16 | uint32_t{src[at + 1]} << 8;
        if (at + 2 < bytes) v |= src[at + 2];
        want[i] = static_cast<uint16_t>((v >> (24 - c.bits - bit % 8)) & ((1u << c.bits) - 1));
      }
      // 32-byte aligned storage, so that the offsets are the dst's own.
      std::vector<uint16_t> storage(pixels + 64);
      uint16_t* const base = storage.data() + (32 - reinterpret_cast<uintptr_t>(storage.data()) % 32) % 32 / 2;
      for (uint64_t offset : {0, 1, 2, 4, 6, 12}) {
        SCOPED_TRACE(testing::Message() << c.name << ", " << pixels << " pixels at +" << offset);
        std::fill(storage.begin(), storage.end(), 0xBEEF);
        c.streamed(src.get(), base + offset, pixels);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), base + offset));
        EXPECT_EQ(base[offset + pixels], 0xBEEF);
        if (offset > 0) {
          EXPECT_EQ(base[offset - 1], 0xBEEF);
        }
      }
    }
  }
}

TEST(FramePacking, ThirteenBit) {
  const auto src = Bytes({0xFF, 0xF8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  uint16_t out[8];
  kvrx::Unpack13(src.get(), out, 8);
  EXPECT_EQ(out[0], 8191);
  for (int i = 1; i < 8; ++i) EXPECT_EQ(out[i], 0) << i;

  // Pixel values 1..8 across one group: each the next 13 bits.
  uint8_t group[13] = {};
  for (uint32_t i = 0; i < 8; ++i) {
    for (uint32_t b = 0; b < 13; ++b) {
      const uint32_t bit = i * 13 + b;
      if (((i + 1) >> (12 - b)) & 1) group[bit / 8] |= static_cast<uint8_t>(0x80 >> (bit % 8));
    }
  }
  kvrx::Unpack13(group, out, 8);
  for (uint16_t i = 0; i < 8; ++i) EXPECT_EQ(out[i], i + 1);
}

TEST(FramePacking, ThirteenBitPartialGroupReadsOnlyItsBytes) {
  // Three pixels take 39 bits: five bytes, no more.
  const auto src = Bytes({0xFF, 0xF8, 0x00, 0x00, 0x02});
  uint16_t out[3];
  kvrx::Unpack13(src.get(), out, 3);
  EXPECT_EQ(out[0], 8191);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(out[2], 1);
}

TEST(FramePacking, SixteenBitWords) {
  const auto src = Bytes({0x01, 0x02, 0x03, 0x04});
  uint16_t le[2], be[2], rev[2];
  kvrx::Copy16LE(src.get(), le, 2);
  kvrx::Copy16BE(src.get(), be, 2);
  kvrx::Copy16BEReversed(src.get(), rev + 1, 2);
  EXPECT_EQ(le[0], 0x0201);
  EXPECT_EQ(le[1], 0x0403);
  EXPECT_EQ(be[0], 0x0102);
  EXPECT_EQ(be[1], 0x0304);
  EXPECT_EQ(rev[0], 0x0304);
  EXPECT_EQ(rev[1], 0x0102);
}

// Runs of every length around the vector steps: each word in its place, and
// nothing written on either side of the run.
TEST(FramePacking, BigEndianRunsOfAnyLength) {
  for (const uint64_t n : {1u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 100u}) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> src(2 * n);
    for (uint64_t i = 0; i < n; ++i) {
      src[2 * i] = static_cast<uint8_t>(i + 1);
      src[2 * i + 1] = static_cast<uint8_t>(0xA0 + i);
    }
    auto word = [&](uint64_t i) { return static_cast<uint16_t>((src[2 * i] << 8) | src[2 * i + 1]); };
    constexpr uint16_t kGuard = 0xBEEF;
    std::vector<uint16_t> be(n + 2, kGuard), rev(n + 2, kGuard);
    kvrx::Copy16BE(src.data(), be.data() + 1, n);
    kvrx::Copy16BEReversed(src.data(), rev.data() + n, n);
    EXPECT_EQ(be.front(), kGuard);
    EXPECT_EQ(be.back(), kGuard);
    EXPECT_EQ(rev.front(), kGuard);
    EXPECT_EQ(rev.back(), kGuard);
    for (uint64_t i = 0; i < n; ++i) {
      ASSERT_EQ(be[1 + i], word(i)) << i;
      ASSERT_EQ(rev[n - i], word(i)) << i;
    }
  }
}

// The simulated camera's packer against bytes written out by hand from the
// layouts, so that packer and unpacker are not only checked against each other.
TEST(FramePacking, SimulatorPackerWritesTheLayoutBytes) {
  using kvrxsim::PixelGeometry;
  using kvrxsim::PixelSensor;
  auto geo = [](PixelSensor s, uint32_t w, uint32_t h, uint32_t depth) {
    PixelGeometry g;
    g.sensor = s;
    g.imageWidth = w;
    g.imageHeight = h;
    g.dataBitDepth = depth;
    return g;
  };
  const auto pattern = [](uint32_t x, uint32_t y, uint32_t gain) {
    return static_cast<uint16_t>(gain * 0x100 + y * 0x10 + x + 1);
  };

  // 12-bit pairs; an odd run is padded to a whole pair.
  const auto twelve = kvrxsim::PackPixels(geo(PixelSensor::GSense4040, 3, 1, 12), [](uint32_t x, uint32_t, uint32_t) {
    return static_cast<uint16_t>(x == 0 ? 0xABC : x == 1 ? 0xDEF : 0x123);
  });
  EXPECT_EQ(twelve, (std::vector<uint8_t>{0xAB, 0xCD, 0xEF, 0x12, 0x30, 0x00}));

  // Thirteen bits each, most significant first.
  PixelGeometry cms = geo(PixelSensor::GSense2020, 8, 1, 12);
  cms.correlatedMultipleSample = true;
  const auto thirteen =
      kvrxsim::PackPixels(cms, [](uint32_t x, uint32_t, uint32_t) { return static_cast<uint16_t>(x == 0 ? 8191 : 0); });
  EXPECT_EQ(thirteen, (std::vector<uint8_t>{0xFF, 0xF8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));

  // GSENSE400: one dense run of the dummy pixels (3 in 5 bytes) after each
  // pair of lines, taken from the pair's first row.
  PixelGeometry g400 = geo(PixelSensor::GSense400, 2, 2, 12);
  g400.postRowRefPixels = 3;
  EXPECT_EQ(kvrxsim::PackPixels(g400, pattern),
            (std::vector<uint8_t>{0x00, 0x10, 0x02, 0x01, 0x10, 0x12, 0x00, 0x30, 0x04, 0x00, 0x50}));
  // HDR: a row's low line and high line are the pair, so every row has its run.
  g400.hdr = true;
  EXPECT_EQ(kvrxsim::PackPixels(g400, pattern),
            (std::vector<uint8_t>{0x00, 0x10, 0x02, 0x10, 0x11, 0x02, 0x00, 0x30, 0x04, 0x00, 0x50,  //
                                  0x01, 0x10, 0x12, 0x11, 0x11, 0x12, 0x01, 0x30, 0x14, 0x01, 0x50}));

  // Interleaved lines: low then high for each row.
  PixelGeometry inter = geo(PixelSensor::GSense4040, 2, 1, 12);
  inter.hdr = true;
  EXPECT_EQ(kvrxsim::PackPixels(inter, pattern), (std::vector<uint8_t>{0x00, 0x10, 0x02, 0x10, 0x11, 0x02}));

  // Umbral, four quadrants of 2 x 2: the first line carries row 0 as 1, 2.
  PixelGeometry four = geo(PixelSensor::Umbral, 2, 2, 16);
  four.quadrants = kvrxsim::kQuadrantsAll;
  EXPECT_EQ(kvrxsim::PackPixels(four, pattern), (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x02, 0x00, 0x11, 0x00, 0x12}));

  // Umbral, one quadrant read from the right: each row right to left.
  PixelGeometry right = geo(PixelSensor::Umbral, 2, 1, 16);
  right.quadrants = kvrxsim::kQuadrantUR;
  EXPECT_EQ(kvrxsim::PackPixels(right, pattern), (std::vector<uint8_t>{0x00, 0x02, 0x00, 0x01}));

  // Little-endian words of the image for the 16-bit-only sensors.
  EXPECT_EQ(kvrxsim::PackPixels(geo(PixelSensor::IMX183, 2, 1, 16), pattern),
            (std::vector<uint8_t>{0x01, 0x00, 0x02, 0x00}));
  EXPECT_TRUE(kvrxsim::PackPixels(geo(PixelSensor::IMX183, 2, 1, 12), pattern).empty());
}

image_stats_t Results(const CImageStatistics& s, std::vector<double>* histogram = nullptr) {
  image_stats_t out{};
  if (histogram) {
    histogram->assign(65535, -1);
    out.pHistogram = histogram->data();
    out.uiHistogramCount = 65535;
  }
  s.CopyTo(&out);
  return out;
}

TEST(FrameStatistics, ConstantImageHasNoSpread) {
  // Sixteen million pixels of 50000: the plain sum of squares in doubles
  // would leave the exact range and give a spread (or NaN).
  CImageStatistics s;
  std::vector<uint16_t> row(4096, 50000);
  for (uint32_t y = 0; y < 4096; ++y) s.AddRow(row.data(), row.size(), 0, y);
  s.Finish();
  const image_stats_t r = Results(s);
  EXPECT_EQ(r.dblMean, 50000.0);
  EXPECT_EQ(r.dblStdDev, 0.0);
  EXPECT_EQ(r.dblMode, 50000.0);
  EXPECT_EQ(r.dblMidRange, 50000.0);
  EXPECT_EQ(r.uiLowCut, 50000u);
  EXPECT_EQ(r.uiHighCut, 50000u);
  EXPECT_EQ(r.uiMaxX, 0u);
  EXPECT_EQ(r.uiMaxY, 0u);
  EXPECT_EQ(s.Bin(50000), 4096u * 4096u);
}

// Counts far beyond what one narrow counter holds, in one row and over many.
TEST(FrameStatistics, LongRowsCountExactly) {
  CImageStatistics s;
  std::vector<uint16_t> row(300001, 7);
  row[299999] = 8;  // the maximum, late in a row longer than a counter's reach
  s.AddRowReversed(row.data(), row.size(), 0, 0);
  s.AddRow(row.data(), row.size(), 0, 1);
  std::vector<uint16_t> narrow(3, 9);
  for (uint32_t y = 2; y < 70000; ++y) s.AddRow(narrow.data(), narrow.size(), 0, y);
  s.Finish();
  EXPECT_EQ(s.Bin(7), 2u * 300000u);
  EXPECT_EQ(s.Bin(8), 2u);
  EXPECT_EQ(s.Bin(9), 3u * 69998u);
  EXPECT_EQ(s.Count(), 2u * 300001u + 3u * 69998u);
  const image_stats_t r = Results(s);
  EXPECT_EQ(r.uiMaxValue, 9u);
  EXPECT_EQ(r.uiMaxY, 2u);
  EXPECT_EQ(r.uiMinValue, 7u);
  EXPECT_EQ(r.uiMinX, 0u);

  // The reversed long row puts its maximum (second from the end in memory)
  // at column 1 of its adding order.
  CImageStatistics m;
  m.AddRowReversed(row.data(), row.size(), 0, 0);
  m.Finish();
  EXPECT_EQ(Results(m).uiMaxX, 1u);
}

// Rows against the same pixels added one at a time, with each way of counting
// the machine has: random values, runs of one value (the extremes among
// them), a single odd pixel in a stretch of one value, close values that
// repeat within a few pixels; rows narrower than a block and longer than any,
// in memory order and mirrored.
TEST(FrameStatistics, RowsCountAsPixelsAddedOneByOne) {
  enum Kind { kRandom, kRuns, kOneOdd, kClose };
  std::mt19937 random(11);
  auto fill = [&](Kind kind, std::vector<uint16_t>& row) {
    switch (kind) {
      case kRandom:
        for (uint16_t& v : row) v = static_cast<uint16_t>(random());
        break;
      case kRuns:
        for (size_t i = 0; i < row.size();) {
          const uint32_t pick = random() % 4;
          const auto v = static_cast<uint16_t>(pick == 0 ? 0 : pick == 1 ? 65535 : random());
          for (size_t end = std::min(row.size(), i + 1 + random() % 100); i < end; ++i) row[i] = v;
        }
        break;
      case kOneOdd:
        std::fill(row.begin(), row.end(), uint16_t{65535});
        row[random() % row.size()] = 65534;
        break;
      case kClose:
        for (uint16_t& v : row) v = static_cast<uint16_t>(1000 + random() % 3);
        break;
    }
  };
  struct Shape {
    uint64_t width, rows;
  };
  using Kernel = CImageStatistics::Kernel;
  for (const Kernel kernel : {Kernel::Scalar, Kernel::Avx2, Kernel::Avx512}) {
    if (!CImageStatistics::Supports(kernel)) continue;
    for (const Shape shape : {Shape{1, 40}, Shape{3, 40}, Shape{31, 20}, Shape{32, 20}, Shape{33, 20}, Shape{95, 20},
                              Shape{4096, 6}, Shape{300001, 2}}) {
      for (const Kind kind : {kRandom, kRuns, kOneOdd, kClose}) {
        SCOPED_TRACE(::testing::Message() << "kernel " << static_cast<int>(kernel) << ", " << shape.width << " x "
                                          << shape.rows << ", kind " << kind);
        CImageStatistics rows(kernel);
        CImageStatistics plain;
        std::vector<uint16_t> row(shape.width);
        for (uint32_t y = 0; y < shape.rows; ++y) {
          fill(kind, row);
          const bool mirrored = y % 2 == 1;
          const uint32_t x = y % 5;
          if (mirrored) {
            rows.AddRowReversed(row.data(), row.size(), x, y);
          } else {
            rows.AddRow(row.data(), row.size(), x, y);
          }
          for (uint64_t j = 0; j < row.size(); ++j) {
            plain.Add(mirrored ? row[row.size() - 1 - j] : row[j], static_cast<uint32_t>(x + j), y);
          }
        }
        rows.Finish();
        plain.Finish();
        std::vector<double> got;
        std::vector<double> want;
        const image_stats_t g = Results(rows, &got);
        const image_stats_t w = Results(plain, &want);
        EXPECT_EQ(got, want);
        EXPECT_EQ(rows.Bin(65535), plain.Bin(65535));
        EXPECT_EQ(rows.Count(), plain.Count());
        teststats::ExpectSameFigures(g, w);
      }
    }
  }
}

TEST(FrameStatistics, EmptyAccumulatorGivesZerosNotNaN) {
  CImageStatistics s;
  s.Finish();
  const image_stats_t r = Results(s);
  EXPECT_EQ(r.dblMean, 0.0);
  EXPECT_EQ(r.dblStdDev, 0.0);
  EXPECT_EQ(r.uiMinValue, 0xFFFFu);
  EXPECT_EQ(r.uiMaxValue, 0u);
}

TEST(FrameStatistics, TopValueStaysInTheInternalBin) {
  CImageStatistics s;
  s.Add(65535, 3, 4);
  s.Add(65534, 0, 0);
  s.Finish();
  std::vector<double> h;
  const image_stats_t r = Results(s, &h);
  EXPECT_EQ(s.Bin(65535), 1u);
  EXPECT_EQ(h[65534], 1.0);
  EXPECT_EQ(r.uiMaxValue, 65535u);
  EXPECT_EQ(r.uiMaxX, 3u);
  EXPECT_EQ(r.uiMaxY, 4u);
}

TEST(FrameStatistics, HistogramCopyIsBoundedByTheCallersCount) {
  CImageStatistics s;
  s.Add(2, 0, 0);
  s.Add(9, 0, 0);
  s.Finish();
  std::vector<double> h(4, -1);
  image_stats_t out{};
  out.pHistogram = h.data();
  out.uiHistogramCount = 3;
  s.CopyTo(&out);
  EXPECT_EQ(h[2], 1.0);
  EXPECT_EQ(h[3], -1.0);  // beyond the count: untouched
}

// A small histogram worked by hand: 101 pixels, 4 of value 10, 1 of 11,
// 90 of 20, 4 of 30 and 2 of 40.
TEST(FrameStatistics, CutsModeAndPlaces) {
  CImageStatistics s;
  std::vector<uint16_t> values;
  values.insert(values.end(), 4, 10);
  values.push_back(11);
  values.insert(values.end(), 90, 20);
  values.insert(values.end(), 4, 30);
  values.push_back(40);  // index 99
  values.push_back(40);  // a second maximum: the first keeps the place
  s.AddRow(values.data(), values.size(), 5, 2);
  s.Finish();
  const image_stats_t r = Results(s);
  // 101 pixels: low limit 5.05, so the running count below v stays under it
  // through v = 20 (5 below); high limit 0.101: only v = 40 has nothing above.
  EXPECT_EQ(r.uiLowCut, 20u);
  EXPECT_EQ(r.uiHighCut, 40u);
  EXPECT_EQ(r.dblMode, 20.0);
  EXPECT_EQ(r.dblMidRange, 10.0 + ((40 - 10 + 1) >> 1));
  EXPECT_EQ(r.uiMaxX, 5u + 99u);
  EXPECT_EQ(r.uiMaxY, 2u);
  EXPECT_EQ(r.uiMinX, 5u);
  double sum = 0, sq = 0;
  for (uint16_t v : values) sum += v;
  const double mean = sum / values.size();
  for (uint16_t v : values) sq += (v - mean) * (v - mean);
  EXPECT_DOUBLE_EQ(r.dblMean, mean);
  EXPECT_NEAR(r.dblStdDev, std::sqrt(sq / values.size()), 1e-12);

  // A reversed row is taken from its end: the place of the first maximum
  // counts from there.
  CImageStatistics m;
  const uint16_t row[4] = {7, 9, 9, 1};
  m.AddRowReversed(row, 4, 0, 0);
  m.Finish();
  const image_stats_t rr = Results(m);
  EXPECT_EQ(rr.uiMaxX, 1u);
  EXPECT_EQ(rr.uiMinX, 0u);
}

TEST(FrameStatistics, ResetClearsWhatWasCounted) {
  CImageStatistics s;
  s.Add(100, 0, 0);
  s.Add(60000, 0, 0);
  s.Finish();
  s.Reset();
  s.Add(5, 1, 1);
  s.Finish();
  EXPECT_EQ(s.Bin(100), 0u);
  EXPECT_EQ(s.Bin(60000), 0u);
  EXPECT_EQ(s.Count(), 1u);
  EXPECT_EQ(s.Mean(), 5.0);
}

}  // namespace
