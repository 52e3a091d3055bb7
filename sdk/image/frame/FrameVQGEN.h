// Frames of the VQ line handled as plain 16-bit words of the image.
#pragma once

#include "Frame.h"

class CFrameVQGEN : public IFrame {
 public:
  CFrameVQGEN() = default;
  int Unpack(unpacked_images_t* pRequest) override;
};
