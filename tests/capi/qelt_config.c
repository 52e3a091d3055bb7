/* A camera configuration from a C program: read from a simulated camera's
 * stored image, saved as CSV and as binary, a mode register added and the
 * configuration programmed; after the soft reboot the camera verifies against
 * the changed file and not against the original, also in a new process that
 * finds the camera's state in the state folder. A camera whose stored image
 * has a corrupt size is read from its lists, fails verify and keeps its EEPROM. */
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

/* The configuration area of a simulated camera's EEPROM in the state folder. */
static int ReadArea(const char* state, const char* serial, unsigned char* out, size_t n) {
  char path[192];
  snprintf(path, sizeof path, "%s/%s/eeprom.bin", state, serial);
  FILE* f = fopen(path, "rb");
  if (f == NULL) return 0;
  const int ok = fseek(f, 0x38000, SEEK_SET) == 0 && fread(out, 1, n, f) == n;
  fclose(f);
  return ok;
}

static long FileSize(const char* path) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return -1;
  fseek(f, 0, SEEK_END);
  const long n = ftell(f);
  fclose(f);
  return n;
}

/* The camera verifies against the changed file and not against the original,
 * and reads back with the added register. */
static void VerifyChanged(int h, wchar_t* changed, wchar_t* original, int size) {
  CHECK(QELTCam_VerifyConfigFromFile(h, 0, changed, NULL) == size);
  CHECK(QELTCam_VerifyConfigFromFile(h, 0, original, NULL) == -1);
  config_simple_t back;
  memset(&back, 0, sizeof back);
  CHECK(QELTCam_GetConfigSimple(h, &back, NULL) >= 0);
  CHECK(back.uiModeCount == 4);
  if (back.uiModeCount == 4) {
    const config_mode_t* m = &back.pModes[1];
    CHECK(m->uiRegisterCount == 2);
    if (m->uiRegisterCount == 2) {
      CHECK(m->pRegisters[1].uiDeviceId == 0x31 && m->pRegisters[1].uiRegister == 0x40);
      CHECK(m->pRegisters[1].uiValue == 0x00C0FFEEu && m->pRegisters[1].uiMask == 0x00FFFFFFu);
    }
  }
  QELTCam_FreeConfigSimple(&back);
}

int main(int argc, char** argv) {
  char folder[] = "/tmp/qelt_config_XXXXXX";
  char state[128], orig_csv[128], orig_bin[128], changed_csv[128];
  if (argc == 2) {
    /* The second process: the folder of the first. */
    snprintf(folder, sizeof folder, "%s", argv[1]);
  } else if (mkdtemp(folder) == NULL) {
    return 1;
  }
  snprintf(state, sizeof state, "%s/state", folder);
  snprintf(orig_csv, sizeof orig_csv, "%s/original.csv", folder);
  snprintf(orig_bin, sizeof orig_bin, "%s/original.bin", folder);
  snprintf(changed_csv, sizeof changed_csv, "%s/changed.csv", folder);
  setenv("KVRX_SIMULATION",
         "usb:gsense4040:CFG4040;usb:gsense400:CFG400B,configtotal=0x00FFFFF0;"
         "usb:gsense4040:CFG4040S,modes=binning,eeshort=0x38010",
         1);
  setenv("KVRX_SIMULATION_STATE", state, 1);
  wchar_t worig_csv[128], worig_bin[128], wchanged_csv[128];
  swprintf(worig_csv, 128, L"%s", orig_csv);
  swprintf(worig_bin, 128, L"%s", orig_bin);
  swprintf(wchanged_csv, 128, L"%s", changed_csv);

  if (argc == 2) {
    int h = Open(L"CFG4040");
    CHECK(h >= 0);
    if (h >= 0) {
      VerifyChanged(h, wchanged_csv, worig_csv, (int)FileSize(orig_bin) + 16);
      KVRXCam_Close(h);
    }
    return failures == 0 ? 0 : 1;
  }

  int h = Open(L"CFG4040");
  CHECK(h >= 0);
  if (h < 0) return 1;

  /* The stored image: the camera's four modes, its start-up list and facts. */
  config_simple_t config;
  memset(&config, 0, sizeof config);
  CHECK(QELTCam_GetConfigSimple(h, &config, NULL) >= 0);
  CHECK(config.deviceInfo.uiDeviceType == 0x01004040u);
  CHECK(wcscmp(config.deviceInfo.cSerialNumber, L"CFG4040") == 0);
  CHECK(config.uiModeCount == 4);
  if (config.uiModeCount != 4) return 1;
  CHECK(wcscmp(config.pModes[2].mode.cModeName, L"HDR") == 0);
  CHECK(config.pModes[1].uiRegisterCount == 1);
  CHECK(config.uiStartupCount == 2);

  const int csv = QELTCam_SaveSimpleConfigToCSV(worig_csv, &config);
  const int bin = QELTCam_SaveSimpleConfigToBin(worig_bin, &config);
  CHECK(csv > 0 && FileSize(orig_csv) == csv);
  CHECK(bin > 0 && FileSize(orig_bin) == bin);
  /* The camera holds exactly the image of what was read. */
  CHECK(QELTCam_VerifyConfigFromFile(h, 0, worig_csv, NULL) == bin);
  CHECK(QELTCam_VerifyConfigFromFile(h, 0, worig_bin, NULL) == bin);

  /* One register more in the second mode, programmed; the camera reboots. */
  CHECK(QELTCam_ConfigAddModeRegister(&config.pModes[1], 0x31, 0x40, 0x00C0FFEEu, 0x00FFFFFFu) == 0);
  g_reports = 0;
  CHECK(QELTCam_SetConfigSimple(h, &config, 1, Progress) == bin + 16);
  CHECK(g_reports > 1 && g_last_done == (uint32_t)(bin + 16) && g_last_total == g_last_done);
  CHECK(QELTCam_SaveSimpleConfigToCSV(wchanged_csv, &config) > csv);
  QELTCam_FreeConfigSimple(&config);
  CHECK(config.pModes == NULL && config.uiModeCount == 0);
  KVRXCam_Close(h);

  h = Open(L"CFG4040");
  CHECK(h >= 0);
  if (h < 0) return 1;
  VerifyChanged(h, wchanged_csv, worig_csv, bin + 16);
  KVRXCam_Close(h);

  /* A stored image whose size is corrupt, and one whose EEPROM read fails:
   * the read fails, nothing stands in for the stored configuration, the
   * end-of-line start writes no file, and the EEPROM stays as it was. */
  static unsigned char before[0x8000], after[0x8000];
  const wchar_t* const broken[] = {L"CFG400B", L"CFG4040S"};
  const char* const brokenDir[] = {"CFG400B", "CFG4040S"};
  for (int i = 0; i < 2; ++i) {
    h = Open(broken[i]);
    CHECK(h >= 0);
    CHECK(ReadArea(state, brokenDir[i], before, sizeof before));
    CHECK(QELTCam_GetConfigSimple(h, &config, NULL) == -1);
    CHECK(config.uiModeCount == 0 && config.pModes == NULL && config.uiStartupCount == 0);
    QELTCam_FreeConfigSimple(&config);
    char eol[160];
    snprintf(eol, sizeof eol, "%s/eol-%s.csv", folder, brokenDir[i]);
    CHECK(QELTCam_StartEOLConfig(h, eol, NULL) < 0);
    CHECK(access(eol, F_OK) != 0);
    CHECK(QELTCam_VerifyConfigFromFile(h, 0, worig_csv, NULL) == -1);
    CHECK(ReadArea(state, brokenDir[i], after, sizeof after));
    CHECK(memcmp(before, after, sizeof before) == 0);
    KVRXCam_Close(h);
  }

  /* A new process finds the programmed camera in the state folder. */
  CheckRunAgain(argv[0], folder);

  CheckRemoveFolder(folder);
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  return 0;
}
