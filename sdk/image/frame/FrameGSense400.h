// GSENSE400 frames: 12-bit lines; in HDR a low and a high line per row with shared post-row reference pixels.
#pragma once

#include "Frame.h"

class CFrameGSense400 : public IFrame {
 public:
  CFrameGSense400() = default;
  int Unpack(unpacked_images_t* pRequest) override;
};
