// The device paths this process has open on USB, so that enumeration lists an
// open camera from its stored record instead of opening it a second time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>

#include "CMutexAL_dll.h"
#include "kavrixcore.h"

class CLog;

class CWinUSBOpenList {
 public:
  static constexpr uint32_t MAX_OPEN_DEVICES = 256;

  // The process-wide list, created on first use and kept until the process
  // ends; every call takes a reference, which is never given back.
  static CWinUSBOpenList* GetInstance();

  // Stores a copy in the first empty slot; the slot, or -1 for a null record
  // or a full list.
  int AddDevice(const device_info_t* pInfo);
  // True when an entry has the record's device path; with bCopy the stored
  // record is copied over the given one.
  bool IsOpened(device_info_t* pInfo, bool bCopy);
  // Deletes the first entry with the record's device path.
  void RemoveDevice(const device_info_t* pInfo);

  uint32_t GetCount();

  CWinUSBOpenList(const CWinUSBOpenList&) = delete;
  CWinUSBOpenList& operator=(const CWinUSBOpenList&) = delete;

 private:
  CWinUSBOpenList();
  ~CWinUSBOpenList() = default;

  CMutexAL_dll m_InstanceLock;  // guards the reference count
  CMutexAL_dll m_ListLock;      // guards the entries and their count
  uint32_t m_uiRefCount = 0;
  std::array<std::unique_ptr<device_info_t>, MAX_OPEN_DEVICES> m_Entries;
  uint32_t m_uiCount = 0;
  CLog* m_pLog;
};
