/*
 * Lists the cameras on the fibre host cards and opens a card by itself. Enumeration walks the card
 * paths, opens each card's shared bridge, reads its versions and channel status, and fills one
 * record per channel found, which CFibreOpenList replaces with the stored one if that camera is
 * open. Opening a card alone takes the first path that DoOpenDevice accepts.
 */
#include "CWinFibreInterface.h"

#include <cstring>
#include <string>
#include <vector>

#include "CFibreOpenList.h"
#include "Log.h"
#include "TextConv.h"
#include "hostbridge/Chostbridge.h"
#include "hostcard/IHostCardBus.h"

namespace {
constexpr size_t kPathChars = sizeof(device_info_t::cDevicePath) / sizeof(wchar_t);
}  // namespace

int CWinFibreInterface::GetAvailableDeviceList(device_info_t* pList, uint32_t* pInOutCount) {
  static const wchar_t* const kName = L"CWinFibreInterface::DoGetAvailableDeviceList";
  if (pList == nullptr || pInOutCount == nullptr) return -1;
  const uint32_t uiCapacity = *pInOutCount;
  if (uiCapacity == 0) return 0;
  // The whole capacity is cleared, so the incoming count must not exceed the array's real size.
  std::memset(static_cast<void*>(pList), 0, sizeof(device_info_t) * uiCapacity);
  *pInOutCount = 0;
  m_pLog->log(LOG_TRACE, L"%s: ENTERED\n", kName);
  if (m_pHostBridge == nullptr) return -1;

  std::vector<std::wstring> paths;
  if (kvrx::hostcard::GetHostCardBus().Enumerate(&paths) < 0) {
    m_pLog->log(LOG_ERROR, L"%s: ERROR Getting Fibre Device Set\n", kName);
    return -1;
  }
  uint32_t uiCount = 0;
  for (size_t i = 0; i < paths.size() && uiCount < uiCapacity; ++i) {
    // A path of exactly kPathChars characters is refused too, as it leaves no room for the
    // terminator.
    if (paths[i].empty() || paths[i].size() >= kPathChars) {
      m_pLog->log(LOG_ERROR, L"%s: FAILED getting device path for device index %d\n", kName, static_cast<int>(i));
      *pInOutCount = uiCount;
      return -1;
    }
    m_pLog->log(LOG_TRACE, L"%s: Device (index %d) path= %s\n", kName, static_cast<int>(i), paths[i].c_str());
    // Each card through its own bridge, shared with the cameras open on it. A
    // card that does not open contributes nothing; one that opened is closed
    // again by this walk, and only then.
    CHOSTBRIDGE::Chostbridge* const pBridge = CHOSTBRIDGE::GetSharedInstance(paths[i].c_str());
    if (pBridge->open(paths[i].c_str()) != 0) {
      m_pLog->log(LOG_ERROR, L"%s: ERROR opening Fibre device %s\n", kName, paths[i].c_str());
      CHOSTBRIDGE::ReleaseSharedInstance(pBridge);
      continue;
    }
    uint32_t uiFpga = 0;
    uint32_t uiSecond = 0;
    pBridge->getVersions(&uiFpga, &uiSecond);
    device_info_t probe{};
    kvrx::CopyWide(probe.cDevicePath, kPathChars, paths[i]);
    probe.eConnType = KVRX_CONNECTION_FIBRE;
    // Widened before the shift, because shifting a 32-bit value by 32 is undefined. Versions
    // 0x2030000 and 5 give 0x0203000000000005, and SameCamera shifts the first one back out.
    probe.uiHostVersion = static_cast<uint64_t>(uiFpga) << 32 | uiSecond;
    // An open camera is listed from its record, with no traffic to it.
    auto add = [&](uint32_t uiStatus) {
      // The caller makes sure a slot is free. The record is completed before the lookup because
      // its path and uiSpeed are the key; when nothing matches, it stays as filled here.
      device_info_t& rec = pList[uiCount];
      rec = probe;
      rec.uiSpeed = uiStatus;
      CFibreOpenList::GetInstance().IsOpened(rec, &rec);
      ++uiCount;
    };
    // Such a card gives one record, with the whole status word in uiSpeed.
    if (uiFpga < HOST_VERSION_TWO_CHANNELS) {
      uint32_t uiStatus = 0;
      pBridge->readRegister(REG_QSFP, &uiStatus, 1);
      add(uiStatus);
    } else {
      uint32_t uiStatus = 0;
      if (pBridge->readRegister(REG_CHANNEL, &uiStatus, 1) == 0) {
        if ((uiStatus & CHANNEL_TOP_PRESENT) != 0) {
          m_pLog->log(LOG_TRACE, L"%s:     Device on TOP Channel 0x%08x\n", kName, uiStatus);
          add(uiStatus & CHANNEL_TOP_STATUS);
        }
        // The capacity is checked again because TOP may have taken the last slot: with room for
        // one record and both channels present, only TOP is listed.
        if (uiCount < uiCapacity && (uiStatus & CHANNEL_BOTTOM_PRESENT) != 0) {
          m_pLog->log(LOG_TRACE, L"%s:     Device on BOTTOM Channel 0x%08x\n", kName, uiStatus);
          add(uiStatus & CHANNEL_BOTTOM_STATUS);
        }
      }
    }
    pBridge->close();
    CHOSTBRIDGE::ReleaseSharedInstance(pBridge);
  }
  if (paths.empty()) m_pLog->log(LOG_WARNING, L"%s: No devices found in device set.\n", kName);
  *pInOutCount = uiCount;
  return static_cast<int>(uiCount);
}

bool CWinFibreInterface::OpenHostInterface() {
  if (m_pHostBridge == nullptr) return false;
  // Closed before the search, so a failed call leaves the previous card closed as well.
  DoCloseCard();
  // The card alone: its first path, whether or not a camera sits on a channel.
  std::vector<std::wstring> paths;
  if (kvrx::hostcard::GetHostCardBus().Enumerate(&paths) < 0) return false;
  for (const std::wstring& path : paths) {
    // An unusable path is passed over here, whereas it ends the enumeration above with -1.
    if (path.empty() || path.size() >= kPathChars) continue;
    device_info_t info{};
    kvrx::CopyWide(info.cDevicePath, kPathChars, path);
    info.eConnType = KVRX_CONNECTION_FIBRE;
    if (DoOpenDevice(info, false)) {
      m_bCardAlone = true;
      return true;
    }
  }
  return false;
}
