/*
 * Reserves a device for the length of a scope, and formats wide texts into bounded buffers and
 * prompts. A guard reaches its device through the shared list and keeps only the reservation. The
 * variadic functions collect their arguments and pass them on as a va_list; every text ends up in
 * FormatTextV, which translates the format before printing it.
 */
#include "QeltFrame.h"

#include <cwchar>
#include <string>

#include "CCamDeviceList.h"
#include "CQORCamDevice.h"

namespace qelt {

DeviceGuard::DeviceGuard(int iHandle) {
  if (iHandle < 0) return;
  CCamDeviceList* pList = CCamDeviceList::GetInstance();
  if (pList == nullptr) return;
  m_pDevice = pList->GetDevice(iHandle);
  // Only the instance reference: the reservation stays until destruction.
  pList->Release();
}

DeviceGuard::~DeviceGuard() {
  if (m_pDevice != nullptr) m_pDevice->DeviceRelease();
}

uint32_t DeviceGuard::CapabilityDeviceType() const {
  if (m_pDevice == nullptr) return 0;
  uint32_t caps[KVRXCAP_NUM] = {};
  uint32_t uiCount = KVRXCAP_NUM;
  // uiCount goes in as the room in caps and is checked afterwards, so that an empty list gives 0
  // as a failed call does.
  if (m_pDevice->GetDeviceCapabilities(caps, &uiCount) < 0 || uiCount == 0) return 0;
  return caps[0];
}

namespace {

// The wide convention of the texts (%s a wide string, %S and %hs narrow, %c a
// wide character) into glibc's.
std::wstring TranslateFormat(const wchar_t* pFormat) {
  std::wstring out;
  for (const wchar_t* p = pFormat; *p != L'\0'; ++p) {
    out.push_back(*p);
    if (*p != L'%') continue;
    ++p;
    if (*p == L'%') {
      out.push_back(*p);
      continue;
    }
    while (*p != L'\0' && std::wcschr(L"-+ #0123456789.*", *p) != nullptr) out.push_back(*p++);
    // Stops at a format that ends inside a conversion; going on would step past the terminator.
    if (*p == L'\0') break;
    if (*p == L'h' && p[1] == L's') {
      out += L"s";
      ++p;
    } else if (*p == L'S') {
      out += L"s";
    } else if (*p == L's' || *p == L'c') {
      // Flags and width are already copied, so %-8s becomes %-8ls.
      out.push_back(L'l');
      out.push_back(*p);
    } else {
      // Only the first character is handled here: in %llx the remaining "lx" is copied by the next
      // rounds as plain text, which gives the same conversion. A %ls passes unchanged in the same
      // way.
      out.push_back(*p);
    }
  }
  return out;
}

}  // namespace

void FormatTextV(wchar_t* pText, size_t uiCount, const wchar_t* pFormat, va_list args) {
  if (pText == nullptr || uiCount == 0) return;
  pText[0] = L'\0';
  const std::wstring format = TranslateFormat(pFormat);
  // vswprintf returns a negative value when the text does not fit, so the last place is terminated
  // here to keep the buffer a valid string.
  if (std::vswprintf(pText, uiCount, format.c_str(), args) < 0) pText[uiCount - 1] = L'\0';
}

void FormatWide(wchar_t* pBuffer, size_t uiCount, const wchar_t* pFormat, ...) {
  va_list args;
  va_start(args, pFormat);
  FormatTextV(pBuffer, uiCount, pFormat, args);
  va_end(args);
}

kvrx::PromptAnswer MessageBoxV(const wchar_t* pCaption, kvrx::PromptButtons eButtons, kvrx::PromptIcon eIcon,
                               const wchar_t* pFormat, va_list args) {
  // The boxes' error text holds 1,024 characters; a longer text is cut.
  wchar_t text[1024] = {};
  FormatTextV(text, std::size(text), pFormat, args);
  return kvrx::Prompt(pCaption, text, eButtons, eIcon);
}

kvrx::PromptAnswer MessageBox(const wchar_t* pCaption, kvrx::PromptButtons eButtons, kvrx::PromptIcon eIcon,
                              const wchar_t* pFormat, ...) {
  va_list args;
  va_start(args, pFormat);
  const kvrx::PromptAnswer eAnswer = MessageBoxV(pCaption, eButtons, eIcon, pFormat, args);
  va_end(args);
  return eAnswer;
}

}  // namespace qelt
