#include "FrameVQGEN.h"

#include <array>
#include <cstring>

#include "UnpackedBuffers.h"

namespace {

struct FormatBits {
  uint32_t format;
  uint32_t bits;
};

// The offered formats: mono 8 (two codes), 10-bit packed, 12-bit packed, 16-bit.
constexpr std::array<FormatBits, 5> kFormats = {{{0, 8}, {1, 8}, {5, 10}, {16, 12}, {22, 16}}};

}  // namespace

uint32_t CFrameVQGEN::PackedBits(uint32_t uiPixelFormat) {
  for (const FormatBits& row : kFormats) {
    if (row.format == uiPixelFormat) return row.bits;
  }
  return 0;
}

int CFrameVQGEN::UnpackAndMerge(unpacked_images_t* pRequest) {
  if (Record() == nullptr || Source() == nullptr) return -1;
  if (pRequest == nullptr) return 0;
  const bool bMerged = pRequest->bMergedImageRequest;
  auto refuse = [pRequest, bMerged] {
    if (bMerged && pRequest->pMergedImage != nullptr) {
      std::memset(pRequest->pMergedImage, 0, pRequest->ulMergedBufferSize);
    }
    return -1;
  };
  pRequest->bMergedImageRequest = false;
  const int result = Unpack(pRequest);
  pRequest->bMergedImageRequest = bMerged;
  if (result != 0) return refuse();
  if (!bMerged) return 0;

  const unpacked_images_t& work = WorkImages();
  const bool bPair = Record()->HDRMode;
  const uint64_t n = work.ulLowImagePixels;
  if (work.pLowImage == nullptr || (bPair && (work.pHighImage == nullptr || work.ulHighImagePixels != n))) {
    return refuse();
  }
  const uint64_t pixels = bPair ? 2 * n : n;
  const uint64_t bytes = 2 * pixels;
  if (pRequest->pMergedImage != nullptr) {
    if (pRequest->ulMergedBufferSize < bytes) return refuse();
  } else {
    pRequest->pMergedImage = static_cast<uint16_t*>(kvrx::AllocateUnclearedUnpackedBuffer(bytes));
    if (pRequest->pMergedImage == nullptr) return -1;
    pRequest->ulMergedBufferSize = bytes;
  }
  auto* merged = reinterpret_cast<uint8_t*>(pRequest->pMergedImage);
  std::memcpy(merged, work.pLowImage, 2 * n);
  if (bPair) std::memcpy(merged + 2 * n, work.pHighImage, 2 * n);
  std::memset(merged + bytes, 0, pRequest->ulMergedBufferSize - bytes);
  pRequest->ulMergedImagePixels = pixels;
  return 0;
}

int CFrameVQGEN::Unpack(unpacked_images_t* pRequest) {
  if (Record() == nullptr || Source() == nullptr || pRequest == nullptr) return -1;
  UnpackJob job;
  kvrx::FrameGeometry g;
  if (Geometry(&g)) {
    job.imagePixelsNeeded = g.ImagePixels();
    // The record's format says how the pixels are packed when its depth
    // agrees; a 16-bit frame of any other record is copied as it stands.
    const int32_t depth = Record()->DataPixelBitDepth;
    job.bits = PackedBits(Record()->V4PixelFormat);
    if (static_cast<int32_t>(job.bits) != depth) job.bits = depth == 16 ? 16 : 0;
    if (job.bits != 0) {
      job.layout = Layout::Vendor;
      job.pixels = g.ImagePixels();
      // An HDR frame carries its two images one after the other, as the live
      // frame does: the second is the high image, not left empty.
      job.pair = Record()->HDRMode;
      job.darkLow = job.darkHigh = true;
    }
  }
  return RunUnpack(pRequest, job);
}
