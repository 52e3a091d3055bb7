/* Readout settings as an application sees them, on five simulated cameras:
 * the pixel format set and read back, a scan direction that mirrors the
 * received pixels, and test images that replace them with the pattern asked
 * for. Every pixel of every frame is compared with what the camera should
 * have sent. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "capi_check.h"
#include "kavrixcore.h"

static uint32_t be16(const uint8_t* p) { return (uint32_t)p[0] << 8 | p[1]; }

/* The simulated sensor's image: a hash of column, row, gain and the frame
 * number's parity. */
static uint16_t pattern(uint32_t x, uint32_t y, uint32_t gain, uint32_t frame) {
  uint32_t h = x * 0x9E3779B1u;
  h ^= (y + 0x7F4A7C15u) * 0x85EBCA77u;
  h ^= (gain + 1u) * 0xC2B2AE3Du;
  h ^= ((frame & 1u) + 0x165667B1u) * 0x27D4EB2Fu;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return (uint16_t)(h >> 8);
}

enum expect {
  SENSOR,
  SENSOR_H_MIRRORED,
  SENSOR_V_MIRRORED,
  ROW_TYPE,
  COLUMN_TYPE,
  ALL_HIGH,
  REPEAT_L_H,
  VERTICAL_STRIPES,
  HORIZONTAL_STRIPES,
};

/* The scene is fixed to the sensor: row y of a frame whose area starts at
 * sensor row first is the sensor's row first + y (mirrored within the area). */
static uint16_t expected(enum expect e, uint32_t x, uint32_t y, uint32_t w, uint32_t h, uint32_t first,
                         uint32_t frame) {
  switch (e) {
    case SENSOR:
      return pattern(x, first + y, 0, frame);
    case SENSOR_H_MIRRORED:
      return pattern(w - 1 - x, first + y, 0, frame);
    case SENSOR_V_MIRRORED:
      return pattern(x, first + h - 1 - y, 0, frame);
    case ROW_TYPE:
      return (uint16_t)(y * 16);
    case COLUMN_TYPE:
      return (uint16_t)(x * 16);
    case ALL_HIGH:
      return 0xFFFF;
    case REPEAT_L_H:
      return (x & 1) ? 0xFFFF : 0;
    case VERTICAL_STRIPES:
      return ((x / 8) & 1) ? 0xFFFF : 0;
    case HORIZONTAL_STRIPES:
      return ((y / 8) & 1) ? 0xFFFF : 0;
  }
  return 0;
}

struct camera_case {
  const char* model;
  const wchar_t* serial;
  uint32_t max_width;
  uint32_t meta_bytes;
  int bits; /* 12: packed pairs; 16: little-endian words */
  int imx183;
};

enum { kRows = 16, kFirstRow = 32 };

/* One frame; checks each pixel against e and the meta-data scan bits. */
static void check_frame(kvrx_handle_t h, const struct camera_case* c, enum expect e, uint8_t scan_bits) {
  const int size = KVRXFrame_ComputeFrameSize(h);
  CHECK(size > (int)c->meta_bytes);
  if (size <= (int)c->meta_bytes) return;
  uint8_t* frame = malloc((size_t)size);
  CHECK(frame != NULL);
  if (frame == NULL) return;
  uint32_t length = (uint32_t)size;
  CHECK(KVRXFrame_CaptureStart(h, 1) == 0);
  CHECK(KVRXFrame_GetVideoFrame(h, frame, &length, 2000) == size);
  KVRXFrame_CaptureStop(h);
  const uint32_t number = be16(frame + 132);
  CHECK((frame[98] & 0x06) == scan_bits);
  /* Rows follow each other; a frame with room for two gains leaves the rest 0. */
  const uint32_t w = c->max_width;
  const uint32_t stride = c->bits == 16 ? w * 2 : w * 3 / 2;
  const uint16_t mask = c->bits == 16 ? 0xFFFF : 0x0FFF;
  CHECK((uint32_t)size >= c->meta_bytes + kRows * stride);
  int bad = 0;
  for (uint32_t y = 0; y < kRows && !bad; ++y) {
    const uint8_t* row = frame + c->meta_bytes + (size_t)y * stride;
    for (uint32_t x = 0; x < w; ++x) {
      uint16_t v;
      if (c->bits == 16) {
        v = (uint16_t)(row[2 * x] | row[2 * x + 1] << 8);
      } else {
        const uint8_t* p = row + (x / 2) * 3;
        v = (x & 1) ? (uint16_t)((p[1] & 0x0F) << 8 | p[2]) : (uint16_t)(p[0] << 4 | p[1] >> 4);
      }
      const uint16_t want = (uint16_t)(expected(e, x, y, w, kRows, kFirstRow, number) & mask);
      if (v != want) {
        fprintf(stderr, "%s, case %d: pixel %u,%u is 0x%x, not 0x%x\n", c->model, (int)e, x, y, v, want);
        bad = 1;
        break;
      }
    }
  }
  CHECK(!bad);
  free(frame);
}

static void check_camera(const device_info_t* info, const struct camera_case* c) {
  device_info_t record = *info;
  kvrx_handle_t h = -1;
  CHECK(KVRXCam_Open(&record, &h) >= 0);
  if (h < 0) return;
  CHECK(KVRXFrame_SetImageArea(h, 0, kFirstRow, c->max_width, kRows) == 0);
  CHECK(KVRXCtrl_SetExposure(h, 1000000, 0, false) == 0);

  /* Pixel format: set, read back with the low-bit position, then the one used. */
  KVRX_PIXEL_FORMAT format = KVRX_PIXEL_FORMAT_12BIT;
  uint32_t lsb = 99;
  CHECK(KVRXFrame_SetPixelFormat(h, (KVRX_PIXEL_FORMAT)12, 0) == -1);
  CHECK(KVRXFrame_SetPixelFormat(h, KVRX_PIXEL_FORMAT_16BIT_ALT, 5) == 0);
  CHECK(KVRXFrame_GetPixelFormat(h, &format, &lsb) == 0);
  CHECK(format == KVRX_PIXEL_FORMAT_16BIT && lsb == 5);
  if (c->imx183) {
    /* No unpacker takes its 12-bit frames: refused, the format stays. */
    CHECK(KVRXFrame_SetPixelFormat(h, KVRX_PIXEL_FORMAT_12BIT, 0) == -1);
    CHECK(KVRXFrame_GetPixelFormat(h, &format, &lsb) == 0);
    CHECK(format == KVRX_PIXEL_FORMAT_16BIT && lsb == 5);
  } else {
    CHECK(KVRXFrame_SetPixelFormat(h, KVRX_PIXEL_FORMAT_12BIT, 0) == 0);
    CHECK(KVRXFrame_GetPixelFormat(h, &format, &lsb) == 0);
    CHECK(format == KVRX_PIXEL_FORMAT_12BIT_PACKED && lsb == 0);
  }
  const KVRX_PIXEL_FORMAT used = c->bits == 16 ? KVRX_PIXEL_FORMAT_16BIT : KVRX_PIXEL_FORMAT_12BIT_PACKED;
  CHECK(KVRXFrame_SetPixelFormat(h, used, 0) == 0);
  KVRX_PIXEL_FORMAT supported[2] = {0, 0};
  uint32_t count = 2;
  CHECK(KVRXFrame_GetSupportedPixelFormats(h, supported, &count) == 0);
  CHECK(count == 1 && supported[0] == KVRX_PIXEL_FORMAT_16BIT);

  check_frame(h, c, SENSOR, 0);

  /* Scan direction: horizontal, then vertical inversion, then back. */
  bool hinv = false, vinv = false;
  CHECK(KVRXSensor_SetScanDirection(h, true, false) == 0);
  CHECK(KVRXSensor_GetScanDirection(h, &hinv, &vinv) == 0);
  CHECK(hinv && !vinv);
  check_frame(h, c, SENSOR_H_MIRRORED, 0x04);
  CHECK(KVRXSensor_SetScanDirection(h, false, true) == 0);
  CHECK(KVRXSensor_GetScanDirection(h, &hinv, &vinv) == 0);
  CHECK(!hinv && vinv);
  check_frame(h, c, SENSOR_V_MIRRORED, 0x02);
  CHECK(KVRXSensor_SetScanDirection(h, false, false) == 0);
  check_frame(h, c, SENSOR, 0);

  /* Test images, then the sensor again. */
  bool enable = false;
  KVRXTESTIMAGETYPE type = KVRX_TESTIMAGE_ROW;
  if (c->imx183) {
    CHECK(KVRXFrame_SetTestImageEnable(h, true, KVRX_TESTIMAGE_COLUMN) == -1);
    CHECK(KVRXFrame_SetTestImageEnable(h, true, KVRX_TESTIMAGE_ALL_HIGH) == 0);
    check_frame(h, c, ALL_HIGH, 0);
    CHECK(KVRXFrame_SetTestImageEnable(h, true, KVRX_TESTIMAGE_REPEAT_L_H) == 0);
    check_frame(h, c, REPEAT_L_H, 0);
    CHECK(KVRXFrame_SetTestImageEnable(h, true, KVRX_TESTIMAGE_VERTICAL) == 0);
    check_frame(h, c, VERTICAL_STRIPES, 0);
    CHECK(KVRXFrame_SetTestImageEnable(h, true, KVRX_TESTIMAGE_HORIZONTAL) == 0);
    check_frame(h, c, HORIZONTAL_STRIPES, 0);
    /* Its sensor's test image is not read back. */
    CHECK(KVRXFrame_GetTestImageEnable(h, &enable, &type) == 0);
    CHECK(!enable);
  } else {
    CHECK(KVRXFrame_SetTestImageEnable(h, true, KVRX_TESTIMAGE_ROW) == 0);
    CHECK(KVRXFrame_GetTestImageEnable(h, &enable, &type) == 0);
    CHECK(enable && type == KVRX_TESTIMAGE_ROW);
    check_frame(h, c, ROW_TYPE, 0);
    CHECK(KVRXFrame_SetTestImageEnable(h, true, KVRX_TESTIMAGE_COLUMN) == 0);
    CHECK(KVRXFrame_GetTestImageEnable(h, &enable, &type) == 0);
    CHECK(enable && type == KVRX_TESTIMAGE_COLUMN);
    check_frame(h, c, COLUMN_TYPE, 0);
  }
  CHECK(KVRXFrame_SetTestImageEnable(h, false, KVRX_TESTIMAGE_ROW) == 0);
  check_frame(h, c, SENSOR, 0);
  CHECK(KVRXCam_Close(h) == 0);
}

int main(void) {
  setenv("KVRX_SIMULATION",
         "usb:gsense400:RD400;usb:gsense2020:RD2020;usb:gsense4040:RD4040;usb:gsense6060:RD6060;usb:imx183:RD183", 1);
  unsetenv("KVRX_SIMULATION_STATE");
  const struct camera_case cases[] = {
      {"gsense400", L"RD400", 2048, 156, 12, 0},   {"gsense2020", L"RD2020", 2048, 246, 16, 0},
      {"gsense4040", L"RD4040", 4096, 384, 16, 0}, {"gsense6060", L"RD6060", 6144, 384, 16, 0},
      {"imx183", L"RD183", 5472, 384, 16, 1},
  };
  const int n = (int)(sizeof(cases) / sizeof(cases[0]));

  device_info_t list[8];
  uint32_t count = 8;
  memset(list, 0, sizeof(list));
  CHECK(KVRXCam_GetCameraList(list, &count) == n);
  for (int k = 0; k < n; ++k) {
    int found = 0;
    for (uint32_t i = 0; i < count; ++i) {
      if (wcscmp(list[i].cSerialNo, cases[k].serial) == 0) {
        check_camera(&list[i], &cases[k]);
        found = 1;
      }
    }
    CHECK(found);
  }
  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
