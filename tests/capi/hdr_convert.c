/* The HDR image path as an application sees it: an HDR region of a simulated
 * GSENSE4040 (a start row within the sensor) is received unpacked and merged
 * with KVRXFrame_GetVideoFrameUnpacked, saved as a raw frame file and
 * converted with KVRXFrame_ConvertFile to FITS and to TIFF. The merged pixels
 * are compared with a merge this program computes from the unpacked low- and
 * high-gain images (gain-ratio reference frames, thresholds 3700 and 128), and
 * the files are checked with fitsverify and read back with astropy and
 * tifffile. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <wchar.h>

#include "capi_check.h"
#include "kavrixcore.h"

enum { WIDTH = 4096, ROW = 128, HEIGHT = 8, PIXELS = WIDTH * HEIGHT, LDR = 25, HDR = 62 };

static const char* const kPython = "/usr/bin/python3";

/* The gain ratio of {LDR 25, HDR 62}: the camera merges with the figures of
 * its calibration block (19.375 and 0.8406 e-/ADU in the simulated camera's
 * factory block); a frame file carries no calibration, so its conversion
 * takes the built-in figures (18.6916 and 0.8194). */
static const double kCameraRatio = 19.375 / 0.8406;
static const double kFileRatio = 18.6916 / 0.8194;

/* The merge worked from the formula: the ratio in the multiplicative frame's
 * fixed point (10 fraction bits), the corrected low and high values, and the
 * high-gain value where it is below 3700 and the low-gain one is not more
 * than 128 above it. */
static void reference_merge(const uint16_t* low, const uint16_t* high, double ratio, uint16_t* out) {
  const double mul = (double)(uint32_t)(ratio * 1024.0) / 1024.0;
  const double limit = 4096.0 - 1.0 / 8.0;
  for (uint32_t i = 0; i < PIXELS; ++i) {
    const double c = low[i] > limit ? limit : low[i];
    const double p = round(c * mul);
    const int32_t vL = p > 65535.0 ? 65535 : (int32_t)p;
    const int32_t vH = high[i];
    out[i] = (uint16_t)(vH < 3700 && (vL <= vH || vL - vH <= 128) ? vH : vL);
  }
}

static int write_file(const char* path, const void* data, size_t size) {
  FILE* f = fopen(path, "wb");
  if (f == NULL) return -1;
  const size_t n = fwrite(data, 1, size, f);
  return fclose(f) == 0 && n == size ? 0 : -1;
}

static int exists(const char* path) {
  struct stat st;
  return stat(path, &st) == 0;
}

static kvrx_handle_t open_camera(void) {
  device_info_t list[2];
  uint32_t count = 2;
  memset(list, 0, sizeof(list));
  CHECK(KVRXCam_GetCameraList(list, &count) == 1);
  kvrx_handle_t h = -1;
  if (count == 1) CHECK(KVRXCam_Open(&list[0], &h) >= 0);
  return h;
}

/* Runs a command; its output is searched for want (when given). */
static int run(const char* command, const char* want) {
  FILE* p = popen(command, "r");
  if (p == NULL) return -1;
  char out[8192];
  const size_t n = fread(out, 1, sizeof(out) - 1, p);
  out[n] = '\0';
  const int status = pclose(p);
  const int found = want == NULL || strstr(out, want) != NULL;
  if (status != 0 || !found) fprintf(stderr, "%s:\n%s\n", command, out);
  return status == 0 && found ? 0 : -1;
}

int main(void) {
  setenv("KVRX_SIMULATION", "usb:gsense4040:HDRCONV", 1);
  unsetenv("KVRX_SIMULATION_STATE");
  char dir[] = "/tmp/kvrx_hdr_convert_XXXXXX";
  CHECK(mkdtemp(dir) != NULL);

  const kvrx_handle_t h = open_camera();
  if (h < 0) return 1;
  CHECK(KVRXFrame_SetImageArea(h, 0, ROW, WIDTH, HEIGHT) == 0);
  CHECK(KVRXSensor_SetGainIndex(h, KVRX_GAINTABLE_LOW, LDR) == 0);
  CHECK(KVRXSensor_SetHDREnable(h, KVRX_HDR_ON) == 0);
  CHECK(KVRXSensor_SetGainIndex(h, KVRX_GAINTABLE_HIGH, HDR) == 0);
  const int size = KVRXFrame_ComputeFrameSize(h);
  CHECK(size == 2 * WIDTH * 3 / 2 * HEIGHT + 384);
  uint8_t* frame = malloc(size > 0 ? (size_t)size : 1);
  CHECK(frame != NULL);
  if (frame == NULL || size <= 0) return 1;

  /* Received, unpacked and merged in one call; the statistics of the merged
   * image are asked for as well. */
  unpacked_images_t images;
  unpacked_stats_t stats;
  memset(&images, 0, sizeof(images));
  memset(&stats, 0, sizeof(stats));
  images.bMetaDataRequest = images.bLowImageRequest = images.bHighImageRequest = images.bMergedImageRequest = true;
  stats.MergedImageStats.bRequest = true;
  CHECK(KVRXFrame_CaptureStart(h, 1) == 0);
  uint32_t length = (uint32_t)size;
  CHECK(KVRXFrame_GetVideoFrameUnpacked(h, frame, &length, 2000, &images, &stats) == 0);
  CHECK(length == (uint32_t)size);
  CHECK(memcmp(frame, "Meta", 4) == 0);
  CHECK(images.ulLowImagePixels == PIXELS && images.ulHighImagePixels == PIXELS);
  CHECK(images.ulMergedImagePixels == PIXELS);
  CHECK(images.pLowImage != NULL && images.pHighImage != NULL && images.pMergedImage != NULL);
  CHECK(images.pMetaData != NULL && images.uiMetaDataSize >= 384);
  if (images.pLowImage == NULL || images.pHighImage == NULL || images.pMergedImage == NULL) return 1;
  /* The frame as received goes to a raw frame file. */
  char raw[256], path[512], expected[512], command[4096];
  snprintf(raw, sizeof(raw), "%s/hdr.raw", dir);
  CHECK(write_file(raw, frame, length) == 0);

  uint16_t* want = malloc(PIXELS * sizeof(uint16_t));
  uint16_t* file_want = malloc(PIXELS * sizeof(uint16_t));
  CHECK(want != NULL && file_want != NULL);
  if (want == NULL || file_want == NULL) return 1;
  reference_merge(images.pLowImage, images.pHighImage, kCameraRatio, want);
  reference_merge(images.pLowImage, images.pHighImage, kFileRatio, file_want);
  uint32_t bad = 0, nonzero = 0, from_high = 0, from_low = 0, ratio_differs = 0;
  for (uint32_t i = 0; i < PIXELS; ++i) {
    if (images.pMergedImage[i] != want[i] && bad++ < 5) {
      fprintf(stderr, "merged pixel %u: %u, reference %u (low %u, high %u)\n", i, images.pMergedImage[i], want[i],
              images.pLowImage[i], images.pHighImage[i]);
    }
    nonzero += images.pMergedImage[i] != 0;
    from_high += want[i] == images.pHighImage[i];
    from_low += want[i] != images.pHighImage[i];
    ratio_differs += want[i] != file_want[i];
  }
  CHECK(bad == 0);
  /* A region below row 0 merges like any frame: not an empty image. */
  CHECK(nonzero > PIXELS / 2);
  /* The pattern takes both sides of the threshold, and the two ratios differ
   * where the low-gain value is taken. */
  CHECK(from_high > 0 && from_low > 0 && ratio_differs > 0);
  CHECK(stats.MergedImageStats.pHistogram != NULL && stats.MergedImageStats.uiHistogramCount == 65535);
  double counted = 0;
  if (stats.MergedImageStats.pHistogram != NULL) {
    for (uint32_t v = 0; v < 65535; ++v) counted += stats.MergedImageStats.pHistogram[v];
  }
  CHECK(counted > 0);

  /* No request flag: 0, the byte count stays. */
  unpacked_images_t none;
  memset(&none, 0, sizeof(none));
  CHECK(KVRXFrame_CaptureStart(h, 1) == 0);
  length = (uint32_t)size;
  CHECK(KVRXFrame_GetVideoFrameUnpacked(h, frame, &length, 2000, &none, NULL) == 0);
  CHECK(length == (uint32_t)size);
  CHECK(KVRXCam_Close(h) == 0);

  /* The conversions of the raw frame file. */
  const char* names[3] = {"LOW", "HIGH", "MERGED"};
  const uint16_t* planes[3] = {images.pLowImage, images.pHighImage, file_want};
  for (int i = 0; i < 3; ++i) {
    snprintf(expected, sizeof(expected), "%s/want_%s.u16", dir, names[i]);
    CHECK(write_file(expected, planes[i], PIXELS * sizeof(uint16_t)) == 0);
  }
  wchar_t wraw[256], wout[256];
  swprintf(wraw, 256, L"%s", raw);
  swprintf(wout, 256, L"%s/hdr.raw", dir);
  conversion_request_t fits = {2, NULL, NULL};
  conversion_request_t tiff = {1, NULL, NULL};
  CHECK(KVRXFrame_ConvertFile(wraw, &fits, wout) >= 0);
  CHECK(KVRXFrame_ConvertFile(wraw, &tiff, wout) >= 0);
  snprintf(path, sizeof(path), "%s/hdr.fit", dir);
  CHECK(!exists(path)); /* an HDR frame has no file without a suffix */
  for (int i = 0; i < 3; ++i) {
    snprintf(path, sizeof(path), "%s/hdr_%s.fit", dir, names[i]);
    CHECK(exists(path));
    snprintf(command, sizeof(command), "fitsverify '%s' 2>&1", path);
    CHECK(run(command, "Verification found 0 warning(s) and 0 error(s)") == 0);
    snprintf(path, sizeof(path), "%s/hdr_%s.tiff", dir, names[i]);
    CHECK(exists(path));
  }

  /* Each file's pixels: the unpacked images and the merge of the file's ratio. */
  snprintf(path, sizeof(path), "%s/check.py", dir);
  const char* script =
      "import sys, warnings, numpy as np\n"
      "warnings.simplefilter('error')\n"
      "import tifffile\n"
      "from astropy.io import fits\n"
      "d, w, h = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])\n"
      "bad = 0\n"
      "for name in ('LOW', 'HIGH', 'MERGED'):\n"
      "    want = np.fromfile(f'{d}/want_{name}.u16', dtype='<u2').reshape(h, w)\n"
      "    with tifffile.TiffFile(f'{d}/hdr_{name}.tiff') as t:\n"
      "        tif = t.pages[0].asarray()\n"
      "    with fits.open(f'{d}/hdr_{name}.fit') as f:\n"
      "        fit = f[0].data\n"
      "    for kind, data in (('tiff', tif), ('fits', fit)):\n"
      "        if data.shape != want.shape or not np.array_equal(data, want):\n"
      "            bad += 1\n"
      "            print('MISMATCH', name, kind, data.shape)\n"
      "print('CHECKED BAD', bad)\n";
  CHECK(write_file(path, script, strlen(script)) == 0);
  snprintf(command, sizeof(command), "%s '%s' '%s' %d %d 2>&1", kPython, path, dir, WIDTH, HEIGHT);
  CHECK(run(command, "CHECKED BAD 0") == 0);

  KVRXFrame_FreeUnpackedBuffers(&images);
  KVRXFrame_FreeUnpackedStatistics(&stats);
  free(file_want);
  free(want);
  free(frame);
  snprintf(command, sizeof(command), "rm -rf '%s'", dir);
  if (failures == 0) CHECK(system(command) == 0);
  if (failures != 0) fprintf(stderr, "%d check(s) failed (files kept in %s)\n", failures, dir);
  return failures == 0 ? 0 : 1;
}
