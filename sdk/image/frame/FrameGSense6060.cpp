#include "FrameGSense6060.h"

int CFrameGSense6060::Unpack(unpacked_images_t* pRequest) {
  const CMetaData* m = Record();
  if (m == nullptr || Source() == nullptr || pRequest == nullptr) return -1;
  kvrx::FrameGeometry g;
  Geometry(&g);
  UnpackJob job;
  job.imagePixelsNeeded = g.ImagePixels();
  if (m->DataPixelBitDepth == 12 && m->HDRMode) {
    job.layout = Layout::Interleaved12;
    job.darkLow = job.darkHigh = true;
  } else if (m->DataPixelBitDepth == 12) {
    // Without HDR (or in high-gain-only mode) the camera sends one image: its
    // frame size is not doubled, so the frame holds a single 12-bit image and
    // not the two of the interleaved form.
    job.layout = Layout::Packed12;
    job.darkLow = true;
  } else if (m->DataPixelBitDepth == 16 && !m->HDRMode) {
    job.layout = Layout::Words16;
    job.pixels = g.FramePixels();
    job.wholeFrame = true;
    job.darkLow = job.darkHigh = true;
  }
  return RunUnpack(pRequest, job);
}
