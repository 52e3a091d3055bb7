/*
 * Decides which bus the process uses: an override when one is set, otherwise a simulated or libusb
 * bus created on first use.
 */
#include <atomic>
#include <cstdlib>

#include "kvrxsim/SimBus.h"
#include "usb/IUsbBus.h"
#include "usb/LibusbApi.h"
#include "usb/LibusbBus.h"
#include "usb/SimUsbBus.h"

namespace kvrx::usb {

namespace {
std::atomic<IUsbBus*> g_pOverride{nullptr};

IUsbBus& ProcessBus() {
  // Never destroyed: devices held by other process-wide objects may still be
  // closed during exit.
  static IUsbBus* const pBus = []() -> IUsbBus* {
    // Only the variable's presence counts, so "0" selects the simulator as well. The choice is
    // made once.
    if (std::getenv("KVRX_SIMULATION") != nullptr) {
      kvrxsim::SimBus& simBus = kvrxsim::SimBus::Instance();
      simBus.LoadFromEnvironment();
      return new SimUsbBus(simBus);
    }
    return new LibusbBus(RealLibusbApi());
  }();
  return *pBus;
}
}  // namespace

IUsbBus& GetUsbBus() {
  if (IUsbBus* pBus = g_pOverride.load()) return *pBus;
  return ProcessBus();
}

void SetUsbBusOverride(IUsbBus* pBus) { g_pOverride.store(pBus); }

// Keeps the earlier override for the destructor, so scopes nest if they end in reverse order.
ScopedUsbBus::ScopedUsbBus(IUsbBus* pBus) : m_pPrevious(g_pOverride.exchange(pBus)) {}

ScopedUsbBus::~ScopedUsbBus() { g_pOverride.store(m_pPrevious); }

}  // namespace kvrx::usb
