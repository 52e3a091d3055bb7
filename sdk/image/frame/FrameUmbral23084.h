// Umbral CCD frames (CCD230-42, CCD230-84, CCD4320): big-endian words in the order of the readout quadrants. No merge.
#pragma once

#include "Frame.h"

class CFrameUmbral23084 : public IFrame {
 public:
  CFrameUmbral23084() = default;
  int Unpack(unpacked_images_t* pRequest) override;
  int UnpackAndMerge(unpacked_images_t* pRequest) override;
};
