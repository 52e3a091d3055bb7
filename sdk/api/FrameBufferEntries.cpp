// The frame entries that only release what an unpack handed to the caller;
// they need no camera.
#include "UnpackedBuffers.h"
#include "kavrixcore.h"

extern "C" {

KVRX_API void KVRXFrame_FreeUnpackedBuffers(unpacked_images_t* pImages) {
  if (pImages == nullptr) return;
  const wchar_t* kName = L"KVRXFrame_FreeUnpackedBuffers";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED\n", kName);
  // The record's pointers are cleared too, so that a record used again can
  // neither release nor write into the buffers a second time.
  kvrx::FreeUnpackedImages(pImages);
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING\n", kName);
}

KVRX_API void KVRXFrame_FreeUnpackedStatistics(unpacked_stats_t* pStats) {
  if (pStats == nullptr) return;
  const wchar_t* kName = L"KVRXFrame_FreeUnpackedStatistics";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED\n", kName);
  kvrx::FreeUnpackedStatistics(pStats);
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING\n", kName);
}

}  // extern "C"
