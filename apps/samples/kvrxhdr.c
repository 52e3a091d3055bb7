/* kvrxhdr: the image path from an application's side. Captures one HDR frame
 * from a GSENSE4040 (else from the first other camera that takes HDR), has it unpacked and merged as it is received, saves the
 * raw frame and converts it to FITS and TIFF files (low-gain, high-gain and
 * merged images) in the folder named on the command line, then lists the
 * files written. Run it with KVRX_SIMULATION set to try it without hardware
 * (scripts/run-demo.sh does). */
#include <errno.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <wchar.h>

#include "kavrixcore.h"

enum { MAX_CAMERAS = 16, PATH_CHARS = 1024, WINDOW = 1024, VQ_PRODUCT_ID = 48 };

static const char* const kBase = "hdr_frame";

/* Mean, smallest and largest value of an image. */
static void Describe(const char* what, const uint16_t* image, uint64_t pixels) {
  if (image == NULL || pixels == 0) {
    printf("  %s image: none\n", what);
    return;
  }
  uint64_t sum = 0;
  unsigned lo = 65535, hi = 0;
  for (uint64_t i = 0; i < pixels; ++i) {
    sum += image[i];
    if (image[i] < lo) lo = image[i];
    if (image[i] > hi) hi = image[i];
  }
  printf("  %s image: %llu pixels, mean %.1f, range %u..%u\n", what, (unsigned long long)pixels,
         (double)sum / (double)pixels, lo, hi);
}

static int ToWide(const char* text, wchar_t* wide) {
  const size_t n = mbstowcs(wide, text, PATH_CHARS);
  return n == (size_t)-1 || n >= PATH_CHARS ? -1 : 0;
}

/* Prints a file the conversion wrote; 1 when it is there. */
static int Report(const char* folder, const char* suffix, const char* extension) {
  char path[PATH_CHARS];
  snprintf(path, sizeof(path), "%s/%s%s%s", folder, kBase, suffix, extension);
  struct stat st;
  if (stat(path, &st) != 0) {
    fprintf(stderr, "  missing: %s\n", path);
    return 0;
  }
  printf("  wrote %s (%lld bytes)\n", path, (long long)st.st_size);
  return 1;
}

/* Makes the folder and every missing folder above it; 0 when it is there. */
static int MakeFolders(const char* folder) {
  char path[PATH_CHARS];
  const size_t length = strlen(folder);
  if (length == 0 || length >= sizeof(path)) return -1;
  memcpy(path, folder, length + 1);
  for (size_t i = 1; i <= length; ++i) {
    if (path[i] != '/' && path[i] != '\0') continue;
    const char kept = path[i];
    path[i] = '\0';
    if (mkdir(path, 0777) != 0 && errno != EEXIST) return -1;
    path[i] = kept;
  }
  struct stat st;
  if (stat(folder, &st) != 0) return -1;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return -1;
  }
  return 0;
}

static int SaveRaw(const char* path, const uint8_t* frame, uint32_t size) {
  FILE* f = fopen(path, "wb");
  if (f == NULL) return -1;
  const int ok = fwrite(frame, 1, size, f) == size;
  return fclose(f) == 0 && ok ? 0 : -1;
}

/* Captures one HDR frame (HDR is on) of a centred window and unpacks and merges it as it
 * arrives; the raw frame stays in *pFrame (*pSize bytes). */
static int CaptureHdrFrame(kvrx_handle_t handle, uint8_t** pFrame, uint32_t* pSize) {
  uint32_t width = 0, height = 0;
  KVRXFrame_ComputeFrameSizePixels(handle, &width, &height);
  const uint32_t w = width > WINDOW ? WINDOW : width, h = height > WINDOW ? WINDOW : height;
  if (w == 0 || h == 0 || KVRXFrame_SetImageArea(handle, (width - w) / 2, (height - h) / 2, w, h) < 0 ||
      KVRXCtrl_SetExposure(handle, 10u * 1000u * 1000u, 0, false) < 0) {
    fprintf(stderr, "  window or exposure refused\n");
    return -1;
  }
  const int frameSize = KVRXFrame_ComputeFrameSize(handle);
  *pFrame = frameSize > 0 ? malloc((size_t)frameSize) : NULL;
  if (*pFrame == NULL) return -1;
  printf("  HDR window %ux%u at row %u of %ux%u, frame %d bytes\n", w, h, (height - h) / 2, width, height, frameSize);

  unpacked_images_t images;
  memset(&images, 0, sizeof(images));
  images.bMetaDataRequest = true;
  images.bLowImageRequest = true;
  images.bHighImageRequest = true;
  images.bMergedImageRequest = true;
  *pSize = (uint32_t)frameSize;
  int result = KVRXFrame_CaptureStart(handle, 1);
  if (result >= 0) result = KVRXFrame_GetVideoFrameUnpacked(handle, *pFrame, pSize, 6000, &images, NULL);
  KVRXFrame_CaptureStop(handle);
  if (result < 0) {
    fprintf(stderr, "  capture, unpack or merge failed (%d)\n", result);
  } else {
    printf("  received %u bytes, meta-data block of %u bytes\n", *pSize, images.uiMetaDataSize);
    Describe("low-gain", images.pLowImage, images.ulLowImagePixels);
    Describe("high-gain", images.pHighImage, images.ulHighImagePixels);
    Describe("merged", images.pMergedImage, images.ulMergedImagePixels);
  }
  KVRXFrame_FreeUnpackedBuffers(&images);
  return result;
}

/* The raw frame file, then FITS and TIFF files made from it. */
static int WriteFiles(const char* folder, const uint8_t* frame, uint32_t size) {
  char raw[PATH_CHARS];
  snprintf(raw, sizeof(raw), "%s/%s.raw", folder, kBase);
  wchar_t wideRaw[PATH_CHARS];
  if (SaveRaw(raw, frame, size) < 0 || ToWide(raw, wideRaw) < 0) {
    fprintf(stderr, "  cannot write %s\n", raw);
    return -1;
  }
  printf("  wrote %s (%u bytes)\n", raw, size);
  static const struct {
    uint32_t type;
    const char* extension;
  } kinds[] = {{2, ".fit"}, {1, ".tiff"}};
  int written = 0;
  for (size_t k = 0; k < sizeof(kinds) / sizeof(kinds[0]); ++k) {
    const conversion_request_t request = {kinds[k].type, NULL, NULL};
    /* The output name's extension is replaced; an HDR frame gives three files. */
    const int result = KVRXFrame_ConvertFile(wideRaw, &request, wideRaw);
    if (result < 0) {
      fprintf(stderr, "  conversion to %s failed (%d)\n", kinds[k].extension, result);
      continue;
    }
    written += Report(folder, "_LOW", kinds[k].extension);
    written += Report(folder, "_HIGH", kinds[k].extension);
    written += Report(folder, "_MERGED", kinds[k].extension);
  }
  return written == 6 ? 0 : -1;
}

int main(int argc, char** argv) {
  setvbuf(stdout, NULL, _IOLBF, 0);
  setlocale(LC_CTYPE, "");
  const char* folder = argc > 1 ? argv[1] : "demo-images";
  if (MakeFolders(folder) != 0) {
    fprintf(stderr, "cannot make the folder %s: %s\n", folder, strerror(errno));
    return 1;
  }
  if (getenv("KVRX_DEBUG") != NULL) KVRXDebug_EnableLevel(true, (uint32_t)strtoul(getenv("KVRX_DEBUG"), NULL, 10));

  static device_info_t list[MAX_CAMERAS];
  uint32_t count = MAX_CAMERAS;
  const int found = KVRXCam_GetCameraList(list, &count);
  if (found < 0) {
    fprintf(stderr, "the camera list failed (%d)\n", found);
    return 1;
  }
  const uint32_t cameras = found > 0 ? (count < MAX_CAMERAS ? count : MAX_CAMERAS) : 0;
  kvrx_handle_t handle = -1;
  const device_info_t* camera = NULL;
  int openFailed = 0;
  /* A GSENSE4040 first, then the other cameras in list order. The VQ line's
   * HDR frames carry no low- and high-gain pair to merge: they are passed over. */
  for (int pass = 0; pass < 2 && camera == NULL; ++pass) {
    for (uint32_t i = 0; i < cameras && camera == NULL; ++i) {
      if ((wcsstr(list[i].cFriendlyName, L"GSENSE4040") != NULL) != (pass == 0)) continue;
      if (list[i].uiProdId == VQ_PRODUCT_ID) continue;
      if (KVRXCam_Open(&list[i], &handle) < 0) {
        fprintf(stderr, "%ls, serial %ls: open failed\n", list[i].cFriendlyName, list[i].cSerialNo);
        openFailed = 1;
        continue;
      }
      if (KVRXSensor_SetHDREnable(handle, KVRX_HDR_ON) >= 0) {
        camera = &list[i];
      } else {
        KVRXCam_Close(handle);
      }
    }
  }
  /* A camera that did not open may have HDR: that is a failure, not a skip. */
  if (camera == NULL && openFailed) return 1;
  if (camera == NULL) {
    printf("no camera with HDR found%s: the image step is skipped\n",
           getenv("KVRX_SIMULATION") ? "" : " (set KVRX_SIMULATION to use a simulated one)");
    return 0;
  }
  printf("%ls, serial %ls: one HDR frame into %s\n", camera->cFriendlyName, camera->cSerialNo, folder);
  uint8_t* frame = NULL;
  uint32_t size = 0;
  int status = CaptureHdrFrame(handle, &frame, &size) < 0;
  KVRXCam_Close(handle);
  if (status == 0) status = WriteFiles(folder, frame, size) < 0;
  free(frame);
  return status;
}
