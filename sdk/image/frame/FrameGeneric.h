// Frames of any other camera: 16-bit words of the image.
#pragma once

#include "Frame.h"

class CFrameGeneric : public IFrame {
 public:
  CFrameGeneric() = default;
  int Unpack(unpacked_images_t* pRequest) override;
};
