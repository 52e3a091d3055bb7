// The camera family of the C API.
#include <cstring>
#include <memory>
#include <new>

#include "ApiFrame.h"
#include "TextConv.h"
#include "LibraryVersion.h"

namespace kvrx {
// Shared by the camera entries: KVRXCam_Open tries this pointer first and asks ObtainDeviceList
// only when it is null, and KVRXCam_Close sets it back to null after releasing the list. It is
// atomic because API calls may arrive on different threads.
std::atomic<CCamDeviceList*> g_pDeviceList{nullptr};
}

namespace {

// Prints the record's texts with %s, so they must be terminated. KVRXCam_Open therefore passes its
// TerminatedCopy and not the caller's record.
void FSTATIC_DumpDeviceInfo(const device_info_t* pInfo) {
  const wchar_t* kName = L"FSTATIC_DumpDeviceInfo";
  KVRXDebug_Write(KVRXDEBUG_DEBUG, L"%s: %s, %s\n", kName, pInfo->cFriendlyName, pInfo->cSerialNo);
  KVRXDebug_Write(KVRXDEBUG_DEBUG, L"%s: Device Path: %s\n", kName, pInfo->cDevicePath);
  KVRXDebug_Write(KVRXDEBUG_DEBUG, L"%s: eConnType: %d, speed: %d\n", kName, static_cast<int>(pInfo->eConnType),
                  static_cast<int>(pInfo->uiSpeed));
  KVRXDebug_Write(KVRXDEBUG_DEBUG, L"%s: VID: 0x%x, PID: 0x%x\n", kName, pInfo->uiVendorId, pInfo->uiProdId);
}

// The device record's texts come from outside; make sure each is terminated
// before anything prints or compares it.
device_info_t TerminatedCopy(const device_info_t& info) {
  // Work on a copy, so the caller's record stays as it was.
  device_info_t copy = info;
  // The size in bytes divided by the character size gives the element count, and one less is the
  // last index: an array of 64 characters is cut at index 63. A shorter, terminated text is
  // unchanged; one that fills the array loses its last character.
  copy.cFriendlyName[sizeof(copy.cFriendlyName) / sizeof(wchar_t) - 1] = L'\0';
  copy.cSerialNo[sizeof(copy.cSerialNo) / sizeof(wchar_t) - 1] = L'\0';
  copy.cDevicePath[sizeof(copy.cDevicePath) / sizeof(wchar_t) - 1] = L'\0';
  return copy;
}

// Counted in characters, not bytes. It is taken from cFirmware but passed for the other three
// version texts too, so none of those fields may be shorter than cFirmware.
constexpr uint32_t kVersionChars = sizeof(device_version_info_t::cFirmware) / sizeof(wchar_t);
}  // namespace

extern "C" {

// Needs neither a handle nor the device list. The text is built in a local buffer and then copied
// with the caller's length, so version numbers 2, 5 and 1 give "2.5.1" whatever the size of
// pBuffer.
KVRX_API int KVRXCam_GetAPIVersion(wchar_t* pBuffer, uint32_t uiLength) {
  if (pBuffer == nullptr || uiLength == 0) return -1;
  wchar_t text[32];
  std::swprintf(text, 32, L"%d.%d.%d", kvrx::kLibraryVersionMajor, kvrx::kLibraryVersionMinor,
                kvrx::kLibraryVersionPatch);
  kvrx::CopyWide(pBuffer, uiLength, text);
  return 0;
}

// The result is that of GetAvailableDeviceList; it stays -1 when no list can be obtained or when
// something throws.
KVRX_API int KVRXCam_GetCameraList(device_info_t* pDeviceInfo, uint32_t* pNumDevices) {
  const wchar_t* kName = L"KVRXCam_GetCameraList";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: pDeviceInfo= 0x%p, *pNumDevices= 0x%x\n", kName,
                  static_cast<void*>(pDeviceInfo), pNumDevices != nullptr ? *pNumDevices : 0u);
  int iResult = -1;
  // Callers are on the far side of a C interface, so a C++ exception must end here and become -1.
  try {
    if (CCamDeviceList* pList = kvrx::ObtainDeviceList())
      iResult = pList->GetAvailableDeviceList(pDeviceInfo, pNumDevices);
  } catch (...) {
    iResult = -1;
  }
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: *pNumDevices= 0x%x, iResult= %d\n", kName,
                  pNumDevices != nullptr ? *pNumDevices : 0u, iResult);
  return iResult;
}

// Once AddDevice has returned, the return value and *pHandle carry the same number; a negative one
// means the camera was not opened.
KVRX_API int KVRXCam_Open(device_info_t* pDevInfo, kvrx_handle_t* pHandle) {
  const wchar_t* kName = L"KVRXCam_Open";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: pDevInfo= 0x%p, pHandle= 0x%p\n", kName, static_cast<void*>(pDevInfo),
                  static_cast<void*>(pHandle));
  if (pDevInfo == nullptr || pHandle == nullptr) return -1;
  int iHandle = -1;
  try {
    // Must come before the first dump and before AddDevice, as both use the texts.
    device_info_t info = TerminatedCopy(*pDevInfo);
    FSTATIC_DumpDeviceInfo(&info);
    CCamDeviceList* pList = kvrx::g_pDeviceList.load();
    if (pList == nullptr) pList = kvrx::ObtainDeviceList();
    if (pList == nullptr) {
      FSTATIC_DumpDeviceInfo(&info);
      KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, -1);
      return -1;
    }
    // The list gets the local copy, so a change it makes to the record shows in the dump below but
    // does not reach the caller's pDevInfo.
    iHandle = pList->AddDevice(&info);
    *pHandle = iHandle;
    // A negative handle names no device, so there is nothing to reserve.
    if (iHandle >= 0) {
      // Reserve once and return it at once, so the device is free on return.
      kvrx::DeviceReservation device(pList->GetDevice(iHandle));
    }
    FSTATIC_DumpDeviceInfo(&info);
  } catch (...) {
    // The reservation can throw after *pHandle was filled, so both are set back to -1 to keep the
    // output and the return value in step.
    iHandle = -1;
    *pHandle = -1;
  }
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iHandle);
  return iHandle;
}

// Returns 0 on each path, also for an unknown handle or after an exception, so the result does not
// tell whether a camera was closed.
KVRX_API int KVRXCam_Close(kvrx_handle_t iHandle) {
  const wchar_t* kName = L"KVRXCam_Close";
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kEnteredText, kName, iHandle);
  try {
    if (CCamDeviceList* pList = kvrx::ObtainDeviceList()) {
      pList->RemoveDevice(iHandle);
      // Asked after RemoveDevice, so the count already reflects this close. At zero the list is
      // given up, and the next KVRXCam_Open finds a null pointer and obtains a list again.
      if (pList->NumOpened() == 0) {
        pList->Release();
        kvrx::g_pDeviceList.store(nullptr);
      }
    }
  } catch (...) {
  }
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING\n", kName);
  return 0;
}

KVRX_API int KVRXCam_GetDeviceInfo(kvrx_handle_t iHandle, device_info_t* pDeviceInfo) {
  const wchar_t* kName = L"KVRXCam_GetDeviceInfo";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, pDeviceInfo= 0x%p\n", kName, iHandle,
                  static_cast<void*>(pDeviceInfo));
  if (pDeviceInfo == nullptr) return -1;
  // Cleared before the device is asked, so a call that fails early leaves zeros and not the
  // caller's old bytes.
  std::memset(pDeviceInfo, 0, sizeof(*pDeviceInfo));
  const int iResult = kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) {
    // Nothing is taken from this call as a status; the lambda reports 0, so a negative result
    // comes from CallReserved itself.
    dev.GetDeviceInfo(pDeviceInfo);
    return 0;
  });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXCam_GetDeviceVersion(kvrx_handle_t iHandle, device_version_info_t* pVersion) {
  const wchar_t* kName = L"KVRXCam_GetDeviceVersion";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= 0x%x, pVersion= 0x%p\n", kName, iHandle,
                  static_cast<void*>(pVersion));
  if (pVersion == nullptr) return -1;
  // Zeroed first, so a version that is not read is an empty text.
  std::memset(pVersion, 0, sizeof(*pVersion));
  const int iResult = kvrx::CallReserved(iHandle, [&](CQORCamDevice& dev) {
    // The three camera versions are read in turn until one fails, and iStep keeps the last result.
    // If hardware gives 0 and firmware gives -1, the controller is not asked, cController stays
    // empty and the entry returns -1.
    int iStep = static_cast<int>(dev.GetHardwareVersion(pVersion->cHardware, kVersionChars));
    if (iStep >= 0) {
      iStep = dev.GetFirmwareVersion(pVersion->cFirmware, kVersionChars);
      if (iStep >= 0) iStep = dev.GetControllerVersion(pVersion->cController, kVersionChars);
    }
    // Asked even when a camera step failed, and its result is not counted, so the host text can be
    // filled although the entry returns an error.
    dev.GetHostHardwareVersion(pVersion->cHostHardware, kVersionChars);
    return iStep;
  });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kvrx::kLeavingText, kName, iResult);
  return iResult;
}

KVRX_API int KVRXCam_GetHostInterfaceInfo(host_if_info* pInfo, uint32_t* pNum) {
  if (pInfo == nullptr || pNum == nullptr) return -1;
  const wchar_t* kName = L"KVRXCam_GetHostInterfaceInfo";
  // This line reads *pNum, so the null check has to stay above it.
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: *pNum= %d\n", kName, static_cast<int>(*pNum));
  int iResult = -1;
  try {
    // No handle is involved: a temporary fibre device is made just for this question, and the
    // unique_ptr deletes it on each way out. The nothrow form turns a failed allocation into null,
    // while an exception from the constructor still reaches the catch below.
    std::unique_ptr<CQORCamDevice> pHost(new (std::nothrow)
                                             CQORCamDevice(KVRX_CONNECTION_FIBRE, CONNECTION_SUBTYPE_FIBRE));
    if (!pHost) {
      *pNum = 0;
    } else if (pHost->IsOpen()) {
      // One record at most is reported, so pInfo needs room for a single host_if_info and *pNum
      // ends as 1 or 0 here.
      iResult = pHost->GetHostInterfaceInfo(pInfo);
      *pNum = iResult >= 0 ? 1 : 0;
    }
  } catch (...) {
    *pNum = 0;
    iResult = -1;
  }
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: iResult= %d, *pNum\n", kName, iResult);
  return iResult;
}

}  // extern "C"
