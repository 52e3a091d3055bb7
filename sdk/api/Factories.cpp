#include "api/Factories.h"

#include <memory>
#include <mutex>
#include <new>

#include "CQORCamDevice.h"
#include "api/OSWaitObject.h"
#include "transport/CWinUSBInterface.h"

namespace {
std::mutex g_FactoryMutex;
kvrx::CamDeviceFactory g_CamDeviceFactory;
kvrx::CamDriverFactory g_CamDriverFactory;

constexpr uint32_t PRODUCT_ID_UMBRAL = 15;
constexpr uint32_t PRODUCT_ID_VQ = 48;

CQORCamDevice* BuiltInCamDevice(uint32_t uiProdId) {
  switch (uiProdId) {
    case PRODUCT_ID_UMBRAL:
      // The Umbral variant derives from the base camera; until it exists the
      // base camera serves it.
      return new (std::nothrow) CQORCamDevice();
    case PRODUCT_ID_VQ:
      // Cameras of the VQ line need the vendor transport, which this build lacks.
      return nullptr;
    default:
      return new (std::nothrow) CQORCamDevice();
  }
}

ICamDriverInterface* BuiltInCamDriver(KVRXCONNECTION eConnType, ECONNECTION_SUBTYPE eSubType) {
  if (eConnType == KVRX_CONNECTION_USB && eSubType != CONNECTION_SUBTYPE_PXL) {
    return new (std::nothrow) CWinUSBInterface();
  }
  // Fibre cameras and the vendor's cameras have no transport in this build.
  return nullptr;
}
}  // namespace

CQORCamDevice* CreateCamDevice(uint32_t uiProdId) {
  kvrx::CamDeviceFactory factory;
  {
    std::lock_guard<std::mutex> lock(g_FactoryMutex);
    factory = g_CamDeviceFactory;
  }
  return factory ? factory(uiProdId) : BuiltInCamDevice(uiProdId);
}

ICamDriverInterface* CreateCamDriverInterface(KVRXCONNECTION eConnType, ECONNECTION_SUBTYPE eSubType) {
  kvrx::CamDriverFactory factory;
  {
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
void SetCamDeviceFactory(CamDeviceFactory factory) {
  std::lock_guard<std::mutex> lock(g_FactoryMutex);
  g_CamDeviceFactory = std::move(factory);
}
void SetCamDriverFactory(CamDriverFactory factory) {
  std::lock_guard<std::mutex> lock(g_FactoryMutex);
  g_CamDriverFactory = std::move(factory);
}
}  // namespace kvrx
