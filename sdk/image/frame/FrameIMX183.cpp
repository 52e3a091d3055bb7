/*
 * Returns -1 on missing inputs, otherwise unpacks the image words.
 */
#include "FrameIMX183.h"

int CFrameIMX183::Unpack(unpacked_images_t* pRequest) {
  if (Record() == nullptr || Source() == nullptr || pRequest == nullptr) return -1;
  return RunUnpack(pRequest, ImageWordsJob());
}
