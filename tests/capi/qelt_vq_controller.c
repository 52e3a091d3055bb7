/* The controller firmware of a simulated VQ CMOS camera from a C program: an
 * image of random bytes made into Intel HEX by objcopy at the flash's address,
 * programmed and verified through the controller's boot loader with the
 * progress reports of both, read back through the boot-loader entries; a file
 * with one byte changed fails the verify at that byte's flash address; a new
 * process finds the programmed flash in the state folder. Every controller and
 * boot-loader packet costs 50 ms on the real clock, so the image is small
 * (1,000 bytes: about a quarter of a minute in all). */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>
#include <wchar.h>

#include "capi_check.h"
#include "capi_process.h"
#include "kavrixcore.h"
#include "qeltkit.h"

enum { kSize = 1000, kChanged = 700, kMaxReports = 64 };
#define FLASH_BASE 0x08000000u

typedef struct {
  uint32_t done, total;
  bool absolute;
  wchar_t text[160];
} report_t;
static report_t g_reports[kMaxReports];
static int g_count = 0;

static void Progress(uint32_t done, uint32_t total, bool absolute, wchar_t* text) {
  if (g_count >= kMaxReports) {
    ++g_count;
    return;
  }
  report_t* r = &g_reports[g_count++];
  r->done = done;
  r->total = total;
  r->absolute = absolute;
  r->text[0] = L'\0';
  if (text != NULL) wcsncpy(r->text, text, 159);
  r->text[159] = L'\0';
}

/* The reports of one run over kSize bytes in blocks of 256: (0, size) without
 * text, one report per block with the text of the verb, (size, size) without. */
static void CheckReports(const wchar_t* verb) {
  const int blocks = (kSize + 255) / 256;
  CHECK(g_count == blocks + 2);
  if (g_count != blocks + 2) return;
  CHECK(g_reports[0].done == 0 && g_reports[0].total == kSize && g_reports[0].absolute && g_reports[0].text[0] == 0);
  for (int i = 0; i < blocks; ++i) {
    const uint32_t n = i + 1 < blocks ? 256 : kSize - 256 * (blocks - 1);
    const uint32_t done = 256u * i + n, at = FLASH_BASE + 256u * i;
    wchar_t want[160];
    swprintf(want, 160, L"%ls 0x%x bytes (0x%x bytes of 0x%x) at offset 0x%x (%d)\r\n", verb, n, done, kSize, at,
             (int)at);
    const report_t* r = &g_reports[i + 1];
    CHECK(r->done == done && r->total == kSize && r->absolute);
    if (wcscmp(r->text, want) != 0) {
      fprintf(stderr, "report %d: %ls, wanted %ls\n", i + 1, r->text, want);
      ++failures;
    }
  }
  const report_t* last = &g_reports[blocks + 1];
  CHECK(last->done == kSize && last->total == kSize && last->absolute && last->text[0] == 0);
}

static int OpenOnly(void) {
  device_info_t list[2];
  uint32_t count = 2;
  if (KVRXCam_GetCameraList(list, &count) != 1) return -1;
  int h = -1;
  return QELTCam_Open(&list[0], &h) >= 0 ? h : -1;
}

static int WriteHex(const char* folder, const char* name, const unsigned char* bytes) {
  char bin[160], hex[160], cmd[512];
  snprintf(bin, sizeof bin, "%s/%s.bin", folder, name);
  snprintf(hex, sizeof hex, "%s/%s.hex", folder, name);
  FILE* f = fopen(bin, "wb");
  if (f == NULL) return -1;
  const int ok = fwrite(bytes, 1, kSize, f) == kSize;
  if (fclose(f) != 0 || !ok) return -1;
  snprintf(cmd, sizeof cmd, "objcopy -I binary -O ihex --change-addresses 0x08000000 '%s' '%s'", bin, hex);
  const int rc = system(cmd);
  if (rc != 0) fprintf(stderr, "command failed (%d): %s\n", rc, cmd);
  return rc;
}

int main(int argc, char** argv) {
  char folder[] = "/tmp/qelt_vq_controller_XXXXXX";
  if (argc == 2) {
    /* The second process: the folder of the first. */
    snprintf(folder, sizeof folder, "%s", argv[1]);
  } else if (mkdtemp(folder) == NULL) {
    return 1;
  }
  char state[128];
  snprintf(state, sizeof state, "%s/state", folder);
  setenv("KVRX_SIMULATION", "vq:imx183:SBVQC1,module=2468", 1);
  setenv("KVRX_SIMULATION_STATE", state, 1);
  wchar_t image_hex[160], changed_hex[160];
  swprintf(image_hex, 160, L"%s/image.hex", folder);
  swprintf(changed_hex, 160, L"%s/changed.hex", folder);

  const int h = OpenOnly();
  CHECK(h >= 0);
  if (h < 0) return 1;
  CHECK(QELTVQKelp_Initialize(Progress) == 0);

  if (argc == 2) {
    g_count = 0;
    CHECK(QELTVQKelp_VerifyFile(h, image_hex) == kSize);
    CheckReports(L"Verified");
    KVRXCam_Close(h);
    return failures == 0 ? 0 : 1;
  }

  static unsigned char image[kSize], changed[kSize], back[kSize];
  srand(31);
  for (int i = 0; i < kSize; ++i) image[i] = (unsigned char)(rand() >> 7);
  memcpy(changed, image, kSize);
  changed[kChanged] ^= 0x3C;
  CHECK(WriteHex(folder, "image", image) == 0);
  CHECK(WriteHex(folder, "changed", changed) == 0);

  g_count = 0;
  CHECK(QELTVQKelp_ProgramFile(h, image_hex) == kSize);
  CheckReports(L"Programming");
  g_count = 0;
  CHECK(QELTVQKelp_VerifyFile(h, image_hex) == kSize);
  CheckReports(L"Verified");

  /* The flash read back through the boot loader, from offset 0 (0x08000000). */
  uint32_t version = 0;
  int chip = 0, length = kSize;
  CHECK(QELTStm32BL_EnterBootLoader(h, &version, &chip) >= 0);
  CHECK(QELTStm32BL_ReadFlash(h, 0, back, &length) >= 0);
  CHECK(QELTStm32BL_ExitBootLoader(h) >= 0);
  CHECK(length == kSize && memcmp(back, image, kSize) == 0);

  /* One byte changed: the verify fails at its flash address with both bytes. */
  g_count = 0;
  CHECK(QELTVQKelp_VerifyFile(h, changed_hex) == -1);
  uint8_t file_byte = 0, device_byte = 0;
  uint32_t address = 0;
  CHECK(QELTVQKelp_GetErrorInfo(0, &file_byte, &device_byte, &address) == 0);
  CHECK(address == FLASH_BASE + kChanged);
  CHECK(file_byte == changed[kChanged] && device_byte == image[kChanged]);
  CHECK(g_count >= 2 && g_count <= kMaxReports &&
        wcsncmp(g_reports[g_count - 1].text, L"Verified Error file has 0x", 26) == 0);
  KVRXCam_Close(h);

  /* A new process finds the programmed flash in the state folder. */
  CheckRunAgain(argv[0], folder);

  CheckRemoveFolder(folder);
  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
