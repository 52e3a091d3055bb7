/*
 * Adds, finds and removes camera records in one shared vector, each under the same mutex. The
 * three operations match through SameCamera, so they agree on what counts as one camera.
 */
#include "CFibreOpenList.h"

#include <algorithm>
#include <cwchar>

namespace {
constexpr size_t kPathChars = sizeof(device_info_t::cDevicePath) / sizeof(wchar_t);
constexpr uint32_t kTwoChannelVersion = 0x2030000;

// An older card has one channel, and its records carry a status word, not a channel.
bool SameCamera(const device_info_t& a, const device_info_t& b) {
  if (std::wcsncmp(a.cDevicePath, b.cDevicePath, kPathChars) != 0) return false;
  // The upper half holds the card's first version word. At 0x2030000, uiSpeed 0 and 1 on one path
  // are two cameras; below it they are one.
  if ((a.uiHostVersion >> 32) < kTwoChannelVersion) return true;
  return CFibreOpenList::IsTopChannel(a) == CFibreOpenList::IsTopChannel(b);
}
}  // namespace

CFibreOpenList& CFibreOpenList::GetInstance() {
  // Never destroyed: transports of static objects may close after exit begins.
  static CFibreOpenList* const pInstance = new CFibreOpenList();
  return *pInstance;
}

bool CFibreOpenList::AddDevice(const device_info_t& info) {
  std::lock_guard<std::mutex> lock(m_Lock);
  for (const device_info_t& entry : m_Entries) {
    if (SameCamera(entry, info)) return false;
  }
  m_Entries.push_back(info);
  return true;
}

bool CFibreOpenList::IsOpened(const device_info_t& info, device_info_t* pCopy) {
  std::lock_guard<std::mutex> lock(m_Lock);
  for (const device_info_t& entry : m_Entries) {
    if (SameCamera(entry, info)) {
      // pCopy may point at info itself: the comparison is over by now, and the loop ends here.
      if (pCopy != nullptr) *pCopy = entry;
      return true;
    }
  }
  return false;
}

void CFibreOpenList::RemoveDevice(const device_info_t& info) {
  std::lock_guard<std::mutex> lock(m_Lock);
  const auto it = std::find_if(m_Entries.begin(), m_Entries.end(),
                               [&](const device_info_t& entry) { return SameCamera(entry, info); });
  // Erasing one entry is enough, since AddDevice refuses duplicates.
  if (it != m_Entries.end()) m_Entries.erase(it);
}
