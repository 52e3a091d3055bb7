// GSENSE2020 frames: interleaved 12-bit lines in HDR; otherwise 13-bit (correlated multiple sampling), 16-bit words or 12-bit lines.
#pragma once

#include "Frame.h"

class CFrameGSense2020 : public IFrame {
 public:
  CFrameGSense2020() = default;
  int Unpack(unpacked_images_t* pRequest) override;
};
