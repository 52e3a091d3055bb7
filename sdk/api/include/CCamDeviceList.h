// The process-wide registry of open cameras: enumeration, the 256 slots, the
// handles and the reservation that makes each call on a device exclusive.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>

#include "CMutexAL_dll.h"
#include "kavrixcore.h"

class CLog;
class CQORCamDevice;
class IOSWaitObject;

class KVRX_API CCamDeviceList {
 public:
  static constexpr uint32_t USBDEVICE_NUM_DEVICES = 256;
  static constexpr uint32_t QORCAMDEV_DEVICE_LIST_MAX = 32;
  static constexpr uint32_t QORCAMDEV_DEVICE_STRING_MAX = 128;
  static constexpr uint32_t QOR_DEVICEHANDLE_IDMAX = 0x7FFFFF;
  static constexpr uint64_t QOR_DEVICEHANDLE_RESERVE_TIMEOUT_MS = 10000;
  // How long a close waits for a device another thread holds.
  static constexpr uint64_t QOR_DEVICEHANDLE_REMOVE_TIMEOUT_MS = 20000;
  // The counter runs 1 .. 0x7FFFFE, then 0 (one below the exported limit).
  static constexpr int HANDLE_COUNTER_LAST = 0x7FFFFE;

  static CCamDeviceList* GetInstance();
  void Release();

  int AddDevice(device_info_t* pInfo);
  int AddDeviceENG(device_info_t* pInfo);
  CQORCamDevice* GetDevice(int iHandle);
  void RemoveDevice(int iHandle);
  int GetAvailableDeviceList(device_info_t* pList, uint32_t* pCount);
  int OpenFibreHostDriver();
  uint32_t NumOpened();
  // Cancels the image wait of the device with this handle without taking its
  // reservation, which a receive may hold while its read waits for data.
  void CancelImageWait(int iHandle);

  static CCamDeviceList* m_pInstance;
  static uint32_t m_uiRefCount;

  // A copy would share the locks and the devices in the slots; nothing copies the list.
  CCamDeviceList(const CCamDeviceList&) = delete;
  CCamDeviceList& operator=(const CCamDeviceList&) = delete;
  ~CCamDeviceList();

 private:
  friend struct CCamDeviceListTestPeer;
  CCamDeviceList();
  int GetCamDeviceInfo(device_info_t* pInfo, ECONNECTION_SUBTYPE eSubType);
  int DoAddDevice(device_info_t* pInfo, bool bEngineering);
  int FindFreeSlot() const;
  int NextCounter();

  // The reference count is guarded by a process-wide lock rather than one inside
  // the list, so the last Release never touches a lock it has just destroyed.
  CMutexAL_dll m_ListMutex;
  int m_iHandleCounter = 0;
  CQORCamDevice* m_pDevices[USBDEVICE_NUM_DEVICES] = {};
  device_info_t m_FibreList[QORCAMDEV_DEVICE_LIST_MAX] = {};
  wchar_t m_cText[QORCAMDEV_DEVICE_STRING_MAX] = {};
  uint32_t m_uiOpened = 0;
  CLog* m_pLog = nullptr;
  // Which slots were counted as opened, so removing an engineering or host-only
  // connection never lowers the count below what was added.
  bool m_bCounted[USBDEVICE_NUM_DEVICES] = {};
  // Each slot's wait object, taken when the device was stored (list lock).
  std::shared_ptr<IOSWaitObject> m_SlotWaits[USBDEVICE_NUM_DEVICES];
  // Two enumerations share the fibre work list; keep them apart.
  CMutexAL_dll m_EnumMutex;
  // Threads waiting for a device's reservation, per slot in the order they
  // came (guarded by the list lock): the device goes to the first of them
  // when it is freed, never to a newcomer, so no caller waits out its
  // time-out while others take the device again and again.
  std::deque<uint64_t> m_Waiters[USBDEVICE_NUM_DEVICES];
  uint64_t m_uiLastTicket = 0;
  void LeaveWaiters(uint32_t uiSlot, uint64_t uiTicket, bool bWithoutDevice);
};
