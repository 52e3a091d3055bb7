/* The camera's FPGA flash from a C program: images made into Intel HEX by the
 * standard tools (objcopy and srec_cat, one of 1.5 MiB with a start address)
 * programmed into ISP 2 of a simulated camera, verified and read back; a file
 * with one byte changed fails the verify at that byte; the HEX to binary
 * conversion gives the image back. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>
#include <wchar.h>

#include "capi_check.h"
#include "kavrixcore.h"
#include "qeltkit.h"

static uint32_t g_last_done = 0, g_last_total = 0, g_texts = 0;
static bool g_last_absolute = false;
static void Progress(uint32_t done, uint32_t total, bool absolute, wchar_t* text) {
  g_last_done = done;
  g_last_total = total;
  g_last_absolute = absolute;
  if (text != NULL && wcsncmp(text, L"Programming 0x", 14) == 0) ++g_texts;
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

static int WriteImage(const char* path, unsigned char* bytes, size_t size, unsigned seed) {
  for (size_t i = 0; i < size; ++i) {
    seed = seed * 1103515245u + 12345u;
    bytes[i] = (unsigned char)(seed >> 16);
  }
  FILE* f = fopen(path, "wb");
  if (f == NULL) return -1;
  const int ok = fwrite(bytes, 1, size, f) == size;
  fclose(f);
  return ok ? 0 : -1;
}

static int Run(const char* command) {
  const int rc = system(command);
  if (rc != 0) fprintf(stderr, "command failed (%d): %s\n", rc, command);
  return rc;
}

static int HexValue(const char* p) {
  unsigned v = 0;
  return sscanf(p, "%2x", &v) == 1 ? (int)v : -1;
}

/* A copy of the HEX file whose record at 0x0010 after the segment base 0x2000
 * has its first data byte one higher and its checksum one lower. */
static int ChangeByte(const char* from, const char* to) {
  FILE* in = fopen(from, "r");
  FILE* out = fopen(to, "w");
  if (in == NULL || out == NULL) return -1;
  char line[600];
  int in_segment = 0, changed = 0;
  while (fgets(line, sizeof line, in) != NULL) {
    if (strncmp(line, ":020000022000", 13) == 0) in_segment = 1;
    if (in_segment && !changed && strncmp(line, ":10001000", 9) == 0) {
      char text[3];
      snprintf(text, sizeof text, "%02X", (HexValue(line + 9) + 1) & 0xFF);
      memcpy(line + 9, text, 2);
      snprintf(text, sizeof text, "%02X", (HexValue(line + 41) + 255) & 0xFF);
      memcpy(line + 41, text, 2);
      changed = 1;
    }
    fputs(line, out);
  }
  fclose(in);
  fclose(out);
  return changed ? 0 : -1;
}

/* Programs the HEX file, verifies it and reads the flash back against bytes. */
static void RoundTrip(int h, const char* hex, const unsigned char* bytes, uint32_t size) {
  wchar_t wpath[256];
  swprintf(wpath, 256, L"%s", hex);
  g_texts = 0;
  CHECK(QELTFPGA_ProgramFile(h, wpath) == (int)size);
  CHECK(g_last_done == size && g_last_total == size && g_last_absolute);
  CHECK(g_texts > 0);
  CHECK(QELTFPGA_VerifyFile(h, wpath) == (int)size);
  CHECK(g_last_done == size && g_last_total == size);
  unsigned char* back = malloc(size);
  CHECK(back != NULL && QELTFPGA_ReadData(h, 0, back, size) == (int)size);
  CHECK(back != NULL && memcmp(back, bytes, size) == 0);
  free(back);
}

int main(void) {
  char folder[] = "/tmp/qelt_fpga_flash_XXXXXX";
  if (mkdtemp(folder) == NULL) return 1;
  char state[128], cmd[1024];
  snprintf(state, sizeof state, "%s/state", folder);
  setenv("KVRX_SIMULATION", "usb:gsense4040:FPG4040", 1);
  setenv("KVRX_SIMULATION_STATE", state, 1);

  /* Several sectors and a part of one. */
  enum { kSmall = 3 * 65536 + 1000, kBig = 1536 * 1024 };
  static unsigned char small[kSmall], big[kBig], other[kSmall];
  char small_bin[128], objcopy_hex[128], srec_hex[128], big_bin[128], big_hex[128], changed_hex[128];
  char out_bin[128], other_bin[128], other_hex[128];
  snprintf(small_bin, sizeof small_bin, "%s/small.bin", folder);
  snprintf(objcopy_hex, sizeof objcopy_hex, "%s/small-objcopy.hex", folder);
  snprintf(srec_hex, sizeof srec_hex, "%s/small-srec.hex", folder);
  snprintf(big_bin, sizeof big_bin, "%s/big.bin", folder);
  snprintf(big_hex, sizeof big_hex, "%s/big.hex", folder);
  snprintf(changed_hex, sizeof changed_hex, "%s/changed.hex", folder);
  snprintf(out_bin, sizeof out_bin, "%s/out.bin", folder);
  snprintf(other_bin, sizeof other_bin, "%s/other.bin", folder);
  snprintf(other_hex, sizeof other_hex, "%s/other.hex", folder);
  CHECK(WriteImage(small_bin, small, kSmall, 7) == 0);
  CHECK(WriteImage(other_bin, other, kSmall, 8) == 0);
  CHECK(WriteImage(big_bin, big, kBig, 9) == 0);
  snprintf(cmd, sizeof cmd, "objcopy -I binary -O ihex '%s' '%s'", small_bin, objcopy_hex);
  CHECK(Run(cmd) == 0);
  snprintf(cmd, sizeof cmd, "objcopy -I binary -O ihex '%s' '%s'", other_bin, other_hex);
  CHECK(Run(cmd) == 0);
  snprintf(cmd, sizeof cmd, "srec_cat '%s' -binary -o '%s' -intel", small_bin, srec_hex);
  CHECK(Run(cmd) == 0);
  snprintf(cmd, sizeof cmd, "objcopy -I binary -O ihex --set-start 0x12345 '%s' '%s'", big_bin, big_hex);
  CHECK(Run(cmd) == 0);
  /* The first data byte of the record at 0x20010 changed, its checksum kept right. */
  CHECK(ChangeByte(objcopy_hex, changed_hex) == 0);

  const int h = Open(L"FPG4040");
  CHECK(h >= 0);
  if (h < 0) return 1;
  CHECK(QELTFPGA_Initialize(Progress) == 0);
  CHECK(QELTFPGA_SetDeviceType(h, 0x01004040, 2) == 0);

  RoundTrip(h, objcopy_hex, small, kSmall);
  /* Another image over it, then the same image again from srec_cat's form. */
  RoundTrip(h, other_hex, other, kSmall);
  RoundTrip(h, srec_hex, small, kSmall);
  RoundTrip(h, big_hex, big, kBig);

  /* One byte changed: the verify stops at it. */
  RoundTrip(h, objcopy_hex, small, kSmall);
  wchar_t wchanged[256];
  swprintf(wchanged, 256, L"%s", changed_hex);
  CHECK(QELTFPGA_VerifyFile(h, wchanged) == -1);
  uint32_t offset = 0;
  uint8_t expected = 0, actual = 0;
  CHECK(QELTFPGA_VerifyGetErrorInfo(&offset, &expected, &actual) == 0);
  CHECK(offset == 0x20010);
  CHECK(actual == small[0x20010] && expected == (uint8_t)(small[0x20010] + 1));

  /* The conversion gives the image back. */
  wchar_t win[256], wout[256];
  swprintf(win, 256, L"%s", objcopy_hex);
  swprintf(wout, 256, L"%s", out_bin);
  CHECK(QELT_MCSToBin(win, wout) == 0);
  static unsigned char converted[kSmall + 1];
  FILE* f = fopen(out_bin, "rb");
  CHECK(f != NULL && fread(converted, 1, sizeof converted, f) == kSmall && memcmp(converted, small, kSmall) == 0);
  if (f != NULL) fclose(f);

  /* Arguments that name nothing. */
  CHECK(QELTFPGA_ProgramFile(h, NULL) == -1);
  CHECK(QELTFPGA_ProgramFileAtOffset(h, win, -1) == -1);
  CHECK(QELTFPGA_ReadData(h, -1, converted, 4) == -1);
  uint8_t id[4];
  uint32_t length = 2;
  CHECK(QELTFPGA_GetDeviceID(h, id, &length) == -1);
  length = 4;
  CHECK(QELTFPGA_GetDeviceID(h, id, &length) == 0 && length == 3);

  KVRXCam_Close(h);
  snprintf(cmd, sizeof cmd, "rm -rf '%s'", folder);
  if (system(cmd) != 0) fprintf(stderr, "could not remove %s\n", folder);
  if (failures != 0) fprintf(stderr, "%d checks failed\n", failures);
  return failures == 0 ? 0 : 1;
}
