/* Two simulated cameras on one PCIe host card (TOP and BOTTOM channel) and a
 * USB camera, as an application sees them: the list, the versions, raw
 * queries and captures that each reach their own camera, side by side on two
 * threads, while host-only objects come and go and the other camera is
 * opened, stopped, aborted and closed. The two fibre cameras are of one model
 * with different windows, so a frame of the wrong camera has the wrong size,
 * serial and count. */
#include <pthread.h>
#include <stdbool.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <wchar.h>

#include "capi_check.h"
#include "kavrixcore.h"

#define TOP_SERIAL "FTOP01"
#define BOTTOM_SERIAL "FBOT02"
#define FRAME_TIMEOUT_MS 6000u

static uint32_t be16(const uint8_t* p) { return (uint32_t)p[0] << 8 | p[1]; }
static uint32_t be32(const uint8_t* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1000.0 + (double)t.tv_nsec / 1e6;
}

/* The checks of the threads, counted apart from the main thread's. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static int g_thread_failures = 0;
#define TCHECK(cond)                                                                  \
  do {                                                                                \
    if (!(cond)) {                                                                    \
      pthread_mutex_lock(&g_lock);                                                    \
      fprintf(stderr, "%s:%d: thread check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++g_thread_failures;                                                            \
      pthread_mutex_unlock(&g_lock);                                                  \
    }                                                                                 \
  } while (0)

struct capture_job {
  kvrx_handle_t handle;
  const char* serial;
  uint32_t height; /* rows of the window, which sets the frame size */
  uint32_t frames;
  uint32_t received;
  double slowest_ms; /* the longest wait for one frame */
};

static int setup_window(kvrx_handle_t h, uint32_t height) {
  if (KVRXFrame_SetImageArea(h, 0, 512, 4096, height) != 0) return -1;
  if (KVRXCtrl_SetExposure(h, 2000000, 0, false) != 0) return -1; /* 2 ms */
  return KVRXFrame_ComputeFrameSize(h);
}

/* Captures the job's frames: each has the computed size, the camera's serial
 * and the next frame number, and comes well within the time-out. */
static void* capture(void* arg) {
  struct capture_job* job = arg;
  const int size = setup_window(job->handle, job->height);
  TCHECK(size > 0);
  if (size <= 0) return NULL;
  uint8_t* frame = malloc((size_t)size);
  TCHECK(frame != NULL);
  if (frame == NULL) return NULL;
  TCHECK(KVRXFrame_CaptureStart(job->handle, job->frames) == 0);
  uint32_t first = 0;
  for (uint32_t i = 0; i < job->frames; ++i) {
    uint32_t length = (uint32_t)size;
    memset(frame, 0xA5, (size_t)size);
    const double start = now_ms();
    const int got = KVRXFrame_GetVideoFrame(job->handle, frame, &length, FRAME_TIMEOUT_MS);
    const double took = now_ms() - start;
    if (took > job->slowest_ms) job->slowest_ms = took;
    TCHECK(got == size);
    TCHECK(length == (uint32_t)size);
    if (got != size) break;
    TCHECK(memcmp(frame, "Meta", 4) == 0);
    TCHECK(strncmp((const char*)frame + 48, job->serial, strlen(job->serial)) == 0);
    const uint32_t number = be16(frame + 132);
    if (i == 0) first = number;
    TCHECK(number == first + i);
    ++job->received;
  }
  KVRXFrame_CaptureStop(job->handle);
  free(frame);
  return NULL;
}

/* The camera's serial through the raw command interface: its length query,
 * then the text, UTF-16LE. */
static bool raw_serial_is(kvrx_handle_t h, const char* serial) {
  uint8_t query[2] = {0x02, 0x17};
  uint8_t reply[64] = {0};
  uint32_t length = sizeof reply;
  if (KVRXCmd_SendRecvRaw(h, query, 2, reply, &length) < 0 || length < 4) return false;
  const uint32_t n = be32(reply);
  if (n != 2 * strlen(serial) || n > sizeof reply) return false;
  query[1] = 0x18;
  length = sizeof reply;
  if (KVRXCmd_SendRecvRaw(h, query, 2, reply, &length) < 0 || length < n) return false;
  for (uint32_t i = 0; i < n / 2; ++i) {
    if (reply[2 * i] != (uint8_t)serial[i] || reply[2 * i + 1] != 0) return false;
  }
  return true;
}

/* Host-only objects: the interface record and the card's temperatures. */
static void use_host_alone(uint64_t host_version) {
  host_if_info info;
  memset(&info, 0xEE, sizeof info);
  uint32_t n = 0;
  CHECK(KVRXCam_GetHostInterfaceInfo(&info, &n) >= 0);
  CHECK(n == 1);
  CHECK(info.uiHardwareVersion == host_version);
  double t1 = -999, t2 = -999;
  CHECK(KVRXCtrl_GetPCIETemperatures(-1, &t1, &t2) >= 0);
  CHECK(t1 > -100 && t1 < 200 && t2 > -100 && t2 < 200);
}

struct abort_job {
  kvrx_handle_t handle;
  uint8_t* frame;
  uint32_t size;
  int result;
  double ended_at;
};

static void* wait_for_frame(void* arg) {
  struct abort_job* job = arg;
  uint32_t length = job->size;
  job->result = KVRXFrame_GetVideoFrame(job->handle, job->frame, &length, FRAME_TIMEOUT_MS);
  job->ended_at = now_ms();
  return NULL;
}

int main(void) {
  setenv("KVRX_SIMULATION",
         "fibre:gsense4040:" TOP_SERIAL ",channel=top;fibre:gsense4040:" BOTTOM_SERIAL
         ",channel=bottom;usb:gsense400:U400",
         1);
  device_info_t list[8];
  memset(list, 0xAB, sizeof list);
  uint32_t count = 8;
  CHECK(KVRXCam_GetCameraList(list, &count) == 3);
  CHECK(count == 3);
  if (count != 3) return 1;
  /* USB cameras come first, then the card's channels in order. */
  device_info_t usb = list[0], top = list[1], bottom = list[2];
  CHECK(usb.eConnType == KVRX_CONNECTION_USB);
  CHECK(wcscmp(top.cSerialNo, L"" TOP_SERIAL) == 0);
  CHECK(wcscmp(bottom.cSerialNo, L"" BOTTOM_SERIAL) == 0);
  CHECK(top.eConnType == KVRX_CONNECTION_FIBRE && bottom.eConnType == KVRX_CONNECTION_FIBRE);
  CHECK(wcslen(top.cDevicePath) > 0 && wcscmp(top.cDevicePath, bottom.cDevicePath) == 0);
  CHECK((top.uiSpeed & 0x100) != 0 && (top.uiSpeed & ~0x7F00u) == 0);
  CHECK((bottom.uiSpeed & 0x1) != 0 && (bottom.uiSpeed & ~0x7Fu) == 0);
  CHECK((top.uiHostVersion >> 32) >= 0x2030000 && top.uiHostVersion == bottom.uiHostVersion);

  kvrx_handle_t hTop = -1, hBottom = -1, hUsb = -1;
  CHECK(KVRXCam_Open(&top, &hTop) >= 0);
  CHECK(KVRXCam_Open(&bottom, &hBottom) >= 0);
  CHECK(KVRXCam_Open(&usb, &hUsb) >= 0);
  if (hTop < 0 || hBottom < 0 || hUsb < 0) return 1;
  /* A camera open in this process is listed from its record, and not opened twice. */
  count = 8;
  CHECK(KVRXCam_GetCameraList(list, &count) == 3);
  CHECK(count == 3 && wcscmp(list[1].cSerialNo, L"" TOP_SERIAL) == 0 && list[1].uiSpeed == top.uiSpeed);
  kvrx_handle_t hTwice = -1;
  CHECK(KVRXCam_Open(&top, &hTwice) < 0);

  /* The versions agree with the card. */
  device_version_info_t version;
  CHECK(KVRXCam_GetDeviceVersion(hTop, &version) == 0);
  wchar_t expected[32];
  swprintf(expected, 32, L"0x%08x:0x%08x", (uint32_t)(top.uiHostVersion >> 32), (uint32_t)top.uiHostVersion);
  CHECK(wcscmp(version.cHostHardware, expected) == 0);
  uint32_t word = 0;
  CHECK(KVRXCmd_PCIEReadReg(hBottom, 0x1004, &word) == 0);
  CHECK(word == (uint32_t)top.uiHostVersion);
  CHECK(KVRXCmd_PCIEReadReg(hUsb, 0x1004, &word) == -1);
  use_host_alone(top.uiHostVersion);

  /* Raw queries reach each camera's own channel. */
  CHECK(raw_serial_is(hTop, TOP_SERIAL));
  CHECK(raw_serial_is(hBottom, BOTTOM_SERIAL));
  CHECK(raw_serial_is(hTop, TOP_SERIAL));

  /* Both capture at once, each on its own thread, while host-only objects
   * are opened and closed and raw queries go to the USB camera. */
  struct capture_job jobTop = {hTop, TOP_SERIAL, 256, 12, 0, 0};
  struct capture_job jobBottom = {hBottom, BOTTOM_SERIAL, 128, 12, 0, 0};
  pthread_t tTop, tBottom;
  CHECK(pthread_create(&tTop, NULL, capture, &jobTop) == 0);
  CHECK(pthread_create(&tBottom, NULL, capture, &jobBottom) == 0);
  for (int i = 0; i < 3; ++i) use_host_alone(top.uiHostVersion);
  pthread_join(tTop, NULL);
  pthread_join(tBottom, NULL);
  CHECK(jobTop.received == jobTop.frames && jobBottom.received == jobBottom.frames);
  CHECK(jobTop.slowest_ms < FRAME_TIMEOUT_MS / 2 && jobBottom.slowest_ms < FRAME_TIMEOUT_MS / 2);
  fprintf(stderr, "slowest frame: TOP %.0f ms, BOTTOM %.0f ms\n", jobTop.slowest_ms, jobBottom.slowest_ms);
  CHECK(raw_serial_is(hTop, TOP_SERIAL) && raw_serial_is(hBottom, BOTTOM_SERIAL));

  /* The BOTTOM camera is started, stopped, aborted, closed and opened again
   * while the TOP camera captures: TOP's frames keep coming whole. */
  struct capture_job jobLong = {hTop, TOP_SERIAL, 256, 30, 0, 0};
  CHECK(pthread_create(&tTop, NULL, capture, &jobLong) == 0);
  const int bottomSize = setup_window(hBottom, 128);
  CHECK(bottomSize > 0);
  uint8_t* bottomFrame = malloc(bottomSize > 0 ? (size_t)bottomSize : 1);
  for (int round = 0; round < 2 && bottomFrame != NULL && bottomSize > 0; ++round) {
    uint32_t length = (uint32_t)bottomSize;
    CHECK(KVRXFrame_CaptureStart(hBottom, 100) == 0);
    CHECK(KVRXFrame_GetVideoFrame(hBottom, bottomFrame, &length, FRAME_TIMEOUT_MS) == bottomSize);
    CHECK(strncmp((const char*)bottomFrame + 48, BOTTOM_SERIAL, strlen(BOTTOM_SERIAL)) == 0);
    CHECK((round == 0 ? KVRXFrame_CaptureStop(hBottom) : KVRXFrame_CaptureAbort(hBottom)) >= 0);
  }
  free(bottomFrame);
  CHECK(KVRXCam_Close(hBottom) == 0);
  hBottom = -1;
  CHECK(KVRXCam_Open(&bottom, &hBottom) >= 0);
  pthread_join(tTop, NULL);
  CHECK(jobLong.received == jobLong.frames);

  /* An abort from another thread ends a receive waiting for a frame that
   * does not come, long before its time-out. */
  const int waitSize = setup_window(hBottom, 128);
  CHECK(waitSize > 0);
  struct abort_job waiting = {hBottom, malloc(waitSize > 0 ? (size_t)waitSize : 1), (uint32_t)waitSize, 0, 0};
  pthread_t tWait;
  CHECK(pthread_create(&tWait, NULL, wait_for_frame, &waiting) == 0);
  struct timespec pause = {0, 100 * 1000 * 1000};
  nanosleep(&pause, NULL);
  /* Meanwhile the other camera's queries wait for one DMA piece at most. */
  double slowest_query = 0;
  for (int i = 0; i < 10; ++i) {
    const double start = now_ms();
    CHECK(raw_serial_is(hTop, TOP_SERIAL));
    if (now_ms() - start > slowest_query) slowest_query = now_ms() - start;
  }
  fprintf(stderr, "slowest query beside a waiting receive: %.1f ms\n", slowest_query);
  CHECK(slowest_query < 1000);
  const double aborted_at = now_ms();
  CHECK(KVRXFrame_CaptureAbort(hBottom) >= 0);
  pthread_join(tWait, NULL);
  free(waiting.frame);
  CHECK(waiting.result < 0);
  CHECK(waiting.ended_at > aborted_at && waiting.ended_at - aborted_at < FRAME_TIMEOUT_MS / 2);
  fprintf(stderr, "receive ended with %d %.0f ms after the abort\n", waiting.result, waiting.ended_at - aborted_at);
  CHECK(raw_serial_is(hBottom, BOTTOM_SERIAL));

  CHECK(KVRXCam_Close(hTop) == 0);
  CHECK(KVRXCam_Close(hBottom) == 0);
  CHECK(KVRXCam_Close(hUsb) == 0);
  use_host_alone(top.uiHostVersion);

  failures += g_thread_failures;
  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
