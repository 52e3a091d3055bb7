// GSENSE6060 frames: interleaved 12-bit lines at data depth 12 with HDR, one 12-bit image without, 16-bit words at depth 16 without HDR.
#pragma once

#include "Frame.h"

class CFrameGSense6060 : public IFrame {
 public:
  CFrameGSense6060() = default;
  int Unpack(unpacked_images_t* pRequest) override;
};
