// What every QELT entry shares: reaching a device by handle, trace and error
// lines, progress reports and the message boxes.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "KvrxPrompt.h"
#include "kavrixcore.h"
#include "qeltkit.h"

class CCamDeviceList;
class CQORCamDevice;

namespace qelt {

// Device types from the VQ CMOS up are cameras of the VQ line.
constexpr bool IsVQ(uint32_t uiType) { return uiType >= static_cast<uint32_t>(KVRX_CAM_DEVICE_TYPE_VQCMOS); }

constexpr uint32_t QELT_LOG_ERROR = 1;
constexpr uint32_t QELT_LOG_DEBUG = 16;
constexpr uint32_t QELT_LOG_TRACE = 32;

// The device of a handle, reserved for this caller from construction to
// destruction: handle checked, list instance taken and given back at once,
// reservation returned with DeviceRelease on every path.
class DeviceGuard {
 public:
  explicit DeviceGuard(int iHandle);
  ~DeviceGuard();
  DeviceGuard(const DeviceGuard&) = delete;
  DeviceGuard& operator=(const DeviceGuard&) = delete;

  explicit operator bool() const { return m_pDevice != nullptr; }
  CQORCamDevice* operator->() const { return m_pDevice; }
  CQORCamDevice& operator*() const { return *m_pDevice; }

  // Word 0 of the capability list (the device type); 0 when it cannot be read.
  uint32_t CapabilityDeviceType() const;

 private:
  CQORCamDevice* m_pDevice = nullptr;
};

// Progress through an optional callback: nothing happens for a null one.
inline void Progress(progress_callback_t pCallback, uint32_t uiDone, uint32_t uiTotal, bool bAbsolute) {
  if (pCallback != nullptr) pCallback(uiDone, uiTotal, bAbsolute, nullptr);
}

// Formats a message in the library's wide convention (%s takes a wide string)
// and shows it through kavrixcore's prompt handler.
kvrx::PromptAnswer MessageBox(const wchar_t* pCaption, kvrx::PromptButtons eButtons, kvrx::PromptIcon eIcon,
                              const wchar_t* pFormat, ...);
// Formats a text in the library's wide convention into pText (cut to fit).
void FormatTextV(wchar_t* pText, size_t uiCount, const wchar_t* pFormat, va_list args);

kvrx::PromptAnswer MessageBoxV(const wchar_t* pCaption, kvrx::PromptButtons eButtons, kvrx::PromptIcon eIcon,
                               const wchar_t* pFormat, va_list args);

// The same for a variable argument list.
void FormatWide(wchar_t* pBuffer, size_t uiCount, const wchar_t* pFormat, ...);

// "TRUE" or "FALSE" for a trace line.
inline const wchar_t* BoolText(bool b) { return b ? L"TRUE" : L"FALSE"; }

}  // namespace qelt
