/*
 * Turns a pixel geometry into the byte stream of a frame, filled from a caller's pattern.
 * PlanPixels picks the packing and works out the frame size and byte count; PackPixels makes the
 * same plan, then writes to it. Their two switches mirror each other: a change to a layout's lines
 * or padding belongs in both, or the stream and its stated length part ways. Bit-packed forms go
 * through BitWriter, 16-bit forms straight into the buffer.
 */
#include "kvrxsim/PixelPacker.h"

namespace kvrxsim {
namespace {

// Rounds up, so a partial last bin counts: 2049 pixels by 2 give 1025. Factors 0 and 1 both mean
// unbinned. The sum is made in 64 bits because it could wrap in 32.
uint32_t Binned(uint32_t count, uint32_t bin) {
  if (bin <= 1) return count;
  return static_cast<uint32_t>((uint64_t{count} + bin - 1) / bin);
}

// Sizes the host unpacks into: binned, as the sensors send them, except where
// a layout is defined on the sensor's own counts.
struct Sizes {
  uint32_t w, h, pre, post, preRows, postRows;
  // Frame totals with the reference pixels and rows included; 64 bits hold the sum of three 32-bit
  // counts.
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

// For Hdr400 and Umbral16BE, whose layouts take no notice of the binning factors.
Sizes UnbinnedSizes(const PixelGeometry& g) {
  Sizes s{g.imageWidth, g.imageHeight, g.preRowRefPixels, g.postRowRefPixels, g.preRefRows, g.postRefRows, 0, 0};
  s.W = uint64_t{s.w} + s.pre + s.post;
  s.H = uint64_t{s.h} + s.preRows + s.postRows;
  return s;
}

PixelPacking PackingOf(const PixelGeometry& g) {
  const bool depth16 = g.dataBitDepth == 16;
  switch (g.sensor) {
    case PixelSensor::GSense400:
      return g.hdr ? PixelPacking::Hdr400 : PixelPacking::Packed12;
    case PixelSensor::GSense2020:
      // HDR is tested first, so it wins over both multiple sampling and bit depth.
      if (g.hdr) return PixelPacking::Interleaved12;
      if (g.correlatedMultipleSample) return depth16 ? PixelPacking::Words16LE : PixelPacking::Packed13;
      return depth16 ? PixelPacking::Words16LE : PixelPacking::Packed12;
    case PixelSensor::GSense4040:
      if (g.hdr) return PixelPacking::Interleaved12;
      return depth16 ? PixelPacking::Words16LE : PixelPacking::Packed12;
    case PixelSensor::GSense6060:
      // 12 bits means two interleaved gains whatever the hdr flag says; 16 bits with hdr has no
      // packing.
      if (g.dataBitDepth == 12) return PixelPacking::Interleaved12;
      if (depth16 && !g.hdr) return PixelPacking::Words16LE;
      return PixelPacking::None;
    case PixelSensor::IMX183:
    case PixelSensor::VQ:
    case PixelSensor::Generic:
      return depth16 ? PixelPacking::Words16LE : PixelPacking::None;
    case PixelSensor::Umbral:
      // One quadrant bit is enough, and the bit depth is not looked at.
      return g.quadrants & kQuadrantsAll ? PixelPacking::Umbral16BE : PixelPacking::None;
  }
  return PixelPacking::None;
}

// Bytes of a 12-bit run: pixels go in pairs, an odd run is padded to a pair.
uint64_t Run12(uint64_t pixels) { return (pixels + 1) / 2 * 3; }

// MSB-first bit stream writer, bounded by its buffer.
class BitWriter {
 public:
  BitWriter(uint8_t* out, uint64_t size) : m_out(out), m_size(size) {}

  // Only sets bits and never clears them, so the buffer has to be zeroed beforehand. Two 12-bit
  // values 0xABC and 0xDEF come out as AB CD EF. Bits past the end of the buffer are dropped.
  void Put(uint32_t value, unsigned bits) {
    for (unsigned i = bits; i-- > 0;) {
      const uint64_t byte = m_bit >> 3;
      if (byte >= m_size) return;
      const uint8_t mask = static_cast<uint8_t>(0x80u >> (m_bit & 7));
      if ((value >> i) & 1u) m_out[byte] |= mask;
      ++m_bit;
    }
  }
  // Fills up an odd run with one zero pixel, which brings the next run back to a byte boundary and
  // matches the count of Run12.
  void PadToPair12(uint64_t pixelsInRun) {
    if (pixelsInRun & 1) Put(0, 12);
  }
  void AlignToByte() { m_bit = (m_bit + 7) & ~uint64_t{7}; }

 private:
  uint8_t* m_out;
  uint64_t m_size;
  uint64_t m_bit = 0;
};

}  // namespace

// A hash of position, gain and frame number: the same arguments give the same value, so a receiver
// can recompute any pixel. The arithmetic relies on unsigned wrap-around. The result is bits 8 to
// 23 of the hash; narrower packings keep its low bits.
uint16_t TestPattern(uint32_t x, uint32_t y, uint32_t gain, uint32_t frameNumber) {
  uint32_t h = x * 0x9E3779B1u;
  h ^= (y + 0x7F4A7C15u) * 0x85EBCA77u;
  h ^= (gain + 1u) * 0xC2B2AE3Du;
  h ^= (frameNumber + 0x165667B1u) * 0x27D4EB2Fu;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return static_cast<uint16_t>(h >> 8);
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
      // Each of the three runs is padded on its own, so an image line can be longer than a
      // reference line of the same width: 1 + 4 + 1 pixels take 3 + 6 + 3 = 12 bytes against 9.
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
      // Both gains are in the byte count, while pixels below counts one image.
      plan.bytes = 2 * ((uint64_t{b.preRows} + b.postRows) * refLine + uint64_t{b.h} * imageLine);
      plan.width = static_cast<uint32_t>(b.W);
      plan.height = static_cast<uint32_t>(b.H);
      plan.pixels = b.W * b.H;
      plan.twoGains = true;
      plan.valueBits = 12;
      return plan;
    }
    case PixelPacking::Hdr400: {
      const Sizes u = UnbinnedSizes(g);
      // A line has the image twice, once per gain, but the post pixels once, and no pre pixels: 4
      // image and 2 post pixels make 2 x 6 + 3 = 15 bytes.
      plan.bytes = u.H * (2 * Run12(u.w) + Run12(u.post));
      plan.width = u.w + u.post;
      plan.height = static_cast<uint32_t>(u.H);
      plan.pixels = uint64_t{plan.width} * plan.height;
      plan.twoGains = true;
      plan.valueBits = 12;
      return plan;
    }
    case PixelPacking::Packed13:
      plan.width = static_cast<uint32_t>(b.W);
      plan.height = static_cast<uint32_t>(b.H);
      plan.pixels = b.W * b.H;
      // Lines are not padded here; only the end of the frame is rounded up to a byte. Three pixels
      // are 39 bits, so 5 bytes.
      plan.bytes = (plan.pixels * 13 + 7) / 8;
      plan.valueBits = 13;
      return plan;
    case PixelPacking::Words16LE: {
      // The GSENSE families send the whole frame; the others the image alone.
      const bool wholeFrame = g.sensor == PixelSensor::GSense2020 || g.sensor == PixelSensor::GSense4040 ||
                              g.sensor == PixelSensor::GSense6060;
      plan.width = static_cast<uint32_t>(b.W);
      plan.height = static_cast<uint32_t>(b.H);
      plan.pixels = wholeFrame ? b.W * b.H : uint64_t{b.w} * b.h;
      plan.bytes = plan.pixels * 2;
      return plan;
    }
    case PixelPacking::Umbral16BE: {
      const Sizes u = UnbinnedSizes(g);
      plan.width = static_cast<uint32_t>(u.W);
      plan.height = static_cast<uint32_t>(u.H);
      if ((g.quadrants & kQuadrantsAll) == kQuadrantsAll) {
        // Lines go in pairs, so an odd height loses its middle row. An odd width keeps its filler
        // column in the bytes but not in the pixels: 5 x 4 gives 40 bytes and 16 pixels.
        plan.bytes = (u.H / 2) * 2 * u.W * 2;
        plan.pixels = (u.H / 2) * 2 * (u.W / 2) * 2;
      } else {
        plan.bytes = u.W * u.H * 2;
        plan.pixels = u.W * u.H;
      }
      return plan;
    }
  }
  return plan;
}

// Returns the bytes written, or -1 with the buffer untouched when there is no packing, no buffer
// or too little room. Bytes past the planned length are left alone.
int64_t PackPixels(const PixelGeometry& g, const PixelPattern& pattern, uint8_t* out, uint64_t room) {
  const PixelPlan plan = PlanPixels(g);
  if (plan.packing == PixelPacking::None || out == nullptr || room < plan.bytes) return -1;
  // BitWriter needs zeroed bytes to set its bits in.
  for (uint64_t i = 0; i < plan.bytes; ++i) out[i] = 0;

  const Sizes b = BinnedSizes(g);
  BitWriter bits(out, plan.bytes);
  auto put12 = [&](uint32_t x, uint32_t y, uint32_t gain) { bits.Put(pattern(x, y, gain) & 0x0FFFu, 12); };
  // A run of pixels x0 .. x0+count-1 of row y, padded to whole pairs.
  auto run12 = [&](uint32_t x0, uint64_t count, uint32_t y, uint32_t gain) {
    for (uint64_t i = 0; i < count; ++i) put12(static_cast<uint32_t>(x0 + i), y, gain);
    bits.PadToPair12(count);
  };
  // One line of the 12-bit forms: a reference line is one run across the
  // frame width; an image line is three runs (pre, image, post).
  auto line12 = [&](uint32_t y, uint32_t gain, bool imageLine) {
    if (!imageLine) {
      run12(0, b.W, y, gain);
      return;
    }
    run12(0, b.pre, y, gain);
    // The pattern is asked by frame column, so the image starts after the pre pixels.
    run12(b.pre, b.w, y, gain);
    run12(b.pre + b.w, b.post, y, gain);
  };

  switch (plan.packing) {
    case PixelPacking::None:
      return -1;
    case PixelPacking::Packed12:
      for (uint64_t y = 0; y < b.H; ++y) {
        const bool imageLine = y >= b.preRows && y < uint64_t{b.preRows} + b.h;
        line12(static_cast<uint32_t>(y), 0, imageLine);
      }
      break;
    case PixelPacking::Interleaved12:
      // Line k of the stream is row k/2 of the low (k even) or high (k odd) image.
      for (uint64_t k = 0; k < 2 * b.H; ++k) {
        const uint64_t y = k / 2;
        const bool imageLine = y >= b.preRows && y < uint64_t{b.preRows} + b.h;
        line12(static_cast<uint32_t>(y), static_cast<uint32_t>(k & 1), imageLine);
      }
      break;
    case PixelPacking::Hdr400: {
      const Sizes u = UnbinnedSizes(g);
      for (uint64_t y = 0; y < u.H; ++y) {
        const auto row = static_cast<uint32_t>(y);
        // The pattern's column 0 is the first image pixel here, and the post pixels follow at u.w.
        // They are sent once, with gain 0.
        run12(0, u.w, row, 0);
        run12(0, u.w, row, 1);
        run12(u.w, u.post, row, 0);
      }
      break;
    }
    case PixelPacking::Packed13:
      for (uint64_t i = 0; i < plan.pixels; ++i) {
        bits.Put(pattern(static_cast<uint32_t>(i % plan.width), static_cast<uint32_t>(i / plan.width), 0) & 0x1FFFu,
                 13);
      }
      bits.AlignToByte();
      break;
    case PixelPacking::Words16LE:
      for (uint64_t i = 0; i < plan.pixels; ++i) {
        const uint16_t v =
            pattern(static_cast<uint32_t>(i % plan.width), static_cast<uint32_t>(i / plan.width), 0);
        out[2 * i] = static_cast<uint8_t>(v);
        out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
      }
      break;
    case PixelPacking::Umbral16BE: {
      const uint32_t W = plan.width;
      const uint32_t H = plan.height;
      uint8_t* p = out;
      auto putBE = [&p](uint16_t v) {
        p[0] = static_cast<uint8_t>(v >> 8);
        p[1] = static_cast<uint8_t>(v);
        p += 2;
      };
      if ((g.quadrants & kQuadrantsAll) == kQuadrantsAll) {
        // Each source line pair carries a top row and its mirror row from the
        // bottom; each line holds the left half, then the right half read
        // from the far edge inwards.
        const uint32_t half = W / 2;
        // A height of 4 sends rows 0, 3, 1, 2.
        for (uint32_t i = 0; i < H / 2; ++i) {
          for (const uint32_t row : {i, H - 1 - i}) {
            for (uint32_t c = 0; c < W; ++c) {
              if (c < half) {
                putBE(pattern(c, row, 0));
              } else if (c < 2 * half) {
                // A width of 4 sends columns 0, 1, 3, 2.
                putBE(pattern(W - 1 - (c - half), row, 0));
              } else {
                // Reached only with an odd width: the middle column is not sent, and a zero fills
                // up the line.
                putBE(0);
              }
            }
          }
        }
      } else {
        bool mirrorX = false;
        bool mirrorY = false;
        // With several bits set, the first of UL, UR, LL decides. UL needs no mirroring, hence the
        // empty branch. The last branch can only be the remaining quadrant, as a geometry with
        // none set has no packing.
        if (g.quadrants & kQuadrantUL) {
        } else if (g.quadrants & kQuadrantUR) {
          mirrorX = true;
        } else if (g.quadrants & kQuadrantLL) {
          mirrorY = true;
        } else {
          mirrorX = mirrorY = true;
        }
        for (uint32_t i = 0; i < H; ++i) {
          for (uint32_t j = 0; j < W; ++j) {
            // A mirrored axis is walked from its far end: a width of 4 sends columns 3, 2, 1, 0.
            putBE(pattern(mirrorX ? W - 1 - j : j, mirrorY ? H - 1 - i : i, 0));
          }
        }
      }
      break;
    }
  }
  return static_cast<int64_t>(plan.bytes);
}

// An empty result stands for both a geometry without a packing and a frame of no bytes.
std::vector<uint8_t> PackPixels(const PixelGeometry& geometry, const PixelPattern& pattern) {
  const PixelPlan plan = PlanPixels(geometry);
  if (plan.packing == PixelPacking::None) return {};
  std::vector<uint8_t> bytes(plan.bytes);
  if (PackPixels(geometry, pattern, bytes.data(), bytes.size()) < 0) return {};
  return bytes;
}

}  // namespace kvrxsim
