// The frame every handle entry of the C API follows: trace, obtain the list,
// reserve the device, call one camera operation, return the reservation, trace.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>

#include "CCamDeviceList.h"
#include "CQORCamDevice.h"
#include "TraceText.h"
#include "kavrixcore.h"

namespace kvrx {

// The list the entries obtained last; KVRXCam_Close clears it with the last device.
extern std::atomic<CCamDeviceList*> g_pDeviceList;

inline CCamDeviceList* ObtainDeviceList() {
  CCamDeviceList* pList = CCamDeviceList::GetInstance();
  g_pDeviceList.store(pList);
  return pList;
}

// Returns the reservation when the call is over, whatever path it leaves by.
class DeviceReservation {
 public:
  explicit DeviceReservation(CQORCamDevice* pDevice) : m_pDevice(pDevice) {}
  ~DeviceReservation() {
    if (m_pDevice != nullptr) m_pDevice->DeviceRelease();
  }
  DeviceReservation(const DeviceReservation&) = delete;
  DeviceReservation& operator=(const DeviceReservation&) = delete;
  CQORCamDevice* get() const { return m_pDevice; }

 private:
  CQORCamDevice* m_pDevice;
};

constexpr const wchar_t* kEnteredText = L"%s: ENTERED: iHandle= 0x%x\n";
constexpr const wchar_t* kLeavingText = L"%s: LEAVING: iResult= %d\n";

// Steps 3 to 6 of the frame: -1 without a list or a device, else the call's result.
// No exception crosses the library boundary.
template <class Call>
int CallReserved(int iHandle, Call&& call) {
  try {
    CCamDeviceList* pList = ObtainDeviceList();
    if (pList == nullptr) return -1;
    DeviceReservation device(pList->GetDevice(iHandle));
    if (device.get() == nullptr) return -1;
    return call(*device.get());
  } catch (...) {
    return -1;
  }
}

// The whole frame with the standard trace texts.
template <class Call>
int HandleEntry(const wchar_t* pName, int iHandle, Call&& call) {
  KVRXDebug_Write(KVRXDEBUG_TRACE, kEnteredText, pName, iHandle);
  const int iResult = CallReserved(iHandle, static_cast<Call&&>(call));
  KVRXDebug_Write(KVRXDEBUG_TRACE, kLeavingText, pName, iResult);
  return iResult;
}

}  // namespace kvrx
