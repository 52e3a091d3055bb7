#include "FrameVQGEN.h"

int CFrameVQGEN::Unpack(unpacked_images_t* pRequest) {
  if (Record() == nullptr || Source() == nullptr || pRequest == nullptr) return -1;
  return RunUnpack(pRequest, ImageWordsJob());
}
