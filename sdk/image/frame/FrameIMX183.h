// IMX183 frames: 16-bit words of the image.
#pragma once

#include "Frame.h"

class CFrameIMX183 : public IFrame {
 public:
  CFrameIMX183() = default;
  int Unpack(unpacked_images_t* pRequest) override;
};
