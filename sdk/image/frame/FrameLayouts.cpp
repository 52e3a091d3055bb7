/*
 * Turns the raw bytes of a sensor frame into 16-bit pixels of a low image and, in some layouts, a
 * high one. The geometry supplies binned counts, a layout's needs function derives buffer sizes
 * from them, and the matching unpack function expects buffers of at least those sizes. The
 * functions that take a row range work out their source and output positions from the row number,
 * so separate ranges write separate output rows. Image rows are handed to the statistics sinks
 * once they have been unpacked.
 */
#include "FrameLayouts.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "PixelUnpack.h"

namespace kvrx {
namespace {

// Rounds up, so a partial last bin counts as one: 5 pixels at bin 2 give 3. A bin of 0 acts like
// 1, which also keeps the division valid.
uint64_t Binned(uint64_t count, uint64_t bin) { return bin <= 1 ? count : (count + bin - 1) / bin; }

// Each run is padded to whole pairs by itself. With pre 3, w 4 and post 3 the line takes 6 + 6 + 6
// = 18 bytes, where a single run of 10 pixels would take 15.
uint64_t ImageLineBytes(const FrameGeometry& g) {
  return Packed12Bytes(g.pre) + Packed12Bytes(g.w) + Packed12Bytes(g.post);
}

// One image line of the 12-bit forms: three runs into one output row.
const uint8_t* UnpackImageLine(const FrameGeometry& g, const uint8_t* src, uint16_t* row) {
  Unpack12(src, row, g.pre);
  src += Packed12Bytes(g.pre);
  Unpack12(src, row + g.pre, g.w);
  src += Packed12Bytes(g.w);
  Unpack12(src, row + g.pre + g.w, g.post);
  return src + Packed12Bytes(g.post);
}

bool IsImageLine(const FrameGeometry& g, uint64_t r) { return r >= g.preRows && r < g.preRows + g.h; }

// Bytes of the first r lines of one image of the 12-bit forms.
uint64_t LinesOffset(const FrameGeometry& g, uint64_t r) {
  // Splits r into leading reference rows, image rows and the rest, because the two kinds of line
  // can differ in length. With preRows 2, h 10 and r 13, pre is 2 and image is 10, so 3 reference
  // lines and 10 image lines are skipped.
  const uint64_t pre = std::min(r, g.preRows);
  const uint64_t image = std::min(r - pre, g.h);
  return (r - image) * Packed12Bytes(g.W) + image * ImageLineBytes(g);
}

// The image rows of an unpacked image to its statistics: in a whole frame
// they lie among the reference rows and pixels, else they are the image.
void AddImageRows(const FrameGeometry& g, const uint16_t* image, uint64_t pixels, bool wholeFrame, RowSink* sink) {
  if (sink == nullptr) return;
  const uint64_t stride = wholeFrame ? g.W : g.w;
  // In a whole frame the first image pixel lies behind preRows full rows and pre pixels: with
  // preRows 2, W 12 and pre 1 it is pixel 25.
  const uint64_t first = wholeFrame ? g.preRows * g.W + g.pre : 0;
  for (uint64_t i = 0; i < g.h; ++i) {
    const uint64_t start = first + i * stride;
    // The pixel count is given apart from the geometry, so the rows end at the first one that
    // would reach past the unpacked pixels.
    if (start + g.w > pixels) break;
    sink->AddRow(image + start, g.w, 0, static_cast<uint32_t>(i));
  }
}

}  // namespace

// Each part is binned by itself and the totals are sums of the binned parts, so W can exceed the
// binned W0: 5 image pixels and 1 pre pixel at bin 2 give 3 + 1 = 4, not 3. The unpackers step
// through rows of this W.
FrameGeometry FrameGeometry::Make(uint64_t imageWidth, uint64_t imageHeight, uint64_t preRowRefPixels,
                                  uint64_t postRowRefPixels, uint64_t preRefRows, uint64_t postRefRows, uint64_t hBin,
                                  uint64_t vBin) {
  FrameGeometry g;
  g.w0 = imageWidth;
  g.h0 = imageHeight;
  g.pre0 = preRowRefPixels;
  g.post0 = postRowRefPixels;
  g.preRows0 = preRefRows;
  g.postRows0 = postRefRows;
  g.W0 = g.w0 + g.pre0 + g.post0;
  g.H0 = g.h0 + g.preRows0 + g.postRows0;
  g.w = Binned(imageWidth, hBin);
  g.h = Binned(imageHeight, vBin);
  g.pre = Binned(preRowRefPixels, hBin);
  g.post = Binned(postRowRefPixels, hBin);
  g.preRows = Binned(preRefRows, vBin);
  g.postRows = Binned(postRefRows, vBin);
  g.W = g.w + g.pre + g.post;
  g.H = g.h + g.preRows + g.postRows;
  g.xBin = hBin > 1 ? hBin : 1;
  g.yBin = vBin > 1 ? vBin : 1;
  return g;
}

LayoutNeeds Packed12Needs(const FrameGeometry& g) {
  LayoutNeeds n;
  n.sourceBytes = (g.preRows + g.postRows) * Packed12Bytes(g.W) + g.h * ImageLineBytes(g);
  n.lowPixels = g.W * g.H;
  return n;
}

void UnpackPacked12(const FrameGeometry& g, const uint8_t* src, const GainTargets& t) {
  UnpackPacked12Rows(g, src, t, 0, g.H);
}

void UnpackPacked12Rows(const FrameGeometry& g, const uint8_t* src, const GainTargets& t, uint64_t first,
                        uint64_t end) {
  const uint64_t refLine = Packed12Bytes(g.W);
  // Source and output must skip the same rows, but source lines have two lengths while output rows
  // are always W pixels.
  src += LinesOffset(g, first);
  uint16_t* row = t.low + first * g.W;
  for (uint64_t r = first; r < end; ++r, row += g.W) {
    if (!IsImageLine(g, r)) {
      Unpack12(src, row, g.W);
      src += refLine;
      continue;
    }
    src = UnpackImageLine(g, src, row);
    if (t.lowStats) t.lowStats->AddRow(row + g.pre, g.w, 0, static_cast<uint32_t>(r - g.preRows));
  }
}

LayoutNeeds Interleaved12Needs(const FrameGeometry& g) {
  LayoutNeeds n;
  n.sourceBytes = 2 * ((g.preRows + g.postRows) * Packed12Bytes(g.W) + g.h * ImageLineBytes(g));
  n.lowPixels = n.highPixels = g.W * g.H;
  return n;
}

void UnpackInterleaved12(const FrameGeometry& g, const uint8_t* src, const GainTargets& t) {
  UnpackInterleaved12Rows(g, src, t, 0, g.H);
}

void UnpackInterleaved12Rows(const FrameGeometry& g, const uint8_t* src, const GainTargets& t, uint64_t first,
                             uint64_t end) {
  const uint64_t refLine = Packed12Bytes(g.W);
  // Both gains use the same line lengths, so the rows before this one take twice the bytes of a
  // single image.
  src += 2 * LinesOffset(g, first);
  uint16_t* low = t.low + first * g.W;
  uint16_t* high = t.high + first * g.W;
  for (uint64_t r = first; r < end; ++r, low += g.W, high += g.W) {
    if (!IsImageLine(g, r)) {
      Unpack12(src, low, g.W);
      Unpack12(src + refLine, high, g.W);
      src += 2 * refLine;
      continue;
    }
    const auto i = static_cast<uint32_t>(r - g.preRows);
    src = UnpackImageLine(g, src, low);
    // Sink rows are numbered by interleaved line: image row 3 is row 6 for the low sink and row 7
    // for the high one.
    if (t.lowStats) t.lowStats->AddRow(low + g.pre, g.w, 0, 2 * i);
    src = UnpackImageLine(g, src, high);
    if (t.highStats) t.highStats->AddRow(high + g.pre, g.w, 0, 2 * i + 1);
  }
}

namespace {

struct Lines400 {
  uint64_t gains = 1, line = 0, dummy = 0, runs = 0;
  // Start of line j, counted over both gains. Each earlier pair adds a dummy run, up to the limit
  // of runs. An HDR frame of 5 rows has 10 lines but 4 runs, so Offset(10), its total size, is 10
  // lines plus 4 runs.
  uint64_t Offset(uint64_t j) const { return j * line + std::min(j / 2, runs) * dummy; }
};

Lines400 Lines400Of(const FrameGeometry& g, bool hdr) {
  Lines400 l;
  l.gains = hdr ? 2 : 1;
  l.line = Packed12Bytes(g.pre) + Packed12Bytes(g.w);
  // When this fails, dummy and runs stay 0, the lines follow each other directly and the unpacker
  // fills the dummy columns with zeros.
  if (g.xBin == 1 && g.yBin == 1 && g.post != 0) {
    l.dummy = Dense12Bytes(g.post);
    l.runs = l.gains * (g.H / 2);
  }
  return l;
}

}  // namespace

LayoutNeeds Lines400Needs(const FrameGeometry& g, bool hdr) {
  const Lines400 l = Lines400Of(g, hdr);
  LayoutNeeds n;
  n.sourceBytes = l.Offset(l.gains * g.H);
  n.lowPixels = g.W * g.H;
  n.highPixels = hdr ? n.lowPixels : 0;
  return n;
}

void UnpackLines400Rows(const FrameGeometry& g, bool hdr, const uint8_t* src, const GainTargets& t, uint64_t first,
                        uint64_t end) {
  const Lines400 l = Lines400Of(g, hdr);
  for (uint64_t r = first; r < end; ++r) {
    for (uint64_t gain = 0; gain < l.gains; ++gain) {
      // The high image is touched only with HDR, when gains is 2.
      uint16_t* row = (gain == 0 ? t.low : t.high) + r * g.W;
      const uint8_t* p = src + l.Offset(r * l.gains + gain);
      Unpack12(p, row, g.pre);
      Unpack12(p + Packed12Bytes(g.pre), row + g.pre, g.w);
      // The run of this row's pair: after the pair's second line.
      const uint64_t pair = (r * l.gains + gain) / 2;
      uint16_t* dummy = row + g.pre + g.w;
      if (pair < l.runs) {
        Unpack12(src + l.Offset(2 * pair + 1) + l.line, dummy, g.post);
      } else {
        // The needs count these columns as written, so they are cleared and do not keep what the
        // buffer held before.
        std::fill_n(dummy, g.post, uint16_t{0});
      }
      if (!IsImageLine(g, r)) continue;
      const auto i = static_cast<uint32_t>(r - g.preRows);
      RowSink* sink = gain == 0 ? t.lowStats : t.highStats;
      if (sink) sink->AddRow(row + g.pre, g.w, 0, hdr ? static_cast<uint32_t>(2 * i + gain) : i);
    }
  }
}

LayoutNeeds Packed13Needs(uint64_t pixels) {
  LayoutNeeds n;
  n.sourceBytes = Packed13Bytes(pixels);
  n.lowPixels = pixels;
  return n;
}

// The pixels form one run without padding at row ends, so they are unpacked in one call and the
// image rows are picked out afterwards.
void UnpackPacked13(const FrameGeometry& g, const uint8_t* src, uint64_t pixels, const GainTargets& t) {
  Unpack13(src, t.low, pixels);
  AddImageRows(g, t.low, pixels, true, t.lowStats);
}

LayoutNeeds Words16Needs(uint64_t pixels) {
  LayoutNeeds n;
  n.sourceBytes = pixels * 2;
  n.lowPixels = pixels;
  return n;
}

void UnpackWords16(const FrameGeometry& g, const uint8_t* src, uint64_t pixels, bool wholeFrame, const GainTargets& t) {
  Copy16LE(src, t.low, pixels);
  // wholeFrame changes only where the statistics find the image rows; the copy is the same either
  // way.
  AddImageRows(g, t.low, pixels, wholeFrame, t.lowStats);
}

LayoutNeeds Words16Dense12Needs(const FrameGeometry& g) {
  LayoutNeeds n;
  // Reference and image rows have the same length here. With 8 words and 3 dummy pixels a row
  // takes 16 + 5 = 21 bytes, as the odd dense run ends in two bytes.
  n.sourceBytes = g.H * (2 * (g.pre + g.w) + Dense12Bytes(g.post));
  n.lowPixels = g.W * g.H;
  return n;
}

void UnpackWords16Dense12(const FrameGeometry& g, const uint8_t* src, const GainTargets& t) {
  const uint64_t words = g.pre + g.w;
  uint16_t* row = t.low;
  for (uint64_t r = 0; r < g.H; ++r, row += g.W) {
    Copy16LE(src, row, words);
    src += 2 * words;
    Unpack12(src, row + words, g.post);
    src += Dense12Bytes(g.post);
    if (t.lowStats && IsImageLine(g, r)) t.lowStats->AddRow(row + g.pre, g.w, 0, static_cast<uint32_t>(r - g.preRows));
  }
}

LayoutNeeds VendorNeeds(uint64_t pixels, uint32_t bits, bool pair) {
  LayoutNeeds n;
  // These depths must match the cases of UnpackVendorPixels, or the sizes stated would not fit
  // what is read and written.
  if (bits != 8 && bits != 10 && bits != 12 && bits != 16) return n;
  // Rounds up once over both images, since the second continues the first's packing: 5 pixels at
  // 10 bits take 7 bytes, a pair of such images 13 and not 14.
  n.sourceBytes = ((pair ? 2 : 1) * pixels * bits + 7) / 8;
  n.lowPixels = pixels;
  n.highPixels = pair ? pixels : 0;
  return n;
}

namespace {

// False means that nothing was written, so the caller must not pass the image on to the
// statistics.
bool UnpackVendorPixels(const uint8_t* src, uint16_t* dst, uint64_t pixels, uint32_t bits) {
  switch (bits) {
    case 8:
      Widen8(src, dst, pixels);
      return true;
    case 10:
      Unpack10(src, dst, pixels);
      return true;
    case 12:
      // An odd count's last pixel takes the two bytes its bits reach.
      Unpack12(src, dst, pixels);
      return true;
    case 16:
      Copy16LE(src, dst, pixels);
      return true;
    default:
      return false;
  }
}

}  // namespace

// With pair set, a temporary for both images is allocated, which can throw std::bad_alloc before
// either image is written.
void UnpackVendor(const FrameGeometry& g, const uint8_t* src, uint64_t pixels, uint32_t bits, bool pair,
                  const GainTargets& t) {
  if (!pair) {
    if (UnpackVendorPixels(src, t.low, pixels, bits)) AddImageRows(g, t.low, pixels, false, t.lowStats);
    return;
  }
  // The packing runs on from the first image into the second, which may start
  // inside a pixel group: both are unpacked as one run, then split.
  std::vector<uint16_t> both(pixels * 2);
  if (!UnpackVendorPixels(src, both.data(), pixels * 2, bits)) return;
  std::copy(both.begin(), both.begin() + static_cast<std::ptrdiff_t>(pixels), t.low);
  std::copy(both.begin() + static_cast<std::ptrdiff_t>(pixels), both.end(), t.high);
  AddImageRows(g, t.low, pixels, false, t.lowStats);
  AddImageRows(g, t.high, pixels, false, t.highStats);
}

UmbralGeometry UmbralGeometry::Make(uint64_t columns, uint64_t n, uint64_t pre, uint64_t post, uint64_t xBin,
                                    uint64_t yBin, Quadrants q) {
  const uint64_t x = xBin == 0 ? 1 : xBin;
  const uint64_t y = yBin == 0 ? 1 : yBin;
  UmbralGeometry u;
  u.four = q.All();
  if (u.four) {
    // Rounding comes before doubling, which keeps the width even so that the unpacker can split
    // each line into equal halves: 1024 columns and 5 pre pixels at bin 2 give 2 x 515 = 1030.
    u.width = 2 * Binned(columns + pre, x);
    u.height = 2 * Binned(n, y);
  } else {
    // The post pixels start a bin of their own: 10 columns, 1 pre and 3 post pixels at bin 2 give
    // 6 + 2 = 8, not 7.
    u.width = Binned(columns + pre, x) + Binned(post, x);
    u.height = Binned(n, y);
  }
  return u;
}

LayoutNeeds UmbralNeeds(const UmbralGeometry& u) {
  LayoutNeeds n;
  n.lowPixels = u.Pixels();
  n.sourceBytes = n.lowPixels * 2;
  return n;
}

void UnpackUmbral(const UmbralGeometry& u, Quadrants q, const uint8_t* src, const GainTargets& t) {
  UnpackUmbralRows(u, q, src, t, 0, u.height);
}

void UnpackUmbralRows(const UmbralGeometry& u, Quadrants q, const uint8_t* src, const GainTargets& t, uint64_t first,
                      uint64_t end) {
  const uint64_t W = u.width;
  const uint64_t H = u.height;
  uint16_t* const out = t.low;
  if (W == 0 || H == 0) return;
  const uint64_t lineBytes = W * 2;
  if (u.four) {
    // Source line pair i carries image row i and its mirror row H - 1 - i;
    // the second half of each line runs from the right edge inwards. Each
    // image row comes from one line, so rows stand alone.
    const uint64_t half = W / 2;
    for (uint64_t r = first; r < end; ++r) {
      const uint64_t line = r < H / 2 ? 2 * r : 2 * (H - 1 - r) + 1;
      const uint8_t* p = src + line * lineBytes;
      uint16_t* row = out + r * W;
      Copy16BE(p, row, half);
      // The destination is the row's last pixel, as this half is stored backwards from the right
      // edge to the middle.
      Copy16BEReversed(p + half * 2, row + W - 1, half);
      if (t.lowStats) t.lowStats->AddRow(row, W, 0, static_cast<uint32_t>(r));
    }
    return;
  }
  // The first flag in the order UL, UR, LL, LR decides the orientation; the
  // rows are the amplifier's, in the order it sent them.
  const bool mirrorX = !q.ul && (q.ur || !q.ll);  // UR or LR
  const bool mirrorY = !q.ul && !q.ur;            // LL or LR
  for (uint64_t i = first; i < end; ++i) {
    const uint8_t* p = src + i * lineBytes;
    // The row range counts amplifier rows, so with mirrorY the first range fills the bottom of the
    // image; ranges still do not overlap.
    uint16_t* row = out + (mirrorY ? H - 1 - i : i) * W;
    if (mirrorX) {
      Copy16BEReversed(p, row + W - 1, W);
      // Statistics keep the amplifier's order, not the image's: with H 100 and both mirrors,
      // amplifier row 0 is stored in image row 99 but counted as row 0, its pixels taken from the
      // right end.
      if (t.lowStats) t.lowStats->AddRowReversed(row, W, 0, static_cast<uint32_t>(i));
    } else {
      Copy16BE(p, row, W);
      if (t.lowStats) t.lowStats->AddRow(row, W, 0, static_cast<uint32_t>(i));
    }
  }
}

}  // namespace kvrx
