/* kvrxcapture: the SDK's main job from an application's side. Lists the
 * cameras, opens each, sets a window and an exposure, captures a few frames
 * and reports what arrived. Run it with KVRX_SIMULATION set to try it without
 * hardware (scripts/run-demo.sh does). */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "kavrixcore.h"

enum { MAX_CAMERAS = 16 };

static unsigned BigEndian16(const uint8_t* p) { return (unsigned)((p[0] << 8) | p[1]); }

/* The frame number of a meta-data block ("Meta", its length and version, each
 * 16 bits big-endian), or -1. Every version holds it at byte 132, when the
 * block reaches that far. */
static long FrameNumber(const uint8_t* frame, uint32_t size) {
  if (size < 8 || memcmp(frame, "Meta", 4) != 0) return -1;
  const unsigned length = BigEndian16(frame + 4);
  if (length < 134 || length > size) return -1;
  return (long)BigEndian16(frame + 132);
}

/* The frame count of the command line: a whole number from 1 up, or 0. */
static uint32_t ParseCount(const char* text) {
  char* end = NULL;
  errno = 0;
  if (text[0] < '0' || text[0] > '9') return 0;
  const unsigned long value = strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || value == 0 || value > UINT32_MAX) return 0;
  return (uint32_t)value;
}

static int CaptureFrom(device_info_t* info, uint32_t frames) {
  int handle = -1;
  if (KVRXCam_Open(info, &handle) < 0) {
    fprintf(stderr, "  open failed\n");
    return 1;
  }
  device_version_info_t version;
  if (KVRXCam_GetDeviceVersion(handle, &version) >= 0) {
    printf("  firmware %ls, FPGA %ls, controller %ls\n", version.cFirmware, version.cHardware, version.cController);
  }
  uint32_t width = 0, height = 0;
  KVRXFrame_ComputeFrameSizePixels(handle, &width, &height);
  if (width == 0 || height == 0) {
    /* VQ cameras report no frame size in pixels: their area at open is the whole sensor. */
    uint32_t col = 0, row = 0;
    KVRXFrame_GetImageArea(handle, &col, &row, &width, &height);
  }
  /* A centred window of at most 1024 x 1024 pixels. */
  const uint32_t w = width > 1024 ? 1024 : width, h = height > 1024 ? 1024 : height;
  int status = 0;
  if (w == 0 || h == 0 || KVRXFrame_SetImageArea(handle, (width - w) / 2, (height - h) / 2, w, h) < 0) {
    fprintf(stderr, "  image area refused\n");
    status = 1;
  }
  const uint64_t exposureNs = 10u * 1000u * 1000u;
  if (KVRXCtrl_SetExposure(handle, exposureNs, 0, false) < 0) {
    fprintf(stderr, "  exposure refused\n");
    status = 1;
  }
  const int frameSize = KVRXFrame_ComputeFrameSize(handle);
  uint8_t* buffer = frameSize > 0 ? malloc((size_t)frameSize) : NULL;
  if (buffer == NULL) {
    KVRXCam_Close(handle);
    return 1;
  }
  printf("  window %ux%u of %ux%u, frame %d bytes\n", w, h, width, height, frameSize);
  if (KVRXFrame_CaptureStart(handle, frames) < 0) status = 1;
  for (uint32_t i = 0; i < frames && status == 0; ++i) {
    uint32_t size = (uint32_t)frameSize;
    const int received = KVRXFrame_GetVideoFrame(handle, buffer, &size, 6000);
    if (received < 0) {
      fprintf(stderr, "  frame %u: receive failed (%d)\n", i, received);
      status = 1;
      break;
    }
    const long number = FrameNumber(buffer, size);
    if (number >= 0) {
      printf("  frame %u: %u bytes, meta-data frame number %ld\n", i, size, number);
    } else {
      printf("  frame %u: %u bytes\n", i, size);
    }
  }
  KVRXFrame_CaptureStop(handle);
  free(buffer);
  KVRXCam_Close(handle);
  return status;
}

int main(int argc, char** argv) {
  /* One line at a time, also into a pipe: each frame shows as it arrives. */
  setvbuf(stdout, NULL, _IOLBF, 0);
  const uint32_t frames = argc > 1 ? ParseCount(argv[1]) : 5;
  if (frames == 0) {
    fprintf(stderr, "usage: kvrxcapture [frames]: the frame count is a whole number from 1 up, not \"%s\"\n", argv[1]);
    return 2;
  }
  wchar_t api[16];
  KVRXCam_GetAPIVersion(api, 16);
  printf("kavrixcore %ls\n", api);
  if (getenv("KVRX_DEBUG") != NULL) KVRXDebug_EnableLevel(true, (uint32_t)strtoul(getenv("KVRX_DEBUG"), NULL, 10));

  static device_info_t list[MAX_CAMERAS];
  uint32_t count = MAX_CAMERAS;
  const int found = KVRXCam_GetCameraList(list, &count);
  if (found <= 0) {
    printf("no camera found%s\n", getenv("KVRX_SIMULATION") ? "" : " (set KVRX_SIMULATION to use simulated ones)");
    return found < 0 ? 1 : 0;
  }
  int status = 0;
  for (uint32_t i = 0; i < count; ++i) {
    /* A fibre record's uiSpeed is its channel status, not a USB speed. */
    char link[32];
    if (list[i].eConnType == KVRX_CONNECTION_FIBRE) {
      snprintf(link, sizeof(link), "channel status 0x%04x", list[i].uiSpeed);
    } else {
      snprintf(link, sizeof(link), "speed %u", list[i].uiSpeed);
    }
    printf("%ls, serial %ls (VID 0x%04x, PID 0x%04x, %s)\n", list[i].cFriendlyName, list[i].cSerialNo,
           list[i].uiVendorId, list[i].uiProdId, link);
    status |= CaptureFrom(&list[i], frames);
  }
  return status;
}
