#include "QorFlasherTables.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>

namespace qor {
namespace {

// A long name: the short one padded to 15 columns, then the code in hex.
struct LongName {
  static constexpr size_t kColumns = 15;
  std::array<char, kColumns + sizeof("(0x12345678)")> text{};
};

constexpr LongName MakeLongName(std::string_view shortName, uint32_t uiCode) {
  LongName name;
  size_t at = 0;
  for (char c : shortName) name.text[at++] = c;
  while (at < LongName::kColumns) name.text[at++] = ' ';
  name.text[at++] = '(';
  name.text[at++] = '0';
  name.text[at++] = 'x';
  for (int shift = 28; shift >= 0; shift -= 4) name.text[at++] = "0123456789ABCDEF"[(uiCode >> shift) & 0xF];
  name.text[at++] = ')';
  return name;
}

struct DeviceTypeRow {
  uint32_t uiCode;
  const char* pShort;
  // Empty: the short name serves.
  LongName longName;

  constexpr DeviceTypeRow(uint32_t code, const char* shortName)
      : uiCode(code), pShort(shortName), longName(code == 0 ? LongName{} : MakeLongName(shortName, code)) {}
  constexpr DeviceTypeRow(KVRXDEVICETYPE eType, const char* shortName)
      : DeviceTypeRow(static_cast<uint32_t>(eType), shortName) {}
  const char* Long() const { return longName.text[0] != '\0' ? longName.text.data() : pShort; }
};

constexpr std::array<DeviceTypeRow, 12> kDeviceTypes{{
    {0u, "UNSUPPORTED"},
    {KVRX_CAM_DEVICE_TYPE_GENERIC, "GENERIC"},
    {KVRX_CAM_DEVICE_TYPE_GSENSE400, "GSENSE 400"},
    {KVRX_CAM_DEVICE_TYPE_GSENSE2020, "GSENSE 2020"},
    {KVRX_CAM_DEVICE_TYPE_GSENSE4040, "GSENSE 4040"},
    {KVRX_CAM_DEVICE_TYPE_GSENSE6060, "GSENSE 6060"},
    {KVRX_CAM_DEVICE_TYPE_CCD230_42, "E2V CCD 230-42"},
    {KVRX_CAM_DEVICE_TYPE_CCD230_84, "E2V CCD 230-84"},
    {KVRX_CAM_DEVICE_TYPE_CCD4320, "E2V CCD 4320"},
    {KVRX_CAM_DEVICE_TYPE_IMX183, "Sony IMX183"},
    {KVRX_CAM_DEVICE_TYPE_XTB, "XTB"},
    {KVRX_CAM_DEVICE_TYPE_VQCMOS, "VQ CMOS"},
}};

const DeviceTypeRow& RowOf(uint32_t uiType) {
  for (const auto& row : kDeviceTypes)
    if (row.uiCode == uiType) return row;
  return kDeviceTypes[0];
}

constexpr std::array<const char*, kFirmwareTypeCount> kFirmwareTypeNames{"Cypress Firmware",
                                                                         "Camera Configuration",
                                                                         "Digital Board FPGA",
                                                                         "Sensor Board FPGA",
                                                                         "XTB Board FPGA",
                                                                         "Controller Board Firmware",
                                                                         "Controller Board Configuration",
                                                                         "PCIE Card: Fibre FPGA",
                                                                         "PCIE Card: PCIE FPGA"};

constexpr std::array<int, kFirmwareTypeCount> kProgramCodes{1, 4, 7, 9, 11, 13, 15, 16, 18};
constexpr std::array<int, kFirmwareTypeCount> kVerifyCodes{2, 5, 8, 10, 12, 14, -1, 17, 19};

struct FpgaCode {
  int iCode;
  int iIndex;
  bool bProgram;
};
constexpr std::array<FpgaCode, 10> kFpgaCodes{{{7, 2, true},
                                               {8, 2, false},
                                               {9, 3, true},
                                               {10, 3, false},
                                               {11, 4, true},
                                               {12, 4, false},
                                               {16, 0, true},
                                               {17, 0, false},
                                               {18, 1, true},
                                               {19, 1, false}}};

constexpr uint64_t kFpgaSizeSplit = 0x500000u;
constexpr uint64_t kControllerFileLimit = 0x10000000u;

}  // namespace

const char* LongDeviceTypeName(uint32_t uiType) { return RowOf(uiType).Long(); }
const char* ShortDeviceTypeName(uint32_t uiType) { return RowOf(uiType).pShort; }
bool IsKnownDeviceType(uint32_t uiType) {
  return std::any_of(kDeviceTypes.begin(), kDeviceTypes.end(), [&](const auto& r) { return r.uiCode == uiType; });
}

const char* FirmwareTypeName(int iType) {
  return iType >= 0 && iType < kFirmwareTypeCount ? kFirmwareTypeNames[static_cast<size_t>(iType)] : "";
}

const char* GetFpgaName(int iIndex) {
  switch (iIndex) {
    case 0:
      return "PCIE Card: Fibre FPGA";
    case 1:
      return "PCIE Card: PCIE FPGA";
    case 2:
      return "Digital Board FPGA";
    case 3:
      return "Sensor Board FPGA";
    case 4:
      return "XTB Board FPGA";
    default:
      return "Unknown FPGA!";
  }
}

std::vector<int> FirmwareTypesFor(uint32_t uiDeviceType, bool bHostValid) {
  std::vector<int> types;
  if (uiDeviceType == 0) {
  } else if (uiDeviceType == kDeviceTypeGsense2020 || uiDeviceType == kDeviceTypeGsense6060) {
    types = {0, 1, 2, 3};
  } else if (uiDeviceType == kDeviceTypeXtb) {
    types = {0, 1, 2, 4};
  } else if (uiDeviceType == kDeviceTypeVqCmos) {
    types = {5};
  } else {
    types = {0, 1, 2};
    // The Medvale line: device types with the top byte 0x05.
    if ((uiDeviceType >> 24) == 0x05u) types.push_back(5);
  }
  if (bHostValid) {
    types.push_back(7);
    types.push_back(8);
  }
  return types;
}

int ProgramCode(int iType) {
  return iType >= 0 && iType < kFirmwareTypeCount ? kProgramCodes[static_cast<size_t>(iType)] : -1;
}
int VerifyCode(int iType) {
  return iType >= 0 && iType < kFirmwareTypeCount ? kVerifyCodes[static_cast<size_t>(iType)] : -1;
}
int FpgaIndexOfCode(int iCode) {
  for (const auto& c : kFpgaCodes)
    if (c.iCode == iCode) return c.iIndex;
  return -1;
}
bool FpgaCodePrograms(int iCode) {
  for (const auto& c : kFpgaCodes)
    if (c.iCode == iCode) return c.bProgram;
  return false;
}

bool AcceptsFirmwareHeader(int iType, const uint8_t (&head)[4], uint64_t uiSize) {
  const bool bColon = head[0] == ':';
  switch (iType) {
    case 0:
      return head[0] == 'C' && head[1] == 'Y';
    case 1:
    case 6:
      return true;
    case 2:
      return bColon && uiSize > kFpgaSizeSplit;
    case 3:
      return bColon && uiSize < kFpgaSizeSplit;
    case 4:
    case 7:
    case 8:
      return bColon;
    case 5:
      return bColon && uiSize < kControllerFileLimit;
    default:
      return false;
  }
}

FileCheck CheckFirmwareFile(int iType, const std::filesystem::path& path, std::string* pSystemText) {
  std::FILE* pFile = std::fopen(path.c_str(), "rb");
  if (pFile == nullptr) {
    if (pSystemText) *pSystemText = std::strerror(errno);
    return FileCheck::OpenFailed;
  }
  uint8_t head[4] = {};
  errno = 0;
  const size_t uiRead = std::fread(head, 1, sizeof(head), pFile);
  const int iReadError = errno;
  std::fclose(pFile);
  if (uiRead < sizeof(head)) {
    // A short file sets no error; a folder opens and then fails its read.
    if (pSystemText) *pSystemText = std::strerror(iReadError);
    return FileCheck::ShortRead;
  }
  std::error_code ec;
  const uint64_t uiSize = std::filesystem::file_size(path, ec);
  if (ec) return FileCheck::WrongFormat;
  return AcceptsFirmwareHeader(iType, head, uiSize) ? FileCheck::Accepted : FileCheck::WrongFormat;
}

ControlStates ComputeControlStates(const ControlInputs& in) {
  // While an operation runs nothing may start another one or touch its handles.
  const bool bEnable = in.bEnable && !in.bBusy;
  const int t = in.iFirmwareType;
  ControlStates s;
  s.bConnect = in.bDeviceSelected && in.bDevices && !in.bBusy;
  s.bVersions = in.bBusy ? bEnable : true;
  s.bBrowse = s.bDone = s.bFirmwareList = s.bRefresh = bEnable;
  s.bUpload = !(t == 2 || t == 3 || t == 5 || t == 7 || t == 8) && bEnable;
  s.bProgram = bEnable && !in.bPathEmpty;
  s.bVerify = s.bProgram && t != 6;
  return s;
}

ProgressState NextProgress(int64_t iCurrent, uint32_t uiDone, uint32_t uiTotal, bool bAbsolute) {
  ProgressState s;
  if (uiTotal == 0) {
    // An empty range would make the bar spin; a finished bar of one step shows the 100 %.
    s.iMaximum = 1;
    s.iPosition = 1;
    s.iPercent = 100;
    s.iTruePosition = 0;
    return s;
  }
  const int64_t iTotal = uiTotal;
  int64_t iPosition = bAbsolute ? static_cast<int64_t>(uiDone) : std::min<int64_t>(iCurrent + uiDone, iTotal);
  if (iPosition < 0) iPosition = 0;
  s.iTruePosition = iPosition;
  s.iPercent = static_cast<int>(std::min<int64_t>(iPosition * 100 / iTotal, 100));
  // The bar holds ints: a range above them is scaled down, keeping the ratio.
  if (iTotal > INT_MAX) {
    s.iMaximum = static_cast<int>(iTotal / 2);
    s.iPosition = static_cast<int>(std::min<int64_t>(iPosition / 2, s.iMaximum));
  } else {
    s.iMaximum = static_cast<int>(iTotal);
    // Qt's bar ignores a value past its end; the native bar stopped at the end.
    s.iPosition = static_cast<int>(std::min<int64_t>(iPosition, iTotal));
  }
  return s;
}

std::string SafeFileNamePart(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) c = '_';
  for (char& c : out) {
    if (c != '.') break;
    c = '_';
  }
  return out;
}

}  // namespace qor
