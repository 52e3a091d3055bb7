/*
 * Repairs the binning field of camera modes whose name says 1x1 or 2x2, and supplies the file
 * paths and UTF-8 text used to save and report the result. FixModes passes the modes to FixMode,
 * which combines a mode's matching register entries, compares the field, and then patches the last
 * such entry or adds a new one. SafeSerial and Encode turn a camera's text into file names and
 * console output. No state is kept between calls; the caller owns the set of used paths.
 */
#include "ModeFixer.h"

#include <cwchar>
#include <cwctype>

namespace modepatch {
namespace {

struct Target {
  uint32_t uiField;     // the field's bits in the register value
  // Bits outside kBinFieldMask are kept. For 1x1, 0x01100000 becomes 0 under 0xF88FFFFF and
  // 0x00880000 once uiField is set.
  uint32_t uiKeepMask;  // what a patch keeps of the old value
  uint32_t uiNewValue;  // an added entry (bit 27 set as well)
};
constexpr Target k1x1{0x00880000, 0xF88FFFFF, 0x08880000};
constexpr Target k2x2{0x01100000, 0xF917FFFF, 0x09100000};
constexpr uint32_t kAddedMask = 0x0FF80000;
constexpr size_t kModeNameChars = sizeof(sensor_mode_t{}.cModeName) / sizeof(wchar_t);

}  // namespace

bool FixMode(config_mode_t& mode) {
  // A name that fills its array has no terminator, so the length is bounded.
  const std::wstring name(mode.mode.cModeName, wcsnlen(mode.mode.cModeName, kModeNameChars));
  if (name.size() < 3) return false;
  const Target* pTarget = nullptr;
  // 1x1 is tried first, so a name holding both texts counts as 1x1.
  if (name.find(L"1x1") != std::wstring::npos || name.find(L"1X1") != std::wstring::npos) {
    pTarget = &k1x1;
  } else if (name.find(L"2x2") != std::wstring::npos || name.find(L"2X2") != std::wstring::npos) {
    pTarget = &k2x2;
  } else {
    return false;
  }

  uint32_t x = 0;
  config_reg_t* pLast = nullptr;
  if (mode.pRegisters != nullptr) {
    for (uint32_t i = 0; i < mode.uiRegisterCount; ++i) {
      config_reg_t& reg = mode.pRegisters[i];
      if (reg.uiDeviceId != kFpgaDeviceId || reg.uiRegister != kConfigRegister) continue;
      // Bits outside an entry's mask count as zero, which is why the patch below also widens
      // uiMask.
      x |= reg.uiValue & reg.uiMask;
      pLast = &reg;
    }
  }
  if ((x & kBinFieldMask) == pTarget->uiField) return false;
  if (pLast != nullptr) {
    pLast->uiValue = (pLast->uiValue & pTarget->uiKeepMask) | pTarget->uiField;
    pLast->uiMask |= kBinFieldMask;
  } else {
    QELTCam_ConfigAddModeRegister(&mode, kFpgaDeviceId, kConfigRegister, pTarget->uiNewValue, kAddedMask);
  }
  return true;
}

bool FixModes(config_simple_t& config) {
  bool bChanged = false;
  if (config.pModes == nullptr) return false;
  // FixMode stands left of || so that it still runs after an earlier mode has changed.
  for (uint32_t i = 0; i < config.uiModeCount; ++i) bChanged = FixMode(config.pModes[i]) || bChanged;
  return bChanged;
}

namespace {

std::wstring SafeSerial(const wchar_t* pSerial, size_t uiMaxChars) {
  std::wstring name(pSerial, wcsnlen(pSerial, uiMaxChars));
  for (wchar_t& c : name) {
    const bool bControl = c < 0x20 || c == 0x7F;
    if (bControl || std::wcschr(L"/\\:*?\"<>|", c) != nullptr) c = L'_';
  }
  for (size_t i = 0; i + 1 < name.size(); ++i) {
    // Both dots go: "a..b" becomes "a__b", while a single dot stays.
    if (name[i] == L'.' && name[i + 1] == L'.') name[i] = name[i + 1] = L'_';
  }
  return name;
}

std::wstring PathOf(const std::wstring& name) { return L"./" + name + L"_FIXEDConfig.bin"; }

bool IsControl(uint32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

std::string Encode(const wchar_t* pText, size_t uiMaxChars, bool bEscapeControls) {
  std::string out;
  for (size_t i = 0; i < uiMaxChars && pText[i] != L'\0'; ++i) {
    uint32_t c = static_cast<uint32_t>(pText[i]);
    // Surrogates and values above 0x10FFFF have no UTF-8 form; U+FFFD replaces them.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (bEscapeControls && IsControl(c)) {
      static constexpr char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      // IsControl accepts nothing above 0x9F, so two digits suffice: 0x1B becomes \x1B.
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

}  // namespace

std::wstring FixedConfigPath(const wchar_t* pSerial, size_t uiMaxChars) {
  return PathOf(SafeSerial(pSerial, uiMaxChars));
}

std::wstring UniqueFixedConfigPath(const wchar_t* pSerial, size_t uiMaxChars, std::set<std::wstring>* pUsed) {
  const std::wstring name = SafeSerial(pSerial, uiMaxChars);
  // "A/B" and "A:B" both become "A_B"; the second gets ./A_B_2_FIXEDConfig.bin.
  std::wstring path = PathOf(name);
  // At most one more try than there are paths taken.
  for (size_t n = 2; pUsed->count(path) != 0; ++n) path = PathOf(name + L"_" + std::to_wstring(n));
  pUsed->insert(path);
  return path;
}

std::string ToUtf8(const wchar_t* pText, size_t uiMaxChars) { return Encode(pText, uiMaxChars, false); }

std::string ToConsole(const wchar_t* pText, size_t uiMaxChars) { return Encode(pText, uiMaxChars, true); }

bool IsYes(const std::string& line) {
  std::string lower;
  // Just A to Z are lowered and spaces are not trimmed: "YES" is yes, "y " is no.
  for (char c : line) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return lower == "y" || lower == "yes";
}

}  // namespace modepatch
