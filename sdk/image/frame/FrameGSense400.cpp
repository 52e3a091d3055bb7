#include "FrameGSense400.h"

int CFrameGSense400::Unpack(unpacked_images_t* pRequest) {
  const CMetaData* m = Record();
  if (m == nullptr || Source() == nullptr || pRequest == nullptr) return -1;
  kvrx::FrameGeometry g;
  Geometry(&g);
  // log: "%s: uiPixelSize= %d\n" (name "CFrameGSense400::Unpack", level 8)
  // log: "%s: uiFrameWidth= %d, uiFrameHeight= %d\n" (name "CFrameGSense400::Unpack", level 8)
  UnpackJob job;
  // The HDR form is laid out on the sensor's own counts; the 12-bit form is
  // binned, as the camera sends it.
  job.imagePixelsNeeded = m->HDRMode ? g.ImagePixelsUnbinned() : g.ImagePixels();
  job.layout = m->HDRMode ? Layout::Hdr400 : Layout::Packed12;
  job.darkLow = true;
  job.darkHigh = m->HDRMode;
  return RunUnpack(pRequest, job);
}
