#include <atomic>
#include <cstdlib>
#include <cstring>

#include "hostcard/IHostCardBus.h"
#include "hostcard/SimHostCardBus.h"
#include "kvrxsim/SimBus.h"

namespace kvrx::hostcard {

namespace {

// No driver for the card exists on this system: no card is ever present.
class NoDriverBus final : public IHostCardBus {
 public:
  int Enumerate(std::vector<std::wstring>* pPaths) override {
    if (pPaths == nullptr) return kHostCardErrInvalidParam;
    pPaths->clear();
    return kHostCardOk;
  }
  int Open(std::wstring_view, std::unique_ptr<IHostCardDevice>* pDevice) override {
    if (pDevice != nullptr) pDevice->reset();
    return kHostCardErrNotFound;
  }
};

std::atomic<IHostCardBus*> g_pOverride{nullptr};

IHostCardBus& ProcessBus() {
  // Never destroyed: the shared host bridge may still close its card during exit.
  static IHostCardBus* const pBus = []() -> IHostCardBus* {
    if (std::getenv("KVRX_SIMULATION") != nullptr) {
      kvrxsim::SimBus& simBus = kvrxsim::SimBus::Instance();
      simBus.LoadFromEnvironment();
      return new SimHostCardBus(simBus);
    }
    return new NoDriverBus();
  }();
  return *pBus;
}

}  // namespace

const char* HostCardErrorText(int iError) {
  switch (iError) {
    case kHostCardOk:
      return "Success";
    case kHostCardErrNotFound:
      return "No host card at this path";
    case kHostCardErrBusy:
      return "The host card is in use elsewhere";
    case kHostCardErrNoDevice:
      return "The host card is no longer present";
    case kHostCardErrDmaTimeout:
      return "The DMA transfer timed out";
    case kHostCardErrIncomplete:
      return "The request did not complete in time";
    case kHostCardErrCancelled:
      return "The request was cancelled";
    case kHostCardErrInvalidParam:
      return "Invalid request buffer";
    case kHostCardErrInvalidHandle:
      return "The host card is not open";
    default:
      break;
  }
  // Operating-system codes of the driver: the system's own text, none for a
  // code it does not know.
  return iError > 0 ? strerrordesc_np(iError) : nullptr;
}

IHostCardBus& GetHostCardBus() {
  if (IHostCardBus* pBus = g_pOverride.load()) return *pBus;
  return ProcessBus();
}

ScopedHostCardBus::ScopedHostCardBus(IHostCardBus* pBus) : m_pPrevious(g_pOverride.exchange(pBus)) {}

ScopedHostCardBus::~ScopedHostCardBus() { g_pOverride.store(m_pPrevious); }

}  // namespace kvrx::hostcard
