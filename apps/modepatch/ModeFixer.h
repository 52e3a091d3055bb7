// The binning-mode repair of modepatch: for 1x1 and 2x2 modes the bin-factor
// field of the camera FPGA's register 0x0A must hold x = y = 1 or x = y = 2.
#pragma once

#include <set>
#include <string>

#include "qeltkit.h"

namespace modepatch {

inline constexpr uint32_t kFpgaDeviceId = 0x31;
inline constexpr uint32_t kConfigRegister = 0x0A;
// Bits 19-22 X binning, 23-26 Y binning.
inline constexpr uint32_t kBinFieldMask = 0x07F80000;

// Corrects one mode's entries; true when it changed anything.
bool FixMode(config_mode_t& mode);
// Every mode of the configuration; true when any changed.
bool FixModes(config_simple_t& config);

// The file a camera's corrected configuration is saved to, in the current
// folder. The serial comes from the camera: whatever would leave the folder
// or is not allowed in a file name becomes '_'.
std::wstring FixedConfigPath(const wchar_t* pSerial, size_t uiMaxChars);
// The same, made unique among the paths already in *pUsed (serials that
// differ only in what becomes '_' get "_2", "_3", ... after the serial); the
// path returned is added to *pUsed.
std::wstring UniqueFixedConfigPath(const wchar_t* pSerial, size_t uiMaxChars, std::set<std::wstring>* pUsed);

// A wide text as UTF-8 for the console.
std::string ToUtf8(const wchar_t* pText, size_t uiMaxChars);
// A camera's text for the console: as UTF-8, with its control characters
// written as \xHH, so that none of them reaches the terminal.
std::string ToConsole(const wchar_t* pText, size_t uiMaxChars);

// One answer line: yes is "y" or "yes" in any case, anything else no.
bool IsYes(const std::string& line);

}  // namespace modepatch
