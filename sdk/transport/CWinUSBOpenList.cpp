/*
 * Keeps a process-wide table of device records, matched by device path alone. Each record is a
 * private copy in a fixed slot, so a caller's own record can change or go away without affecting
 * the table. Adding, looking up and removing each hold the list lock for the whole scan, which
 * keeps the slots and their count in step. A second lock covers only the reference count taken
 * when the shared instance is handed out.
 */
#include "CWinUSBOpenList.h"

#include <cwchar>

#include "Log.h"

namespace {
// Capacity in wchar_t units, not bytes; it bounds the comparison so that a path filling its whole
// array is not read past the end.
constexpr size_t kPathChars = sizeof(device_info_t::cDevicePath) / sizeof(wchar_t);

bool SamePath(const device_info_t& a, const device_info_t& b) {
  return std::wcsncmp(a.cDevicePath, b.cDevicePath, kPathChars) == 0;
}

class ListGuard {
 public:
  explicit ListGuard(CMutexAL_dll& mutex) : m_Mutex(mutex) { m_Mutex.lock(); }
  ~ListGuard() { m_Mutex.unlock(); }
  ListGuard(const ListGuard&) = delete;
  ListGuard& operator=(const ListGuard&) = delete;

 private:
  CMutexAL_dll& m_Mutex;
};
}  // namespace

CWinUSBOpenList::CWinUSBOpenList() : m_pLog(CLog::GetInstance()) {}

CWinUSBOpenList* CWinUSBOpenList::GetInstance() {
  // A function-local static is created once even under concurrent first use.
  static CWinUSBOpenList* const pInstance = new CWinUSBOpenList();
  ListGuard guard(pInstance->m_InstanceLock);
  ++pInstance->m_uiRefCount;
  return pInstance;
}

// Duplicates are not looked for: adding one path twice fills two slots, and it then takes two
// removals before IsOpened returns false.
int CWinUSBOpenList::AddDevice(const device_info_t* pInfo) {
  if (pInfo == nullptr) return -1;
  ListGuard guard(m_ListLock);
  for (uint32_t i = 0; i < MAX_OPEN_DEVICES; ++i) {
    if (m_Entries[i] == nullptr) {
      m_Entries[i] = std::make_unique<device_info_t>(*pInfo);
      ++m_uiCount;
      return static_cast<int>(i);
    }
  }
  return -1;
}

bool CWinUSBOpenList::IsOpened(device_info_t* pInfo, bool bCopy) {
  if (pInfo == nullptr) return false;
  static const wchar_t* const kName = L"CWinUSBOpenList::IsOpened";
  ListGuard guard(m_ListLock);
  m_pLog->log(LOG_TRACE, L"%s: ENTERED: path= %s\n", kName, pInfo->cDevicePath);
  bool bFound = false;
  for (uint32_t i = 0; i < MAX_OPEN_DEVICES && !bFound; ++i) {
    // Removal leaves holes, so an empty slot does not end the search. With slots 0 to 2 filled and
    // 1 removed, slot 2 must still be found, and the next AddDevice reuses slot 1.
    if (m_Entries[i] == nullptr) continue;
    m_pLog->log(LOG_TRACE, L"%s: Checking device index %d, path %s\n", kName, static_cast<int>(i),
                m_Entries[i]->cDevicePath);
    if (SamePath(*m_Entries[i], *pInfo)) {
      if (bCopy) *pInfo = *m_Entries[i];
      bFound = true;
    }
  }
  m_pLog->log(LOG_TRACE, L"%s: LEAVING...\n", kName);
  return bFound;
}

void CWinUSBOpenList::RemoveDevice(const device_info_t* pInfo) {
  if (pInfo == nullptr) return;
  ListGuard guard(m_ListLock);
  for (uint32_t i = 0; i < MAX_OPEN_DEVICES; ++i) {
    if (m_Entries[i] != nullptr && SamePath(*m_Entries[i], *pInfo)) {
      m_pLog->log(LOG_TRACE, L"%s: Deleting device index %d, path %s\n", L"CWinUSBOpenList::RemoveDevice",
                  static_cast<int>(i), m_Entries[i]->cDevicePath);
      m_Entries[i].reset();
      --m_uiCount;
      return;
    }
  }
}

uint32_t CWinUSBOpenList::GetCount() {
  ListGuard guard(m_ListLock);
  return m_uiCount;
}
