/*
 * Runs the send, poll and receive sequence that a register read is built on, and picks the
 * controller class for a device type. The transport is passed into each exchange, so nothing about
 * a pending reply is kept in the object.
 */
#include "IControllerInterface.h"

#include <new>

#include "Clock.h"
#include "Log.h"
#include "OSHelpers.h"
#include "CControllerMedvale.h"
#include "CControllerTalvik.h"
#include "ICamDriverInterface.h"
#include "SensorTraits.h"

IControllerInterface::IControllerInterface() : m_pLog(CLog::GetInstance()) {}

IControllerInterface::~IControllerInterface() = default;

int IControllerInterface::DoReadReply(ICamDriverInterface* pDriver, uint8_t* pPacket, uint32_t uiPacketSize,
                                      uint8_t* pReply, uint32_t uiReplySize, uint32_t* pReceived) {
  *pReceived = 0;
  if (pDriver->SendCommand(pPacket, uiPacketSize) < 0) return -1;

  // The reply normally waits before the first query; a reply that is late
  // is polled with short sleeps, not a spinning core.
  const uint64_t ullStart = GetTicks();
  bool bAvailable = false;
  for (uint32_t uiTurn = 0;; ++uiTurn) {
    const int iAvailable = pDriver->IsCommandDataAvailable(&bAvailable);
    // Availability is tested before the error and the clock, so a reply found on the last turn is
    // still read.
    if (bAvailable) break;
    if (iAvailable < 0 || TickDifference(ullStart, GetTicks()) >= REPLY_TIMEOUT_MS) return -1;
    kvrx::PollPause(uiTurn);
  }
  // Goes in as the room and comes back as the driver's count, which is clamped below so that
  // *pReceived cannot exceed uiReplySize.
  uint32_t uiLength = uiReplySize;
  const int iResult = pDriver->RecvResponse(pReply, &uiLength);
  if (iResult >= 0) *pReceived = uiLength < uiReplySize ? uiLength : uiReplySize;
  return iResult;
}

IControllerInterface* CreateController(KVRXDEVICETYPE eType) {
  // nothrow turns a failed allocation into null, which MakeController maps to an empty pointer.
  if (kvrx::IsMedvaleLine(static_cast<uint32_t>(eType))) return new (std::nothrow) CControllerMedvale();
  return new (std::nothrow) CControllerTalvik();
}

namespace kvrx {
OwnedPtr<IControllerInterface> MakeController(KVRXDEVICETYPE eType) {
  IControllerInterface* p = CreateController(eType);
  return p != nullptr ? MakeOwned<IControllerInterface>(p) : NoOwned<IControllerInterface>();
}
}  // namespace kvrx
