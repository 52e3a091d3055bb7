// modepatch: checks, and with --update repairs, the binning modes stored in
// every connected GSENSE4040 camera. Always ends with exit code 0.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <set>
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
// The files this run saved: a second camera never replaces the first's.
std::set<std::wstring> g_SavedPaths;

bool AskYes() {
  std::string line;
  if (!std::getline(std::cin, line)) line.clear();
  return modepatch::IsYes(line);
}

void CheckCamera(device_info_t& camera, bool bUpdate) {
  // The camera's own texts: their control characters never reach the terminal.
  const std::string who = modepatch::ToConsole(camera.cFriendlyName, kTextChars) + ", serial # " +
                          modepatch::ToConsole(camera.cSerialNo, kTextChars);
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
    const std::wstring plain = modepatch::FixedConfigPath(camera.cSerialNo, kTextChars);
    std::wstring path = modepatch::UniqueFixedConfigPath(camera.cSerialNo, kTextChars, &g_SavedPaths);
    if (path != plain) {
      std::cerr << "Note: " << modepatch::ToUtf8(plain.c_str(), plain.size())
                << " holds another camera's configuration of this run: saving "
                << modepatch::ToUtf8(path.c_str(), path.size()) << "\n";
    }
    errno = 0;
    if (QELTCam_SaveSimpleConfigToBin(path.data(), &g_Config) < 0) {
      const int iError = errno;
      std::cerr << "Warning: could not save " << modepatch::ToUtf8(path.c_str(), path.size());
      if (iError != 0) std::cerr << ": " << std::strerror(iError);
      std::cerr << "\n";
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
  // Each line leaves at once, also into a pipe: the libraries' own lines on
  // standard error then land after the line they follow.
  std::setvbuf(stdout, nullptr, _IOLBF, BUFSIZ);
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
