/* Binned frames of simulated Umbral CCD cameras as an application sees them:
 * for each readout (all four amplifiers, one upper, one lower) and binning,
 * the frame received has the size KVRXFrame_ComputeFrameSize gives, and the
 * image unpacked from it the pixel count of the camera's binned geometry,
 * which KVRXFrame_ComputeFrameSizePixels gives too. Binnings wider than half
 * the sensor, or with a factor of 0, are refused and leave the camera's
 * binning as it was. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "capi_check.h"
#include "kavrixcore.h"

enum { kFpga = 0x31, kBinningReg = 0x31, kFirstRow = 100, kRows = 37 };

static uint32_t ceil_div(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

/* The image of one frame: four quadrant images of ceil((W/2 + pre) / x) by
 * ceil(n / y) make an image twice as wide and high; one amplifier sends
 * ceil(((W/2) x 2 + pre) / x) + ceil(post / x) by ceil(n / y). */
static uint64_t image_pixels(uint32_t readout, uint32_t width, uint32_t rows, uint32_t pre, uint32_t post, uint32_t x,
                             uint32_t y) {
  if (readout == 15) return (uint64_t)(2 * ceil_div(width / 2 + pre, x)) * (2 * ceil_div(rows, y));
  return (uint64_t)(ceil_div((width / 2) * 2 + pre, x) + ceil_div(post, x)) * ceil_div(rows, y);
}

static uint32_t binning_register(kvrx_handle_t h) {
  uint32_t value = 0;
  CHECK(KVRXCmd_ReadDeviceReg(h, kFpga, kBinningReg, &value) >= 0);
  return value;
}

static void check_frames(kvrx_handle_t h, uint32_t width, uint32_t readout, uint32_t pre, uint32_t post) {
  const uint32_t binnings[][2] = {{1, 1}, {2, 2}, {3, 1}, {1, 2}, {4, 4}, {8, 8}, {width / 2, 1}};
  CHECK(KVRXSensor_SetReadoutConfiguration(h, (KVRXSENSREADCFG)readout) == 0);
  CHECK(KVRXFrame_SetImageArea(h, 0, kFirstRow, width, kRows) == 0);
  for (size_t i = 0; i < sizeof(binnings) / sizeof(binnings[0]); ++i) {
    const uint32_t x = binnings[i][0], y = binnings[i][1];
    CHECK(KVRXSensor_SetBinning(h, x, y) == 0);
    const uint64_t pixels = image_pixels(readout, width, kRows, pre, post, x, y);
    uint32_t w = 0, hh = 0;
    CHECK(KVRXFrame_ComputeFrameSizePixels(h, &w, &hh) == (int)pixels);
    CHECK((uint64_t)w * hh * (readout == 15 ? 4 : 1) == pixels);
    const int size = KVRXFrame_ComputeFrameSize(h);
    CHECK(size > 0);
    if (size <= 0) continue;
    uint8_t* frame = malloc((size_t)size);
    if (frame == NULL) return;
    unpacked_images_t images;
    memset(&images, 0, sizeof(images));
    images.bLowImageRequest = true;
    CHECK(KVRXFrame_CaptureStart(h, 1) == 0);
    uint32_t length = (uint32_t)size;
    const int got = KVRXFrame_GetVideoFrameUnpacked(h, frame, &length, 5000, &images, NULL);
    if (got != 0 || length != (uint32_t)size || images.ulLowImagePixels != pixels) {
      fprintf(stderr, "readout %u binning %u x %u: result %d, %u of %d bytes, %llu of %llu pixels\n", readout, x, y,
              got, length, size, (unsigned long long)images.ulLowImagePixels, (unsigned long long)pixels);
    }
    CHECK(got == 0);
    CHECK(length == (uint32_t)size);
    CHECK(images.ulLowImagePixels == pixels);
    KVRXFrame_FreeUnpackedBuffers(&images);
    /* The same size through the plain receive. */
    if (x == 2 && y == 2) {
      CHECK(KVRXFrame_CaptureStart(h, 1) == 0);
      length = (uint32_t)size;
      CHECK(KVRXFrame_GetVideoFrame(h, frame, &length, 5000) == size);
      CHECK(length == (uint32_t)size);
    }
    free(frame);
  }
  const uint32_t before = binning_register(h);
  const uint32_t refused[][2] = {{width / 2 + 1, 1}, {0, 1}, {1, 0}};
  for (size_t i = 0; i < sizeof(refused) / sizeof(refused[0]); ++i) {
    CHECK(KVRXSensor_SetBinning(h, refused[i][0], refused[i][1]) == -1);
    CHECK(binning_register(h) == before);
  }
}

int main(void) {
  setenv("KVRX_SIMULATION", "usb:ccd230-42:UF42;usb:ccd4320:UF4320", 1);
  unsetenv("KVRX_SIMULATION_STATE");
  device_info_t list[4];
  uint32_t count = 4;
  memset(list, 0, sizeof(list));
  CHECK(KVRXCam_GetCameraList(list, &count) == 2);
  for (uint32_t i = 0; i < count && i < 2; ++i) {
    kvrx_handle_t h = -1;
    CHECK(KVRXCam_Open(&list[i], &h) >= 0);
    if (h < 0) continue;
    uint32_t caps[KVRXCAP_NUM];
    uint32_t n = KVRXCAP_NUM;
    memset(caps, 0, sizeof(caps));
    CHECK(KVRXSensor_GetCapabilityList(h, caps, &n) >= 0);
    const uint32_t width = caps[KVRXCAP_MAX_PIXEL_WIDTH];
    const uint32_t dummy = caps[KVRXCAP_ROW_DUMMY_PIXELS];
    CHECK(width > 0);
    /* The fastest pixel clock: a full-sensor readout takes a frame time. */
    CHECK(KVRXSensor_SetMode(h, 2) == 0);
    CHECK(KVRXCtrl_SetExposure(h, 1000000, 0, false) >= 0);
    const uint32_t readouts[] = {15, 4, 1};
    for (size_t r = 0; r < 3; ++r) check_frames(h, width, readouts[r], dummy >> 16, dummy & 0xFFFF);
    CHECK(KVRXCam_Close(h) == 0);
  }
  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
