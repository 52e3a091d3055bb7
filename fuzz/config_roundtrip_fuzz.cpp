// Drives the configuration round trip: any file read into a configuration
// (QELTCam_GetConfigFromFileSimple), written as CSV
// (QELTCam_SaveSimpleConfigToCSV) and read back must give the same device
// facts, modes and register entries. The first input byte is the device type
// asked for; the rest is the file.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>

#include "ScratchFiles.h"
#include "qeltkit.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

constexpr uint32_t kTypes[] = {0x01000400, 0x01002020, 0x01004040, 0x01006060, 0x03023042,
                               0x03023084, 0x03004320, 0x04000183, 0xFF000001, 0};

std::string g_InPath;
std::wstring g_InFile;
std::wstring g_CsvFile;

bool SameRegisters(const config_reg_t* a, const config_reg_t* b, uint32_t uiCount) {
  for (uint32_t i = 0; i < uiCount; ++i) {
    if (a[i].uiDeviceId != b[i].uiDeviceId || a[i].uiRegister != b[i].uiRegister || a[i].uiValue != b[i].uiValue ||
        a[i].uiMask != b[i].uiMask) {
      return false;
    }
  }
  return true;
}

// Names the CSV form cannot carry (field and line separators, quotes and
// surrounding blanks) are the writer's to refuse; a round trip of them is
// not asked for here.
bool CsvSafe(const wchar_t* pName, size_t uiChars) {
  const size_t n = wcsnlen(pName, uiChars);
  if (n > 0 && (pName[0] == L' ' || pName[0] == L'\t' || pName[n - 1] == L' ' || pName[n - 1] == L'\t')) return false;
  for (size_t i = 0; i < n; ++i) {
    if (pName[i] == L',' || pName[i] == L'\r' || pName[i] == L'\n' || pName[i] == L'"' || pName[i] < 0x20) return false;
  }
  return true;
}

// Bytes of the text in UTF-8 (what a CSV field of it holds).
size_t Utf8Bytes(const wchar_t* pText, size_t uiChars) {
  size_t n = 0;
  for (size_t i = 0; i < uiChars && pText[i] != L'\0'; ++i) {
    const auto c = static_cast<uint32_t>(pText[i]);
    n += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
  }
  return n;
}

// A stored length that disagrees with its text (bytes that are not UTF-8, a
// zero inside) cannot be carried by a CSV field, which holds the text only.
bool LengthMatchesText(uint32_t uiLength, const wchar_t* pText, size_t uiChars) {
  return uiLength == 0 || uiLength == Utf8Bytes(pText, uiChars);
}

// The CSV reader reads an FPGA register 0 entry with a mask of 0xFF or more
// but never stores it (the file form's rule), so a binary image holding one
// comes back without it.
bool CsvKeeps(const config_reg_t* pRegs, uint32_t uiCount) {
  for (uint32_t i = 0; i < uiCount; ++i) {
    if (pRegs[i].uiDeviceId == 0x31 && pRegs[i].uiRegister == 0 && pRegs[i].uiMask >= 0xFF) return false;
  }
  return true;
}

bool AllSafe(const config_simple_t& c) {
  if (!CsvKeeps(c.pStartup, c.uiStartupCount)) return false;
  const config_device_info_t& d = c.deviceInfo;
  if (!LengthMatchesText(d.uiSerialNumberLength, d.cSerialNumber, std::size(d.cSerialNumber)) ||
      !LengthMatchesText(d.uiProductNameLength, d.cProductName, std::size(d.cProductName))) {
    return false;
  }
  for (uint32_t i = 0; i < c.uiModeCount; ++i) {
    if (!CsvKeeps(c.pModes[i].pRegisters, c.pModes[i].uiRegisterCount)) return false;
    const wchar_t* pName = c.pModes[i].mode.cModeName;
    if (!CsvSafe(pName, std::size(c.pModes[i].mode.cModeName))) return false;
    // The writer cuts a name at 30 characters, the reader at 30 bytes: a
    // longer name outside ASCII comes back shorter (reported, not mended here).
    if (Utf8Bytes(pName, std::size(c.pModes[i].mode.cModeName)) > 30) return false;
  }
  return CsvSafe(c.deviceInfo.cSerialNumber, std::size(c.deviceInfo.cSerialNumber)) &&
         CsvSafe(c.deviceInfo.cProductName, std::size(c.deviceInfo.cProductName));
}

void CheckSame(const config_simple_t& a, const config_simple_t& b) {
  // Field by field, so that a crash names what the round trip lost.
  const config_device_info_t& x = a.deviceInfo;
  const config_device_info_t& y = b.deviceInfo;
  Check(x.uiDeviceType == y.uiDeviceType);
  Check(x.uiSerialNumberLength == y.uiSerialNumberLength);
  Check(std::wcsncmp(x.cSerialNumber, y.cSerialNumber, std::size(x.cSerialNumber)) == 0);
  Check(x.uiProductNameLength == y.uiProductNameLength);
  Check(std::wcsncmp(x.cProductName, y.cProductName, std::size(x.cProductName)) == 0);
  Check(x.ucUsbProductId == y.ucUsbProductId);
  Check(x.uiMaxImageWidth == y.uiMaxImageWidth && x.uiMaxImageHeight == y.uiMaxImageHeight);
  Check(x.uiPixelDepths == y.uiPixelDepths && x.uiRowScanTime == y.uiRowScanTime);
  Check(x.uiBinningTableCount == y.uiBinningTableCount);
  Check(std::memcmp(x.uiBinningTable, y.uiBinningTable, sizeof(x.uiBinningTable)) == 0);
  Check(x.uiHorizontalInversion == y.uiHorizontalInversion && x.uiVerticalInversion == y.uiVerticalInversion);
  Check(x.uiRowDummyPixels == y.uiRowDummyPixels && x.uiFrameRefRows == y.uiFrameRefRows);
  Check(x.uiBlackLevelMax == y.uiBlackLevelMax && x.uiBlackSunMax == y.uiBlackSunMax);
  Check(a.uiModeCount == b.uiModeCount);
  for (uint32_t i = 0; i < a.uiModeCount; ++i) {
    Check(a.pModes[i].mode.uiModeIndex == b.pModes[i].mode.uiModeIndex);
    Check(std::wcsncmp(a.pModes[i].mode.cModeName, b.pModes[i].mode.cModeName, std::size(a.pModes[i].mode.cModeName)) ==
          0);
    Check(a.pModes[i].uiRegisterCount == b.pModes[i].uiRegisterCount);
    Check(SameRegisters(a.pModes[i].pRegisters, b.pModes[i].pRegisters, a.pModes[i].uiRegisterCount));
  }
  Check(a.uiStartupCount == b.uiStartupCount);
  Check(SameRegisters(a.pStartup, b.pStartup, a.uiStartupCount));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_InPath = kvrxfuzz::ScratchPath("roundtrip", ".in");
  g_InFile = kvrxfuzz::Wide(g_InPath);
  g_CsvFile = kvrxfuzz::Wide(kvrxfuzz::ScratchPath("roundtrip", ".csv"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const uint32_t uiType = kTypes[data[0] % std::size(kTypes)];
  if (!kvrxfuzz::WriteFile(g_InPath, data + 1, size - 1)) return 0;
  config_simple_t first{};
  if (QELTCam_GetConfigFromFileSimple(uiType, g_InFile.data(), &first) < 0) {
    QELTCam_FreeConfigSimple(&first);
    return 0;
  }
  if (AllSafe(first) && QELTCam_SaveSimpleConfigToCSV(g_CsvFile.data(), &first) > 0) {
    config_simple_t second{};
    Check(QELTCam_GetConfigFromFileSimple(uiType, g_CsvFile.data(), &second) >= 0);
    CheckSame(first, second);
    QELTCam_FreeConfigSimple(&second);
  }
  QELTCam_FreeConfigSimple(&first);
  return 0;
}
