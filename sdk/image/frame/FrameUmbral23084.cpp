#include "FrameUmbral23084.h"

int CFrameUmbral23084::UnpackAndMerge(unpacked_images_t* pRequest) {
  if (Record() == nullptr || Source() == nullptr) return -1;
  if (pRequest == nullptr) return 0;
  return Unpack(pRequest);
}

int CFrameUmbral23084::Unpack(unpacked_images_t* pRequest) {
  if (Record() == nullptr || Source() == nullptr || pRequest == nullptr) return -1;
  kvrx::FrameGeometry g;
  Geometry(&g);
  UnpackJob job;
  job.layout = Layout::Umbral;
  job.imagePixelsNeeded = g.ImagePixels();
  job.darkLow = true;
  return RunUnpack(pRequest, job);
}
