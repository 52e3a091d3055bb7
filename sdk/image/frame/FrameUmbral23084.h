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

#include <memory>
#include <vector>

#include "BandWorkers.h"
#include "Frame.h"

class CFrameUmbral23084 : public IFrame {
 public:
  CFrameUmbral23084() = default;
  int Unpack(unpacked_images_t* pRequest) override;
  int UnpackAndMerge(unpacked_images_t* pRequest) override;

 protected:
  void OutputSize(const kvrx::FrameGeometry& g, uint64_t& uiWidth, uint64_t& uiHeight) const override;
  void DescribeOutput(CMetaData& record) const override;
  // These frames always gather their statistics, so the bands take every
  // core, on threads kept for the next frame.
  void UnpackUmbral(const UnpackJob& job, kvrx::Quadrants quadrants, const uint8_t* src,
                    const kvrx::GainTargets& targets, CImageStatistics& stats) override;

 private:
  // false when the record's image area is not valid.
  bool UmbralGeometry(kvrx::UmbralGeometry* out) const;
  // Bands for an image of that many rows and pixels; accumulators are made
  // for them (fewer bands when memory is short).
  uint32_t PrepareBands(uint64_t rows, uint64_t pixels);

  kvrx::BandWorkers m_Workers;
  std::vector<std::unique_ptr<CImageStatistics>> m_BandStats;  // bands after the first
};
