/* Stacking as an application sees it: frames of two simulated GSENSE4040
 * cameras (one with the default pattern, which alternates with the frame
 * number, one with a still scene) are stacked with KVRXAlgo_StackNextFrame,
 * and the averages are compared with sums this program makes itself from the
 * raw frames it received. Then the refusals: null pointers, a buffer too
 * small, a finish before the series is sized, a frame of another geometry. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "capi_check.h"
#include "kavrixcore.h"

enum { WIDTH = 4096, ROW = 128, HEIGHT = 8, META = 384, PIXELS = WIDTH * HEIGHT, FRAMES = 7 };

static uint32_t be16(const uint8_t* p) { return (uint32_t)p[0] << 8 | p[1]; }

/* Adds the frame's 12-bit pixels (two in three bytes, first pixel in the
 * high bits) to the sums. */
static void add_raw(uint32_t* sums, const uint8_t* frame) {
  const uint8_t* p = frame + META;
  for (uint32_t i = 0; i < PIXELS; i += 2, p += 3) {
    sums[i] += (uint32_t)(p[0] << 4 | p[1] >> 4);
    sums[i + 1] += (uint32_t)((p[1] & 0x0F) << 8 | p[2]);
  }
}

static kvrx_handle_t open_serial(const wchar_t* serial) {
  device_info_t list[4];
  uint32_t count = 4;
  memset(list, 0, sizeof(list));
  CHECK(KVRXCam_GetCameraList(list, &count) == 2);
  for (uint32_t i = 0; i < count; ++i) {
    if (wcscmp(list[i].cSerialNo, serial) == 0) {
      kvrx_handle_t h = -1;
      CHECK(KVRXCam_Open(&list[i], &h) >= 0);
      return h;
    }
  }
  CHECK(!"camera not listed");
  return -1;
}

/* Stacks FRAMES frames and compares the average with the reference. */
static void stack_and_compare(const wchar_t* serial, int still) {
  const kvrx_handle_t h = open_serial(serial);
  if (h < 0) return;
  CHECK(KVRXFrame_SetImageArea(h, 0, ROW, WIDTH, HEIGHT) == 0);
  const int size = KVRXFrame_ComputeFrameSize(h);
  CHECK(size == 2 * WIDTH * 3 / 2 * HEIGHT + META); /* room for both gains */
  uint8_t* frame = malloc((size_t)size);
  uint8_t* first = malloc((size_t)size);
  uint32_t* sums = calloc(PIXELS, sizeof(uint32_t));
  CHECK(frame != NULL && first != NULL && sums != NULL);
  if (size <= 0 || frame == NULL || first == NULL || sums == NULL) goto done;

  CHECK(KVRXAlgo_StackInitialize(h) == 0);
  CHECK(KVRXFrame_CaptureStart(h, FRAMES) == 0);
  uint32_t last_number = 0;
  for (int i = 0; i < FRAMES; ++i) {
    uint32_t length = (uint32_t)size;
    CHECK(KVRXAlgo_StackNextFrame(h, frame, &length, 1000) == 0);
    CHECK(length == (uint32_t)size);
    CHECK(memcmp(frame, "Meta", 4) == 0);
    add_raw(sums, frame);
    if (i == 0) memcpy(first, frame, (size_t)size);
    last_number = be16(frame + 132);
  }

  uint16_t* low = NULL;
  uint16_t* high = NULL;
  uint32_t pixels = 0;
  uint8_t* meta = NULL;
  uint32_t meta_size = 0;
  CHECK(KVRXAlgo_StackFinish(h, &low, &high, &pixels, &meta, &meta_size) == 0);
  CHECK(pixels == PIXELS);
  CHECK(low != NULL && high != NULL);
  if (low != NULL && high != NULL && pixels == PIXELS) {
    int bad = 0;
    for (uint32_t i = 0; i < PIXELS; ++i) {
      if (low[i] != sums[i] / FRAMES || high[i] != 0) {
        if (bad++ < 5) fprintf(stderr, "%ls pixel %u: %u (reference %u)\n", serial, i, low[i], sums[i] / FRAMES);
      }
    }
    CHECK(bad == 0);
    if (still) {
      /* Every frame carried the first one's pixels. */
      uint32_t one[PIXELS];
      memset(one, 0, sizeof(one));
      add_raw(one, first);
      for (uint32_t i = 0; i < PIXELS; ++i) bad += low[i] != one[i];
      CHECK(bad == 0);
    } else {
      /* The two phases differ, so the average is neither frame. */
      uint32_t one[PIXELS];
      memset(one, 0, sizeof(one));
      add_raw(one, first);
      uint32_t same = 0;
      for (uint32_t i = 0; i < PIXELS; ++i) same += low[i] == one[i];
      CHECK(same < PIXELS / 2);
    }
  }
  /* The block: version 4, the last frame's number, 16-bit data, pixel-ordered
   * and no HDR (control bits 0x40 set, 0x20 clear). */
  CHECK(meta != NULL && meta_size == 384);
  if (meta != NULL && meta_size == 384) {
    CHECK(memcmp(meta, "Meta", 4) == 0);
    CHECK(be16(meta + 4) == 384 && be16(meta + 6) == 4);
    CHECK(be16(meta + 132) == last_number);
    CHECK((meta[80] & 0x0F) + 1 == 16);
  }

done:
  free(sums);
  free(first);
  free(frame);
  CHECK(KVRXCam_Close(h) == 0);
}

static void refusals(const wchar_t* serial) {
  const kvrx_handle_t h = open_serial(serial);
  if (h < 0) return;
  CHECK(KVRXFrame_SetImageArea(h, 0, ROW, WIDTH, HEIGHT) == 0);
  const int size = KVRXFrame_ComputeFrameSize(h);
  uint8_t* frame = malloc((size_t)(size > 0 ? size : 1));
  CHECK(size > 0 && frame != NULL);
  if (size <= 0 || frame == NULL) goto done;

  uint16_t* low = NULL;
  uint32_t pixels = 0;
  uint32_t length = (uint32_t)size;
  /* Before the series is sized. */
  CHECK(KVRXAlgo_StackFinish(h, &low, NULL, &pixels, NULL, NULL) == -1);
  /* The receive's pointer and size checks. */
  CHECK(KVRXAlgo_StackNextFrame(h, NULL, &length, 1000) == -1);
  CHECK(KVRXAlgo_StackNextFrame(h, frame, NULL, 1000) == -1);
  length = 0;
  CHECK(KVRXAlgo_StackNextFrame(h, frame, &length, 1000) == 0);

  CHECK(KVRXAlgo_StackInitialize(h) == 0);
  CHECK(KVRXAlgo_StackFinish(h, &low, NULL, NULL, NULL, NULL) == -1);
  CHECK(KVRXFrame_CaptureStart(h, 2) == 0);
  /* A buffer one byte short reads nothing; the frame is still there after. */
  length = (uint32_t)size - 1;
  CHECK(KVRXAlgo_StackNextFrame(h, frame, &length, 1000) < 0);
  length = (uint32_t)size;
  CHECK(KVRXAlgo_StackNextFrame(h, frame, &length, 1000) == 0);
  length = (uint32_t)size;
  CHECK(KVRXAlgo_StackNextFrame(h, frame, &length, 1000) == 0);

  /* A frame of half the height is refused and not counted. */
  CHECK(KVRXFrame_SetImageArea(h, 0, ROW, WIDTH, HEIGHT / 2) == 0);
  const int half = KVRXFrame_ComputeFrameSize(h);
  CHECK(KVRXFrame_CaptureStart(h, 1) == 0);
  length = (uint32_t)half;
  CHECK(KVRXAlgo_StackNextFrame(h, frame, &length, 1000) == -1);

  /* Two frames of a still scene: their average is the one frame's pixels. */
  CHECK(KVRXAlgo_StackFinish(h, &low, NULL, &pixels, NULL, NULL) == 0);
  CHECK(pixels == PIXELS);
  if (low != NULL && pixels == PIXELS) {
    CHECK(KVRXFrame_SetImageArea(h, 0, ROW, WIDTH, HEIGHT) == 0);
    CHECK(KVRXFrame_ComputeFrameSize(h) == size);
    CHECK(KVRXFrame_CaptureStart(h, 1) == 0);
    length = (uint32_t)size;
    CHECK(KVRXFrame_GetVideoFrame(h, frame, &length, 1000) == size);
    uint32_t one[PIXELS];
    memset(one, 0, sizeof(one));
    add_raw(one, frame);
    int bad = 0;
    for (uint32_t i = 0; i < PIXELS; ++i) bad += low[i] != one[i];
    CHECK(bad == 0);
  }
  CHECK(KVRXAlgo_StackDeinitialize(h) == 0);
  CHECK(KVRXAlgo_StackFinish(h, &low, NULL, &pixels, NULL, NULL) == -1);

done:
  free(frame);
  CHECK(KVRXCam_Close(h) == 0);
  CHECK(KVRXAlgo_StackDeinitialize(h) == 0); /* closed: still 0 */
}

int main(void) {
  setenv("KVRX_SIMULATION", "usb:gsense4040:STKMOVE;usb:gsense4040:STKSTILL,still=1", 1);
  unsetenv("KVRX_SIMULATION_STATE");
  stack_and_compare(L"STKMOVE", 0);
  stack_and_compare(L"STKSTILL", 1);
  refusals(L"STKSTILL");
  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
