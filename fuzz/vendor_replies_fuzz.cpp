// Drives whole sessions with the simulated VQ cameras whose vendor library
// answers the input edits: every reply of the vendor layer (camera counts and
// serials, the info record, feature descriptions and values, frames and their
// descriptors in polling and callback mode, raw packet replies from the
// controller and the sensor's registers, private commands and the image
// formatter) takes the next edit, the way UsbReplyEdits.h edits USB replies.
// The first input byte picks the camera (each sensor model) and the frame
// settings, the second the sessions: listing, versions and temperatures, the
// features, a single frame through the callback, a short polling capture
// unpacked, and the controller's firmware verify and serial store through the
// engineering library. Every call must end with a result; the sanitizers
// check that no reply reaches past its buffer.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "HexReader.h"
#include "ScratchFiles.h"
#include "SessionSupport.h"
#include "UsbReplyEdits.h"
#include "kavrixcore.h"
#include "kvrxsim/SimBus.h"
#include "kvrxsim/SimVqCamera.h"
#include "pxl/PxLAPI40.h"
#include "pxl/PxLReplyEditor.h"
#include "qeltkit.h"

namespace {

// One camera of each sensor model, each with its own module serial.
constexpr const char* kCameras =
    "vq:imx183:SB183A,module=1830001;vq:imx420:SB420B,module=4200002;vq:imx428:SB428C,module=4280003";
constexpr uint32_t kMaxCameras = 4;

enum Group : uint8_t {
  kList = 0x01,
  kVersions = 0x02,
  kFeatures = 0x04,
  kCallbackFrame = 0x08,
  kPolling = 0x10,
  kKelp = 0x20,
  kSerialStore = 0x40,
};

// The vendor pixel formats as the SDK names them, and binning with HDR.
constexpr KVRX_PIXEL_FORMAT kFormats[] = {static_cast<KVRX_PIXEL_FORMAT>(0), static_cast<KVRX_PIXEL_FORMAT>(22),
                                          static_cast<KVRX_PIXEL_FORMAT>(1), static_cast<KVRX_PIXEL_FORMAT>(16),
                                          static_cast<KVRX_PIXEL_FORMAT>(5)};
struct Shape {
  uint32_t binX, binY;
  KVRXHDR hdr;
};
constexpr Shape kShapes[] = {{1, 1, KVRX_HDR_OFF}, {2, 2, KVRX_HDR_OFF}, {1, 3, KVRX_HDR_ON}, {2, 1, KVRX_HDR_ON}};

kvrxfuzz::ReplyEdits g_Edits;
// The callback thread's replies come from the layer's own thread.
std::mutex g_EditsLock;
device_info_t g_Cameras[kMaxCameras] = {};
uint32_t g_uiCameraCount = 0;
std::wstring g_HexPath;

class FuzzReplyEditor final : public kvrx::pxl::IPxlReplyEditor {
 public:
  int32_t Edit(kvrx::pxl::PxlReply, uint8_t* bytes, uint32_t capacity, uint32_t* length, int32_t result) override {
    std::lock_guard<std::mutex> hold(g_EditsLock);
    if (g_Edits.Empty()) return result;
    const int iEdited = g_Edits.Apply(bytes, capacity, length, result == PXL_OK ? 0 : -1, true);
    if (result != PXL_OK || iEdited >= 0) return result;
    // A failure the edit asked for: one of those the layer gives.
    static constexpr int32_t kFailures[] = {PXL_ERR_TRANSFER,      PXL_ERR_TIMEOUT,         PXL_ERR_CAMERA_GONE,
                                            PXL_ERR_NOT_STREAMING, PXL_ERR_BAD_DESCRIPTOR,  PXL_ERR_UNKNOWN,
                                            PXL_ERR_NO_REPLY,      PXL_ERR_BUFFER_TOO_SMALL};
    return kFailures[static_cast<uint32_t>(-iEdited) % 8];
  }
};

// A fresh set of cameras: what a run set or programmed goes with it.
void PlugCameras() {
  auto& bus = kvrxsim::SimBus::Instance();
  bus.Clear();
  bus.LoadFromList(kCameras, {});
  for (const auto& camera : bus.VqCameras()) camera->SetVqTraceEnabled(false);
}

void RunVersions(kvrx_handle_t h) {
  device_version_info_t version{};
  KVRXCam_GetDeviceVersion(h, &version);
  device_info_t info{};
  KVRXCam_GetDeviceInfo(h, &info);
  double dOther = 0, dBase = 0, dCooler = 0;
  KVRXCtrl_GetTemperatures(h, &dOther, &dBase, &dCooler);
  int32_t iTemp = 0;
  KVRXCtrl_GetSensorTemperature(h, &iTemp);
}

void RunFeatures(kvrx_handle_t h) {
  KVRXCtrl_SetExposure(h, 2'000'000, 0, false);
  uint64_t uiExposure = 0, uiDelay = 0;
  bool bImmediate = false;
  KVRXCtrl_GetExposure(h, &uiExposure, &uiDelay, &bImmediate);
  KVRXSensor_SetGainIndex(h, KVRX_GAINTABLE_HIGH, 1);
  uint32_t uiGain = 0;
  KVRXSensor_GetGainIndex(h, KVRX_GAINTABLE_HIGH, &uiGain);
  uint32_t uiBinX = 0, uiBinY = 0;
  KVRXSensor_GetBinning(h, &uiBinX, &uiBinY);
  KVRXHDR hdr = KVRX_HDR_OFF;
  KVRXSensor_GetHDREnable(h, &hdr);
  uint32_t area[4] = {};
  KVRXFrame_GetImageArea(h, &area[0], &area[1], &area[2], &area[3]);
}

// The frame settings the first input byte chose, on a small window.
bool SetUpFrames(kvrx_handle_t h, uint8_t uiSettings) {
  const Shape& shape = kShapes[(uiSettings / 8) % 4];
  if (KVRXFrame_SetImageArea(h, 4, 2, 24, 8) < 0) return false;
  KVRXSensor_SetBinning(h, shape.binX, shape.binY);
  KVRXSensor_SetHDREnable(h, shape.hdr);
  KVRXFrame_SetPixelFormat(h, kFormats[uiSettings % 5], 0);
  return true;
}

// A buffer of the frame's size, when the camera's settings give one that fits
// a small window.
bool FrameBuffer(kvrx_handle_t h, std::vector<uint8_t>* pFrame) {
  const int iSize = KVRXFrame_ComputeFrameSize(h);
  if (iSize <= 0 || iSize > (1 << 20)) return false;
  pFrame->assign(static_cast<size_t>(iSize), 0);
  return true;
}

void RunCallbackFrame(kvrx_handle_t h) {
  std::vector<uint8_t> frame;
  if (!FrameBuffer(h, &frame)) return;
  if (KVRXFrame_CaptureStart(h, 1) >= 0) {
    uint32_t uiSize = static_cast<uint32_t>(frame.size());
    KVRXFrame_GetVideoFrame(h, frame.data(), &uiSize, 200);
  }
  KVRXFrame_CaptureAbort(h);
}

void RunPolling(kvrx_handle_t h) {
  std::vector<uint8_t> frame;
  if (!FrameBuffer(h, &frame)) return;
  if (KVRXFrame_CaptureStart(h, 0) >= 0) {
    for (int i = 0; i < 2; ++i) {
      uint32_t uiSize = static_cast<uint32_t>(frame.size());
      unpacked_images_t images{};
      images.bMergedImageRequest = true;
      const int iResult = KVRXFrame_GetVideoFrameUnpacked(h, frame.data(), &uiSize, 200, &images, nullptr);
      KVRXFrame_FreeUnpackedBuffers(&images);
      if (iResult < 0) break;
    }
  }
  KVRXFrame_CaptureAbort(h);
}

void RunKelp(kvrx_handle_t h) {
  QELTVQKelp_VerifyFile(static_cast<int>(h), g_HexPath.data());
  uint8_t uFile = 0, uDevice = 0;
  uint32_t uiAddress = 0;
  QELTVQKelp_GetErrorInfo(0, &uFile, &uDevice, &uiAddress);
}

void RunSerialStore(kvrx_handle_t h) {
  wchar_t serial[] = L"SBFUZZ";
  QELTCam_SetSerialNumber(static_cast<int>(h), serial, 6);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("KVRX_SIMULATION", kCameras, 1);
  unsetenv("KVRX_SIMULATION_STATE");
  kvrxfuzz::StartQuietSessions();
  qelt::HexSetConsoleOutput(false);
  uint32_t uiAttached = 0;
  PxLGetNumberCamerasEx(&uiAttached);  // the layer loads the bus once, from the list above
  PlugCameras();
  static FuzzReplyEditor s_Editor;
  kvrx::pxl::SetPxlReplyEditor(&s_Editor);
  g_uiCameraCount = kMaxCameras;
  if (KVRXCam_GetCameraList(g_Cameras, &g_uiCameraCount) < 0 || g_uiCameraCount == 0) std::abort();
  QELTVQKelp_Initialize(nullptr);
  // The controller's flash holds other bytes: a verify reads the first block back.
  g_HexPath = kvrxfuzz::ScratchText("fuzz_vq_kelp", ".hex", kvrxfuzz::kControllerImage);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t uiCamera = data[0] % g_uiCameraCount;
  const uint8_t uiSettings = static_cast<uint8_t>(data[0] / g_uiCameraCount);
  const uint8_t groups = data[1];
  {
    std::lock_guard<std::mutex> hold(g_EditsLock);
    g_Edits.Reset(data + 2, size - 2);
  }
  if (groups & kList) {
    device_info_t list[kMaxCameras] = {};
    uint32_t uiCount = kMaxCameras;
    KVRXCam_GetCameraList(list, &uiCount);
  }
  device_info_t info = g_Cameras[uiCamera];
  kvrx_handle_t h = -1;
  if (KVRXCam_Open(&info, &h) >= 0) {
    if (groups & kVersions) RunVersions(h);
    if (groups & kFeatures) RunFeatures(h);
    if ((groups & (kCallbackFrame | kPolling)) && SetUpFrames(h, uiSettings)) {
      if (groups & kCallbackFrame) RunCallbackFrame(h);
      if (groups & kPolling) RunPolling(h);
    }
    if (groups & kKelp) RunKelp(h);
    if (groups & kSerialStore) RunSerialStore(h);
    KVRXCam_Close(h);
  }
  {
    std::lock_guard<std::mutex> hold(g_EditsLock);
    g_Edits.Reset(nullptr, 0);
  }
  PlugCameras();
  return 0;
}
