// The fibre cameras this process has open, by host-card path and channel, so
// that enumeration lists an open camera from its stored record instead of
// switching the card's channel and exchanging identity commands under it.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "kavrixcore.h"

class CFibreOpenList {
 public:
  // The process-wide list; it lives until the process ends.
  static CFibreOpenList& GetInstance();

  // False when the camera (path and channel) is already in the list.
  bool AddDevice(const device_info_t& info);
  // True when the camera is in the list; with pCopy the stored record is copied there.
  bool IsOpened(const device_info_t& info, device_info_t* pCopy = nullptr);
  void RemoveDevice(const device_info_t& info);

  // True for a record of the TOP channel (its channel status has no BOTTOM bit).
  static bool IsTopChannel(const device_info_t& info) { return (info.uiSpeed & 0x7F) == 0; }

 private:
  CFibreOpenList() = default;

  std::mutex m_Lock;
  std::vector<device_info_t> m_Entries;
};
