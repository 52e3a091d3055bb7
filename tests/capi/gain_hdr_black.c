/* Gain, HDR and black level as an application sees them, on simulated
 * GSENSE400, GSENSE2020 (front- and back-side illuminated), GSENSE4040,
 * GSENSE6060 and IMX183 cameras: every gain of each table is set and read
 * back (and found in its register field), HDR changes the frame size and the
 * frames' meta data, and black level and black sun are set and read per
 * channel with the register contents of each sensor's encoding. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "kavrixcore.h"

/* Takes each simulated camera in the case table through gains, HDR, black level and other modes,
   and compares what the getters, the raw registers and the captured frames' meta data say about
   the same setting. The four steps share one open handle, so the state one leaves is where the
   next starts: the gain step ends with HDR off, and the HDR step cuts the image area to 16 rows,
   which the black level frames then use. A failed check is counted and the run goes on; the exit
   code comes from that count. */
static int failures = 0;
#define CHECK(cond)                                                                                 \
  do {                                                                                              \
    if (!(cond)) {                                                                                  \
      fprintf(stderr, "%s:%d: %ls: check failed: %s\n", __FILE__, __LINE__, current_serial, #cond); \
      ++failures;                                                                                   \
    }                                                                                               \
  } while (0)

/* The check macro prints this, so main sets it before a camera's checks; it is still empty for the
   camera list check. */
static const wchar_t* current_serial = L"";

enum sensor { G400, G2020, G4040, G6060, IMX183 };

struct camera_case {
  const wchar_t* serial;
  enum sensor sensor;
  int back_side;
  /* Must not exceed 64, the room in the gain table buffers below. */
  uint32_t gains; /* entries per gain table */
  /* The masks are in register position, applied before the shift: 0x1C0000 with shift 18 leaves
     three bits, 0 to 7, enough for the 8 gains of GN400. */
  uint32_t low_reg, low_shift, low_mask, high_reg, high_shift, high_mask;
  uint32_t hdr_doubles; /* an HDR frame carries a second image (else room for both always) */
  /* At most 384, the size of the buffers that one_frame copies this many bytes into. */
  uint32_t meta_bytes;
};

static const struct camera_case cases[] = {
    {L"GN400", G400, 0, 8, 0x07, 18, 0x1C0000, 0x07, 15, 0x38000, 1, 156},
    {L"GN2020F", G2020, 0, 64, 0x03, 14, 0xFC000, 0xA3, 19, 0x1F80000, 1, 246},
    {L"GN2020B", G2020, 1, 26, 0x03, 14, 0xFC000, 0xA3, 19, 0x1F80000, 1, 246},
    {L"GN4040", G4040, 0, 58, 0x03, 14, 0xFC000, 0xA3, 19, 0x1F80000, 0, 384},
    {L"GN6060", G6060, 0, 58, 0x03, 14, 0xFC000, 0xA3, 19, 0x1F80000, 1, 384},
    {L"GN183", IMX183, 0, 4, 0x11, 24, 0x3000000, 0x11, 24, 0x3000000, 0, 384},
};

static uint32_t reg(kvrx_handle_t h, uint32_t r) {
  /* A filler value, so a read that leaves v unwritten is unlikely to match an expected field. */
  uint32_t v = 0xDEADBEEF;
  CHECK(KVRXCmd_ReadReg(h, r, &v) >= 0);
  return v;
}

static uint32_t field(uint32_t value, uint32_t shift, uint32_t mask) { return (value & mask) >> shift; }

static void gains(kvrx_handle_t h, const struct camera_case* c) {
  gain_value_t table[2][64];
  for (uint32_t t = 0; t < 2; ++t) {
    uint32_t n = 64;
    CHECK(KVRXSensor_GetGainTable(h, (KVRXGAINTABLE)t, table[t], &n) == 0);
    CHECK(n == c->gains);
    /* Equal neighbours are allowed, a falling gain is not. The bound of 64 keeps the loop inside
       the table should the returned count be too large. */
    for (uint32_t i = 1; i < n && i < 64; ++i) CHECK(table[t][i - 1].uiGainValue <= table[t][i].uiGainValue);
    /* Too little room: refused, the count left as given. */
    n = c->gains - 1;
    /* The table filled above is still used below, so a refused call must also leave its entries
       usable. */
    if (c->gains > 1) CHECK(KVRXSensor_GetGainTable(h, (KVRXGAINTABLE)t, table[t], &n) == -1 && n == c->gains - 1);
  }
  uint32_t got = 0;
  /* There are two gain tables, 0 and 1, so 2 is the first number past the end and is refused by
     getter and setter alike. */
  CHECK(KVRXSensor_GetGainIndex(h, (KVRXGAINTABLE)2, &got) == -1);
  CHECK(KVRXSensor_SetGainIndex(h, (KVRXGAINTABLE)2, 0) == -1);

  /* HDR off: the high-gain channel follows every low-gain setting, and the
   * high-gain table cannot be set on its own. */
  if (c->sensor != IMX183) CHECK(KVRXSensor_SetHDREnable(h, KVRX_HDR_OFF) == 0);
  for (uint32_t i = 0; i < c->gains; ++i) {
    /* Settings are addressed by the entry's device index, not by its position i in the table. */
    const uint32_t index = table[0][i].uiDeviceIndex;
    CHECK(KVRXSensor_SetGainIndex(h, KVRX_GAINTABLE_LOW, index) == 0);
    /* For index 2 the word is 0x02110081. The getter succeeds but reports 0 whatever was set. */
    if (c->sensor == IMX183) {
      /* A write-only sensor port: the word sent, and no read-back. */
      CHECK(reg(h, 0x11) == (0x110081u | index << 24));
      CHECK(KVRXSensor_GetGainIndex(h, KVRX_GAINTABLE_LOW, &got) == 0 && got == 0);
      continue;
    }
    CHECK(field(reg(h, c->low_reg), c->low_shift, c->low_mask) == index);
    CHECK(field(reg(h, c->high_reg), c->high_shift, c->high_mask) == index);
    /* Reset to a value that no index here takes, so a getter that returns 0 without writing its
       result fails the check. */
    got = 0xFFFF;
    CHECK(KVRXSensor_GetGainIndex(h, KVRX_GAINTABLE_LOW, &got) == 0 && got == index);
    got = 0xFFFF;
    CHECK(KVRXSensor_GetGainIndex(h, KVRX_GAINTABLE_HIGH, &got) == 0 && got == index);
  }
  CHECK(KVRXSensor_SetGainIndex(h, KVRX_GAINTABLE_HIGH, table[1][0].uiDeviceIndex) == -1);
  if (c->sensor == IMX183) return;

  /* HDR on: each channel on its own. */
  const uint32_t low = table[0][1].uiDeviceIndex;
  /* Set while HDR is still off, so the high channel holds this index too until the loop below
     moves it. */
  CHECK(KVRXSensor_SetGainIndex(h, KVRX_GAINTABLE_LOW, low) == 0);
  CHECK(KVRXSensor_SetHDREnable(h, (KVRXHDR)1) == 0);
  for (uint32_t i = 0; i < c->gains; ++i) {
    const uint32_t index = table[1][i].uiDeviceIndex;
    CHECK(KVRXSensor_SetGainIndex(h, KVRX_GAINTABLE_HIGH, index) == 0);
    got = 0xFFFF;
    CHECK(KVRXSensor_GetGainIndex(h, KVRX_GAINTABLE_HIGH, &got) == 0 && got == index);
    CHECK(field(reg(h, c->high_reg), c->high_shift, c->high_mask) == index);
    got = 0xFFFF;
    /* The low channel must stay put while the high one walks its whole table. */
    CHECK(KVRXSensor_GetGainIndex(h, KVRX_GAINTABLE_LOW, &got) == 0 && got == low);
  }
  /* The reverse direction: the high channel still holds the last entry set by the loop, and moving
     the low one must not drag it along. */
  const uint32_t high = table[1][c->gains - 1].uiDeviceIndex;
  CHECK(KVRXSensor_SetGainIndex(h, KVRX_GAINTABLE_LOW, table[0][0].uiDeviceIndex) == 0);
  CHECK(KVRXSensor_GetGainIndex(h, KVRX_GAINTABLE_HIGH, &got) == 0 && got == high);
  CHECK(KVRXSensor_SetHDREnable(h, KVRX_HDR_OFF) == 0);
}

/* Meta-data numbers are stored high byte first: the bytes 00 03 E8 give 1000 in be24. */
static uint32_t be16(const uint8_t* p) { return (uint32_t)p[0] << 8 | p[1]; }
static uint32_t be24(const uint8_t* p) { return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2]; }

/* One frame of the present settings: its size and meta-data block (copied
 * to meta when given). */
static void one_frame(kvrx_handle_t h, const struct camera_case* c, int hdr, int* size_out, uint8_t* meta) {
  const int size = KVRXFrame_ComputeFrameSize(h);
  *size_out = size;
  /* The cast keeps the comparison signed; against the unsigned field a result of -1 would turn
     into a huge number and pass. */
  CHECK(size > (int)c->meta_bytes);
  if (size <= 0) return;
  uint8_t* frame = malloc((size_t)size);
  CHECK(frame != NULL);
  if (frame == NULL) return;
  CHECK(KVRXFrame_CaptureStart(h, 1) == 0);
  /* Goes in as the room in the buffer and must come back as the bytes received, here the same
     number. */
  uint32_t length = (uint32_t)size;
  CHECK(KVRXFrame_GetVideoFrame(h, frame, &length, 2000) == size);
  CHECK(length == (uint32_t)size);
  CHECK(memcmp(frame, "Meta", 4) == 0);
  CHECK(((frame[98] & 0x20) != 0) == (hdr != 0)); /* control block: HDR */
  CHECK(frame[139] == (hdr ? 2 : 1));             /* data channels */
  if (meta != NULL) memcpy(meta, frame, c->meta_bytes);
  free(frame);
}

static void hdr(kvrx_handle_t h, const struct camera_case* c) {
  uint32_t col = 0, row = 0, width = 0, height = 0;
  CHECK(KVRXFrame_GetImageArea(h, &col, &row, &width, &height) == 0);
  /* Full width but 16 rows, which keeps the frames small. The area is not restored, so later
     frames of this camera have it too. */
  CHECK(KVRXFrame_SetImageArea(h, 0, 16, width, 16) == 0);
  CHECK(KVRXCtrl_SetExposure(h, 1000000, 0, false) == 0);
  /* Not a state the checks expect, so a getter that leaves it unwritten is noticed. */
  KVRXHDR state = (KVRXHDR)7;
  if (c->sensor == IMX183) {
    CHECK(KVRXSensor_SetHDREnable(h, KVRX_HDR_ON) == -1);
    CHECK(KVRXSensor_GetHDREnable(h, &state) == 0 && state == KVRX_HDR_OFF);
    int size = 0;
    uint8_t meta[384];
    CHECK(KVRXSensor_SetGainIndex(h, KVRX_GAINTABLE_LOW, 2) == 0);
    one_frame(h, c, 0, &size, meta);
    /* One gain serves both channels here, so both bytes carry the index just set. */
    CHECK(meta[94] == 2 && meta[95] == 2); /* the frame's gain settings */
    return;
  }
  /* Distinct settings per channel: low-gain position 1, high-gain the last. */
  gain_value_t table[64];
  uint32_t n = 64;
  CHECK(KVRXSensor_GetGainTable(h, KVRX_GAINTABLE_LOW, table, &n) == 0);
  /* Different indexes for the two channels make a swap of the two meta-data bytes visible once HDR
     is on. */
  const uint32_t low = table[1].uiDeviceIndex, high = table[n - 1].uiDeviceIndex;
  CHECK(KVRXSensor_SetGainIndex(h, KVRX_GAINTABLE_LOW, low) == 0);
  uint8_t meta[384];
  int off = 0, on = 0;
  CHECK(KVRXSensor_GetHDREnable(h, &state) == 0 && state == KVRX_HDR_OFF);
  one_frame(h, c, 0, &off, meta);
  /* With HDR off the high channel follows the low one, so both bytes hold the low index. */
  CHECK(meta[94] == low && meta[95] == low);
  CHECK(KVRXSensor_SetHDREnable(h, KVRX_HDR_ON) == 0);
  CHECK(KVRXSensor_GetHDREnable(h, &state) == 0 && state == KVRX_HDR_ON);
  CHECK((reg(h, 0x0A) & 0x8000000) != 0);
  CHECK(KVRXSensor_SetGainIndex(h, KVRX_GAINTABLE_HIGH, high) == 0);
  one_frame(h, c, 1, &on, meta);
  CHECK(meta[94] == low && meta[95] == high);
  /* Image bytes of the HDR-off frame. On the GSENSE4040 this already covers two images: 4096 x 16
     pixels at 12 bits are 98304 bytes, twice that is 196608. */
  const int pixels = off - (int)c->meta_bytes;
  /* The meta data is not doubled: with P image bytes a frame grows from P + 156 to 2P + 156 on the
     GSENSE400, while the GSENSE4040 stays at its HDR-off size. */
  CHECK(on == (c->hdr_doubles ? 2 * pixels : pixels) + (int)c->meta_bytes);
  /* High gain only: one image again. */
  bool only = false;
  CHECK(KVRXSensor_SetHighGainOnlyEnable(h, true) == 0);
  CHECK(KVRXSensor_GetHighGainOnlyEnable(h, &only) == 0 && only);
  /* A GSENSE4040 frame drops one of its two images, from 196992 to 98688 bytes. The others are
     back at the HDR-off size, which held one image. */
  CHECK(KVRXFrame_ComputeFrameSize(h) == (c->sensor == G4040 ? off - pixels / 2 : off));
  CHECK(KVRXSensor_SetHighGainOnlyEnable(h, false) == 0);
  CHECK(KVRXSensor_GetHighGainOnlyEnable(h, &only) == 0 && !only);
  CHECK(KVRXSensor_SetHDREnable(h, KVRX_HDR_OFF) == 0);
  CHECK(KVRXFrame_ComputeFrameSize(h) == off);
}

/* The encodings of the sensors' register fields, as the cameras take them. */
static uint32_t code4040(uint32_t v) {
  /* The low six bits with bit 7 set; the rest of v, in steps of 64, goes to bits 8 to 15. For
     1000, fine is 0xA8, the remaining 832 shifted by 2 is 0xD00, and the code is 0x0DA8. A v below
     fine would wrap in the subtraction; the levels used here are well above it. */
  const uint32_t fine = (v & 0x3F) | 0x80;
  return fine | (((v - fine) << 2) & 0xFF00);
}
static uint32_t code2020bsi(uint32_t v) {
  /* As above with five low bits, bit 5 set and steps of 32 from bit 7 up: 1000 gives fine 0x28,
     the remaining 960 becomes 0xF00, and the code is 0x0F28. */
  const uint32_t fine = (v & 0x1F) | 0x20;
  return (fine | (((v - fine) << 2) & 0xFF80)) & 0xFFFF;
}

static void black(kvrx_handle_t h, const struct camera_case* c) {
  /* Distinct values per channel, so a read of the wrong register shows. */
  const uint32_t level[2] = {1000, 0x2345};
  uint32_t got = 0;
  if (c->sensor == IMX183) {
    CHECK(KVRXSensor_SetBlackLevelAdjust(h, KVRX_BLACKADJUST_CHAN_LOW, 0x3C) == 0);
    CHECK(reg(h, 0x11) == (0x3Cu << 24 | 0x450081u));
    CHECK(KVRXSensor_GetBlackLevelAdjust(h, KVRX_BLACKADJUST_CHAN_LOW, &got) == -1);
    CHECK(KVRXSensor_SetBlackSunAdjust(h, KVRX_BLACKADJUST_CHAN_LOW, 3) == -1);
    uint8_t meta[384];
    int size = 0;
    one_frame(h, c, 0, &size, meta);
    /* The level cannot be read back through the getter, yet the frame reports it. */
    CHECK(be24(meta + 101) == 0x3C);
    return;
  }
  if (c->sensor == G400) {
    /* One level for both channels, split over two registers. */
    CHECK(KVRXSensor_SetBlackLevelAdjust(h, KVRX_BLACKADJUST_CHAN_HIGH, 0x1234) == 0);
    CHECK(reg(h, 0x05) >> 24 == 0x34 && (reg(h, 0x06) & 0x3F) == 0x12);
    for (uint32_t ch = 0; ch < 2; ++ch) {
      got = 0;
      CHECK(KVRXSensor_GetBlackLevelAdjust(h, (KVRXBLACKADJUSTCHAN)ch, &got) == 0 && got == 0x1234);
    }
    CHECK(KVRXSensor_SetBlackSunAdjust(h, KVRX_BLACKADJUST_CHAN_LOW, 0x2A) == 0);
    /* Set through the low channel and read through the high one, since both share one value on
       this sensor. */
    CHECK(KVRXSensor_GetBlackSunAdjust(h, KVRX_BLACKADJUST_CHAN_HIGH, &got) == 0 && got == 0x2A);
    CHECK(reg(h, 0x05) >> 24 == 0x34); /* the level's byte kept */
    uint8_t meta[384];
    int size = 0;
    one_frame(h, c, 0, &size, meta);
    CHECK(be24(meta + 101) == 0x1234 && be16(meta + 104) == 0x2A);
    return;
  }
  for (uint32_t ch = 0; ch < 2; ++ch) {
    /* Both channels are written before either is read, so a second write that spoils the first one
       shows. */
    CHECK(KVRXSensor_SetBlackLevelAdjust(h, (KVRXBLACKADJUSTCHAN)ch, level[ch]) == 0);
  }
  for (uint32_t ch = 0; ch < 2; ++ch) {
    got = 0;
    CHECK(KVRXSensor_GetBlackLevelAdjust(h, (KVRXBLACKADJUSTCHAN)ch, &got) == 0 && got == level[ch]);
    /* The 16-bit code starts at bit 5 of register 0x05 for the low channel and at bit 3 of 0x06
       for the high one. The GSENSE6060 holds the plain level there. */
    const uint32_t code = ch == 0 ? (reg(h, 0x05) >> 5) & 0xFFFF : (reg(h, 0x06) >> 3) & 0xFFFF;
    uint32_t want = level[ch];
    if (c->sensor == G4040 || (c->sensor == G2020 && !c->back_side)) want = code4040(level[ch]);
    if (c->sensor == G2020 && c->back_side) want = code2020bsi(level[ch]);
    CHECK(code == want);
  }
  /* 1000 in each encoding, as worked by hand. */
  const uint32_t low_code = (reg(h, 0x05) >> 5) & 0xFFFF;
  if (c->sensor == G6060) CHECK(low_code == 1000);
  if (c->sensor == G4040 || (c->sensor == G2020 && !c->back_side)) CHECK(low_code == 0x0DA8);
  if (c->sensor == G2020 && c->back_side) CHECK(low_code == 0x0F28);
  CHECK(KVRXSensor_SetBlackLevelAdjust(h, (KVRXBLACKADJUSTCHAN)2, 5) == -1);
  CHECK(KVRXSensor_GetBlackLevelAdjust(h, (KVRXBLACKADJUSTCHAN)2, &got) == -1);

  const uint32_t sun[2] = {5, 40};
  for (uint32_t ch = 0; ch < 2; ++ch) {
    /* Only the GSENSE4040 accepts a black sun here; the other sensors that get this far must
       refuse it. */
    CHECK(KVRXSensor_SetBlackSunAdjust(h, (KVRXBLACKADJUSTCHAN)ch, sun[ch]) == (c->sensor == G4040 ? 0 : -1));
  }
  if (c->sensor == G4040) {
    for (uint32_t ch = 0; ch < 2; ++ch) {
      CHECK(KVRXSensor_GetBlackSunAdjust(h, (KVRXBLACKADJUSTCHAN)ch, &got) == 0 && got == sun[ch]);
    }
    CHECK(((reg(h, 0x04) >> 7) & 0x3F) == 5 && ((reg(h, 0xA5) >> 7) & 0x3F) == 40);
  }
  /* GSENSE2020: black sun can be read (0 here) but not set. */
  if (c->sensor == G2020) CHECK(KVRXSensor_GetBlackSunAdjust(h, KVRX_BLACKADJUST_CHAN_HIGH, &got) == 0 && got == 0);
  if (c->sensor == G6060) CHECK(KVRXSensor_GetBlackSunAdjust(h, KVRX_BLACKADJUST_CHAN_LOW, &got) == -1);

  /* The frames carry both levels (and the GSENSE4040 both black suns). */
  uint8_t meta[384];
  int size = 0;
  one_frame(h, c, 0, &size, meta);
  /* The high channel's values lie 115 bytes after the low one's (101 and 216, 104 and 219), and
     are present although HDR is off. */
  CHECK(be24(meta + 101) == level[0] && be24(meta + 216) == level[1]);
  if (c->sensor == G4040) CHECK(be16(meta + 104) == 5 && be16(meta + 219) == 40);
}

static void other_modes(kvrx_handle_t h, const struct camera_case* c) {
  KVRXCMS samples = (KVRXCMS)9;
  bool enable = true;
  CHECK(KVRXSensor_SetSamplesPerPixel(h, (KVRXCMS)3) == -1);
  CHECK(KVRXSensor_SetSamplesPerPixel(h, (KVRXCMS)-1) == -1);
  if (c->sensor == G6060) {
    CHECK(KVRXSensor_SetSamplesPerPixel(h, KVRX_CMS_2) == 0);
    CHECK(KVRXSensor_GetSamplesPerPixel(h, &samples) == 0 && samples == KVRX_CMS_2);
    CHECK((reg(h, 0x3D) & 3) == 2);
    CHECK(KVRXCtrl_SetElectricallyBlackPixelEnable(h, true) == 0);
    CHECK(KVRXCtrl_GetElectricallyBlackPixelEnable(h, &enable) == 0 && enable);
    CHECK((reg(h, 0x4F) & 0x80000000u) != 0);
    CHECK(KVRXCtrl_SetElectricallyBlackPixelEnable(h, false) == 0);
    CHECK(KVRXCtrl_GetElectricallyBlackPixelEnable(h, &enable) == 0 && !enable);
  } else {
    CHECK(KVRXSensor_SetSamplesPerPixel(h, KVRX_CMS_2) == 0);
    /* The setter accepts 2 on these sensors, but the mode read back stays at 0. */
    CHECK(KVRXSensor_GetSamplesPerPixel(h, &samples) == 0 && samples == KVRX_CMS_0);
    CHECK(KVRXCtrl_SetElectricallyBlackPixelEnable(h, true) == -1);
    /* The flag starts as true, so this also checks that the failing getter clears it. */
    CHECK(KVRXCtrl_GetElectricallyBlackPixelEnable(h, &enable) == -1 && !enable);
  }
  if (c->sensor == IMX183) {
    /* The 12-bit code in two sensor registers: 0x09 the low byte, then 0x0A. */
    CHECK(KVRXSensor_SetAnalogGain(h, 0x5A7) == 0);
    /* The register shows the last word sent, so this sees the high byte 0x05 going to 0x0A, not
       the low byte 0xA7 sent before it. */
    CHECK(reg(h, 0x11) == (0x05u << 24 | 0x0A0081u));
  } else {
    CHECK(KVRXSensor_SetAnalogGain(h, 0x5A7) == -1);
  }
}

int main(void) {
  /* Set before the first library call, so the camera list is built from these simulated cameras. */
  setenv("KVRX_SIMULATION",
         "usb:gsense400:GN400;usb:gsense2020:GN2020F;usb:gsense2020:GN2020B,bsi=1;usb:gsense4040:GN4040;"
         "usb:gsense6060:GN6060;usb:imx183:GN183",
         1);
  unsetenv("KVRX_SIMULATION_STATE");
  const uint32_t ncases = sizeof(cases) / sizeof(cases[0]);
  device_info_t list[8];
  uint32_t count = 8;
  memset(list, 0, sizeof(list));
  CHECK(KVRXCam_GetCameraList(list, &count) == (int)ncases);
  for (uint32_t k = 0; k < ncases; ++k) {
    current_serial = cases[k].serial;
    int found = 0;
    for (uint32_t i = 0; i < count; ++i) {
      /* Cameras are matched by serial number, so the order of the list does not matter. */
      if (wcscmp(list[i].cSerialNo, cases[k].serial) != 0) continue;
      found = 1;
      kvrx_handle_t h = -1;
      CHECK(KVRXCam_Open(&list[i], &h) >= 0);
      /* The camera was found, so a failed open counts once, not again as a missing camera. */
      if (h < 0) continue;
      gains(h, &cases[k]);
      hdr(h, &cases[k]);
      black(h, &cases[k]);
      other_modes(h, &cases[k]);
      CHECK(KVRXCam_Close(h) == 0);
    }
    CHECK(found);
  }
  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
