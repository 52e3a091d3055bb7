// Umbral CCD frames (CCD230-42, CCD230-84, CCD4320): big-endian words in the
// order of the readout quadrants, binned by the camera. No merge.
//
// The geometry is the frame's own meta-data block's, so that a saved frame
// unpacks as it did at capture: the image columns of one amplifier line are
// the image area's width (ImageStartColumn to ImageStopColumn: W/2 with all
// four amplifiers, (W/2) x 2 with one, whatever the area asked for, as the
// camera reads whole rows), the rows n of the readout window its height
// (ImageStartRow to ImageStopRow), PreRowRefPixels and PostRowRefPixels the
// row dummy pixels, HorizontalBinning and VerticalBinning the camera's binning
// factors and the SensorReadQuadrant flags the amplifiers read.
#pragma once

#include "Frame.h"

class CFrameUmbral23084 : public IFrame {
 public:
  CFrameUmbral23084() = default;
  int Unpack(unpacked_images_t* pRequest) override;
  int UnpackAndMerge(unpacked_images_t* pRequest) override;

 protected:
  void OutputSize(const kvrx::FrameGeometry& g, uint64_t& uiWidth, uint64_t& uiHeight) const override;
  void DescribeOutput(CMetaData& record) const override;

 private:
  // false when the record's image area is not valid.
  bool UmbralGeometry(kvrx::UmbralGeometry* out) const;
};
