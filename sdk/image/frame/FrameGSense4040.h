// GSENSE4040 frames: interleaved 12-bit lines in HDR; otherwise 16-bit words or 12-bit lines. Regions can be cut out in the packed form.
#pragma once

#include "Frame.h"

class CFrameGSense4040 : public IFrame {
 public:
  CFrameGSense4040() = default;
  int Unpack(unpacked_images_t* pRequest) override;
  int ExtractROI(const area* pArea, uint8_t* pOut, uint64_t uiRoom, uint64_t* pWritten = nullptr) override;
};
