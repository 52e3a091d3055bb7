/* The USB controller's firmware and serial number from a C program: a boot
 * image file programmed into a simulated camera, verified, uploaded into a
 * file equal to it, progress ending at (size, size); a new serial number
 * listed after the soft reboot; bad arguments refused. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wchar.h>

#include "capi_check.h"
#include "kavrixcore.h"
#include "qeltkit.h"

static uint32_t g_last_done = 0, g_last_total = 0, g_reports = 0;
static bool g_last_absolute = false;
static void Progress(uint32_t done, uint32_t total, bool absolute, wchar_t* text) {
  (void)text;
  g_last_done = done;
  g_last_total = total;
  g_last_absolute = absolute;
  ++g_reports;
}

static int Open(const wchar_t* serial) {
  device_info_t list[4];
  uint32_t count = 4;
  if (KVRXCam_GetCameraList(list, &count) < 0) return -1;
  for (uint32_t i = 0; i < count; ++i) {
    if (wcscmp(list[i].cSerialNo, serial) != 0) continue;
    int h = -1;
    return QELTCam_Open(&list[i], &h) >= 0 ? h : -1;
  }
  return -1;
}

static void PutLE32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

int main(void) {
  char folder[] = "/tmp/qelt_firmware_XXXXXX";
  if (mkdtemp(folder) == NULL) return 1;
  char state[128], image_path[128], upload_path[128];
  snprintf(state, sizeof state, "%s/state", folder);
  snprintf(image_path, sizeof image_path, "%s/fx3.img", folder);
  snprintf(upload_path, sizeof upload_path, "%s/upload.img", folder);
  setenv("KVRX_SIMULATION", "usb:gsense400:FWC400,fw=1.12.0.0", 1);
  setenv("KVRX_SIMULATION_STATE", state, 1);

  /* "CY" header, one section of 300 words, the end section, a checksum. */
  enum { kWords = 300, kSize = 4 + 8 + kWords * 4 + 8 + 4 };
  static unsigned char image[kSize];
  memcpy(image, "CY\x1c\xb0", 4);
  PutLE32(image + 4, kWords);
  PutLE32(image + 8, 0x40000000u);
  for (int i = 0; i < kWords * 4; ++i) image[12 + i] = (unsigned char)(i * 13 + 5);
  PutLE32(image + 12 + kWords * 4, 0);
  PutLE32(image + 16 + kWords * 4, 0x40000000u);
  /* The checksum: the sum of the data words. */
  uint32_t checksum = 0;
  for (int i = 0; i < kWords; ++i) {
    const unsigned char* w = image + 12 + 4 * i;
    checksum += (uint32_t)w[0] | (uint32_t)w[1] << 8 | (uint32_t)w[2] << 16 | (uint32_t)w[3] << 24;
  }
  PutLE32(image + 20 + kWords * 4, checksum);
  FILE* f = fopen(image_path, "wb");
  CHECK(f != NULL && fwrite(image, 1, kSize, f) == kSize);
  if (f != NULL) fclose(f);

  wchar_t wimage[128], wupload[128];
  swprintf(wimage, 128, L"%s", image_path);
  swprintf(wupload, 128, L"%s", upload_path);

  int h = Open(L"FWC400");
  CHECK(h >= 0);
  if (h < 0) return 1;

  CHECK(QELTCam_ProgramFW(h, wimage, Progress) == 0);
  CHECK(g_reports > 2 && g_last_done == kSize && g_last_total == kSize && g_last_absolute);
  g_reports = 0;
  CHECK(QELTCam_VerifyFW(h, wimage, Progress) == 0);
  CHECK(g_reports > 2 && g_last_done == kSize && g_last_total == kSize && g_last_absolute);
  g_reports = 0;
  CHECK(QELTCam_UploadFW(h, wupload, Progress) == 0);
  CHECK(g_reports > 2 && g_last_done == 0x38000 && g_last_total == 0x38000 && g_last_absolute);
  static unsigned char uploaded[kSize + 1];
  f = fopen(upload_path, "rb");
  CHECK(f != NULL && fread(uploaded, 1, sizeof uploaded, f) == kSize && memcmp(uploaded, image, kSize) == 0);
  if (f != NULL) fclose(f);

  /* Bad arguments: nothing reaches the camera. */
  CHECK(QELTCam_ProgramFW(-1, wimage, NULL) == -1);
  CHECK(QELTCam_VerifyFW(h, NULL, NULL) == -1);
  CHECK(QELTCam_UploadFW(-1, wupload, NULL) == -1);
  CHECK(QELTCam_SetSerialNumber(h, NULL, 3) == -1);

  wchar_t serial[] = L"FWC400B";
  CHECK(QELTCam_SetSerialNumber(h, serial, 7) == 0);
  CHECK(QELT_SoftReboot(h) >= 0);
  CHECK(KVRXCam_Close(h) == 0);
  const int again = Open(L"FWC400B");
  CHECK(again >= 0);
  CHECK(Open(L"FWC400") < 0);
  /* The programmed image is still there after the reboot. */
  if (again >= 0) {
    CHECK(QELTCam_VerifyFW(again, wimage, NULL) == 0);
    KVRXCam_Close(again);
  }

  char command[256];
  snprintf(command, sizeof command, "rm -rf '%s'", folder);
  if (system(command) != 0) fprintf(stderr, "could not remove %s\n", folder);
  if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
  return failures == 0 ? 0 : 1;
}
