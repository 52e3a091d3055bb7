// Drives whole sessions with simulated cameras whose replies the input edits
// (see UsbReplyEdits.h): the listing (device and string descriptors, serial
// and product texts in UTF-16LE), the open sequence (capability record,
// binning table, identity texts, firmware version, controller and NV
// information), and then what the first two input bytes choose: the binning
// table and mode records, the versions, the controller replies (GPS state,
// temperatures, fan, cooler, shutter), NV storage, the configuration that the
// engineering library rebuilds from query replies, and the walk over the FX3
// boot image's sections of a firmware upload. Every call must end with a
// result; the sanitizers check that no reply reaches past its buffer.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <string_view>
#include <vector>

#include "Clock.h"
#include "KvrxPrompt.h"
#include "ScratchFiles.h"
#include "SessionSupport.h"
#include "UsbReplyEdits.h"
#include "kavrixcore.h"
#include "kvrxsim/SimBus.h"
#include "qeltkit.h"

namespace {

// One camera per sensor family with its own record, tables and controller.
constexpr const char* kCameras =
    "usb:gsense400:F400;usb:gsense4040:F4040;usb:ccd230-42:F23042;usb:imx183:F183;usb:umbral:FUMB;usb:gsense6060:F6060";
constexpr uint32_t kMaxCameras = 8;

enum Group : uint8_t {
  kList = 0x01,
  kModes = 0x02,
  kVersions = 0x04,
  kController = 0x08,
  kNvStorage = 0x10,
  kConfig = 0x20,
  kUpload = 0x40,
};

kvrxfuzz::ReplyEdits g_Edits;
device_info_t g_Cameras[kMaxCameras] = {};
uint32_t g_uiCameraCount = 0;
std::wstring g_UploadPath;

void RunModes(kvrx_handle_t h) {
  uint32_t table[256] = {};
  uint32_t uiBytes = sizeof(table);
  KVRXSensor_GetBinningTable(h, table, &uiBytes);
  uint32_t caps[64] = {};
  uint32_t uiCaps = 64;
  KVRXSensor_GetCapabilityList(h, caps, &uiCaps);
  uint32_t uiCount = 0;
  uint32_t uiCurrent = 0;
  if (KVRXSensor_GetModeCount(h, &uiCount, &uiCurrent) >= 0) {
    // A few past the count as well: those must fail, not read stale records.
    for (uint32_t i = 0; i < std::min<uint32_t>(uiCount, 32) + 2; ++i) {
      sensor_mode_t mode{};
      KVRXSensor_GetMode(h, i, &mode);
    }
  }
}

void RunVersions(kvrx_handle_t h) {
  device_version_info_t version{};
  KVRXCam_GetDeviceVersion(h, &version);
  device_info_t info{};
  KVRXCam_GetDeviceInfo(h, &info);
}

void RunController(kvrx_handle_t h) {
  KVRXGPSSTATE eState{};
  uint32_t uiOptions = 0;
  if (KVRXCtrl_GetGPSState(h, &eState, &uiOptions) >= 0) {
    // A state is handed over only when the type holds it (read as bytes: a
    // value past the type's range must not be loaded as the type).
    uint32_t uiState = 0;
    std::memcpy(&uiState, &eState, sizeof(uiState));
    if (uiState > 0x7FFFFFFFu) std::abort();
  }
  int32_t iTemp = 0;
  KVRXCtrl_GetSensorTemperature(h, &iTemp);
  double dSetPoint = 0;
  KVRXCtrl_GetTemperatureSetPoint(h, &dSetPoint);
  uint32_t uiDuty = 0;
  KVRXCtrl_GetCoolerDutyCycle(h, &uiDuty);
  bool bOn = false;
  KVRXCtrl_GetFanEnable(h, &bOn);
  KVRXCtrl_GetShutterOpen(h, &bOn);
  KVRXCtrl_GetLED(h, &bOn);
  uint32_t uiPower = 0;
  KVRXCtrl_GetHeaterPower(h, &uiPower);
}

void RunNvStorage(kvrx_handle_t h) {
  uint8_t data[512];
  KVRXNV_ReadNVStorage(h, 0, data, sizeof(data));
  KVRXNV_ReadNVStorage(h, 0x1F00, data, 256);
}

void RunConfig(kvrx_handle_t h) {
  config_simple_t config{};
  if (QELTCam_GetConfigSimple(h, &config, nullptr) >= 0) QELTCam_FreeConfigSimple(&config);
}

void RunUpload(kvrx_handle_t h) {
  QELTCam_UploadFW(h, g_UploadPath.data(), nullptr);
  unlink(std::string(g_UploadPath.begin(), g_UploadPath.end()).c_str());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("KVRX_SIMULATION", kCameras, 1);
  unsetenv("KVRX_SIMULATION_STATE");
  kvrxfuzz::StartQuietSessions();
  static kvrxfuzz::EditingUsbBus s_Bus(kvrx::usb::GetUsbBus(), g_Edits);
  kvrx::usb::SetUsbBusOverride(&s_Bus);
  g_uiCameraCount = kMaxCameras;
  if (KVRXCam_GetCameraList(g_Cameras, &g_uiCameraCount) < 0 || g_uiCameraCount == 0) std::abort();
  kvrxfuzz::StopPacketTraces();
  g_UploadPath = kvrxfuzz::Wide(kvrxfuzz::ScratchPath("fuzz_upload", ".img"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t uiCamera = data[0] % g_uiCameraCount;
  const uint8_t groups = data[1];
  g_Edits.Reset(data + 2, size - 2);
  if (groups & kList) {
    device_info_t list[kMaxCameras] = {};
    uint32_t uiCount = kMaxCameras;
    KVRXCam_GetCameraList(list, &uiCount);
  }
  device_info_t info = g_Cameras[uiCamera];
  kvrx_handle_t h = -1;
  if (KVRXCam_Open(&info, &h) >= 0) {
    if (groups & kModes) RunModes(h);
    if (groups & kVersions) RunVersions(h);
    if (groups & kController) RunController(h);
    if (groups & kNvStorage) RunNvStorage(h);
    if (groups & kConfig) RunConfig(h);
    if (groups & kUpload) RunUpload(h);
    KVRXCam_Close(h);
  }
  kvrxfuzz::PowerOn(g_Cameras[uiCamera]);
  return 0;
}
