// The programmer's tables and rules that need no window: device and firmware
// type names, the firmware types offered per camera, the file check, the
// control states and the progress arithmetic.
#pragma once

#include <cstdint>
#include <filesystem>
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

// Operation codes of the worker; -1 where the request has none.
int ProgramCode(int iType);
int VerifyCode(int iType);
// The FPGA index an FPGA operation code works on, -1 for other codes.
int FpgaIndexOfCode(int iCode);
bool FpgaCodePrograms(int iCode);

enum class FileCheck { Accepted, OpenFailed, ShortRead, WrongFormat };
// The first bytes and the size a file of the type must have.
bool AcceptsFirmwareHeader(int iType, const uint8_t (&head)[4], uint64_t uiSize);
// Opens and checks the file; the system's text of a failed open or read goes to *pSystemText.
FileCheck CheckFirmwareFile(int iType, const std::filesystem::path& path, std::string* pSystemText);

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
