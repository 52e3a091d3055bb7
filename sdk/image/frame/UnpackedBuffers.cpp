#include "UnpackedBuffers.h"

#include <cstdlib>
#include <initializer_list>

namespace kvrx {

void* AllocateUnpackedBuffer(uint64_t bytes) {
  if (bytes == 0 || bytes > SIZE_MAX) return nullptr;
  return std::calloc(static_cast<size_t>(bytes), 1);
}

void FreeUnpackedBuffer(void* buffer) { std::free(buffer); }

void FreeUnpackedBuffers(uint8_t* metaData, uint16_t* low, uint16_t* high, uint16_t* merged) {
  FreeUnpackedBuffer(metaData);
  FreeUnpackedBuffer(low);
  FreeUnpackedBuffer(high);
  FreeUnpackedBuffer(merged);
}

void FreeUnpackedImages(unpacked_images_t* images) {
  if (images == nullptr) return;
  FreeUnpackedBuffers(images->pMetaData, images->pLowImage, images->pHighImage, images->pMergedImage);
  images->pMetaData = nullptr;
  images->uiMetaDataSize = 0;
  images->pLowImage = nullptr;
  images->ulLowBufferSize = 0;
  images->pHighImage = nullptr;
  images->ulHighBufferSize = 0;
  images->pMergedImage = nullptr;
  images->ulMergedBufferSize = 0;
}

double* AllocateHistogram() { return static_cast<double*>(std::calloc(kCallerHistogramEntries, sizeof(double))); }

void FreeUnpackedStatistics(unpacked_stats_t* stats) {
  if (stats == nullptr) return;
  for (image_stats_t* block : {&stats->LowImageStats, &stats->HighImageStats, &stats->MergedImageStats}) {
    std::free(block->pHistogram);
    block->pHistogram = nullptr;
    block->uiHistogramCount = 0;
  }
}

}  // namespace kvrx
