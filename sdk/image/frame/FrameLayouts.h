// The frame layouts of the sensors: how the pixel data after the meta-data
// block maps onto the low-gain and high-gain images. Each layout first states
// what it needs (source bytes, pixels written), so that the frame checks its
// buffers before any byte is read or written.
#pragma once

#include <cstdint>

namespace kvrx {

// Where the image rows of a layout go for their statistics.
class RowSink {
 public:
  // count pixels of row y at columns x, x + 1, ... in memory order, or taken
  // from the end of the run backwards.
  virtual void AddRow(const uint16_t* pixels, uint64_t count, uint32_t x, uint32_t y) = 0;
  virtual void AddRowReversed(const uint16_t* pixels, uint64_t count, uint32_t x, uint32_t y) = 0;

 protected:
  ~RowSink() = default;
};

// Geometry of one frame in 64-bit counts. Binned: image w x h, pre and post
// reference pixels per row, reference rows before and after, frame W x H.
// The unbinned counts carry a 0 suffix.
struct FrameGeometry {
  uint64_t w = 0, h = 0, pre = 0, post = 0, preRows = 0, postRows = 0, W = 0, H = 0;
  uint64_t w0 = 0, h0 = 0, pre0 = 0, post0 = 0, preRows0 = 0, postRows0 = 0, W0 = 0, H0 = 0;
  uint64_t xBin = 1, yBin = 1;

  uint64_t FramePixels() const { return W * H; }
  uint64_t ImagePixels() const { return w * h; }
  uint64_t ImagePixelsUnbinned() const { return w0 * h0; }
  // Fills the derived counts from the image size, reference counts and binning.
  static FrameGeometry Make(uint64_t imageWidth, uint64_t imageHeight, uint64_t preRowRefPixels,
                            uint64_t postRowRefPixels, uint64_t preRefRows, uint64_t postRefRows, uint64_t hBin,
                            uint64_t vBin);
};

// What a layout reads and writes. The low and high counts are the pixels
// written from the start of each image; when dense is false the layout leaves
// holes among them.
struct LayoutNeeds {
  uint64_t sourceBytes = 0;
  uint64_t lowPixels = 0;
  uint64_t highPixels = 0;
  bool dense = true;
};

// Statistics go to the sinks given (null: none). A row handed to a sink is
// not written again by the layout.
struct GainTargets {
  uint16_t* low = nullptr;
  uint16_t* high = nullptr;
  RowSink* lowStats = nullptr;
  RowSink* highStats = nullptr;
};

// One image of 12-bit lines: preRows lines of W pixels; h lines of pre, w and
// post pixels, each a run of whole pairs; postRows lines of W pixels. Image
// pixels count at their image column and row.
// An image line is three runs, not one run of W pixels in W x 3 / 2 bytes
// rounded up: the two agree whenever pre, w and post are even (every line a
// region can be cut from), and where a count is odd the pair rule pads each
// run to a whole pair, as the camera packs it. The region extraction steps
// through the same lines.
LayoutNeeds Packed12Needs(const FrameGeometry& g);
void UnpackPacked12(const FrameGeometry& g, const uint8_t* src, const GainTargets& t);
// Frame rows [first, end) of the same layout (the whole frame's source and
// images), so that bands of rows can be unpacked side by side.
void UnpackPacked12Rows(const FrameGeometry& g, const uint8_t* src, const GainTargets& t, uint64_t first, uint64_t end);

// The same lines for both gains, alternating low, high. Image pixels count at
// their image column and at the row of their interleaved line.
LayoutNeeds Interleaved12Needs(const FrameGeometry& g);
void UnpackInterleaved12(const FrameGeometry& g, const uint8_t* src, const GainTargets& t);
// Frame rows [first, end), each a low and a high line.
void UnpackInterleaved12Rows(const FrameGeometry& g, const uint8_t* src, const GainTargets& t, uint64_t first,
                             uint64_t end);

// GSENSE400, binned: every row a line of pre and w pixels (two runs of whole
// pairs) per gain, the low line first with HDR. The post (dummy) pixels come
// as one dense run (an odd run ends with a half pair of two bytes) after each
// pair of lines, 2p and 2p + 1, while p is below the runs the frame size
// counts: rows / 2 without HDR and twice that with it, so that without HDR
// both rows of a pair and with HDR both images of a row carry the same run,
// and an odd last row carries none; a binned frame carries none at all. Dummy
// columns without a run are 0. Rows of W; image pixels count at their image
// column and, with HDR, at the row of their interleaved line.
LayoutNeeds Lines400Needs(const FrameGeometry& g, bool hdr);
// Frame rows [first, end) of the layout, so that bands of rows can be
// unpacked side by side.
void UnpackLines400Rows(const FrameGeometry& g, bool hdr, const uint8_t* src, const GainTargets& t, uint64_t first,
                        uint64_t end);

// pixels 13-bit pixels of the whole frame to the low image.
LayoutNeeds Packed13Needs(uint64_t pixels);
void UnpackPacked13(const FrameGeometry& g, const uint8_t* src, uint64_t pixels, const GainTargets& t);

// pixels little-endian words to the low image. Image pixels count at their
// image column and row: a whole frame's words (wholeFrame) are rows of W with
// the reference rows and pixels around the image, otherwise rows of w.
LayoutNeeds Words16Needs(uint64_t pixels);
void UnpackWords16(const FrameGeometry& g, const uint8_t* src, uint64_t pixels, bool wholeFrame, const GainTargets& t);

// GSENSE4040 at 16 bits with post (dummy) pixels, which the frame size counts
// at 12 bits. Every row, reference rows too, is its
// pre and image pixels as little-endian words, then its post pixels as one
// dense 12-bit run. Rows of W; image pixels count at their image column and row.
LayoutNeeds Words16Dense12Needs(const FrameGeometry& g);
void UnpackWords16Dense12(const FrameGeometry& g, const uint8_t* src, const GainTargets& t);

// The VQ line's packings, the image alone: pixels of bits (8, 10, 12 or 16)
// to the low image, the packed ones most significant bit first and running on
// across rows; a final partial group takes only the bytes its bits reach.
// Other bit counts need no bytes and unpack nothing.
// With pair a second image of as many pixels follows the first in the same
// packing (an HDR frame of the vendor's cameras); it goes to the high image.
LayoutNeeds VendorNeeds(uint64_t pixels, uint32_t bits, bool pair);
void UnpackVendor(const FrameGeometry& g, const uint8_t* src, uint64_t pixels, uint32_t bits, bool pair,
                  const GainTargets& t);

// Umbral CCDs: 16-bit big-endian words in the order of the readout quadrants
// (UL, UR, LL, LR flags). The camera reads whole sensor rows, binned by its
// own FPGA, a partial first bin giving one pixel of its own. Each amplifier
// line is its pre dummy pixels and its image columns (W/2 of them with all
// four amplifiers, (W/2) x 2 with one). All four: four quadrant images of
// ceil((W/2 + pre) / x) columns and ceil(n / y) rows (n the readout window's
// rows), sent as line pairs (a top row and its mirror row from the bottom,
// each the left quadrant, then the right one read from the far edge inwards)
// into an image twice as wide and high. One amplifier: one image of
// ceil(((W/2) x 2 + pre) / x) + ceil(post / x) columns and ceil(n / y) rows,
// in that amplifier's order.
struct Quadrants {
  bool ul = false, ur = false, ll = false, lr = false;
  bool Any() const { return ul || ur || ll || lr; }
  bool All() const { return ul && ur && ll && lr; }
};
struct UmbralGeometry {
  uint64_t width = 0;  // the unpacked image
  uint64_t height = 0;
  bool four = false;  // all four quadrants
  uint64_t Pixels() const { return width * height; }
  // columns: the image columns of one amplifier line; n: the rows of the
  // readout window; pre and post: the row dummy pixels; a binning factor of 0
  // counts as 1.
  static UmbralGeometry Make(uint64_t columns, uint64_t n, uint64_t pre, uint64_t post, uint64_t xBin, uint64_t yBin,
                             Quadrants q);
};
LayoutNeeds UmbralNeeds(const UmbralGeometry& u);
void UnpackUmbral(const UmbralGeometry& u, Quadrants q, const uint8_t* src, const GainTargets& t);
// Rows [first, end) of the same layout: image rows with four amplifiers, the
// amplifier's rows with one, so that bands of rows can be unpacked side by side.
void UnpackUmbralRows(const UmbralGeometry& u, Quadrants q, const uint8_t* src, const GainTargets& t, uint64_t first,
                      uint64_t end);

}  // namespace kvrx
