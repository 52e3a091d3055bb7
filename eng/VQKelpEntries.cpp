// The controller-firmware entries of VQ-line cameras and their serial numbers.
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "CCypressEEInterface.h"
#include "CVQKelpInterface.h"
#include "PathText.h"
#include "QeltEntry.h"
#include "QeltFrame.h"
#include "Stm32Entries.h"
#include "TextConv.h"
#include "VqControllerIds.h"
#include "qeltkit.h"

namespace {

using qelt::QELT_LOG_ERROR;
using qelt::QELT_LOG_TRACE;

// Characters of a stored serial number that go into the log message.
constexpr uint32_t kSerialShown = 31;

// unique_ptr does not call its deleter for a null pointer, so a failed open never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* p) const { std::fclose(p); }
};

// Shared frame of the program and verify entries. The file is closed when the lambda ends, before
// the LEAVING trace; a null path returns before Boundary and leaves no such trace.
template <typename Fn>
int WithFile(const wchar_t* pName, const wchar_t* pPath, Fn&& fn) {
  KVRXDebug_Write(QELT_LOG_TRACE, L"%s: ENTERED", pName);
  if (pPath == nullptr) return -1;
  const int iResult = qelt::Boundary([&] {
    const std::string path = kvrx::WideToUtf8(kvrx::WideField(pPath));
    // Only read: a read-only image programs as well as any.
    std::unique_ptr<std::FILE, FileCloser> file(kvrx::OpenRegularFile(path, false));
    if (!file) {
      KVRXDebug_Write(QELT_LOG_TRACE, L"%s: Unable to open file %s", pName, qelt::PathForDisplay(path).c_str());
      return -1;
    }
    return fn(file.get());
  });
  KVRXDebug_Write(QELT_LOG_TRACE, L"%s: LEAVING, iResult= %d", pName, iResult);
  return iResult;
}

// The controller's store item the command port answers: bytes into pData.
int ReadStoreItem(int iHandle, uint32_t uiItem, uint8_t* pData, uint32_t uiLength) {
  // The item code and the length must be set before the command port is read. Each step is skipped
  // once an earlier one has failed, and that first failure is returned. pData must have room for
  // uiLength bytes.
  int iResult = KVRXCmd_WriteDeviceReg(iHandle, kvrx::kVqControllerDevice, kvrx::kVqRegItemCode, uiItem, 0xFFFFFFFFu);
  if (iResult >= 0)
    iResult = KVRXCmd_WriteDeviceReg(iHandle, kvrx::kVqControllerDevice, kvrx::kVqRegItemLength, uiLength, 0xFFFFFFFFu);
  uint32_t uiRead = uiLength;
  if (iResult >= 0)
    iResult = KVRXCmd_ReadDeviceRegEx(iHandle, kvrx::kVqControllerDevice, kvrx::kVqCommandPort, pData, &uiRead);
  return iResult;
}

// Programs only a controller whose stored length reads as all ones; a length of any other value, 0
// included, is refused with -1.
int SetVqSerialNumber(int iHandle, wchar_t* pSerial, uint32_t uiLength) {
  static const wchar_t* const kName = L"QELTCam_SetSerialNumber";
  uint8_t stored[256] = {};
  if (ReadStoreItem(iHandle, kvrx::kVqItemSensorBoardSerialLength, stored, 4) < 0) return -1;
  // Most significant byte first: 00 00 00 0C is a length of 12.
  const uint32_t uiStored = static_cast<uint32_t>(stored[0]) << 24 | static_cast<uint32_t>(stored[1]) << 16 |
                            static_cast<uint32_t>(stored[2]) << 8 | stored[3];
  if (uiStored == 0xFFFFFFFFu) return CVQKelpInterface().ProgramSerialNumber(iHandle, pSerial, uiLength);
  // The limit also keeps the second read inside the 256-byte buffer, which is cleared first of the
  // length bytes.
  if (uiStored < 256) {
    std::fill(std::begin(stored), std::end(stored), 0);
    if (uiStored > 0 && ReadStoreItem(iHandle, kvrx::kVqItemSensorBoardSerial, stored, uiStored) < 0) return -1;
    wchar_t text[kSerialShown + 1] = {};
    // A stored length of 40 is logged as 40 but shows 31 characters; the last element of text
    // stays zero and ends the string.
    for (uint32_t i = 0; i < std::min(uiStored, kSerialShown); ++i) text[i] = static_cast<wchar_t>(stored[i]);
    KVRXDebug_Write(QELT_LOG_ERROR, L"%s: ERROR: Serial number already programmed length= %d, sn= %s\n", kName,
                    uiStored, text);
    return -1;
  }
  KVRXDebug_Write(QELT_LOG_ERROR, L"%s: ERROR: Serial number looks corrupted with length %d\n", kName, uiStored);
  return -1;
}

}  // namespace

// The callback goes to the class, not to an object, because the program and verify entries each
// create a new one.
QELT_API int QELTVQKelp_Initialize(progress_callback_t pCallback) {
  CVQKelpInterface::Initialize(pCallback);
  return 0;
}

QELT_API int QELTVQKelp_ProgramFile(int iHandle, wchar_t* pPath) {
  return WithFile(L"QELTVQKelp_ProgramFile", pPath,
                  [&](std::FILE* pFile) { return CVQKelpInterface().ProgramFile(iHandle, pFile); });
}

QELT_API int QELTVQKelp_VerifyFile(int iHandle, wchar_t* pPath) {
  return WithFile(L"QELTVQKelp_VerifyFile", pPath,
                  [&](std::FILE* pFile) { return CVQKelpInterface().VerifyFile(iHandle, pFile); });
}

// The handle is ignored: the details come from a static call and are not tied to a camera.
QELT_API int QELTVQKelp_GetErrorInfo(int, uint8_t* pFileByte, uint8_t* pDeviceByte, uint32_t* pAddress) {
  return CVQKelpInterface::GetErrorInfo(pFileByte, pDeviceByte, pAddress);
}

QELT_API int QELTCam_SetSerialNumber(int iHandle, wchar_t* pSerial, uint32_t uiLength) {
  if (iHandle < 0 || pSerial == nullptr) return -1;
  uint32_t uiType = 0;
  // A failed type read does not end the call; the type counts as 0 in the comparison below.
  if (QELT_GetDeviceType(iHandle, &uiType) < 0) uiType = 0;
  if (uiType == qelt::kVqCmosType) return qelt::Boundary([&] { return SetVqSerialNumber(iHandle, pSerial, uiLength); });
  return qelt::Boundary([&] {
    // On the heap because the write statistics alone take 8192 * 4 = 32768 bytes.
    auto pEE = std::make_unique<CCypressEEInterface>();
    return pEE->SetSerialNumber(iHandle, pSerial, uiLength) ? 0 : -1;
  });
}
