#include "FrameGSense400.h"

int CFrameGSense400::Unpack(unpacked_images_t* pRequest) {
  const CMetaData* m = Record();
  if (m == nullptr || Source() == nullptr || pRequest == nullptr) return -1;
  kvrx::FrameGeometry g;
  Geometry(&g);
  // log: "%s: uiPixelSize= %d\n" (name "CFrameGSense400::Unpack", level 8)
  // log: "%s: uiFrameWidth= %d, uiFrameHeight= %d\n" (name "CFrameGSense400::Unpack", level 8)
  UnpackJob job;
  // Both forms are binned, as the camera sends them.
  job.imagePixelsNeeded = g.ImagePixels();
  job.layout = m->HDRMode ? Layout::Hdr400 : Layout::Packed400;
  job.darkLow = true;
  job.darkHigh = m->HDRMode;
  return RunUnpack(pRequest, job);
}
