#include "kvrxsim/PixelPacker.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "Wire.h"

namespace kvrxsim {
namespace {

uint32_t Binned(uint32_t count, uint32_t bin) {
  if (bin <= 1) return count;
  return static_cast<uint32_t>((uint64_t{count} + bin - 1) / bin);
}

// Sizes the host unpacks into: binned, as the sensors send them, except where
// a layout is defined on the sensor's own counts.
struct Sizes {
  uint32_t w, h, pre, post, preRows, postRows;
  uint64_t W, H;
};

Sizes BinnedSizes(const PixelGeometry& g) {
  Sizes s{};
  s.w = Binned(g.imageWidth, g.hBin);
  s.h = Binned(g.imageHeight, g.vBin);
  s.pre = Binned(g.preRowRefPixels, g.hBin);
  s.post = Binned(g.postRowRefPixels, g.hBin);
  s.preRows = Binned(g.preRefRows, g.vBin);
  s.postRows = Binned(g.postRefRows, g.vBin);
  s.W = uint64_t{s.w} + s.pre + s.post;
  s.H = uint64_t{s.h} + s.preRows + s.postRows;
  return s;
}

Sizes UnbinnedSizes(const PixelGeometry& g) {
  Sizes s{g.imageWidth, g.imageHeight, g.preRowRefPixels, g.postRowRefPixels, g.preRefRows, g.postRefRows, 0, 0};
  s.W = uint64_t{s.w} + s.pre + s.post;
  s.H = uint64_t{s.h} + s.preRows + s.postRows;
  return s;
}

// An Umbral frame read out by the camera (its readout given), or one laid out
// from the geometry's own sizes: the whole frame unbinned through four
// amplifiers, or one amplifier's rows of whole bins.
bool CameraReadout(const PixelGeometry& g) { return g.umbral.sensorWidth != 0; }
bool FourQuadrants(const PixelGeometry& g) {
  return CameraReadout(g) ? g.umbral.FourAmplifiers() : (g.quadrants & kQuadrantsAll) == kQuadrantsAll;
}

PixelPacking PackingOf(const PixelGeometry& g) {
  const bool depth16 = g.dataBitDepth == 16;
  switch (g.sensor) {
    case PixelSensor::GSense400:
      return g.hdr ? PixelPacking::Hdr400 : PixelPacking::Packed400;
    case PixelSensor::GSense2020:
      if (g.hdr) return PixelPacking::Interleaved12;
      if (g.correlatedMultipleSample) return depth16 ? PixelPacking::Words16LE : PixelPacking::Packed13;
      return depth16 ? PixelPacking::Words16LE : PixelPacking::Packed12;
    case PixelSensor::GSense4040:
      if (g.hdr) return PixelPacking::Interleaved12;
      // The dummy pixels travel at 12 bits whatever the image depth.
      if (depth16 && g.postRowRefPixels != 0) return PixelPacking::Words16Dummy12;
      return depth16 ? PixelPacking::Words16LE : PixelPacking::Packed12;
    case PixelSensor::GSense6060:
      // Both gains only with HDR; otherwise the frame has room for one image.
      if (g.dataBitDepth == 12) return g.hdr ? PixelPacking::Interleaved12 : PixelPacking::Packed12;
      if (depth16 && !g.hdr) return PixelPacking::Words16LE;
      return PixelPacking::None;
    case PixelSensor::IMX183:
    case PixelSensor::VQ:
    case PixelSensor::Generic:
      return depth16 ? PixelPacking::Words16LE : PixelPacking::None;
    case PixelSensor::Umbral:
      if (CameraReadout(g)) return g.umbral.Reads() ? PixelPacking::Umbral16BE : PixelPacking::None;
      return g.quadrants & kQuadrantsAll ? PixelPacking::Umbral16BE : PixelPacking::None;
  }
  return PixelPacking::None;
}

// In 16-bit words the GSENSE families send the whole frame; the others the
// image alone.
bool WordsOfWholeFrame(PixelSensor sensor) {
  return sensor == PixelSensor::GSense2020 || sensor == PixelSensor::GSense4040 || sensor == PixelSensor::GSense6060;
}

// Bytes of a 12-bit run: pixels go in pairs, an odd run is padded to a pair.
uint64_t Run12(uint64_t pixels) { return (pixels + 1) / 2 * 3; }

// Two 12-bit pixels in three bytes; the spare half of an odd run's last pair is 0.
uint8_t* PutRun12(uint8_t* out, const uint16_t* v, uint64_t count) {
  uint64_t i = 0;
  for (; i + 1 < count; i += 2, out += 3) {
    const uint32_t a = v[i] & 0x0FFFu;
    const uint32_t b = v[i + 1] & 0x0FFFu;
    out[0] = static_cast<uint8_t>(a >> 4);
    out[1] = static_cast<uint8_t>((a & 0x0Fu) << 4 | b >> 8);
    out[2] = static_cast<uint8_t>(b);
  }
  if (i < count) {
    const uint32_t a = v[i] & 0x0FFFu;
    out[0] = static_cast<uint8_t>(a >> 4);
    out[1] = static_cast<uint8_t>((a & 0x0Fu) << 4);
    out[2] = 0;
    out += 3;
  }
  return out;
}

// A dummy run is packed densely: an odd run ends with a half pair of two
// bytes, so n pixels take n x 3 / 2 bytes rounded up.
uint64_t Dense12(uint64_t pixels) { return (pixels * 3 + 1) / 2; }

uint8_t* PutDense12(uint8_t* out, const uint16_t* v, uint64_t count) {
  const uint64_t pairs = count / 2 * 2;
  out = PutRun12(out, v, pairs);
  if (pairs == count) return out;
  const uint32_t a = v[pairs] & 0x0FFFu;
  out[0] = static_cast<uint8_t>(a >> 4);
  out[1] = static_cast<uint8_t>((a & 0x0Fu) << 4);
  return out + 2;
}

// The GSENSE400 lines: every row a line of the pre and image runs per gain;
// a dummy run follows each pair of lines (lines 2p and 2p + 1) while p is
// below runs: as many as the frame size counts, rows / 2 without HDR and
// twice that with it, none when binned.
struct Lines400 {
  uint64_t gains = 1, line = 0, dummy = 0, runs = 0;
  uint64_t Offset(uint64_t j) const { return j * line + std::min(j / 2, runs) * dummy; }
  uint64_t Bytes(uint64_t rows) const { return Offset(gains * rows); }
};

Lines400 Lines400Of(const PixelGeometry& g, const Sizes& b) {
  Lines400 l;
  l.gains = g.hdr ? 2 : 1;
  l.line = Run12(b.pre) + Run12(b.w);
  const bool binned = std::max(g.hBin, 1u) > 1 || std::max(g.vBin, 1u) > 1;
  if (!binned && b.post != 0) {
    l.dummy = Dense12(b.post);
    l.runs = l.gains * (b.H / 2);
  }
  return l;
}

uint8_t* PutWordsLE(uint8_t* out, const uint16_t* v, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i, out += 2) wire::PutLE16(out, v[i]);
  return out;
}

void PutBE(uint8_t* out, uint16_t v) { wire::PutBE16(out, v); }

// Frames from this size on are packed in bands of rows on several threads.
constexpr uint64_t kBandedBytes = 8u << 20;
constexpr unsigned kMaxBands = 4;

// Runs pack(first, end, rowBuffer) over [0, rows) in bands side by side.
template <typename PackBand>
void ForRowBands(uint64_t rows, uint64_t bytes, size_t rowPixels, const PackBand& pack) {
  unsigned bands = 1;
  if (bytes >= kBandedBytes) bands = std::clamp(std::thread::hardware_concurrency(), 1u, kMaxBands);
  if (rows < bands) bands = 1;
  auto run = [&](uint64_t first, uint64_t end) {
    std::vector<uint16_t> row(rowPixels + 1);
    pack(first, end, row.data());
  };
  std::vector<std::thread> workers;
  for (unsigned b = 1; b < bands; ++b) {
    try {
      workers.emplace_back(run, rows * b / bands, rows * (b + 1) / bands);
    } catch (const std::exception&) {
      run(rows * b / bands, rows * (b + 1) / bands);  // no thread: done here
    }
  }
  run(0, rows / bands);
  for (std::thread& w : workers) w.join();
}

}  // namespace

namespace {

// The part of the pattern's hash that stays the same along a row.
uint32_t RowSeed(uint32_t y, uint32_t gain, uint32_t frameNumber) {
  return ((y + 0x7F4A7C15u) * 0x85EBCA77u) ^ ((gain + 1u) * 0xC2B2AE3Du) ^ ((frameNumber + 0x165667B1u) * 0x27D4EB2Fu);
}

uint16_t Finish(uint32_t h) {
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return static_cast<uint16_t>(h >> 8);
}

}  // namespace

uint16_t TestPattern(uint32_t x, uint32_t y, uint32_t gain, uint32_t frameNumber) {
  return Finish((x * 0x9E3779B1u) ^ RowSeed(y, gain, frameNumber));
}

void TestPatternRow(uint32_t x0, uint32_t y, uint32_t gain, uint32_t frameNumber, uint32_t count, uint16_t* out) {
  const uint32_t seed = RowSeed(y, gain, frameNumber);
  for (uint32_t i = 0; i < count; ++i) out[i] = Finish(((x0 + i) * 0x9E3779B1u) ^ seed);
}

PixelPlan PlanPixels(const PixelGeometry& g) {
  PixelPlan plan;
  plan.packing = PackingOf(g);
  const Sizes b = BinnedSizes(g);
  switch (plan.packing) {
    case PixelPacking::None:
      return plan;
    case PixelPacking::Packed12: {
      const uint64_t refLine = Run12(b.W);
      const uint64_t imageLine = Run12(b.pre) + Run12(b.w) + Run12(b.post);
      plan.bytes = (uint64_t{b.preRows} + b.postRows) * refLine + uint64_t{b.h} * imageLine;
      plan.width = static_cast<uint32_t>(b.W);
      plan.height = static_cast<uint32_t>(b.H);
      plan.pixels = b.W * b.H;
      plan.valueBits = 12;
      return plan;
    }
    case PixelPacking::Interleaved12: {
      const uint64_t refLine = Run12(b.W);
      const uint64_t imageLine = Run12(b.pre) + Run12(b.w) + Run12(b.post);
      plan.bytes = 2 * ((uint64_t{b.preRows} + b.postRows) * refLine + uint64_t{b.h} * imageLine);
      plan.width = static_cast<uint32_t>(b.W);
      plan.height = static_cast<uint32_t>(b.H);
      plan.pixels = b.W * b.H;
      plan.twoGains = true;
      plan.valueBits = 12;
      return plan;
    }
    case PixelPacking::Packed400:
    case PixelPacking::Hdr400:
      plan.bytes = Lines400Of(g, b).Bytes(b.H);
      plan.width = static_cast<uint32_t>(b.W);
      plan.height = static_cast<uint32_t>(b.H);
      plan.pixels = b.W * b.H;
      plan.twoGains = plan.packing == PixelPacking::Hdr400;
      plan.valueBits = 12;
      return plan;
    case PixelPacking::Packed13:
      plan.width = static_cast<uint32_t>(b.W);
      plan.height = static_cast<uint32_t>(b.H);
      plan.pixels = b.W * b.H;
      plan.bytes = (plan.pixels * 13 + 7) / 8;
      plan.valueBits = 13;
      return plan;
    case PixelPacking::Words16LE: {
      const bool wholeFrame = WordsOfWholeFrame(g.sensor);
      // The image alone comes in rows of the image width.
      plan.width = wholeFrame ? static_cast<uint32_t>(b.W) : b.w;
      plan.height = wholeFrame ? static_cast<uint32_t>(b.H) : b.h;
      plan.pixels = uint64_t{plan.width} * plan.height;
      plan.bytes = plan.pixels * 2;
      return plan;
    }
    case PixelPacking::Words16Dummy12:
      plan.width = static_cast<uint32_t>(b.W);
      plan.height = static_cast<uint32_t>(b.H);
      plan.pixels = b.W * b.H;
      plan.bytes = b.H * (2 * (uint64_t{b.pre} + b.w) + Dense12(b.post));
      plan.dummyColumn = b.pre + b.w;
      return plan;
    case PixelPacking::Umbral16BE: {
      if (CameraReadout(g)) {
        plan.width = g.umbral.ImageWidth();
        plan.height = g.umbral.ImageHeight();
        plan.pixels = uint64_t{plan.width} * plan.height;
        plan.bytes = plan.pixels * 2;
        return plan;
      }
      const Sizes u = UnbinnedSizes(g);
      plan.width = static_cast<uint32_t>(u.W);
      plan.height = static_cast<uint32_t>(u.H);
      if (FourQuadrants(g)) {
        plan.bytes = (u.H / 2) * 2 * u.W * 2;
        plan.pixels = (u.H / 2) * 2 * (u.W / 2) * 2;
        return plan;
      }
      // One amplifier bins whole rows, overscan included.
      plan.width = static_cast<uint32_t>(u.W / std::max(g.hBin, 1u));
      plan.height = static_cast<uint32_t>(u.H / std::max(g.vBin, 1u));
      plan.pixels = uint64_t{plan.width} * plan.height;
      plan.bytes = plan.pixels * 2;
      return plan;
    }
  }
  return plan;
}

ImageRegions RegionsOf(const PixelGeometry& g) {
  const PixelPlan plan = PlanPixels(g);
  ImageRegions r;
  switch (plan.packing) {
    case PixelPacking::None:
      return r;
    case PixelPacking::Umbral16BE:
      // The overscan runs on from the image: the frame is one area. Binned in
      // the camera, no step leads back to the sensor.
      r.w = plan.width;
      r.h = plan.height;
      if (!CameraReadout(g) && !FourQuadrants(g)) {
        r.xStep = std::max(g.hBin, 1u);
        r.yStep = std::max(g.vBin, 1u);
      }
      return r;
    case PixelPacking::Words16LE:
      if (!WordsOfWholeFrame(g.sensor)) {
        r.w = plan.width;
        r.h = plan.height;
        r.xStep = std::max(g.hBin, 1u);
        r.yStep = std::max(g.vBin, 1u);
        return r;
      }
      [[fallthrough]];
    case PixelPacking::Words16Dummy12:
    case PixelPacking::Packed12:
    case PixelPacking::Interleaved12:
    case PixelPacking::Packed400:
    case PixelPacking::Hdr400:
    case PixelPacking::Packed13: {
      const Sizes b = BinnedSizes(g);
      r.pre = b.pre;
      r.w = b.w;
      r.preRows = b.preRows;
      r.h = b.h;
      r.xStep = std::max(g.hBin, 1u);
      r.yStep = std::max(g.vBin, 1u);
      return r;
    }
  }
  return r;
}

int64_t PackPixels(const PixelGeometry& g, const PixelPattern& pattern, uint8_t* out, uint64_t room) {
  if (!pattern) return -1;
  return PackPixelRows(
      g,
      [&pattern](uint32_t x0, uint32_t y, uint32_t gain, uint32_t count, uint16_t* values) {
        for (uint32_t i = 0; i < count; ++i) values[i] = pattern(x0 + i, y, gain);
      },
      out, room);
}

int64_t PackPixelRows(const PixelGeometry& g, const RowPattern& pattern, uint8_t* out, uint64_t room) {
  const PixelPlan plan = PlanPixels(g);
  if (plan.packing == PixelPacking::None || !pattern || out == nullptr || room < plan.bytes) return -1;
  const Sizes b = BinnedSizes(g);
  auto row = [&pattern](uint32_t x0, uint64_t y, uint32_t gain, uint64_t count, uint16_t* values) {
    pattern(x0, static_cast<uint32_t>(y), gain, static_cast<uint32_t>(count), values);
  };

  switch (plan.packing) {
    case PixelPacking::None:
      return -1;
    case PixelPacking::Packed12:
    case PixelPacking::Interleaved12: {
      // A reference line is one run across the frame width; an image line is
      // three runs (pre, image, post), each padded to a whole pair, so a line
      // with an odd run is longer than its pixels x 3 / 2 bytes.
      const uint64_t gains = plan.packing == PixelPacking::Interleaved12 ? 2 : 1;
      const uint64_t refLine = Run12(b.W);
      const uint64_t imageLine = Run12(b.pre) + Run12(b.w) + Run12(b.post);
      const uint64_t imageEnd = uint64_t{b.preRows} + b.h;
      auto offset = [&](uint64_t y) {
        const uint64_t pre = std::min<uint64_t>(y, b.preRows);
        const uint64_t image = std::min(y, imageEnd) - pre;
        return gains * (pre * refLine + image * imageLine + (y - pre - image) * refLine);
      };
      ForRowBands(b.H, plan.bytes, b.W, [&](uint64_t first, uint64_t end, uint16_t* values) {
        uint8_t* p = out + offset(first);
        for (uint64_t y = first; y < end; ++y) {
          const bool imageRow = y >= b.preRows && y < imageEnd;
          // Line 2y + g of the interleaved stream is row y of gain g.
          for (uint32_t gain = 0; gain < gains; ++gain) {
            row(0, y, gain, b.W, values);
            if (!imageRow) {
              p = PutRun12(p, values, b.W);
              continue;
            }
            p = PutRun12(p, values, b.pre);
            p = PutRun12(p, values + b.pre, b.w);
            p = PutRun12(p, values + b.pre + b.w, b.post);
          }
        }
      });
      break;
    }
    case PixelPacking::Packed400:
    case PixelPacking::Hdr400: {
      const Lines400 l = Lines400Of(g, b);
      const uint64_t lineWidth = uint64_t{b.pre} + b.w;
      ForRowBands(b.H, plan.bytes, b.W, [&](uint64_t first, uint64_t end, uint16_t* values) {
        for (uint64_t y = first; y < end; ++y) {
          for (uint32_t gain = 0; gain < l.gains; ++gain) {
            const uint64_t j = y * l.gains + gain;
            uint8_t* p = out + l.Offset(j);
            row(0, y, gain, lineWidth, values);
            p = PutRun12(p, values, b.pre);
            p = PutRun12(p, values + b.pre, b.w);
            if (j % 2 == 1 && j / 2 < l.runs) {
              // The pair's run: the low gain of its first row.
              row(static_cast<uint32_t>(lineWidth), (j - 1) / l.gains, 0, b.post, values);
              PutDense12(p, values, b.post);
            }
          }
        }
      });
      break;
    }
    case PixelPacking::Packed13: {
      // One bit stream across the rows, most significant bit first.
      std::vector<uint16_t> values(plan.width + 1);
      uint8_t* p = out;
      uint64_t acc = 0;
      unsigned bits = 0;
      for (uint64_t y = 0; y < plan.height; ++y) {
        row(0, y, 0, plan.width, values.data());
        for (uint32_t x = 0; x < plan.width; ++x) {
          acc = acc << 13 | (values[x] & 0x1FFFu);
          for (bits += 13; bits >= 8; bits -= 8) *p++ = static_cast<uint8_t>(acc >> (bits - 8));
        }
      }
      if (bits > 0) *p = static_cast<uint8_t>(acc << (8 - bits));
      break;
    }
    case PixelPacking::Words16LE: {
      // Pixel i sits at column i % width of row i / width; the last row may be partial.
      const uint64_t width = std::max<uint64_t>(plan.width, 1);
      const uint64_t rows = (plan.pixels + width - 1) / width;
      ForRowBands(rows, plan.bytes, width, [&](uint64_t first, uint64_t end, uint16_t* values) {
        for (uint64_t y = first; y < end; ++y) {
          const uint64_t count = std::min(width, plan.pixels - y * width);
          row(0, y, 0, count, values);
          PutWordsLE(out + 2 * y * width, values, count);
        }
      });
      break;
    }
    case PixelPacking::Words16Dummy12: {
      // Every row, reference rows too: its words, then its dummy run.
      const uint64_t words = uint64_t{b.pre} + b.w;
      const uint64_t line = 2 * words + Dense12(b.post);
      ForRowBands(b.H, plan.bytes, b.W, [&](uint64_t first, uint64_t end, uint16_t* values) {
        for (uint64_t y = first; y < end; ++y) {
          row(0, y, 0, b.W, values);
          PutDense12(PutWordsLE(out + y * line, values, words), values + words, b.post);
        }
      });
      break;
    }
    case PixelPacking::Umbral16BE: {
      const uint64_t W = plan.width;
      const uint64_t H = plan.height;
      if (FourQuadrants(g)) {
        // Each source line pair carries a top row and its mirror row from the
        // bottom; each line holds the left quadrant's row, then the right
        // quadrant's read from the far edge inwards (an odd width sends a 0
        // in the middle).
        const uint64_t half = W / 2;
        ForRowBands(H / 2, plan.bytes, W, [&](uint64_t first, uint64_t end, uint16_t* values) {
          for (uint64_t i = first; i < end; ++i) {
            for (uint64_t k = 0; k < 2; ++k) {
              const uint64_t y = k == 0 ? i : H - 1 - i;
              row(0, y, 0, W, values);
              uint8_t* p = out + (2 * i + k) * W * 2;
              for (uint64_t c = 0; c < half; ++c) PutBE(p + 2 * c, values[c]);
              for (uint64_t c = 0; c < half; ++c) PutBE(p + 2 * (half + c), values[W - 1 - c]);
              if (W & 1) PutBE(p + 2 * (W - 1), 0);
            }
          }
        });
      } else {
        // The amplifier's lines in its own order: from its edge of the sensor.
        // The first amplifier read names it.
        umbral::Amplifier amp = umbral::Amplifier::LowerRight;
        if (CameraReadout(g)) {
          amp = g.umbral.SingleAmplifier();
        } else if (g.quadrants & kQuadrantUL) {
          amp = umbral::Amplifier::UpperLeft;
        } else if (g.quadrants & kQuadrantUR) {
          amp = umbral::Amplifier::UpperRight;
        } else if (g.quadrants & kQuadrantLL) {
          amp = umbral::Amplifier::LowerLeft;
        }
        const bool mirrorX = amp == umbral::Amplifier::UpperRight || amp == umbral::Amplifier::LowerRight;
        const bool mirrorY = amp == umbral::Amplifier::LowerLeft || amp == umbral::Amplifier::LowerRight;
        ForRowBands(H, plan.bytes, W, [&](uint64_t first, uint64_t end, uint16_t* values) {
          for (uint64_t i = first; i < end; ++i) {
            row(0, mirrorY ? H - 1 - i : i, 0, W, values);
            uint8_t* p = out + i * W * 2;
            for (uint64_t j = 0; j < W; ++j) PutBE(p + 2 * j, values[mirrorX ? W - 1 - j : j]);
          }
        });
      }
      break;
    }
  }
  return static_cast<int64_t>(plan.bytes);
}

std::vector<uint8_t> PackPixels(const PixelGeometry& geometry, const PixelPattern& pattern) {
  const PixelPlan plan = PlanPixels(geometry);
  if (plan.packing == PixelPacking::None) return {};
  std::vector<uint8_t> bytes(plan.bytes);
  if (PackPixels(geometry, pattern, bytes.data(), bytes.size()) < 0) return {};
  return bytes;
}

}  // namespace kvrxsim
