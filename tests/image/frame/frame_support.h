// Raw frames for the frame tests: a meta-data block describing the settings,
// followed by pixels from the simulator's packer, plus the images and
// statistics a correct unpack must give, worked out here from the layouts.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Frame.h"
#include "MetaData.h"
#include "kavrixcore.h"
#include "kvrxsim/PixelPacker.h"

namespace frametest {

using kvrxsim::PixelGeometry;
using kvrxsim::PixelPacking;
using kvrxsim::PixelPlan;
using kvrxsim::PixelSensor;

inline const char* ModelOf(PixelSensor sensor) {
  switch (sensor) {
    case PixelSensor::GSense400:
      return "TALVIK ZT400";
    case PixelSensor::GSense2020:
      return "TALVIK ZT2020";
    case PixelSensor::GSense4040:
      return "TALVIK ZT4040";
    case PixelSensor::GSense6060:
      return "TALVIK ZT6060";
    case PixelSensor::IMX183:
      return "TALVIK IMX183";
    case PixelSensor::Umbral:
      return "Umbral CCD230-84";
    case PixelSensor::VQ:
    case PixelSensor::Generic:
      return "SOME OTHER CAMERA";
  }
  return "";
}

inline uint32_t Ceil(uint32_t count, uint32_t bin) { return bin <= 1 ? count : (count + bin - 1) / bin; }

// Binned sizes as the frame's record gives them.
struct Binned {
  uint32_t w, h, pre, post, preRows, postRows, W, H;
  explicit Binned(const PixelGeometry& g)
      : w(Ceil(g.imageWidth, g.hBin)),
        h(Ceil(g.imageHeight, g.vBin)),
        pre(Ceil(g.preRowRefPixels, g.hBin)),
        post(Ceil(g.postRowRefPixels, g.hBin)),
        preRows(Ceil(g.preRefRows, g.vBin)),
        postRows(Ceil(g.postRefRows, g.vBin)),
        W(w + pre + post),
        H(h + preRows + postRows) {}
  uint64_t Frame() const { return uint64_t{W} * H; }
};

struct TestFrame {
  PixelGeometry geometry;
  PixelPlan plan;
  uint32_t frameNumber = 0;
  CMetaData record;            // parsed back from the block, as the facade does
  std::vector<uint8_t> bytes;  // block and pixels
};

inline kvrxsim::PixelPattern PatternFor(uint32_t frameNumber) {
  return [frameNumber](uint32_t x, uint32_t y, uint32_t gain) { return kvrxsim::TestPattern(x, y, gain, frameNumber); };
}

// The record of a frame of these settings, encoded as a version-4 block.
inline CMetaData RecordFor(const PixelGeometry& g) {
  CMetaData r;
  r.SetDefaults(false);
  // A version-3 record keeps its padding when encoded, which is where the
  // correlated-multiple-sample bit travels.
  r.SetVersion(3);
  r.SetCameraModel(ModelOf(g.sensor), static_cast<uint32_t>(std::strlen(ModelOf(g.sensor))));
  r.SetImageArea(5, 7, static_cast<int>(g.imageWidth), static_cast<int>(g.imageHeight));
  r.SetPixelBitDepth(static_cast<int>(g.dataBitDepth));
  r.PreRowRefPixels = g.preRowRefPixels;
  r.PostRowRefPixels = g.postRowRefPixels;
  r.PreReferenceRows = g.preRefRows;
  r.PostReferenceRows = g.postRefRows;
  r.HorizontalBinning = g.hBin;
  r.VerticalBinning = g.vBin;
  r.SetHDRMode(g.hdr);
  r.ControlBlock2 = g.quadrants;
  if (g.correlatedMultipleSample) r.Padding[232 - 221] |= 0x01;
  return r;
}

inline TestFrame MakeFrame(const PixelGeometry& g, uint32_t frameNumber = 1) {
  TestFrame f;
  f.geometry = g;
  f.plan = kvrxsim::PlanPixels(g);
  f.frameNumber = frameNumber;
  CMetaData source = RecordFor(g);
  f.bytes.assign(CMetaData::ENCODED_LENGTH, 0);
  source.Encode(f.bytes.data(), CMetaData::ENCODED_LENGTH);
  if (f.plan.packing != PixelPacking::None) {
    const std::vector<uint8_t> pixels = kvrxsim::PackPixels(g, PatternFor(frameNumber));
    f.bytes.insert(f.bytes.end(), pixels.begin(), pixels.end());
  }
  f.record.SetDefaults(false);
  f.record.ParseBuffer(f.bytes.data(), static_cast<uint32_t>(f.bytes.size()));
  return f;
}

inline uint16_t Mask(const PixelPlan& plan) {
  return plan.valueBits == 12 ? 0x0FFF : plan.valueBits == 13 ? 0x1FFF : 0xFFFF;
}

// The image of the given gain that the frame must unpack to (n pixels, the
// size of every output image).
inline std::vector<uint16_t> ExpectedImage(const TestFrame& f, uint32_t gain, uint64_t n) {
  const PixelGeometry& g = f.geometry;
  const PixelPlan& plan = f.plan;
  std::vector<uint16_t> img(n, 0);
  const auto P = PatternFor(f.frameNumber);
  const uint16_t mask = Mask(plan);
  const uint32_t W = plan.width;
  const uint32_t H = plan.height;
  switch (plan.packing) {
    case PixelPacking::None:
      break;
    case PixelPacking::Packed12:
    case PixelPacking::Packed13:
      if (gain == 0) {
        for (uint32_t y = 0; y < H; ++y)
          for (uint32_t x = 0; x < W; ++x) img[uint64_t{y} * W + x] = P(x, y, 0) & mask;
      }
      break;
    case PixelPacking::Interleaved12:
      for (uint32_t y = 0; y < H; ++y)
        for (uint32_t x = 0; x < W; ++x) img[uint64_t{y} * W + x] = P(x, y, gain) & mask;
      break;
    case PixelPacking::Packed400:
    case PixelPacking::Hdr400: {
      // One dummy run per pair of lines, the low gain of the pair's first
      // row (both rows without HDR, both gains with it); an odd last row and
      // binned frames have none.
      const bool hdr = plan.packing == PixelPacking::Hdr400;
      if (gain == 1 && !hdr) break;
      const Binned b(g);
      const bool runs = g.hBin <= 1 && g.vBin <= 1;
      for (uint32_t y = 0; y < H; ++y) {
        for (uint32_t x = 0; x < W; ++x) {
          uint16_t v = 0;
          if (x < b.pre + b.w) {
            v = P(x, y, gain);
          } else if (runs && y < H / 2 * 2) {
            v = P(x, hdr ? y : y / 2 * 2, 0);
          }
          img[uint64_t{y} * W + x] = v & mask;
        }
      }
      break;
    }
    case PixelPacking::Words16LE:
      if (gain == 0) {
        for (uint64_t i = 0; i < plan.pixels; ++i)
          img[i] = P(static_cast<uint32_t>(i % W), static_cast<uint32_t>(i / W), 0);
      }
      break;
    case PixelPacking::Words16Dummy12:
      // The dummy columns travel at 12 bits.
      if (gain == 0) {
        for (uint32_t y = 0; y < H; ++y)
          for (uint32_t x = 0; x < W; ++x)
            img[uint64_t{y} * W + x] = P(x, y, 0) & (x >= plan.dummyColumn ? 0x0FFF : 0xFFFF);
      }
      break;
    case PixelPacking::Umbral16BE:
      if (gain == 0) {
        const bool all = (g.quadrants & kvrxsim::kQuadrantsAll) == kvrxsim::kQuadrantsAll;
        for (uint32_t y = 0; y < H; ++y) {
          for (uint32_t x = 0; x < W; ++x) {
            // Four quadrants of an odd size leave the middle column or row out.
            const bool carried = !all || ((x < W / 2 || x >= W - W / 2) && (y < H / 2 || y >= H - H / 2));
            if (carried) img[uint64_t{y} * W + x] = P(x, y, 0);
          }
        }
      }
      break;
  }
  return img;
}

struct Added {
  uint16_t v;
  uint32_t x, y;
};

// The pixels the statistics take, in the order and at the places the layouts
// name, read from the expected image.
inline std::vector<Added> AddOrder(const TestFrame& f, uint32_t gain, const std::vector<uint16_t>& img) {
  const PixelGeometry& g = f.geometry;
  const Binned b(g);
  std::vector<Added> out;
  switch (f.plan.packing) {
    case PixelPacking::None:
      break;
    case PixelPacking::Words16LE:
      // The image alone comes in rows of the image width.
      if (gain == 0 && f.plan.width == b.w && f.plan.height == b.h) {
        for (uint32_t i = 0; i < b.h; ++i)
          for (uint32_t j = 0; j < b.w; ++j) out.push_back({img[uint64_t{i} * b.w + j], j, i});
        break;
      }
      [[fallthrough]];
    case PixelPacking::Words16Dummy12:
    case PixelPacking::Packed13:
    case PixelPacking::Packed12:
    case PixelPacking::Packed400:
      if (gain == 0) {
        for (uint32_t i = 0; i < b.h; ++i)
          for (uint32_t j = 0; j < b.w; ++j) out.push_back({img[uint64_t{b.preRows + i} * b.W + b.pre + j], j, i});
      }
      break;
    case PixelPacking::Interleaved12:
    case PixelPacking::Hdr400:
      for (uint32_t i = 0; i < b.h; ++i)
        for (uint32_t j = 0; j < b.w; ++j)
          out.push_back({img[uint64_t{b.preRows + i} * b.W + b.pre + j], j, 2 * i + gain});
      break;
    case PixelPacking::Umbral16BE: {
      if (gain != 0) break;
      const uint32_t W = f.plan.width;
      const uint32_t H = f.plan.height;
      if ((g.quadrants & kvrxsim::kQuadrantsAll) == kvrxsim::kQuadrantsAll) {
        for (uint32_t y = 0; y < H; ++y)
          for (uint32_t x = 0; x < W; ++x) out.push_back({img[uint64_t{y} * W + x], x, y});
        break;
      }
      bool mx = false, my = false;
      if (g.quadrants & kvrxsim::kQuadrantUL) {
      } else if (g.quadrants & kvrxsim::kQuadrantUR) {
        mx = true;
      } else if (g.quadrants & kvrxsim::kQuadrantLL) {
        my = true;
      } else {
        mx = my = true;
      }
      for (uint32_t i = 0; i < H; ++i)
        for (uint32_t j = 0; j < W; ++j) {
          const uint32_t ox = mx ? W - 1 - j : j;
          const uint32_t oy = my ? H - 1 - i : i;
          out.push_back({img[uint64_t{oy} * W + ox], j, i});
        }
      break;
    }
  }
  return out;
}

struct RefStats {
  uint32_t lowCut = 0, highCut = 0;
  double mean = 0, midRange = 0, mode = 0, stdDev = 0;
  uint32_t maxX = 0, maxY = 0, maxValue = 0, minX = 0, minY = 0, minValue = 0xFFFF;
  std::vector<uint32_t> histogram = std::vector<uint32_t>(65536, 0);
};

// The statistics computed the plain way: two passes in long double.
inline RefStats Reference(const std::vector<Added>& pixels) {
  RefStats r;
  if (pixels.empty()) return r;
  long double sum = 0;
  for (const Added& a : pixels) {
    ++r.histogram[a.v];
    sum += a.v;
    if (a.v > r.maxValue) {
      r.maxValue = a.v;
      r.maxX = a.x;
      r.maxY = a.y;
    }
    if (a.v < r.minValue) {
      r.minValue = a.v;
      r.minX = a.x;
      r.minY = a.y;
    }
  }
  const long double count = static_cast<long double>(pixels.size());
  const long double mean = sum / count;
  long double squares = 0;
  for (const Added& a : pixels) squares += (a.v - mean) * (a.v - mean);
  r.mean = static_cast<double>(mean);
  r.stdDev = static_cast<double>(std::sqrt(squares / count));
  r.midRange = r.minValue + ((r.maxValue - r.minValue + 1) >> 1);
  uint32_t best = 0;
  for (uint32_t v = r.minValue; v <= r.maxValue; ++v) {
    if (r.histogram[v] > best) {
      best = r.histogram[v];
      r.mode = v;
    }
  }
  const double n = static_cast<double>(pixels.size());
  uint64_t below = 0;
  for (uint32_t v = r.minValue; v <= r.maxValue; ++v) {
    if (static_cast<double>(below) < n * 0.05) r.lowCut = v;
    below += r.histogram[v];
  }
  uint64_t above = 0;
  for (int64_t v = r.maxValue; v >= r.minValue; --v) {
    if (static_cast<double>(above) < n * 0.001) r.highCut = static_cast<uint32_t>(v);
    above += r.histogram[v];
  }
  return r;
}

// A request for every image and the meta-data block, all allocated by the
// library, released with the C entries when it goes.
struct Outputs {
  unpacked_images_t images{};
  unpacked_stats_t stats{};
  Outputs() {
    images.bMetaDataRequest = images.bLowImageRequest = images.bHighImageRequest = images.bMergedImageRequest = true;
    for (image_stats_t* s : {&stats.LowImageStats, &stats.HighImageStats, &stats.MergedImageStats}) {
      s->bRequest = true;
      s->uiHistogramCount = 65535;
      s->pHistogram = static_cast<double*>(std::calloc(65535, sizeof(double)));
    }
  }
  ~Outputs() {
    KVRXFrame_FreeUnpackedBuffers(&images);
    KVRXFrame_FreeUnpackedStatistics(&stats);
  }
  Outputs(const Outputs&) = delete;
  Outputs& operator=(const Outputs&) = delete;
};

// A copy of the frame in a buffer of exactly its length, so that the address
// sanitizer sees any read past its end.
inline std::unique_ptr<uint8_t[]> ExactCopy(const std::vector<uint8_t>& bytes, size_t length) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[std::max<size_t>(length, 1)]);
  std::memcpy(copy.get(), bytes.data(), std::min(length, bytes.size()));
  return copy;
}

}  // namespace frametest
