/*
 * Chooses the packing of a GSENSE2020 frame from its HDR mode, sampling mode and data depth, then
 * passes the job to RunUnpack.
 */
#include "FrameGSense2020.h"

int CFrameGSense2020::Unpack(unpacked_images_t* pRequest) {
  const CMetaData* m = Record();
  if (m == nullptr || Source() == nullptr || pRequest == nullptr) return -1;
  kvrx::FrameGeometry g;
  Geometry(&g);
  UnpackJob job;
  job.imagePixelsNeeded = g.ImagePixels();
  const bool depth16 = m->DataPixelBitDepth == 16;
  if (m->HDRMode) {
    job.layout = Layout::Interleaved12;
    job.darkLow = job.darkHigh = true;
  } else if (m->CorrelatedMultipleSample && !depth16) {
    job.layout = Layout::Packed13;
    job.pixels = g.FramePixels();
  } else if (depth16) {
    job.layout = Layout::Words16;
    job.pixels = g.FramePixels();
    job.wholeFrame = true;
    job.darkLow = job.darkHigh = true;
  } else {
    job.layout = Layout::Packed12;
  }
  return RunUnpack(pRequest, job);
}
