// GSENSE400 frames: 12-bit lines with a dummy run for each pair of lines; in
// HDR a low and a high line per row, then their shared dummy run.
#pragma once

#include "Frame.h"

class CFrameGSense400 : public IFrame {
 public:
  CFrameGSense400() = default;
  int Unpack(unpacked_images_t* pRequest) override;
};
