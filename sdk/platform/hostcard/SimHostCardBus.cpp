/*
 * Adapts the simulator's host cards to the driver-style request interface. The bus looks a card up
 * by path, opens it and hands it to a device object, which forwards requests and translates
 * results on the way back. That object stands for one successful open: it shares ownership of the
 * card, closes it when destroyed and keeps its own cancelled state.
 */
#include "hostcard/SimHostCardBus.h"

#include <atomic>
#include <cerrno>

#include "TextConv.h"
#include "kvrxsim/CoreLink.h"
#include "kvrxsim/SimBus.h"
#include "kvrxsim/SimHostCard.h"
#include "usb/SimUsbBus.h"

namespace kvrx::hostcard {

namespace {

constexpr bool SameCode(uint32_t uiOurs, uint32_t uiCards) { return uiOurs == uiCards; }
// Request passes its code on untranslated, so a mismatch in these values has to stop the build.
static_assert(SameCode(kRequestInitDriver, kvrxsim::kHostCardInitDriver) &&
                  SameCode(kRequestDmaRead, kvrxsim::kHostCardDmaRead) &&
                  SameCode(kRequestGetDmaStatus, kvrxsim::kHostCardGetDmaStatus),
              "the simulated card takes the driver's request codes");

// Zero and positive results pass unchanged; bDma matters only for a time-out, which has its own
// code for DMA reads.
int MapSimResult(int iResult, bool bDma) {
  if (iResult >= 0) return iResult;  // kSimOk, or an operating-system code the card reports
  switch (iResult) {
    case kvrxsim::kSimErrorNoDevice:
      return kHostCardErrNoDevice;
    case kvrxsim::kSimErrorNotFound:
      return kHostCardErrNotFound;
    case kvrxsim::kSimErrorBusy:
      return kHostCardErrBusy;
    case kvrxsim::kSimErrorTimeout:
      return bDma ? kHostCardErrDmaTimeout : kHostCardErrIncomplete;
    case kvrxsim::kSimErrorInvalidParam:
      return kHostCardErrInvalidParam;
    case kvrxsim::kSimErrorInterrupted:
      return kHostCardErrCancelled;
    case kvrxsim::kSimErrorNotOpen:
      return kHostCardErrInvalidHandle;
    case kvrxsim::kSimErrorAccess:
      // Positive, so HostCardErrorText finds the system's text for it.
      return EACCES;
    default:
      return EIO;
  }
}

class SimHostCardDevice final : public IHostCardDevice {
 public:
  explicit SimHostCardDevice(std::shared_ptr<kvrxsim::SimHostCard> pCard) : m_pCard(std::move(pCard)) {}
  // Balances the Open that succeeded before this object was made.
  ~SimHostCardDevice() override { m_pCard->Close(); }
  SimHostCardDevice(const SimHostCardDevice&) = delete;
  SimHostCardDevice& operator=(const SimHostCardDevice&) = delete;

  int Request(uint32_t uiCode, const void* pIn, uint32_t uiInLength, void* pOut, uint32_t uiOutLength,
              uint32_t* pReturned, uint32_t uiTimeoutMs) override {
    uint32_t uiReturned = 0;
    // Cleared first, so that the early returns below report no bytes.
    if (pReturned != nullptr) *pReturned = 0;
    if ((pIn == nullptr && uiInLength != 0) || (pOut == nullptr && uiOutLength != 0)) return kHostCardErrInvalidParam;
    // The flag is never cleared: once cancelled, this open refuses further requests, and the card
    // must be opened anew.
    if (m_bCancelled.load()) return kHostCardErrCancelled;
    const bool bDma = uiCode == kRequestDmaRead;
    int iResult =
        MapSimResult(m_pCard->Request(uiCode, pIn, uiInLength, pOut, uiOutLength, &uiReturned, uiTimeoutMs), bDma);
    if (uiReturned > uiOutLength) uiReturned = uiOutLength;  // never more than the buffer holds
    // The card ends a DMA read whose time ran out with the bytes that came.
    if (bDma && iResult == kHostCardOk && uiReturned < uiOutLength) iResult = kHostCardErrDmaTimeout;
    // Set on failure too: a DMA read of 4096 bytes that got 1024 returns kHostCardErrDmaTimeout
    // with 1024 here. Another request with a short reply stays a success.
    if (pReturned != nullptr) *pReturned = uiReturned;
    return iResult;
  }

  void CancelRequests() override {
    // Set before the card is told, so that a request begun after the waiting ones end is refused.
    m_bCancelled.store(true);
    m_pCard->CancelRequests();
  }
  size_t DmaBytesWaiting(bool bTop) override { return m_pCard->DmaBytesWaiting(bTop); }
  void SetDmaArrivalListener(bool bTop, std::function<void()> listener) override {
    m_pCard->SetDmaArrivalListener(bTop, std::move(listener));
  }

 private:
  std::shared_ptr<kvrxsim::SimHostCard> m_pCard;
  std::atomic<bool> m_bCancelled{false};
};

}  // namespace

SimHostCardBus::SimHostCardBus(kvrxsim::SimBus& bus) : m_Bus(bus) { usb::InstallSimClockHooks(); }

int SimHostCardBus::Enumerate(std::vector<std::wstring>* pPaths) {
  if (pPaths == nullptr) return kHostCardErrInvalidParam;
  pPaths->clear();
  for (const auto& pCard : m_Bus.HostCards()) pPaths->push_back(Utf8ToWide(pCard->Path()));
  return kHostCardOk;
}

int SimHostCardBus::Open(std::wstring_view devicePath, std::unique_ptr<IHostCardDevice>* pDevice) {
  if (pDevice == nullptr) return kHostCardErrInvalidParam;
  // Destroys a device the caller still holds here, closing its card before the new open, and
  // leaves null on every failure below.
  pDevice->reset();
  std::shared_ptr<kvrxsim::SimHostCard> pCard = m_Bus.FindHostCard(WideToUtf8(devicePath));
  if (!pCard) return kHostCardErrNotFound;
  const int iResult = MapSimResult(pCard->Open(), false);
  // A card that is found but gone by the time it is opened counts as not found.
  if (iResult != kHostCardOk) return iResult == kHostCardErrNoDevice ? kHostCardErrNotFound : iResult;
  *pDevice = std::make_unique<SimHostCardDevice>(std::move(pCard));
  return kHostCardOk;
}

}  // namespace kvrx::hostcard
