#include "CCamDeviceList.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include "CQORCamDevice.h"
#include "Clock.h"
#include "Factories.h"
#include "Log.h"
#include "TraceText.h"
#include "OSHelpers.h"
#include "OSWaitObject.h"
#include "CFibreOpenList.h"
#include "ICamDriverInterface.h"

CCamDeviceList* CCamDeviceList::m_pInstance = nullptr;
uint32_t CCamDeviceList::m_uiRefCount = 0;

namespace {
std::mutex g_InstanceMutex;

// Longest single sleep of a thread waiting for a reservation: a bound on what
// a lost wake-up could cost, never the pace of the wait. Short, so that the
// first waiter also sees a turn handed on promptly.
constexpr uint32_t kReleaseWaitSliceMs = 100;
// Most calls hold a device for microseconds: a few turns of the scheduler
// usually see it freed without the cost of sleeping and being woken.
constexpr int kReleaseWaitTurns = 16;

// Holds the list lock and lets a retry loop step out of it while it waits.
class ListLock {
 public:
  explicit ListLock(CMutexAL_dll& mutex) : m_Mutex(mutex) { m_Mutex.lock(); }
  ~ListLock() { m_Mutex.unlock(); }
  // Gives the list lock up until a lock is freed or the rest of the window
  // (from ullStart) has passed; other threads use the list meanwhile.
  void WaitForRelease(CMutexReleaseWait& wait, uint64_t ullStart, uint64_t ullWindowMs) {
    const uint64_t ullElapsed = TickDifference(ullStart, GetTicks());
    const uint64_t ullLeft = ullElapsed < ullWindowMs ? ullWindowMs - ullElapsed : 0;
    m_Mutex.unlock();
    for (int i = 0; i < kReleaseWaitTurns && !wait.Freed(); ++i) std::this_thread::yield();
    if (ullLeft > 0 && !wait.Freed()) {
      wait.Wait(static_cast<uint32_t>(std::min<uint64_t>(ullLeft, kReleaseWaitSliceMs)));
    }
    m_Mutex.lock();
  }
  ListLock(const ListLock&) = delete;
  ListLock& operator=(const ListLock&) = delete;

 private:
  CMutexAL_dll& m_Mutex;
};

struct DriverDeleter {
  void operator()(ICamDriverInterface* p) const { delete p; }
};
using DriverPtr = std::unique_ptr<ICamDriverInterface, DriverDeleter>;
}  // namespace

CCamDeviceList::CCamDeviceList() : m_pLog(CLog::GetInstance()) {}

CCamDeviceList::~CCamDeviceList() = default;

CCamDeviceList* CCamDeviceList::GetInstance() {
  std::lock_guard<std::mutex> lock(g_InstanceMutex);
  if (m_pInstance == nullptr) {
    m_pInstance = new (std::nothrow) CCamDeviceList();
    if (m_pInstance == nullptr) return nullptr;
    m_uiRefCount = 1;
    return m_pInstance;
  }
  // Every API call takes a reference and keeps it; a saturated count keeps the
  // list alive for good instead of wrapping to a count that could destroy it.
  if (m_uiRefCount != std::numeric_limits<uint32_t>::max()) ++m_uiRefCount;
  return m_pInstance;
}

void CCamDeviceList::Release() {
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED\n", L"CCamDeviceList::Release");
  CCamDeviceList* pDestroy = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_InstanceMutex);
    if (m_uiRefCount != 0 && m_uiRefCount != std::numeric_limits<uint32_t>::max()) {
      if (--m_uiRefCount == 0 && m_pInstance == this) {
        pDestroy = m_pInstance;
        m_pInstance = nullptr;
      }
    }
  }
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING\n", L"CCamDeviceList::Release");
  delete pDestroy;
}

int CCamDeviceList::FindFreeSlot() const {
  for (uint32_t i = 0; i < USBDEVICE_NUM_DEVICES; ++i) {
    if (m_pDevices[i] == nullptr) return static_cast<int>(i);
  }
  return -1;
}

int CCamDeviceList::NextCounter() {
  ++m_iHandleCounter;
  if (m_iHandleCounter > HANDLE_COUNTER_LAST) m_iHandleCounter = 0;
  return m_iHandleCounter;
}

int CCamDeviceList::AddDevice(device_info_t* pInfo) { return DoAddDevice(pInfo, false); }

int CCamDeviceList::AddDeviceENG(device_info_t* pInfo) { return DoAddDevice(pInfo, true); }

int CCamDeviceList::DoAddDevice(device_info_t* pInfo, bool bEngineering) {
  if (pInfo == nullptr) return -1;
  ListLock lock(m_ListMutex);
  const int iSlot = FindFreeSlot();
  if (iSlot < 0) return -1;
  CQORCamDevice* pDevice = CreateCamDevice(pInfo->uiProdId);
  if (pDevice == nullptr) return -1;
  // The counter advances even when the open below fails.
  const int iHandle = iSlot | (NextCounter() << 8);
  const bool bOpened = bEngineering ? pDevice->OpenNewDeviceENG(pInfo, static_cast<uint32_t>(iHandle))
                                    : pDevice->OpenNewDevice(pInfo, static_cast<uint32_t>(iHandle));
  if (!bOpened) {
    delete pDevice;
    return -1;
  }
  m_pDevices[iSlot] = pDevice;
  m_SlotWaits[iSlot] = pDevice->ShareWaitObject();
  m_bCounted[iSlot] = !bEngineering;
  if (!bEngineering) ++m_uiOpened;
  return iHandle;
}

int CCamDeviceList::OpenFibreHostDriver() {
  ListLock lock(m_ListMutex);
  const int iSlot = FindFreeSlot();
  if (iSlot < 0) return -1;
  auto* pDevice = new (std::nothrow) CQORCamDevice(KVRX_CONNECTION_FIBRE, CONNECTION_SUBTYPE_FIBRE);
  if (pDevice == nullptr) return -1;
  if (!pDevice->IsOpen()) {
    delete pDevice;
    return -1;
  }
  const int iHandle = iSlot | (NextCounter() << 8);
  pDevice->SetHandle(iHandle);
  m_pDevices[iSlot] = pDevice;
  m_bCounted[iSlot] = false;
  return iHandle;
}

CQORCamDevice* CCamDeviceList::GetDevice(int iHandle) {
  ListLock lock(m_ListMutex);
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle %d\n", L"CCamDeviceList::GetDevice", iHandle);
  const uint64_t ullStart = GetTicks();
  const uint32_t uiSlot = static_cast<uint32_t>(iHandle) & 0xFF;
  CQORCamDevice* pResult = nullptr;
  uint64_t uiTicket = 0;  // 0 until this call waits in line
  std::deque<uint64_t>& waiters = m_Waiters[uiSlot];
  for (;;) {
    CQORCamDevice* pDevice = m_pDevices[uiSlot];
    if (pDevice == nullptr) break;
    if (TickDifference(ullStart, GetTicks()) >= QOR_DEVICEHANDLE_RESERVE_TIMEOUT_MS) break;
    if (!pDevice->IsHandle(iHandle)) break;
    // The owner takes its device again at once; anyone else only when no one
    // waits before it.
    const bool bTurn = pDevice->IsReservedByCaller() || (uiTicket == 0 ? waiters.empty() : waiters.front() == uiTicket);
    CMutexReleaseWait wait;
    if (bTurn && pDevice->DeviceReserve()) {
      pResult = pDevice;
      break;
    }
    if (uiTicket == 0) {
      uiTicket = ++m_uiLastTicket;
      waiters.push_back(uiTicket);
    }
    lock.WaitForRelease(wait, ullStart, QOR_DEVICEHANDLE_RESERVE_TIMEOUT_MS);
  }
  if (uiTicket != 0) LeaveWaiters(uiSlot, uiTicket, pResult == nullptr);
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: iHandle= %d, bReserved= %s, index %d\n", L"CCamDeviceList::GetDevice",
                  iHandle, kvrx::BoolTextUpper(pResult != nullptr), static_cast<int>(uiSlot));
  return pResult;
}

void CCamDeviceList::LeaveWaiters(uint32_t uiSlot, uint64_t uiTicket, bool bWithoutDevice) {
  std::deque<uint64_t>& waiters = m_Waiters[uiSlot];
  const bool bWasFirst = !waiters.empty() && waiters.front() == uiTicket;
  waiters.erase(std::remove(waiters.begin(), waiters.end(), uiTicket), waiters.end());
  // A first waiter that leaves without the device (its time ran out, or the
  // device went) hands the turn on: the next one must not sleep through it.
  if (bWithoutDevice && bWasFirst && !waiters.empty()) CMutexReleaseWait::WakeAll();
}

void CCamDeviceList::RemoveDevice(int iHandle) {
  ListLock lock(m_ListMutex);
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= %d\n", L"CCamDeviceList::RemoveDevice", iHandle);
  const uint64_t ullStart = GetTicks();
  const uint32_t uiSlot = static_cast<uint32_t>(iHandle) & 0xFF;
  bool bDeleted = false;
  for (;;) {
    CQORCamDevice* pDevice = m_pDevices[uiSlot];
    // The whole handle must match: a stale handle must not close the device
    // that now sits in its slot.
    if (pDevice == nullptr || !pDevice->IsHandle(iHandle)) break;
    if (TickDifference(ullStart, GetTicks()) >= QOR_DEVICEHANDLE_REMOVE_TIMEOUT_MS) break;
    // This thread's own call path holds the device (the lock is recursive):
    // deleting it would pull the object from under that call. It stays open.
    if (pDevice->IsReservedByCaller()) {
      KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: Device index %d is reserved by the caller; not deleted\n",
                      L"CCamDeviceList::RemoveDevice", static_cast<int>(uiSlot));
      break;
    }
    CMutexReleaseWait wait;
    if (pDevice->DeviceReserve()) {
      KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: Deleting device index %d\n", L"CCamDeviceList::RemoveDevice",
                      static_cast<int>(uiSlot));
      m_pDevices[uiSlot] = nullptr;
      m_SlotWaits[uiSlot].reset();
      if (m_bCounted[uiSlot] && m_uiOpened > 0) --m_uiOpened;
      m_bCounted[uiSlot] = false;
      // A receive that waits with the reservation given back holds a share of
      // the wait object, not the device: cancel its wait, and it finds the
      // device gone when it reserves again.
      if (IOSWaitObject* pWait = pDevice->GetWaitObject()) pWait->Signal(1);
      // Nobody can reach the object any more, and this thread's take was the
      // only one: the mutex is free when it is destroyed.
      pDevice->DeviceRelease();
      delete pDevice;
      bDeleted = true;
      break;
    }
    lock.WaitForRelease(wait, ullStart, QOR_DEVICEHANDLE_REMOVE_TIMEOUT_MS);
  }
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: LEAVING: bReserved= %s\n", L"CCamDeviceList::RemoveDevice",
                  kvrx::BoolTextUpper(bDeleted));
}

void CCamDeviceList::CancelImageWait(int iHandle) {
  ListLock lock(m_ListMutex);
  const uint32_t uiSlot = static_cast<uint32_t>(iHandle) & 0xFF;
  CQORCamDevice* pDevice = m_pDevices[uiSlot];
  if (pDevice != nullptr && pDevice->IsHandle(iHandle) && m_SlotWaits[uiSlot]) m_SlotWaits[uiSlot]->Signal(1);
}

uint32_t CCamDeviceList::NumOpened() {
  ListLock lock(m_ListMutex);
  return m_uiOpened;
}

int CCamDeviceList::GetAvailableDeviceList(device_info_t* pList, uint32_t* pCount) {
  if (pList == nullptr || pCount == nullptr) return -1;
  const uint32_t uiCapacity = *pCount;
  if (uiCapacity == 0) return 0;
  std::lock_guard<CMutexAL_dll> enumLock(m_EnumMutex);
  const wchar_t* kName = L"CCamDeviceList::GetAvailableDeviceList";
  m_pLog->log(LOG_TRACE, L"%s: ENTERED\n", kName);

  uint32_t uiUsb = 0;
  if (DriverPtr pUsb{CreateCamDriverInterface(KVRX_CONNECTION_USB, CONNECTION_SUBTYPE_STANDARD)}) {
    uint32_t n = uiCapacity;
    const int iResult = pUsb->GetAvailableDeviceList(pList, &n);
    uiUsb = iResult < 0 ? 0 : std::min(n, uiCapacity);
  }

  uint32_t uiFibre = 0;
  if (uiUsb < uiCapacity) {
    if (DriverPtr pFibre{CreateCamDriverInterface(KVRX_CONNECTION_FIBRE, CONNECTION_SUBTYPE_FIBRE)}) {
      uint32_t m = std::min(uiCapacity - uiUsb, QORCAMDEV_DEVICE_LIST_MAX);
      std::memset(m_FibreList, 0, sizeof(m_FibreList));
      const int iResult = pFibre->GetAvailableDeviceList(m_FibreList, &m);
      // Only the records the transport filled are looked at; the rest of the
      // work list is empty or half-filled and would list phantom cameras.
      const uint32_t uiFilled =
          iResult > 0 ? std::min({static_cast<uint32_t>(iResult), m, QORCAMDEV_DEVICE_LIST_MAX}) : 0;
      for (uint32_t i = 0; i < uiFilled; ++i) {
        device_info_t& rec = m_FibreList[i];
        m_pLog->log(LOG_TRACE, L"%s: Checking Fibre device %d: v= 0x%08x, status= 0x%08x\n", kName, static_cast<int>(i),
                    static_cast<uint32_t>(rec.uiHostVersion), rec.uiSpeed);
        // A camera open in this process comes with its record, name and
        // serial included: asking it again would disturb it.
        if (CFibreOpenList::GetInstance().IsOpened(rec, &rec) ||
            GetCamDeviceInfo(&rec, CONNECTION_SUBTYPE_FIBRE) >= 0) {
          pList[uiUsb + uiFibre] = rec;
          ++uiFibre;
        } else {
          m_pLog->log(LOG_TRACE,
                      L"%s: Unable to get device info from camera at device path. Probably not connected on Fibre.\n",
                      kName);
        }
      }
    }
  }

  uint32_t uiCount = uiUsb + uiFibre;
  m_pLog->log(LOG_TRACE, L"%s: Checking on VQ Cameras\n", kName);
  if (uiCount < uiCapacity) {
    if (DriverPtr pVq{CreateCamDriverInterface(KVRX_CONNECTION_USB, CONNECTION_SUBTYPE_PXL)}) {
      uint32_t n = uiCapacity - uiCount;
      const int iResult = pVq->GetAvailableDeviceList(pList + uiCount, &n);
      if (iResult >= 0) uiCount += std::min(static_cast<uint32_t>(iResult), uiCapacity - uiCount);
    }
  }
  *pCount = uiCount;
  m_pLog->log(LOG_TRACE, L"%s: LEAVING: %d Devices\n", kName, static_cast<int>(uiCount));
  return static_cast<int>(uiCount);
}

int CCamDeviceList::GetCamDeviceInfo(device_info_t* pInfo, ECONNECTION_SUBTYPE eSubType) {
  const wchar_t* kName = L"CCamDeviceList::GetCamDeviceInfo";
  DriverPtr pDriver{CreateCamDriverInterface(static_cast<KVRXCONNECTION>(pInfo->eConnType), eSubType)};
  if (!pDriver) return -1;
  if (!pDriver->OpenNewDevice(pInfo)) {
    m_pLog->log(LOG_ERROR, L"%s: ERROR: Unable to open device %ls.\n", kName, pInfo->cDevicePath);
    return -1;
  }
  int iResult = pDriver->GetCamFriendlyName(pInfo);
  if (iResult < 0) {
    m_pLog->log(LOG_ERROR, L"%s: ERROR: Unable to retrieve Friendly Name for device %ls.\n", kName, pInfo->cDevicePath);
  } else {
    iResult = pDriver->GetCamSerialNumber(pInfo);
    if (iResult < 0) {
      m_pLog->log(LOG_ERROR, L"%s: ERROR: Unable to retrieve Serial Number for device %ls.\n", kName,
                  pInfo->cDevicePath);
    }
  }
  if (iResult < 0) {
    uint32_t uiStatus0 = 0, uiStatus1 = 0;
    pDriver->GetHostStatus(&uiStatus0, &uiStatus1);
    m_pLog->log(LOG_ERROR, L"%s: ERROR: Host Status= 0x%x, 0x%x \n", kName, uiStatus0, uiStatus1);
  }
  pDriver->CloseDevice();
  return iResult;
}
