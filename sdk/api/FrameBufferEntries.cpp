// The frame entries that only release what an unpack handed to the caller;
// they need no camera.
#include "image/UnpackedBuffers.h"
#include "kavrixcore.h"

extern "C" {

KVRX_API void KVRXFrame_FreeUnpackedBuffers(unpacked_images_t* pImages) {
  if (pImages == nullptr) return;
  // log: "%s: ENTERED\n" (name "KVRXFrame_FreeUnpackedBuffers")
  // The record's pointers are cleared as well, so a record used again cannot
  // reach the released buffers.
  kvrx::FreeUnpackedImages(pImages);
  // log: "%s: LEAVING\n" (name "KVRXFrame_FreeUnpackedBuffers")
}

KVRX_API void KVRXFrame_FreeUnpackedStatistics(unpacked_stats_t* pStats) {
  if (pStats == nullptr) return;
  // log: "%s: ENTERED\n" (name "KVRXFrame_FreeUnpackedStatistics")
  kvrx::FreeUnpackedStatistics(pStats);
  // log: "%s: LEAVING\n" (name "KVRXFrame_FreeUnpackedStatistics")
}

}  // extern "C"
