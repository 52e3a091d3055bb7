/* Streaming to disk as an application sees it: a simulated GSENSE4040 streams
 * 100 frames to a folder. The application waits until every queued frame is
 * written before it stops the stream; afterwards the stream folder holds
 * exactly the 100 frame files, each of the frame's size, each holding its own
 * frame (meta-data numbers counting up with the file names, the camera's test
 * pattern), and the statistics agree with what is on disk. */
#include <dirent.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <wchar.h>

#include "capi_check.h"
#include "kavrixcore.h"

enum { kFrames = 100, kWidth = 4096, kRow = 64, kHeight = 32, kMeta = 384 };

static uint32_t be16(const uint8_t* p) { return (uint32_t)p[0] << 8 | p[1]; }

/* The simulated camera's pattern (see capture_frames.c). */
static uint16_t pattern(uint32_t x, uint32_t y, uint32_t gain, uint32_t frame) {
  uint32_t h = x * 0x9E3779B1u;
  h ^= (y + 0x7F4A7C15u) * 0x85EBCA77u;
  h ^= (gain + 1u) * 0xC2B2AE3Du;
  h ^= ((frame & 1u) + 0x165667B1u) * 0x27D4EB2Fu;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return (uint16_t)((h >> 8) & 0x0FFF);
}

static int pixels_match(const uint8_t* frame, uint32_t number) {
  const uint32_t line = kWidth * 3 / 2;
  for (uint32_t y = 0; y < kHeight; ++y) {
    const uint8_t* p = frame + kMeta + (size_t)y * line;
    for (uint32_t x = 0; x < kWidth; x += 2, p += 3) {
      const uint16_t p0 = (uint16_t)(p[0] << 4 | p[1] >> 4);
      const uint16_t p1 = (uint16_t)((p[1] & 0x0F) << 8 | p[2]);
      /* The scene is fixed to the sensor: frame row y is sensor row kRow + y. */
      if (p0 != pattern(x, kRow + y, 0, number) || p1 != pattern(x + 1, kRow + y, 0, number)) return 0;
    }
  }
  return 1;
}

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

/* The one folder the stream made under root. */
static int find_stream_folder(const char* root, char* out, size_t size) {
  DIR* d = opendir(root);
  int n = 0;
  if (d == NULL) return 0;
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    if (e->d_name[0] == '.') continue;
    snprintf(out, size, "%s/%s", root, e->d_name);
    ++n;
  }
  closedir(d);
  return n;
}

static void remove_tree(const char* dir) {
  DIR* d = opendir(dir);
  if (d == NULL) return;
  struct dirent* e;
  char path[1024];
  while ((e = readdir(d)) != NULL) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    snprintf(path, sizeof(path), "%s/%s", dir, e->d_name);
    struct stat st;
    if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
      remove_tree(path);
    } else {
      unlink(path);
    }
  }
  closedir(d);
  rmdir(dir);
}

int main(void) {
  setenv("KVRX_SIMULATION", "usb:gsense4040:STR4040", 1);
  unsetenv("KVRX_SIMULATION_STATE");
  char root[] = "/tmp/kvrx_stream_XXXXXX";
  CHECK(mkdtemp(root) != NULL);
  wchar_t wroot[64];
  swprintf(wroot, 64, L"%s", root);

  device_info_t list[2];
  uint32_t count = 2;
  memset(list, 0, sizeof(list));
  CHECK(KVRXCam_GetCameraList(list, &count) == 1);
  kvrx_handle_t h = -1;
  CHECK(KVRXCam_Open(&list[0], &h) >= 0);
  if (h < 0) return 1;

  CHECK(KVRXFrame_StreamStart(h, kFrames, 0) == -1); /* nothing set up yet */
  CHECK(KVRXFrame_SetImageArea(h, 0, kRow, kWidth, kHeight) == 0);
  CHECK(KVRXCtrl_SetExposure(h, 2000000, 0, false) == 0);
  const int size = KVRXFrame_ComputeFrameSize(h);
  CHECK(size == 2 * kWidth * 3 / 2 * kHeight + kMeta);
  const size_t file_size = ((size_t)size + 15) & ~(size_t)15;

  CHECK(KVRXFrame_StreamInitialize(h, 0, wroot, L"cam") == -1);
  CHECK(KVRXFrame_StreamInitialize(h, (uint32_t)size, NULL, L"cam") == -1);
  CHECK(KVRXFrame_StreamInitialize(h, (uint32_t)size, wroot, L"cam") == 0);
  CHECK(KVRXFrame_StreamGetStatistics(h, NULL) == -1);
  CHECK(KVRXFrame_StreamStart(h, kFrames, 0) == 0);

  /* A finite run waits until it has ended with every queued frame written
   * before it stops (polled for up to two minutes: no machine needs that
   * long). The last file may be written before the receive has ended. */
  kvrx_stream_stats_t stats;
  memset(&stats, 0, sizeof(stats));
  for (int i = 0; i < 12000; ++i) {
    CHECK(KVRXFrame_StreamGetStatistics(h, &stats) == 0);
    if (stats.iStatus != 1 && stats.uiNumFramesQueued == kFrames &&
        stats.uiDiskFramesWritten == stats.uiNumFramesQueued)
      break;
    sleep_ms(10);
  }
  CHECK(stats.uiNumFramesQueued == kFrames);
  CHECK(stats.uiDiskFramesWritten == kFrames);
  CHECK(stats.uiTotalBytesQueued == (uint64_t)kFrames * file_size);
  CHECK(stats.iStatus == 0);
  CHECK(stats.dblFramesPerSec > 0 && stats.dblMBPerSec > 0 && stats.dblDiskAvgMBPerSec > 0);

  uint8_t* preview = malloc(file_size);
  uint8_t* file = malloc(file_size + 1);
  CHECK(preview != NULL && file != NULL);
  if (preview == NULL || file == NULL) return 1;
  uint32_t length = (uint32_t)file_size;
  kvrx_stream_preview_info_t info;
  memset(&info, 0, sizeof(info));
  CHECK(KVRXFrame_StreamGetPreviewImageEx(h, preview, &length, &info, 0) == (int)file_size);
  CHECK(length == file_size);
  CHECK(info.uiFrameNumber < kFrames);
  CHECK(info.streamStats.uiDiskFramesWritten == kFrames);
  CHECK(KVRXFrame_StreamGetPreviewImage(h, preview, NULL, 0) == -1);
  CHECK(KVRXFrame_StreamStop(h) == 0);

  char folder[512];
  CHECK(find_stream_folder(root, folder, sizeof(folder)) == 1);
  /* Exactly the frame files, nothing else. */
  int entries = 0;
  DIR* d = opendir(folder);
  CHECK(d != NULL);
  if (d != NULL) {
    struct dirent* e;
    while ((e = readdir(d)) != NULL) entries += e->d_name[0] != '.';
    closedir(d);
  }
  CHECK(entries == kFrames);

  uint32_t first = 0;
  for (uint32_t i = 0; i < kFrames; ++i) {
    char path[600];
    snprintf(path, sizeof(path), "%s/cam_%07u.wjd", folder, i);
    FILE* f = fopen(path, "rb");
    CHECK(f != NULL);
    if (f == NULL) continue;
    const size_t n = fread(file, 1, file_size + 1, f);
    fclose(f);
    CHECK(n == file_size);
    CHECK(memcmp(file, "Meta", 4) == 0);
    CHECK(be16(file + 4) == kMeta);
    const uint32_t number = be16(file + 132);
    if (i == 0) first = number;
    CHECK(number == ((first + i) & 0xFFFF));
    CHECK(be16(file + 122) == kRow);
    CHECK(be16(file + 126) == kRow + kHeight - 1);
    if (!pixels_match(file, number)) {
      fprintf(stderr, "%s: pixels differ\n", path);
      ++failures;
    }
    if (i == info.uiFrameNumber) CHECK(memcmp(file, preview, file_size) == 0);
  }

  CHECK(KVRXFrame_StreamDeinitialize(h) == 0);
  CHECK(KVRXCam_Close(h) == 0);
  free(preview);
  free(file);
  remove_tree(root);
  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
