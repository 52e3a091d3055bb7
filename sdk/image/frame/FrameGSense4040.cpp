#include "FrameGSense4040.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "ByteOrder.h"

#include "PixelUnpack.h"

int CFrameGSense4040::Unpack(unpacked_images_t* pRequest) {
  const CMetaData* m = Record();
  if (m == nullptr || Source() == nullptr || pRequest == nullptr) return -1;
  kvrx::FrameGeometry g;
  Geometry(&g);
  UnpackJob job;
  job.imagePixelsNeeded = g.ImagePixels();
  if (m->HDRMode) {
    job.layout = Layout::Interleaved12;
    job.darkLow = job.darkHigh = true;
  } else if (m->DataPixelBitDepth == 16) {
    // The dummy pixels travel at 12 bits whatever the image depth; a frame of
    // one image (high gain only) has room for no more.
    if (g.post != 0) {
      job.layout = Layout::Words16Dense12;
    } else {
      job.layout = Layout::Words16;
      job.pixels = g.FramePixels();
      job.wholeFrame = true;
    }
    job.darkLow = job.darkHigh = true;
  } else {
    job.layout = Layout::Packed12;
  }
  return RunUnpack(pRequest, job);
}

namespace {

// One line of a frame in its packing: 12-bit reference lines are one run of
// the frame width, 12-bit image lines three runs (pre, image, post) of whole
// pairs, 16-bit lines words with the post (dummy) pixels as a dense 12-bit run.
struct LineForm {
  bool words = false;
  uint64_t pre = 0, w = 0, post = 0;

  uint64_t Pixels() const { return pre + w + post; }
  uint64_t Bytes(bool image) const {
    if (words) return 2 * (pre + w) + kvrx::Dense12Bytes(post);
    if (!image) return kvrx::Packed12Bytes(Pixels());
    return kvrx::Packed12Bytes(pre) + kvrx::Packed12Bytes(w) + kvrx::Packed12Bytes(post);
  }
  void Read(const uint8_t* src, bool image, uint16_t* row) const {
    if (words) {
      kvrx::Copy16LE(src, row, pre + w);
      kvrx::Unpack12(src + 2 * (pre + w), row + pre + w, post);
    } else if (!image) {
      kvrx::Unpack12(src, row, Pixels());
    } else {
      kvrx::Unpack12(src, row, pre);
      src += kvrx::Packed12Bytes(pre);
      kvrx::Unpack12(src, row + pre, w);
      kvrx::Unpack12(src + kvrx::Packed12Bytes(w), row + pre + w, post);
    }
  }
  void Write(const uint16_t* row, bool image, uint8_t* out) const {
    if (words) {
      for (uint64_t i = 0; i < pre + w; ++i, out += 2) kvrx::StoreLE16(out, row[i]);
      // The dense run: an odd run ends with a half pair of two bytes.
      out = Pack12(row + pre + w, post / 2 * 2, out);
      if (post % 2 != 0) {
        uint8_t pair[3];
        Pack12(row + pre + w + post - 1, 1, pair);
        std::memcpy(out, pair, 2);
      }
    } else if (!image) {
      Pack12(row, Pixels(), out);
    } else {
      out = Pack12(row, pre, out);
      out = Pack12(row + pre, w, out);
      Pack12(row + pre + w, post, out);
    }
  }
  // Two 12-bit pixels in three bytes; an odd run's last pair ends in 0.
  static uint8_t* Pack12(const uint16_t* v, uint64_t count, uint8_t* out) {
    for (uint64_t i = 0; i < count; i += 2, out += 3) {
      const uint32_t a = v[i] & 0x0FFFu;
      const uint32_t b = i + 1 < count ? v[i + 1] & 0x0FFFu : 0;
      out[0] = static_cast<uint8_t>(a >> 4);
      out[1] = static_cast<uint8_t>((a & 0x0Fu) << 4 | b >> 8);
      out[2] = static_cast<uint8_t>(b);
    }
    return out;
  }
};

}  // namespace

int CFrameGSense4040::ExtractROI(const area* pArea, uint8_t* pOut, uint64_t uiRoom, uint64_t* pWritten) {
  if (pWritten != nullptr) *pWritten = 0;
  const CMetaData* m = Record();
  if (m == nullptr || Source() == nullptr || pArea == nullptr || pOut == nullptr) return -1;
  // Pairs of pixels share bytes, so a cut may only start and end between pairs.
  if ((pArea->column & 1) != 0 || (pArea->width & 1) != 0) return -1;
  kvrx::FrameGeometry g;
  if (!Geometry(&g)) return -1;
  // The rectangle is in sensor pixels; the frame is binned. A cut between
  // binned pixels has no pixels of its own.
  const uint64_t xBin = std::max<uint32_t>(m->HorizontalBinning, 1);
  const uint64_t yBin = std::max<uint32_t>(m->VerticalBinning, 1);
  if (pArea->column % xBin != 0 || pArea->width % xBin != 0 || pArea->row % yBin != 0 || pArea->width == 0 ||
      pArea->height == 0) {
    return -1;
  }
  const uint64_t column = pArea->column / xBin;
  const uint64_t width = pArea->width / xBin;
  const uint64_t row = pArea->row / yBin;
  const uint64_t height = (uint64_t{pArea->height} + yBin - 1) / yBin;
  if (column + width > g.w || row + height > g.h) return -1;

  // The cut frame is what the camera would send for the rectangle: every line
  // keeps its reference pixels, the reference rows stay, in the frame's own
  // packing (two lines per row, low and high, in HDR).
  LineForm source;
  source.words = !m->HDRMode && m->DataPixelBitDepth == 16;
  source.pre = g.pre;
  source.w = g.w;
  source.post = g.post;
  LineForm cut = source;
  cut.w = width;
  const uint64_t gains = m->HDRMode ? 2 : 1;
  const uint64_t metaLength = m->MetadataLength;
  const uint64_t refRows = g.preRows + g.postRows;
  const uint64_t sourceBytes = gains * (refRows * source.Bytes(false) + g.h * source.Bytes(true));
  const uint64_t cutBytes = gains * (refRows * cut.Bytes(false) + height * cut.Bytes(true));
  if (metaLength > SourceLength() || sourceBytes > SourceLength() - metaLength) return -1;
  if (metaLength + cutBytes > uiRoom) return -1;

  std::vector<uint16_t> line;
  try {
    line.resize(source.Pixels() + 1);
  } catch (const std::exception&) {
    return -1;
  }
  const uint8_t* src = Source() + metaLength;
  uint8_t* out = pOut + metaLength;
  // One source line to the cut: its pre pixels, the rectangle's columns, its
  // post pixels.
  auto copyLine = [&](const uint8_t* from, bool image) {
    source.Read(from, image, line.data());
    uint16_t* base = line.data();
    // Rectangle to the front of the image part, then the post pixels behind it.
    std::copy(base + source.pre + column, base + source.pre + column + width, base + source.pre);
    std::copy(base + source.pre + source.w, base + source.Pixels(), base + source.pre + width);
    cut.Write(base, image, out);
    out += cut.Bytes(image);
  };
  const uint64_t refLine = source.Bytes(false);
  const uint64_t imageLine = source.Bytes(true);
  for (uint64_t r = 0; r < g.preRows * gains; ++r, src += refLine) copyLine(src, false);
  const uint8_t* image = src + row * gains * imageLine;
  for (uint64_t r = 0; r < height * gains; ++r, image += imageLine) copyLine(image, true);
  src += g.h * gains * imageLine;
  for (uint64_t r = 0; r < g.postRows * gains; ++r, src += refLine) copyLine(src, false);
  if (pWritten != nullptr) *pWritten = static_cast<uint64_t>(out - pOut);
  return 0;
}
