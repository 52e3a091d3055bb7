/* The unpacked-image structures as a C program sees them, and the two entries
 * that release what an unpack handed out. */
#include <stdio.h>
#include <stdlib.h>

#include "capi_check.h"
#include "kavrixcore.h"

int main(void) {
  KVRXFrame_FreeUnpackedBuffers(NULL);
  KVRXFrame_FreeUnpackedStatistics(NULL);

  /* The library's buffers come from the C heap. */
  unpacked_images_t images = {0};
  images.bLowImageRequest = true;
  images.pMetaData = malloc(384);
  images.uiMetaDataSize = 384;
  images.pLowImage = malloc(64);
  images.ulLowBufferSize = 64;
  images.ulLowImagePixels = 32;
  images.pMergedImage = malloc(16);
  images.ulMergedBufferSize = 16;
  KVRXFrame_FreeUnpackedBuffers(&images);
  CHECK(images.pMetaData == NULL && images.uiMetaDataSize == 0);
  CHECK(images.pLowImage == NULL && images.ulLowBufferSize == 0);
  CHECK(images.pHighImage == NULL);
  CHECK(images.pMergedImage == NULL && images.ulMergedBufferSize == 0);
  CHECK(images.bLowImageRequest);
  KVRXFrame_FreeUnpackedBuffers(&images); /* a second call finds nothing to release */

  unpacked_stats_t stats = {0};
  stats.LowImageStats.pHistogram = calloc(65535, sizeof(double));
  stats.LowImageStats.uiHistogramCount = 65535;
  stats.MergedImageStats.pHistogram = calloc(65535, sizeof(double));
  stats.MergedImageStats.uiHistogramCount = 65535;
  KVRXFrame_FreeUnpackedStatistics(&stats);
  CHECK(stats.LowImageStats.pHistogram == NULL && stats.LowImageStats.uiHistogramCount == 0);
  CHECK(stats.MergedImageStats.pHistogram == NULL && stats.MergedImageStats.uiHistogramCount == 0);
  KVRXFrame_FreeUnpackedStatistics(&stats);

  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
