// The camera object of the Umbral CCD cameras (CCD230-42, CCD230-84,
// CCD4320). The camera FPGA bins the pixels itself and reads the sensor
// through one amplifier or all four; the host tells it the row window and the
// first, possibly partial, bin, and sizes frames and the image pipe timeout
// from its registers. Everything else is the base camera's.
#pragma once

#include <cstdint>

#include "CQORCamDevice.h"

class KVRX_EXPORT CQORCamDeviceUmbral : public CQORCamDevice {
 public:
  CQORCamDeviceUmbral() = default;

  // Overrides in the base class's slot order.
  ~CQORCamDeviceUmbral() override;
  int ComputeFrameSize() override;
  // The binned fields of register 0xAC: one quadrant image's width and height
  // when all four quadrants are read (the result is then four times their
  // product).
  int ComputeFrameSizePixels(uint32_t* pWidth, uint32_t* pHeight) override;
  int GetSensorReadoutConfiguration(KVRXSENSREADCFG* pReadCfg) override;
  int SetBinning(uint32_t uiXBin, uint32_t uiYBin) override;
  int SetExternalTriggerEnable(uint32_t uiFrameCount, ext_trigger_info_t* pInfo) override;
  int SetImageArea(uint32_t uiColOffset, uint32_t uiRowOffset, uint32_t uiWidth, uint32_t uiHeight,
                   bool bSoftwareROI) override;
  int SetMode(uint32_t uiModeIndex) override;
  int SetSensorReadoutConfiguration(KVRXSENSREADCFG eReadCfg) override;
  int SetShutterDelays(uint32_t uiOpenDelay, int iCloseDelay) override;
  int SetTestImageEnable(bool bEnable, KVRXTESTIMAGETYPE eFormat) override;
  int UpdateImagePipeTransferTimeout() override;
  // The series has the images the frames unpack into: the camera's binned
  // quadrant geometry, not the base frame's.
  int StackerInitialize() override;

 private:
  // Helpers: the caller holds the command lock.
  int SetCalculatedStartStop(uint32_t uiReadout, uint32_t uiRowOffset, uint32_t uiHeight);
  int UpdateFirstBin(uint32_t uiReadout);
  int DoUpdateImagePipeTransferTimeout(uint32_t uiReadout);
  // The sum of the sixteen vertical-delay bytes, in microseconds.
  int GetVerticalDelays(uint32_t& uiMicroseconds);
  int DoGetReadout(uint32_t& uiReadout);
  // The bits per pixel and register 0xAC a frame of the present settings has.
  int DoGetBinnedFrame(uint32_t& uiBits, uint32_t& uiReadout, uint32_t& uiBinnedPixels);
  // The pixels of the image a frame of the present settings unpacks into.
  int DoGetUnpackedImagePixels(uint64_t& uiPixels);
};
