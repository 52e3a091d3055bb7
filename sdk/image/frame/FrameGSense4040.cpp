#include "FrameGSense4040.h"

#include <cstring>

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
    job.layout = Layout::Words16;
    job.pixels = g.FramePixels();
    job.darkLow = job.darkHigh = true;
  } else {
    job.layout = Layout::Packed12;
  }
  return RunUnpack(pRequest, job);
}

int CFrameGSense4040::ExtractROI(const area* pArea, uint8_t* pOut, uint64_t uiRoom, uint64_t* pWritten) {
  const CMetaData* m = Record();
  if (m == nullptr || Source() == nullptr || pArea == nullptr || pOut == nullptr) return -1;
  // Pairs of pixels share bytes, so a cut may only start and end between pairs.
  if ((pArea->column & 1) != 0 || (pArea->width & 1) != 0) return -1;
  kvrx::FrameGeometry g;
  if (!Geometry(&g)) return -1;
  if (uint64_t{pArea->column} + pArea->width > g.w || uint64_t{pArea->row} + pArea->height > g.h) return -1;

  // Lines as the unpack reads them: reference lines are one run of the frame
  // width, image lines three runs (pre, image, post) of whole pairs.
  const uint64_t refLine = kvrx::Packed12Bytes(g.W);
  const uint64_t imageLine = kvrx::Packed12Bytes(g.pre) + kvrx::Packed12Bytes(g.w) + kvrx::Packed12Bytes(g.post);
  const uint64_t segment = uint64_t{pArea->width} / 2 * 3;
  const uint64_t segmentOffset = kvrx::Packed12Bytes(g.pre) + uint64_t{pArea->column} / 2 * 3;
  const uint64_t metaLength = m->MetadataLength;
  // The camera reads both gain channels, a low and a high line per row, with
  // HDR off as well (unless told high gain only): its frame size says so. The
  // HDR flag alone would cut only half of such a frame, so the frame's own
  // length decides whether it holds one line per row or two.
  const uint64_t singleLines = (g.preRows + g.postRows) * refLine + g.h * imageLine;
  const bool bTwoLines = m->HDRMode || (SourceLength() > metaLength && SourceLength() - metaLength >= 2 * singleLines);
  const uint64_t gains = bTwoLines ? 2 : 1;

  const uint64_t first = metaLength + gains * (g.preRows * refLine + uint64_t{pArea->row} * imageLine);
  const uint64_t sourceEnd = first + gains * pArea->height * imageLine;
  if (sourceEnd > SourceLength()) return -1;
  if (metaLength + gains * pArea->height * segment > uiRoom) return -1;

  const uint8_t* line = Source() + first;
  uint8_t* out = pOut + metaLength;
  for (uint32_t r = 0; r < pArea->height; ++r) {
    for (uint64_t k = 0; k < gains; ++k, line += imageLine, out += segment) {
      std::memcpy(out, line + segmentOffset, segment);
    }
  }
  if (pWritten != nullptr) *pWritten = static_cast<uint64_t>(out - pOut);
  return 0;
}
