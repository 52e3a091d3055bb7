// Raw GSENSE4040 frames and reference-frame files for the image facade's
// tests, and the reference-frame merge worked from its formula.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "../image/frame/frame_support.h"
#include "MetaData.h"

namespace algotest {

// The built-in conversion figures of a GSENSE4040 (no calibration block):
// LDR 25 and HDR 62 give 18.6916 / 0.8194; LDR 49 and HDR 49 give 1.0.
inline constexpr double kRatio25To62 = 18.6916 / 0.8194;

struct Frame {
  std::vector<uint8_t> bytes;  // block and pixels
  CMetaData record;
};

// A GSENSE4040 frame of w x h image pixels whose region starts at startRow
// of the sensor, with the given gain settings.
inline Frame Make4040(uint32_t w, uint32_t h, uint32_t startRow, bool hdr, uint32_t ldr = 25, uint32_t hdrGain = 62,
                      uint32_t frameNumber = 1) {
  kvrxsim::PixelGeometry g;
  g.sensor = kvrxsim::PixelSensor::GSense4040;
  g.imageWidth = w;
  g.imageHeight = h;
  g.hdr = hdr;
  frametest::TestFrame f = frametest::MakeFrame(g, frameNumber);
  CMetaData r = f.record;
  r.SetImageArea(0, static_cast<int>(startRow), static_cast<int>(w), static_cast<int>(h));
  r.LDRGain = ldr;
  r.HDRGain = hdrGain;
  r.Encode(f.bytes.data(), CMetaData::ENCODED_LENGTH);
  Frame out;
  out.bytes = f.bytes;
  out.record.SetDefaults(false);
  out.record.ParseBuffer(out.bytes.data(), static_cast<uint32_t>(out.bytes.size()));
  return out;
}

// Fixed point as the reference frames hold it.
inline double Multiplicative(double x) { return std::trunc(x * 1024.0) / 1024.0; }

struct Correction {
  double addLow = 0, addHigh = 0, mulLow = 1, mulHigh = 1;
};

inline uint16_t MergePixel(uint16_t low, uint16_t high, const Correction& c, int threshold = 3700,
                           int maxDifference = 128) {
  const double limit = 4096.0 - 1.0 / 8.0;
  auto correct = [limit](double v, double add, double mul) {
    const double p = std::round(std::clamp(v + add, 0.0, limit) * mul);
    return p > 65535.0 ? 65535 : static_cast<int>(p);
  };
  const int vL = correct(low, c.addLow, c.mulLow);
  const int vH = correct(high, c.addHigh, c.mulHigh);
  return static_cast<uint16_t>(vH < threshold && (vL <= vH || vL - vH <= maxDifference) ? vH : vL);
}

inline std::vector<uint16_t> Merge(const uint16_t* low, const uint16_t* high, uint64_t n, const Correction& c) {
  std::vector<uint16_t> out(n);
  for (uint64_t i = 0; i < n; ++i) out[i] = MergePixel(low[i], high[i], c);
  return out;
}

// A reference-frame file: a block for a w x h frame, then w x h low-gain and
// w x h high-gain raw values, little-endian.
inline std::vector<uint8_t> ReferenceFile(uint32_t w, uint32_t h, uint16_t lowRaw, uint16_t highRaw) {
  CMetaData r;
  r.SetDefaults(false);
  r.SetCameraModel("TALVIK ZT4040", 13);
  r.SetImageArea(0, 0, static_cast<int>(w), static_cast<int>(h));
  std::vector<uint8_t> bytes(CMetaData::ENCODED_LENGTH, 0);
  r.Encode(bytes.data(), CMetaData::ENCODED_LENGTH);
  for (uint16_t v : {lowRaw, highRaw}) {
    for (uint64_t i = 0; i < uint64_t{w} * h; ++i) {
      bytes.push_back(static_cast<uint8_t>(v));
      bytes.push_back(static_cast<uint8_t>(v >> 8));
    }
  }
  return bytes;
}

}  // namespace algotest
