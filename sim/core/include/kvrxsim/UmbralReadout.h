// The Umbral CCD cameras' own readout: the FPGA reads the sensor through one
// amplifier or all four (register 0xAF), over the row window of registers
// 0xAD and 0xAE, bins the charge of each bin itself (factors in 0x31, the
// first, possibly partial, bin in 0xAB) and sends as many binned pixels and
// lines as register 0xAC says. The frame is timed by the pixel clock, clocks
// per pixel and row delay of TPC_SELECT (0x10), the vertical delays (0x87 to
// 0x8A) and the shutter delays (0x38).
//
// Choices where the camera's inner working is open:
// - Readout bits: 8 the upper-left amplifier, 4 upper-right, 2 lower-left,
//   1 lower-right (the meta-data block's quadrant flags are these bits in the
//   same order, shifted up by two). Upper amplifiers count window rows from
//   the top edge, lower ones from the bottom edge. With one amplifier and more
//   than one bit set, the first of upper-left, upper-right, lower-left,
//   lower-right reads.
// - Each amplifier reads its pre dummy pixels first, then the image columns
//   from its own edge inwards; one amplifier reads the whole row, then the
//   post dummy pixels, binned on their own. With four amplifiers no post
//   dummy pixels are read.
// - A binned pixel is the mean of its bin's pixels (integer division). A
//   first bin of 0 or wider than the factor is a whole bin.
// - Lines are as long as the binning makes them; the frame is as long as
//   register 0xAC says (bits per pixel x its two halves / 8, rounded up, four
//   times with four amplifiers), cut or filled with zeros to that, and never
//   longer than an unbinned readout of the whole sensor.
// - The frame takes open delay + exposure + positive close delay + readout,
//   the readout being (columns x clocks per pixel / pixel clock + row delay +
//   vertical delays) x rows over the full sensor (a quadrant of it with four
//   amplifiers), whatever the binning and window.
// - The meta-data block carries the sensor size (HorizontalPixels and
//   VerticalPixels), the columns one amplifier line covers (ImageStartColumn
//   0 to ImageStopColumn: W / 2 - 1 with four amplifiers, else W - 1), the row
//   window read (ImageStartRow and ImageStopRow from registers 0xAD and 0xAE,
//   the stop row no further than the sensor's far edge, or its centre with
//   four amplifiers), the factors of 0x31 as the register holds them, the dummy pixels,
//   no reference rows and the quadrant flags. CONFIG's binning fields stay as
//   they are: 0x31 is not mirrored there.
#pragma once

#include <cstdint>
#include <functional>

#include "kvrxsim/Geometry.h"

namespace kvrxsim::umbral {

// Readout register values.
inline constexpr uint32_t kReadoutUpperLeft = 0x8;
inline constexpr uint32_t kReadoutUpperRight = 0x4;
inline constexpr uint32_t kReadoutLowerLeft = 0x2;
inline constexpr uint32_t kReadoutLowerRight = 0x1;
inline constexpr uint32_t kReadoutAll = 0xF;
inline constexpr uint32_t kReadoutMask = 0xF;

enum class Amplifier : uint8_t { UpperLeft, UpperRight, LowerLeft, LowerRight };

// One readout as the registers set it up.
struct Readout {
  uint32_t sensorWidth = 0;                 // W
  uint32_t sensorHeight = 0;                // H
  uint32_t readout = 0;                     // register 0xAF bits 0-3
  uint32_t xBin = 1, yBin = 1;              // register 0x31, a 0 factor read as 1
  uint32_t rawXBin = 1, rawYBin = 1;        // register 0x31 as it holds them
  uint32_t firstBinX = 1, firstBinY = 1;    // register 0xAB, limited to a whole bin
  uint32_t startRow = 0, stopRow = 0;       // registers 0xAD and 0xAE, bits 16-31
  uint32_t pre = 0, post = 0;               // row dummy pixels
  uint32_t sentColumns = 0, sentLines = 0;  // register 0xAC
  uint32_t bitsPerPixel = 16;               // CONFIG bits 0-3 + 1

  bool FourAmplifiers() const { return readout == kReadoutAll; }
  // No amplifier at all: nothing is read.
  bool Reads() const { return readout != 0; }
  Amplifier SingleAmplifier() const;
  // Window rows (0 when the stop row lies before the start row).
  uint32_t Rows() const { return stopRow >= startRow ? stopRow - startRow + 1 : 0; }
  // Columns of one amplifier line before the post dummy pixels: pre dummy
  // pixels and the image columns.
  uint32_t LineColumns() const;
  // Binned pixels of one amplifier line and binned lines, as the camera's
  // binning makes them (post dummy pixels included).
  uint32_t BinnedColumns() const;
  uint32_t BinnedLines() const;
  // The unpacked image: four quadrant images side by side and one above the
  // other, or the one amplifier's image.
  uint32_t ImageWidth() const { return FourAmplifiers() ? 2 * BinnedColumns() : BinnedColumns(); }
  uint32_t ImageHeight() const { return FourAmplifiers() ? 2 * BinnedLines() : BinnedLines(); }
  // The quadrant flags of the meta-data block's second control byte.
  uint8_t QuadrantFlags() const { return static_cast<uint8_t>((readout & kReadoutMask) << 2); }
};

Readout ReadReadout(geometry::Registers regs, const geometry::SensorFacts& facts);
// Bytes of pixel data the camera sends (the meta-data block not included).
uint64_t PixelBytes(const Readout& readout);
// Readout time in nanoseconds from TPC_SELECT and the vertical delays.
uint64_t ReadoutNs(geometry::Registers regs, const geometry::SensorFacts& facts);
// The whole frame time after the exposure starts: open delay, exposure,
// positive close delay and readout.
uint64_t FrameNs(geometry::Registers regs, const geometry::SensorFacts& facts, uint64_t exposureNs);

// The registers of a full-frame readout through all four amplifiers, binning
// 1 x 1, as the camera starts.
void SetFullFrame(geometry::MutableRegisters regs, const geometry::SensorFacts& facts);

// Sensor columns from kDummyColumn on are the dummy pixels: pre dummy i at
// kDummyColumn + i, post dummy i at kDummyColumn + kPostDummyOffset + i.
inline constexpr uint32_t kDummyColumn = 0x10000;
inline constexpr uint32_t kPostDummyOffset = 0x8000;

// count pixels of a sensor row from column x0 on.
using SensorPattern = std::function<void(uint32_t x0, uint32_t row, uint32_t count, uint16_t* out)>;

// Row y of the unpacked image (ImageWidth() pixels) as the camera bins the
// sensor pattern: each pixel the mean of its bin, placed where the unpack puts
// it (four quadrant images mirrored about the centre, or the one amplifier's
// image turned to the sensor's orientation).
void BinnedRow(const Readout& readout, uint32_t y, const SensorPattern& pattern, uint16_t* out);
// Pixel (x, y) alone, at the cost of its bin only; 0 off the image.
uint16_t BinnedPixel(const Readout& readout, uint32_t x, uint32_t y, const SensorPattern& pattern);

}  // namespace kvrxsim::umbral
