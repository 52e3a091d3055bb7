// The camera side of the pixel data: packs a test pattern into the bytes that
// follow a frame's meta-data block, in the layout each sensor and mode sends.
// It is written from the sensors' layout tables alone, so that the host's
// unpackers are checked against an independent encoder.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "kvrxsim/UmbralReadout.h"

namespace kvrxsim {

enum class PixelSensor : uint8_t {
  GSense400,
  GSense2020,
  GSense4040,
  GSense6060,
  IMX183,
  VQ,
  Generic,
  Umbral,  // CCD230-42, CCD230-84, CCD4320
};

// How the pixels of a frame are laid out after the meta-data block.
enum class PixelPacking : uint8_t {
  None,            // this sensor has no layout for these settings
  Packed12,        // one image, 12-bit pairs, reference rows and row reference pixels
  Interleaved12,   // low and high lines alternating, 12-bit pairs
  Packed400,       // GSENSE400: 12-bit lines, one dummy run for each pair of lines
  Hdr400,          // GSENSE400 HDR: low line, high line, then their shared dummy run
  Packed13,        // eight 13-bit pixels in thirteen bytes
  Words16LE,       // 16-bit little-endian words
  Words16Dummy12,  // GSENSE4040: rows of 16-bit words, each followed by its dummy run at 12 bits
  Umbral16BE,      // 16-bit big-endian words in quadrant order, binned by the camera
};

// Readout quadrants of an Umbral CCD, as the meta-data block's second control
// byte carries them.
inline constexpr uint8_t kQuadrantUL = 0x20;
inline constexpr uint8_t kQuadrantUR = 0x10;
inline constexpr uint8_t kQuadrantLL = 0x08;
inline constexpr uint8_t kQuadrantLR = 0x04;
inline constexpr uint8_t kQuadrantsAll = kQuadrantUL | kQuadrantUR | kQuadrantLL | kQuadrantLR;

// The settings of one frame. All counts are unbinned, as the sensor has them;
// a binning factor of 0 counts as 1. The Umbral CCDs bin in the camera: their
// frames follow the readout alone.
struct PixelGeometry {
  PixelSensor sensor = PixelSensor::Generic;
  uint32_t imageWidth = 0;
  uint32_t imageHeight = 0;
  uint32_t preRowRefPixels = 0;   // reference pixels before each row
  uint32_t postRowRefPixels = 0;  // reference pixels after each row
  uint32_t preRefRows = 0;        // reference rows before the image
  uint32_t postRefRows = 0;       // reference rows after the image
  uint32_t hBin = 1;
  uint32_t vBin = 1;
  uint32_t dataBitDepth = 12;
  bool hdr = false;
  bool correlatedMultipleSample = false;  // GSENSE2020 only
  uint8_t quadrants = 0;                  // Umbral only: kQuadrant... bits
  umbral::Readout umbral;                 // Umbral only
};

// What a frame of these settings carries: its packing, the bytes of pixel data
// and the size of the image(s) the host unpacks them into. Pixel (x, y) of an
// unpacked image of gain g (0 low, 1 high) holds pattern(x, y, g), masked to
// the packing's pixel width; pixels the layout does not carry stay 0.
struct PixelPlan {
  PixelPacking packing = PixelPacking::None;
  uint64_t bytes = 0;        // pixel data after the meta-data block
  uint32_t width = 0;        // row length of the unpacked images
  uint32_t height = 0;       // rows of the unpacked images
  uint64_t pixels = 0;       // pixels per image the layout carries
  bool twoGains = false;     // a high-gain image is carried too
  uint32_t valueBits = 16;   // pixel width of the packing (12, 13 or 16)
  uint32_t dummyColumn = 0;  // Words16Dummy12: columns from here on are 12 bits wide
};

// The value of a pixel at column x and row y of the unpacked image of the
// given gain (0 low, 1 high).
using PixelPattern = std::function<uint16_t(uint32_t x, uint32_t y, uint32_t gain)>;
// The same pattern a run at a time: count pixels of row y from column x0 on.
// The packer asks for whole rows, so a pattern pays its call once per run.
using RowPattern = std::function<void(uint32_t x0, uint32_t y, uint32_t gain, uint32_t count, uint16_t* out)>;

// A deterministic, position-sensitive test pattern: neighbouring pixels, the
// two gains and successive frames all differ, so a misplaced pixel shows.
uint16_t TestPattern(uint32_t x, uint32_t y, uint32_t gain, uint32_t frameNumber);
// count pixels of TestPattern from column x0 on.
void TestPatternRow(uint32_t x0, uint32_t y, uint32_t gain, uint32_t frameNumber, uint32_t count, uint16_t* out);

PixelPlan PlanPixels(const PixelGeometry& geometry);

// Where the pixels of an unpacked image were read on the sensor: columns
// [pre, pre + w) and rows [preRows, preRows + h) are image pixels, each
// xStep and yStep sensor pixels from the next; the others are reference
// pixels and rows, which lie off the image.
struct ImageRegions {
  uint32_t pre = 0, w = 0;
  uint32_t preRows = 0, h = 0;
  uint32_t xStep = 1, yStep = 1;
};
ImageRegions RegionsOf(const PixelGeometry& geometry);

// Writes the pixel data of a frame into out. Returns the bytes written, or -1
// when the settings have no layout or room is shorter than the plan's bytes.
// The GSENSE400 forms send their post-row (dummy) pixels once for each pair
// of lines: both rows of the pair (without HDR) or both gains of the row
// (HDR) carry the same run, the low-gain pattern of the pair's first row.
// The run comes only as often as the frame size counts it (after the first
// rows / 2 pairs without HDR, after all but an odd last row with HDR) and not
// at all in binned frames, whose size has no room for whole runs; the
// dummy columns the camera does not send stay 0.
int64_t PackPixels(const PixelGeometry& geometry, const PixelPattern& pattern, uint8_t* out, uint64_t room);
std::vector<uint8_t> PackPixels(const PixelGeometry& geometry, const PixelPattern& pattern);
// The same by rows; the frame path packs this way. Large frames are packed in
// bands of rows side by side, so pattern must be safe to call from several
// threads at once.
int64_t PackPixelRows(const PixelGeometry& geometry, const RowPattern& pattern, uint8_t* out, uint64_t room);

}  // namespace kvrxsim
