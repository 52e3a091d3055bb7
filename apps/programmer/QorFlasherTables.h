// The programmer's tables and rules that need no window: device and firmware
// type names, the firmware types offered per camera, the file check, the
// control states and the progress arithmetic.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "kavrixcore.h"

namespace qor {

inline constexpr const char* kProgramVersion = "1.18";
// The firmware type of no line, or of a line above the last type.
inline constexpr int kNoFirmwareType = 9;
inline constexpr int kFirmwareTypeCount = 9;

inline constexpr auto kDeviceTypeGsense2020 = static_cast<uint32_t>(KVRX_CAM_DEVICE_TYPE_GSENSE2020);
inline constexpr auto kDeviceTypeGsense6060 = static_cast<uint32_t>(KVRX_CAM_DEVICE_TYPE_GSENSE6060);
inline constexpr auto kDeviceTypeXtb = static_cast<uint32_t>(KVRX_CAM_DEVICE_TYPE_XTB);
inline constexpr auto kDeviceTypeVqCmos = static_cast<uint32_t>(KVRX_CAM_DEVICE_TYPE_VQCMOS);

// Long names carry the padded code (configuration messages); short names
// label the connection. A code not in the table takes the first row's names.
const char* LongDeviceTypeName(uint32_t uiType);
const char* ShortDeviceTypeName(uint32_t uiType);
bool IsKnownDeviceType(uint32_t uiType);

const char* FirmwareTypeName(int iType);
const char* GetFpgaName(int iIndex);

// The firmware types listed for a connected device type (0: none) and host card.
std::vector<int> FirmwareTypesFor(uint32_t uiDeviceType, bool bHostValid);

// The operations the worker runs, by the code a request stores for each.
enum class Operation : int {
  ProgramUsbFirmware = 1,  // then verifies it
  VerifyUsbFirmware = 2,
  UploadUsbFirmware = 3,
  ProgramConfiguration = 4,
  VerifyConfiguration = 5,
  UploadConfiguration = 6,
  ProgramDigitalFpga = 7,  // FPGA operations that program also verify
  VerifyDigitalFpga = 8,
  ProgramSensorFpga = 9,
  VerifySensorFpga = 10,
  ProgramXtbFpga = 11,
  VerifyXtbFpga = 12,
  ProgramController = 13,  // then verifies it
  VerifyController = 14,
  ProgramVqConfiguration = 15,
  ProgramFibreFpga = 16,
  VerifyFibreFpga = 17,
  ProgramPcieFpga = 18,
  VerifyPcieFpga = 19,
};

// The operation a Program or Verify request of the firmware type runs; none
// where the request has none.
std::optional<Operation> ProgramOperation(int iType);
std::optional<Operation> VerifyOperation(int iType);

struct FpgaTarget {
  int iIndex;     // the FPGA index of the flash
  bool bProgram;  // programs and verifies, else verifies only
};
// The flash an FPGA operation works on; none for the other operations.
std::optional<FpgaTarget> FpgaTargetOf(Operation op);

enum class FileCheck { Accepted, OpenFailed, ShortRead, WrongFormat };
// The first bytes and the size a file of the type must have.
bool AcceptsFirmwareHeader(int iType, const uint8_t (&head)[4], uint64_t uiSize);
// Opens and checks the file. Why a failed open or read failed goes to
// *pReason: the system's text, or that the file is too short.
FileCheck CheckFirmwareFile(int iType, const std::filesystem::path& path, std::string* pReason);
// Whether the path names a regular file that opens for reading, as a file
// chosen in the open-file dialog does; why not goes to *pReason.
bool OpensAsRegularFile(const std::filesystem::path& path, std::string* pReason);

struct ControlInputs {
  bool bEnable = false;
  bool bDevices = false;
  bool bBusy = false;
  bool bDeviceSelected = false;
  int iFirmwareType = kNoFirmwareType;
  bool bPathEmpty = true;
};

struct ControlStates {
  bool bConnect = false;
  bool bVersions = false;
  bool bBrowse = false;
  bool bDone = false;
  bool bFirmwareList = false;
  bool bRefresh = false;
  bool bUpload = false;
  bool bProgram = false;
  bool bVerify = false;
  bool operator==(const ControlStates&) const = default;
};

ControlStates ComputeControlStates(const ControlInputs& in);

struct ProgressState {
  int iMaximum = 100;
  int iPosition = 0;
  int iPercent = 0;
  int64_t iTruePosition = 0;  // the position in the reported units, for the next relative report
};

// The bar after one progress report, from the current position.
ProgressState NextProgress(int64_t iCurrent, uint32_t uiDone, uint32_t uiTotal, bool bAbsolute);

// A device-reported name made safe as part of a file name.
std::string SafeFileNamePart(const std::string& text);

}  // namespace qor
