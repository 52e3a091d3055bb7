/* Capture as an application sees it: the public header, the shared library
 * and two simulated cameras chosen through the environment. Each camera gets
 * an image area and an exposure, captures ten frames, and every frame has the
 * computed size, a meta-data block that counts up and describes the area,
 * and the pixels of the camera's test pattern. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "capi_check.h"
#include "kavrixcore.h"

static uint32_t be16(const uint8_t* p) { return (uint32_t)p[0] << 8 | p[1]; }
static uint32_t be32(const uint8_t* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* The simulated camera's pattern: a hash of column, row, gain and the frame
 * number's parity, sent as 12-bit pixels. */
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
  return (uint16_t)((h >> 8) & 0x0FFF);
}

struct camera_case {
  const wchar_t* serial;
  uint32_t max_width;
  uint32_t row, height;
  uint32_t meta_bytes;
  uint32_t gain_images; /* the GSENSE4040 sends room for both gains */
};

static void capture_ten(const device_info_t* info, const struct camera_case* c) {
  device_info_t record = *info;
  kvrx_handle_t h = -1;
  CHECK(KVRXCam_Open(&record, &h) >= 0);
  if (h < 0) return;

  /* Column offsets are the sensor's: these cameras read whole rows. */
  CHECK(KVRXFrame_SetImageArea(h, 0, c->row, c->max_width, c->height) == 0);
  CHECK(KVRXCtrl_SetExposure(h, 2000000, 0, false) == 0); /* 2 ms */
  const int size = KVRXFrame_ComputeFrameSize(h);
  const uint32_t line = c->max_width * 3 / 2;
  CHECK(size == (int)(c->gain_images * line * c->height + c->meta_bytes));
  if (size <= 0) {
    KVRXCam_Close(h);
    return;
  }

  uint8_t* frame = malloc((size_t)size);
  CHECK(frame != NULL);
  CHECK(KVRXFrame_CaptureStart(h, 10) == 0);
  uint32_t first = 0;
  for (uint32_t i = 0; i < 10 && frame != NULL; ++i) {
    uint32_t length = (uint32_t)size;
    memset(frame, 0xA5, (size_t)size);
    CHECK(KVRXFrame_GetVideoFrame(h, frame, &length, 1000) == size);
    CHECK(length == (uint32_t)size);
    CHECK(memcmp(frame, "Meta", 4) == 0);
    CHECK(be16(frame + 4) == c->meta_bytes);
    const uint32_t number = be16(frame + 132);
    if (i == 0) first = number;
    CHECK(number == first + i);
    CHECK(be16(frame + 122) == c->row);                 /* image start row */
    CHECK(be16(frame + 124) == 0);                      /* image start column */
    CHECK(be16(frame + 126) == c->row + c->height - 1); /* image stop row */
    CHECK(be16(frame + 128) == c->max_width - 1);       /* image stop column */
    CHECK((frame[80] & 0x0F) + 1 == 12);                /* data bit depth */
    CHECK(be32(frame + 85) == 200);                     /* exposure in 10 us */
    int bad = 0;
    for (uint32_t y = 0; y < c->height && !bad; ++y) {
      const uint8_t* p = frame + c->meta_bytes + (size_t)y * line;
      for (uint32_t x = 0; x < c->max_width; x += 2, p += 3) {
        const uint16_t p0 = (uint16_t)(p[0] << 4 | p[1] >> 4);
        const uint16_t p1 = (uint16_t)((p[1] & 0x0F) << 8 | p[2]);
        /* The scene is fixed to the sensor: frame row y is sensor row c->row + y. */
        if (p0 != pattern(x, c->row + y, 0, number) || p1 != pattern(x + 1, c->row + y, 0, number)) {
          fprintf(stderr, "%ls frame %u: pixel %u,%u differs\n", c->serial, number, x, y);
          bad = 1;
          break;
        }
      }
    }
    CHECK(!bad);
  }
  free(frame);
  CHECK(KVRXCam_Close(h) == 0);
}

int main(void) {
  setenv("KVRX_SIMULATION", "usb:gsense4040:CAP4040;usb:gsense400:CAP400", 1);
  unsetenv("KVRX_SIMULATION_STATE");
  const struct camera_case cases[2] = {{L"CAP4040", 4096, 64, 32, 384, 2}, {L"CAP400", 2048, 16, 32, 156, 1}};

  device_info_t list[4];
  uint32_t count = 4;
  memset(list, 0, sizeof(list));
  CHECK(KVRXCam_GetCameraList(list, &count) == 2);
  for (int k = 0; k < 2; ++k) {
    int found = 0;
    for (uint32_t i = 0; i < count; ++i) {
      if (wcscmp(list[i].cSerialNo, cases[k].serial) == 0) {
        capture_ten(&list[i], &cases[k]);
        found = 1;
      }
    }
    CHECK(found);
  }
  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
