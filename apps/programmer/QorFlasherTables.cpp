/*
 * Fixed tables and pure rules turn device codes, firmware types and operations into names, menu
 * lists, flash targets and enabled controls. A firmware type is an index from 0 to 8 that the
 * name, program and verify tables share; the resulting operation then leads to an FPGA index,
 * which counts differently. File checks open the path without blocking, read the first four bytes
 * and pass them with the size to the per-type format rule. Nothing here keeps changeable state, so
 * progress is computed from the position the caller hands in.
 */
#include "QorFlasherTables.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>

namespace qor {
namespace {

// A long name: the short one padded to 15 columns, then the code in hex.
struct LongName {
  static constexpr size_t kColumns = 15;
  // 15 columns, 12 characters for the code and the terminator that sizeof counts: 28 chars. The
  // zero fill supplies the terminator, since MakeLongName writes none.
  std::array<char, kColumns + sizeof("(0x12345678)")> text{};
};

// The short name must be at most 15 characters. A longer one gets no padding and pushes the code
// over the place of the terminator.
constexpr LongName MakeLongName(std::string_view shortName, uint32_t uiCode) {
  LongName name;
  size_t at = 0;
  for (char c : shortName) name.text[at++] = c;
  while (at < LongName::kColumns) name.text[at++] = ' ';
  name.text[at++] = '(';
  name.text[at++] = '0';
  name.text[at++] = 'x';
  // Starts at the top four bits and always writes eight digits, so 0x2A becomes 0000002A.
  for (int shift = 28; shift >= 0; shift -= 4) name.text[at++] = "0123456789ABCDEF"[(uiCode >> shift) & 0xF];
  name.text[at++] = ')';
  return name;
}

struct DeviceTypeRow {
  uint32_t uiCode;
  const char* pShort;
  // Empty: the short name serves.
  LongName longName;

  // Code 0 keeps an all-zero long name, which Long() recognises by its first character.
  constexpr DeviceTypeRow(uint32_t code, const char* shortName)
      : uiCode(code), pShort(shortName), longName(code == 0 ? LongName{} : MakeLongName(shortName, code)) {}
  constexpr DeviceTypeRow(KVRXDEVICETYPE eType, const char* shortName)
      : DeviceTypeRow(static_cast<uint32_t>(eType), shortName) {}
  // The pointer may lead into the row itself, so it lives as long as the row. Rows of kDeviceTypes
  // last for the whole run.
  const char* Long() const { return longName.text[0] != '\0' ? longName.text.data() : pShort; }
};

// The code 0 row must stay first, because RowOf falls back to it. The other rows are searched by
// code, so their order is free.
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

// Indexed by firmware type. A new type needs its entry at the same position here and in both
// operation tables below, and a larger kFirmwareTypeCount.
constexpr std::array<const char*, kFirmwareTypeCount> kFirmwareTypeNames{"Cypress Firmware",
                                                                         "Camera Configuration",
                                                                         "Digital Board FPGA",
                                                                         "Sensor Board FPGA",
                                                                         "XTB Board FPGA",
                                                                         "Controller Board Firmware",
                                                                         "Controller Board Configuration",
                                                                         "PCIE Card: Fibre FPGA",
                                                                         "PCIE Card: PCIE FPGA"};

using Op = Operation;
constexpr std::array<std::optional<Op>, kFirmwareTypeCount> kProgramOperations{
    Op::ProgramUsbFirmware,     Op::ProgramConfiguration, Op::ProgramDigitalFpga,
    Op::ProgramSensorFpga,      Op::ProgramXtbFpga,       Op::ProgramController,
    Op::ProgramVqConfiguration, Op::ProgramFibreFpga,     Op::ProgramPcieFpga};
// Type 6 has no verify operation; ComputeControlStates turns Verify off for the same type, and the
// two must agree.
constexpr std::array<std::optional<Op>, kFirmwareTypeCount> kVerifyOperations{
    Op::VerifyUsbFirmware, Op::VerifyConfiguration, Op::VerifyDigitalFpga,
    Op::VerifySensorFpga,  Op::VerifyXtbFpga,       Op::VerifyController,
    std::nullopt,          Op::VerifyFibreFpga,     Op::VerifyPcieFpga};

struct FpgaOperation {
  Op op;
  FpgaTarget target;
};
// The first number is the FPGA index in the order of GetFpgaName, not the firmware type: type 7
// programs through ProgramFibreFpga, which works on index 0.
constexpr std::array<FpgaOperation, 10> kFpgaOperations{{{Op::ProgramDigitalFpga, {2, true}},
                                                         {Op::VerifyDigitalFpga, {2, false}},
                                                         {Op::ProgramSensorFpga, {3, true}},
                                                         {Op::VerifySensorFpga, {3, false}},
                                                         {Op::ProgramXtbFpga, {4, true}},
                                                         {Op::VerifyXtbFpga, {4, false}},
                                                         {Op::ProgramFibreFpga, {0, true}},
                                                         {Op::VerifyFibreFpga, {0, false}},
                                                         {Op::ProgramPcieFpga, {1, true}},
                                                         {Op::VerifyPcieFpga, {1, false}}}};

// 5 MiB. It tells apart types 2 and 3, whose files both start with a colon: the first must be
// larger, the second smaller.
constexpr uint64_t kFpgaSizeSplit = 0x500000u;
constexpr uint64_t kControllerFileLimit = 0x10000000u;

}  // namespace

const char* LongDeviceTypeName(uint32_t uiType) { return RowOf(uiType).Long(); }
const char* ShortDeviceTypeName(uint32_t uiType) { return RowOf(uiType).pShort; }
// Needed because the name lookups answer for unlisted codes too. Code 0 has a row, so it counts as
// known.
bool IsKnownDeviceType(uint32_t uiType) {
  return std::any_of(kDeviceTypes.begin(), kDeviceTypes.end(), [&](const auto& r) { return r.uiCode == uiType; });
}

// An index out of range, kNoFirmwareType included, gives an empty string rather than null.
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
  // Without a camera the list stays empty here, but a host card still adds its own types: device
  // type 0 with a valid host gives 7 and 8.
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

std::optional<Operation> ProgramOperation(int iType) {
  // The range is checked before the cast, which would turn a negative type into a huge index.
  if (iType < 0 || iType >= kFirmwareTypeCount) return std::nullopt;
  return kProgramOperations[static_cast<size_t>(iType)];
}
std::optional<Operation> VerifyOperation(int iType) {
  if (iType < 0 || iType >= kFirmwareTypeCount) return std::nullopt;
  return kVerifyOperations[static_cast<size_t>(iType)];
}
std::optional<FpgaTarget> FpgaTargetOf(Operation op) {
  for (const auto& f : kFpgaOperations)
    if (f.op == op) return f.target;
  return std::nullopt;
}

bool AcceptsFirmwareHeader(int iType, const uint8_t (&head)[4], uint64_t uiSize) {
  const bool bColon = head[0] == ':';
  switch (iType) {
    case 0:
      return head[0] == 'C' && head[1] == 'Y';
    // Any content passes for these two types, though CheckFirmwareFile still asks for four
    // readable bytes.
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

namespace {

constexpr const char* kNotAFile = "Not a regular file";

// Never waits: a named pipe or a terminal would hold the window until someone
// writes to it. Folders open, and fail their read as before.
int OpenForCheck(const std::filesystem::path& path, struct stat* pStat, std::string* pReason) {
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (pReason) *pReason = std::strerror(errno);
    return -1;
  }
  // Asks the open descriptor, not the path, so the type and size belong to the very file that is
  // read even if the path is replaced. On refusal the descriptor is closed here; on success the
  // caller must close it.
  if (::fstat(fd, pStat) != 0 || !(S_ISREG(pStat->st_mode) || S_ISDIR(pStat->st_mode))) {
    if (pReason) *pReason = kNotAFile;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

// *pReason is written for OpenFailed and ShortRead only; a file of the wrong format leaves it as
// it was. A null pReason is allowed.
FileCheck CheckFirmwareFile(int iType, const std::filesystem::path& path, std::string* pReason) {
  struct stat st {};
  const int fd = OpenForCheck(path, &st, pReason);
  if (fd < 0) return FileCheck::OpenFailed;
  uint8_t head[4] = {};
  size_t uiRead = 0;
  int iReadError = 0;
  // A read may deliver fewer bytes than asked or be interrupted by a signal, so it repeats until
  // four bytes are in. End of file stops it with iReadError still 0, which separates a short file
  // from a failed read.
  while (uiRead < sizeof(head)) {
    const ssize_t n = ::read(fd, head + uiRead, sizeof(head) - uiRead);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) iReadError = errno;
    if (n <= 0) break;
    uiRead += static_cast<size_t>(n);
  }
  ::close(fd);
  if (uiRead < sizeof(head)) {
    // A folder fails its read; a short file fails no call, so the system has
    // no text for it.
    if (pReason) {
      *pReason = iReadError != 0 ? std::strerror(iReadError)
                                 : "The file is too short: " + std::to_string(uiRead) + " bytes, at least " +
                                       std::to_string(sizeof(head)) + " needed.";
    }
    return FileCheck::ShortRead;
  }
  return AcceptsFirmwareHeader(iType, head, static_cast<uint64_t>(st.st_size)) ? FileCheck::Accepted
                                                                               : FileCheck::WrongFormat;
}

bool OpensAsRegularFile(const std::filesystem::path& path, std::string* pReason) {
  struct stat st {};
  const int fd = OpenForCheck(path, &st, pReason);
  if (fd < 0) return false;
  ::close(fd);
  // A folder opens for reading without an error, so it has to be turned away here with the text a
  // read of it would give.
  if (S_ISDIR(st.st_mode)) {
    if (pReason) *pReason = std::strerror(EISDIR);
    return false;
  }
  return true;
}

ControlStates ComputeControlStates(const ControlInputs& in) {
  // While an operation runs nothing may start another one or touch its handles.
  const bool bEnable = in.bEnable && !in.bBusy;
  const int t = in.iFirmwareType;
  ControlStates s;
  s.bConnect = in.bDeviceSelected && in.bDevices && !in.bBusy;
  // bEnable is already false while busy, so this depends on bBusy alone: versions stay available
  // even when in.bEnable is false.
  s.bVersions = in.bBusy ? bEnable : true;
  s.bBrowse = s.bFirmwareList = bEnable;
  // Looking for cameras again and leaving need no handle, only no operation.
  s.bDone = s.bRefresh = !in.bBusy;
  s.bUpload = !(t == 2 || t == 3 || t == 5 || t == 7 || t == 8) && bEnable;
  s.bProgram = bEnable && !in.bPathEmpty;
  // Builds on bProgram, so Verify also needs a path and an idle, enabled window.
  s.bVerify = s.bProgram && t != 6;
  return s;
}

// An absolute report replaces the position, a relative one adds to iCurrent, which should be the
// iTruePosition of the previous result. From 30, a relative 20 of 200 gives position 50 and 25 %.
ProgressState NextProgress(int64_t iCurrent, uint32_t uiDone, uint32_t uiTotal, bool bAbsolute) {
  ProgressState s;
  if (uiTotal == 0) {
    // An empty range would make the bar spin; a finished bar of one step shows the 100 %.
    s.iMaximum = 1;
    s.iPosition = 1;
    s.iPercent = 100;
    // The next relative report starts again from zero, although the bar shows as full.
    s.iTruePosition = 0;
    return s;
  }
  const int64_t iTotal = uiTotal;
  int64_t iPosition = bAbsolute ? static_cast<int64_t>(uiDone) : std::min<int64_t>(iCurrent + uiDone, iTotal);
  if (iPosition < 0) iPosition = 0;
  // Kept unscaled. An absolute report past the total stays as reported here, while the percentage
  // and the bar stop at their ends.
  s.iTruePosition = iPosition;
  // Multiplies first so the division keeps the fraction; 64 bits hold a full 32-bit position times
  // 100.
  s.iPercent = static_cast<int>(std::min<int64_t>(iPosition * 100 / iTotal, 100));
  // The bar holds ints: a range above them is scaled down, keeping the ratio.
  if (iTotal > INT_MAX) {
    // Half of the largest 32-bit total is exactly INT_MAX, so halving is enough. A total of
    // 4,000,000,000 at 1,000,000,000 becomes 2,000,000,000 at 500,000,000, still 25 %.
    s.iMaximum = static_cast<int>(iTotal / 2);
    s.iPosition = static_cast<int>(std::min<int64_t>(iPosition / 2, s.iMaximum));
  } else {
    s.iMaximum = static_cast<int>(iTotal);
    // Qt's bar ignores a value past its end; the native bar stopped at the end.
    s.iPosition = static_cast<int>(std::min<int64_t>(iPosition, iTotal));
  }
  return s;
}

// Replaces separators, colons and control characters one for one, so the length stays the same and
// an empty name stays empty. The unsigned cast keeps bytes from 0x80 up, as in UTF-8 text, from
// counting as negative and being replaced.
std::string SafeFileNamePart(const std::string& text) {
  std::string out = text;
  for (char& c : out)
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) c = '_';
  // Only leading dots change, so the result is never a hidden name or a step to the parent folder:
  // "../a" becomes "___a", while "a.b" stays.
  for (char& c : out) {
    if (c != '.') break;
    c = '_';
  }
  return out;
}

}  // namespace qor
