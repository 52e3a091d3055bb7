// Opening a camera or the host card for engineering use, and the raw image pipe.
#include "CCamDeviceList.h"
#include "CQORCamDevice.h"
#include "QeltEntry.h"
#include "QeltFrame.h"
#include "qeltkit.h"

using qelt::QELT_LOG_TRACE;

extern "C" {

QELT_API int QELTCam_Open(device_info_t* pDevInfo, int* pHandle) {
  static const wchar_t* const kName = L"QELTCam_Open";
  KVRXDebug_Write(QELT_LOG_TRACE, L"%s: ENTERED: pDevInfo= 0x%p, pHandle= 0x%p\n", kName, static_cast<void*>(pDevInfo),
                  static_cast<void*>(pHandle));
  if (pDevInfo == nullptr || pHandle == nullptr) return -1;
  return qelt::Boundary([&] {
    // The list reference is kept: it lives while engineering connections exist.
    CCamDeviceList* pList = CCamDeviceList::GetInstance();
    const int iResult = pList == nullptr ? -1 : pList->AddDeviceENG(pDevInfo);
    if (pList != nullptr) *pHandle = iResult;
    KVRXDebug_Write(QELT_LOG_TRACE, L"%s: LEAVING: iResult= %d\n", kName, iResult);
    return iResult;
  });
}

QELT_API int QELT_OpenFibreHostDriver(int* pHandle) {
  static const wchar_t* const kName = L"QELT_OpenFibreHostDriver";
  KVRXDebug_Write(QELT_LOG_TRACE, L"%s: ENTERED: pHandle= 0x%p\n", kName, static_cast<void*>(pHandle));
  if (pHandle == nullptr) return -1;
  return qelt::Boundary([&] {
    CCamDeviceList* pList = CCamDeviceList::GetInstance();
    const int iResult = pList == nullptr ? -1 : pList->OpenFibreHostDriver();
    if (pList != nullptr) *pHandle = iResult;
    KVRXDebug_Write(QELT_LOG_TRACE, L"%s: LEAVING: iResult= %d\n", kName, iResult);
    return iResult;
  });
}

QELT_API int QELTCam_ImagePipeRead(int iHandle, uint8_t* pBuffer, uint32_t* pLength) {
  if (iHandle < 0) return -1;
  if (pBuffer == nullptr || pLength == nullptr) return -1;
  return qelt::Boundary([&] {
    qelt::DeviceGuard device(iHandle);
    // No device: nothing read, and the length stays as it was.
    if (!device) return 0;
    return device->RecvImageData(pBuffer, pLength);
  });
}

}  // extern "C"
