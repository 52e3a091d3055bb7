// Drives the engineering library's programming sessions with simulated USB
// cameras whose replies the input edits (see UsbReplyEdits.h): the Medvale
// controller on device 98 and its STM32 boot loader (entry, version and
// chip id, flash reads, a page erase and write, and a whole HEX image
// programmed and verified), the 8051 registers, and the SPI bridge's FIFO
// replies behind the FPGA flash entries (identification, status, reads, a
// small image programmed and verified) on a plain camera and on the XTB
// board's flash. The first input byte picks the camera, the second the
// sessions. Every call must end with a result; the sanitizers check that no
// reply reaches past its buffer.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "Clock.h"
#include "HexReader.h"
#include "KvrxPrompt.h"
#include "ScratchFiles.h"
#include "SessionSupport.h"
#include "UsbReplyEdits.h"
#include "kavrixcore.h"
#include "kvrxsim/SimBus.h"
#include "qeltkit.h"

namespace {

constexpr const char* kCameras = "usb:medvale:CMV1;usb:gsense4040:C4040;usb:xtb:CXTB";
constexpr uint32_t kMaxCameras = 4;

// Sessions of the controller (on the Medvale camera) and of the FPGA's SPI
// bridge (on the others); a camera without the part only waits out retries.
enum Group : uint8_t {
  kBootLoader = 0x01,
  kBootFlash = 0x02,
  kKelpImage = 0x04,
  kRegisters8051 = 0x08,
  kSpiFlash = 0x10,
  kSpiImage = 0x20,
  kXtb = 0x40,
  kControllerGroups = kBootLoader | kBootFlash | kKelpImage | kRegisters8051,
  kBridgeGroups = kRegisters8051 | kSpiFlash | kSpiImage | kXtb,
};
constexpr uint32_t kMedvaleType = 0x05000300;

kvrxfuzz::ReplyEdits g_Edits;
device_info_t g_Cameras[kMaxCameras] = {};
uint32_t g_uiCameraCount = 0;
std::wstring g_HexPath;
std::wstring g_FpgaPath;

void RunBootLoader(int h) {
  uint32_t uiVersion = 0;
  int iChip = 0;
  if (QELTStm32BL_EnterBootLoader(h, &uiVersion, &iChip) < 0) return;
  QELTStm32BL_GetVersion(h, &uiVersion);
  QELTStm32BL_GetChipID(h, &iChip);
  QELTStm32BL_ExitBootLoader(h);
}

void RunBootFlash(int h) {
  uint32_t uiVersion = 0;
  int iChip = 0;
  if (QELTStm32BL_EnterBootLoader(h, &uiVersion, &iChip) < 0) return;
  uint8_t data[300];
  int iLength = sizeof(data);
  QELTStm32BL_ReadFlash(h, 31 * 2048, data, &iLength);
  if (QELTStm32BL_ErasePage(h, 30) >= 0) {
    for (uint32_t i = 0; i < sizeof(data); ++i) data[i] = static_cast<uint8_t>(i * 7);
    QELTStm32BL_WriteFlash(h, 30 * 2048, data, 300);
  }
  QELTStm32BL_ExitBootLoader(h);
}

void RunKelpImage(int h) {
  QELTVQKelp_ProgramFile(h, g_HexPath.data());
  QELTVQKelp_VerifyFile(h, g_HexPath.data());
  uint8_t uFile = 0, uDevice = 0;
  uint32_t uiAddress = 0;
  QELTVQKelp_GetErrorInfo(0, &uFile, &uDevice, &uiAddress);
}

void RunRegisters8051(int h) {
  uint32_t uiValue = 0;
  QELT_Read8051Register8(h, 0x10, &uiValue);
  QELT_Read8051Register32(h, 0x20, &uiValue);
  QELT_Write8051Register16(h, 0x30, 0x1234);
  QELT8051_GetCoolerDAC(h, &uiValue);
}

// The camera's own NOR flash (ISP 2).
void SelectCameraFlash(int h) {
  uint32_t uiType = 0;
  QELT_GetDeviceType(h, &uiType);
  QELTFPGA_SetDeviceType(h, static_cast<int>(uiType & 0x7FFFFFFF), 2);
}

void RunSpiFlash(int h) {
  SelectCameraFlash(h);
  uint8_t id[8] = {};
  uint32_t uiLength = sizeof(id);
  QELTFPGA_GetDeviceID(h, id, &uiLength);
  uint8_t status[4] = {};
  uiLength = sizeof(status);
  QELTFPGA_GetStatus(h, status, &uiLength);
  uiLength = sizeof(status);
  QELTFPGA_GetFlagStatus(h, status, &uiLength);
  uint8_t data[600];
  QELTFPGA_ReadData(h, 0x20000, data, sizeof(data));
}

void RunSpiImage(int h) {
  SelectCameraFlash(h);
  QELTFPGA_ProgramFileAtOffset(h, g_FpgaPath.data(), 0x30000);
  QELTFPGA_VerifyFileAtOffset(h, g_FpgaPath.data(), 0x30000);
  uint32_t uiOffset = 0;
  uint8_t uExpected = 0, uActual = 0;
  QELTFPGA_VerifyGetErrorInfo(&uiOffset, &uExpected, &uActual);
}

void RunXtb(int h) {
  uint16_t uiValue = 0;
  QELTXTB_ReadRegister(h, 0x01, &uiValue);
  QELTXTB_WriteRegister(h, 0x02, 0x5A5A);
  xtb_gains_t gains{};
  QELTXTB_ReadGains(h, &gains);
  QELTXTB_ReadSerialNumber(h, &uiValue);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("KVRX_SIMULATION", kCameras, 1);
  unsetenv("KVRX_SIMULATION_STATE");
  kvrxfuzz::StartQuietSessions();
  qelt::HexSetConsoleOutput(false);
  static kvrxfuzz::EditingUsbBus s_Bus(kvrx::usb::GetUsbBus(), g_Edits);
  kvrx::usb::SetUsbBusOverride(&s_Bus);
  g_uiCameraCount = kMaxCameras;
  if (KVRXCam_GetCameraList(g_Cameras, &g_uiCameraCount) < 0 || g_uiCameraCount == 0) std::abort();
  kvrxfuzz::StopPacketTraces();
  // The controller image, and the same bytes as an FPGA image.
  g_HexPath = kvrxfuzz::ScratchText("fuzz_controller", ".hex", kvrxfuzz::kControllerImage);
  g_FpgaPath = kvrxfuzz::ScratchText("fuzz_fpga", ".mcs",
                                     ":10000000000102030405060708090A0B0C0D0E0F78\n"
                                     ":10001000101112131415161718191A1B1C1D1E1F68\n"
                                     ":00000001FF\n");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t uiCamera = data[0] % g_uiCameraCount;
  g_Edits.Reset(data + 2, size - 2);
  device_info_t info = g_Cameras[uiCamera];
  int h = -1;
  if (QELTCam_Open(&info, &h) >= 0) {
    uint32_t uiType = 0;
    QELT_GetDeviceType(h, &uiType);
    const uint8_t groups = data[1] & (uiType == kMedvaleType ? kControllerGroups : kBridgeGroups);
    if (groups & kBootLoader) RunBootLoader(h);
    if (groups & kBootFlash) RunBootFlash(h);
    if (groups & kKelpImage) RunKelpImage(h);
    if (groups & kRegisters8051) RunRegisters8051(h);
    if (groups & kSpiFlash) RunSpiFlash(h);
    if (groups & kSpiImage) RunSpiImage(h);
    if (groups & kXtb) RunXtb(h);
    KVRXCam_Close(h);
  }
  g_Edits.Reset(nullptr, 0);
  kvrxfuzz::PowerOn(g_Cameras[uiCamera]);
  return 0;
}
