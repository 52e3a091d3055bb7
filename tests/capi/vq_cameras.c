/* Two simulated VQ cameras as an application sees them: listed, opened, their
 * capability words, exposure, gain table and black levels, then frames of
 * every offered pixel format with binning, polled and by the callback, each
 * converted to 16-bit pixels that match the bytes the camera sent. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "capi_check.h"
#include "kavrixcore.h"

/* Pixel data starts at byte 1008: 384 bytes of meta-data, then a descriptor of 624 bytes whose
   first word repeats its own size. */
#define HEADER (384u + 624u)

static uint32_t be16(const uint8_t* p) { return (uint32_t)p[0] << 8 | p[1]; }
static uint32_t le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

/* A format outside the list gives 0, which the caller reports as a failed check instead of
   guessing a width. */
static uint32_t bits_of(KVRX_PIXEL_FORMAT f) {
  switch ((int)f) {
    case 0:
    case 1:
      return 8;
    case 5:
      return 10;
    case 16:
      return 12;
    case 22:
      return 16;
    default:
      return 0;
  }
}

/* Pixel i of the packed bytes, most significant bit first for 10 and 12 bits. */
static uint32_t packed_pixel(const uint8_t* p, uint32_t bits, uint64_t i) {
  if (bits == 8) return p[i];
  if (bits == 16) return (uint32_t)p[2 * i] | (uint32_t)p[2 * i + 1] << 8;
  /* Walks the pixel bit by bit, so it may straddle bytes. With 10 bits, pixel 3 starts at bit 30:
     the last two bits of byte 3 become its top bits, and all of byte 4 the other eight. */
  uint64_t bit = i * bits;
  uint32_t v = 0;
  for (uint32_t b = 0; b < bits; ++b, ++bit) v = v << 1 | ((p[bit / 8] >> (7 - bit % 8)) & 1u);
  return v;
}

static void check_frame(const uint8_t* frame, uint32_t size, uint32_t bits, uint64_t pixels,
                        const unpacked_images_t* images, uint32_t* number) {
  CHECK(memcmp(frame, "Meta", 4) == 0);
  CHECK(be16(frame + 6) == 4);
  CHECK(le32(frame + 384) == 624); /* the descriptor's size word */
  /* The pixels are packed without row padding and only the end is rounded up to a whole byte: 1029
     pixels of 10 bits are 10290 bits, so 1287 bytes, and 2295 with the header. */
  CHECK(size == (uint32_t)((pixels * bits + 7) / 8) + HEADER);
  *number = le32(frame + 384 + 544);
  CHECK(images->ulMergedImagePixels == pixels);
  /* A wrong count ends the check here, since the loop below indexes the image up to the expected
     count. */
  if (images->ulMergedImagePixels != pixels) return;
  for (uint64_t i = 0; i < pixels; ++i) {
    /* An 8-bit image with vendor format 0 holds one byte per pixel, so the pointer is read as
       bytes; otherwise it is indexed by its own element type. */
    const uint32_t got =
        bits == 8 && images->uiVendorFormat == 0 ? ((const uint8_t*)images->pMergedImage)[i] : images->pMergedImage[i];
    if (got != packed_pixel(frame + HEADER, bits, i)) {
      fprintf(stderr, "pixel %llu: %u, sent %u\n", (unsigned long long)i, got, packed_pixel(frame + HEADER, bits, i));
      ++failures;
      return;
    }
  }
}

/* Returns the library's negative result, or else the byte count it left in size, so callers can
   compare one number with the computed frame size. The image record is cleared first because
   callers hand it to the free function even after a failed receive. */
static int receive(kvrx_handle_t h, uint8_t* frame, uint32_t room, unpacked_images_t* images) {
  uint32_t size = room;
  memset(images, 0, sizeof(*images));
  images->bMergedImageRequest = true;
  const int r = KVRXFrame_GetVideoFrameUnpacked(h, frame, &size, 5000, images, NULL);
  return r < 0 ? r : (int)size;
}

static void frames_of_every_format(kvrx_handle_t h, uint32_t bin) {
  KVRX_PIXEL_FORMAT formats[16];
  uint32_t count = 16;
  CHECK(KVRXFrame_GetSupportedPixelFormats(h, formats, &count) == 0);
  CHECK(count == 5);
  CHECK(KVRXFrame_SetImageArea(h, 4, 2, 97, 41) == 0);
  CHECK(KVRXSensor_SetBinning(h, bin, bin) == 0);
  /* Partial bins count as pixels: 97 x 41 binned by 2 gives 49 x 21, or 1029 pixels. The odd area
     makes this rounding matter. */
  const uint64_t pixels = (uint64_t)((97 + bin - 1) / bin) * ((41 + bin - 1) / bin);
  for (uint32_t f = 0; f < count; ++f) {
    const uint32_t bits = bits_of(formats[f]);
    CHECK(bits != 0);
    CHECK(KVRXFrame_SetPixelFormat(h, formats[f], 0) == 0);
    const int size = KVRXFrame_ComputeFrameSize(h);
    CHECK(size == (int)((pixels * bits + 7) / 8 + HEADER));
    if (size <= 0) continue;
    /* The 100 spare bytes make the length check real: the receive has to lower the length from the
       room offered to the frame's size. */
    uint8_t* frame = malloc((size_t)size + 100);
    CHECK(KVRXFrame_CaptureStart(h, 0) == 0);
    uint32_t last = 0;
    for (int i = 0; i < 4; ++i) {
      unpacked_images_t images;
      const int got = receive(h, frame, (uint32_t)size + 100, &images);
      CHECK(got == size);
      /* Stays 0 when the receive fails, so from the second frame on the order check fails as well. */
      uint32_t number = 0;
      if (got == size) check_frame(frame, (uint32_t)got, bits, pixels, &images, &number);
      /* In order; a reader slower than the camera may lose some, as on a camera. */
      if (i > 0) CHECK(number > last);
      last = number;
      KVRXFrame_FreeUnpackedBuffers(&images);
    }
    CHECK(KVRXFrame_CaptureAbort(h) == 0);
    /* One frame through the callback. */
    CHECK(KVRXFrame_CaptureStart(h, 1) == 0);
    unpacked_images_t images;
    uint32_t number = 0;
    const int got = receive(h, frame, (uint32_t)size, &images);
    CHECK(got == size);
    if (got == size) check_frame(frame, (uint32_t)got, bits, pixels, &images, &number);
    KVRXFrame_FreeUnpackedBuffers(&images);
    free(frame);
  }
}

static void check_camera(const device_info_t* info, uint32_t width, uint32_t height) {
  /* The open call takes a non-const record, so it gets a copy and the caller's entry stays as
     listed. */
  device_info_t record = *info;
  kvrx_handle_t h = -1;
  CHECK(KVRXCam_Open(&record, &h) >= 0);
  if (h < 0) return;
  uint32_t caps[KVRXCAP_NUM];
  uint32_t n = KVRXCAP_NUM;
  CHECK(KVRXSensor_GetCapabilityList(h, caps, &n) == 0);
  CHECK(caps[KVRXCAP_DEVICE_TYPE] == 0x850F0000u);
  CHECK(caps[KVRXCAP_META_DATA_SIZE] == 384);
  CHECK(caps[KVRXCAP_MAX_PIXEL_WIDTH] == width && caps[KVRXCAP_MAX_PIXEL_HEIGHT] == height);
  CHECK(caps[KVRXCAP_IMAGE_INVERTABLE] == 0x10001u);

  uint64_t exposure = 0, delay = 0;
  bool immediate = true;
  CHECK(KVRXCtrl_SetExposure(h, 10000000, 0, false) == 0);
  CHECK(KVRXCtrl_GetExposure(h, &exposure, &delay, &immediate) == 0);
  /* Allows less than 1000 either way, as the value read back need not equal the one set. */
  CHECK(exposure > 9999000 && exposure < 10001000);

  gain_value_t gains[300];
  n = 300;
  CHECK(KVRXSensor_GetGainTable(h, KVRX_GAINTABLE_LOW, gains, &n) == 0);
  CHECK(n == 241);
  for (uint32_t i = 0; i < n && i < 241; ++i) CHECK(gains[i].uiGainValue == i * 100);
  /* Positions in the gain table: entry 60 holds gain value 6000. The index sent to the camera
     comes from the entry itself, not from its position. */
  const uint32_t dB[3] = {60, 120, 180};
  /* The level expected at each gain above. None is set here, so the value read has to change with
     the gain. */
  const uint32_t black[3] = {21, 48, 69};
  for (int i = 0; i < 3 && n == 241; ++i) {
    uint32_t value = 0;
    CHECK(KVRXSensor_SetGainIndex(h, KVRX_GAINTABLE_LOW, gains[dB[i]].uiDeviceIndex) == 0);
    CHECK(KVRXSensor_GetBlackLevelAdjust(h, (KVRXBLACKADJUSTCHAN)0, &value) == 0);
    CHECK(value == black[i]);
  }
  frames_of_every_format(h, 2);
  CHECK(KVRXCam_Close(h) == 0);
}

int main(void) {
  setenv("KVRX_SIMULATION", "vq:imx183:SB183A,module=1234;vq:imx420:SB420B,module=5678", 1);
  device_info_t list[4];
  uint32_t count = 4;
  CHECK(KVRXCam_GetCameraList(list, &count) == 2);
  CHECK(count == 2);
  /* Entries are matched by position, so this relies on the list keeping the order of the
     simulation setting. The module number appears after a colon in the serial number. */
  if (count == 2) {
    CHECK(wcscmp(list[0].cFriendlyName, L"ZUTE VQ 183") == 0);
    CHECK(wcscmp(list[0].cSerialNo, L"SB183A:1234") == 0);
    CHECK(wcscmp(list[1].cFriendlyName, L"ZUTE VQ 420") == 0);
    CHECK(wcscmp(list[1].cSerialNo, L"SB420B:5678") == 0);
    for (int i = 0; i < 2; ++i) CHECK(list[i].uiProdId == 48 && list[i].uiSpeed == 2);
    check_camera(&list[0], 5472, 3648);
    check_camera(&list[1], 3208, 2200);
  }
  return failures == 0 ? 0 : 1;
}
