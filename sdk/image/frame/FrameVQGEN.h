// Frames of the VQ line: the vendor's frame descriptor, then the image in one
// of the packings the VQ cameras offer (8-bit, 10- and 12-bit packed, 16-bit).
#pragma once

#include "Frame.h"

class CFrameVQGEN : public IFrame {
 public:
  CFrameVQGEN() = default;
  // The host does not merge these frames: as the camera's own road does, the
  // merged image is the frame's image, or with HDR its low image followed by
  // its high one.
  int UnpackAndMerge(unpacked_images_t* pRequest) override;
  int Unpack(unpacked_images_t* pRequest) override;

  // Bits of each packed pixel of a KVRX pixel format a VQ camera offers; 0
  // for any other format.
  static uint32_t PackedBits(uint32_t uiPixelFormat);
};
