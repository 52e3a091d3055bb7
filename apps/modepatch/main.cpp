// modepatch: checks, and with --update repairs, the binning modes stored in
// every connected GSENSE4040 camera. Always ends with exit code 0.
#include <cstdio>
#include <iostream>
#include <string>

#include "ModeFixer.h"
#include "kavrixcore.h"
#include "qeltkit.h"

namespace {

constexpr uint32_t kMaxCameras = 32;
constexpr uint32_t kCapabilityWords = 68;
constexpr auto kGSense4040 = static_cast<uint32_t>(KVRX_CAM_DEVICE_TYPE_GSENSE4040);
constexpr size_t kTextChars = 256;

device_info_t g_Cameras[kMaxCameras];
uint32_t g_Capabilities[kCapabilityWords];
config_simple_t g_Config;
kvrx_handle_t g_Handle = -1;

bool AskYes() {
  std::string line;
  if (!std::getline(std::cin, line)) line.clear();
  return modepatch::IsYes(line);
}

void CheckCamera(device_info_t& camera, bool bUpdate) {
  const std::string who = modepatch::ToUtf8(camera.cFriendlyName, kTextChars) + ", serial # " +
                          modepatch::ToUtf8(camera.cSerialNo, kTextChars);
  if (bUpdate) {
    std::cout << "Do you want to update the configuration for " << who << "? [y|n]: " << std::flush;
    if (!AskYes()) {
      std::cout << "Skipping " << who;
      return;
    }
  }
  g_Handle = -1;
  if (KVRXCam_Open(&camera, &g_Handle) < 0 || g_Handle < 0) return;

  uint32_t uiWords = kCapabilityWords;
  if (KVRXSensor_GetCapabilityList(g_Handle, g_Capabilities, &uiWords) < 0 || uiWords == 0 ||
      g_Capabilities[0] != kGSense4040) {
    std::cout << who << " NOT a 4040, ignoring.\n";
    KVRXCam_Close(g_Handle);
    return;
  }
  std::cout << (bUpdate ? "Updating " : "Checking ") << who << "...\n";

  if (QELTCam_GetConfigSimple(g_Handle, &g_Config, nullptr) < 0) {
    QELTCam_FreeConfigSimple(&g_Config);
    KVRXCam_Close(g_Handle);
    return;
  }
  if (!modepatch::FixModes(g_Config)) {
    std::cout << who << ": Already correct, no need to update.\n";
  } else {
    std::wstring path = modepatch::FixedConfigPath(camera.cSerialNo, kTextChars);
    if (QELTCam_SaveSimpleConfigToBin(path.data(), &g_Config) < 0) {
      std::cout << std::flush;
      std::cerr << "Warning: could not save " << modepatch::ToUtf8(path.c_str(), path.size()) << "\n";
    }
    if (!bUpdate) {
      std::cout << who << ": Needs updating.\n";
    } else if (QELTCam_SetConfigSimple(g_Handle, &g_Config, 1, nullptr) < 0) {
      std::cout << who << ": ERROR while updating.\n";
    } else {
      std::cout << who << ": SUCCESSFULLY Updated.\n";
    }
  }
  QELTCam_FreeConfigSimple(&g_Config);
  KVRXCam_Close(g_Handle);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const bool bUpdate = argc == 2 && std::string(argv[1]) == "--update";
    uint32_t uiCount = kMaxCameras;
    if (KVRXCam_GetCameraList(g_Cameras, &uiCount) < 0 || uiCount == 0) {
      std::cout << "No cameras found to update!\n";
      return 0;
    }
    if (uiCount > kMaxCameras) uiCount = kMaxCameras;
    std::cout << "There were " << uiCount << " cameras found.\n";
    if (!bUpdate) {
      std::cout << "Checking configurations only, no updates will be performed.\n"
                << "Run with option --update to update your cameras.\n\n";
    }
    for (uint32_t i = 0; i < uiCount; ++i) CheckCamera(g_Cameras[i], bUpdate);
    std::cout << std::flush;
  } catch (...) {
    // Out of memory for a text: the program still ends as it always does.
  }
  return 0;
}
