/*
 * Builds the transport object for a connection type and subtype. A replacement installed through
 * SetCamDriverFactory takes over the whole choice; otherwise BuiltInCamDriver picks the class.
 * Whichever path made the driver, it leaves here with its own wait object attached.
 */
#include "TransportFactory.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>

#include "CWinFibreInterface.h"
#include "CWinUSBInterface.h"
#include "OSWaitObject.h"

namespace {
std::mutex g_FactoryMutex;
kvrx::CamDriverFactory g_CamDriverFactory;
std::atomic<kvrx::VendorCamDriverMaker> g_VendorMaker{nullptr};

ICamDriverInterface* BuiltInCamDriver(KVRXCONNECTION eConnType, ECONNECTION_SUBTYPE eSubType) {
  if (eConnType == KVRX_CONNECTION_USB && eSubType != CONNECTION_SUBTYPE_PXL) {
    return new (std::nothrow) CWinUSBInterface();
  }
  if (eConnType == KVRX_CONNECTION_FIBRE) return new (std::nothrow) CWinFibreInterface();
  if (eConnType == KVRX_CONNECTION_USB) {
    // The maker is installed from elsewhere, so until SetVendorCamDriverMaker has run this
    // connection yields null.
    const kvrx::VendorCamDriverMaker maker = g_VendorMaker.load();
    return maker != nullptr ? maker() : nullptr;
  }
  return nullptr;
}
}  // namespace

ICamDriverInterface* CreateCamDriverInterface(KVRXCONNECTION eConnType, ECONNECTION_SUBTYPE eSubType) {
  kvrx::CamDriverFactory factory;
  {
    // Only the copy is made under the lock; the factory runs after it is released, so it may
    // itself call SetCamDriverFactory without deadlock.
    std::lock_guard<std::mutex> lock(g_FactoryMutex);
    factory = g_CamDriverFactory;
  }
  ICamDriverInterface* pDriver = factory ? factory(eConnType, eSubType) : BuiltInCamDriver(eConnType, eSubType);
  if (pDriver != nullptr) {
    pDriver->AttachWaitObject(std::make_unique<CWinOSWaitObject>());
  }
  return pDriver;
}

namespace kvrx {
void SetVendorCamDriverMaker(VendorCamDriverMaker maker) { g_VendorMaker = maker; }

void SetCamDriverFactory(CamDriverFactory factory) {
  std::lock_guard<std::mutex> lock(g_FactoryMutex);
  g_CamDriverFactory = std::move(factory);
}
}  // namespace kvrx
