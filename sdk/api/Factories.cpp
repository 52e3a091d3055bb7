#include "Factories.h"

#include <mutex>
#include <new>

#include "CQORCamDevice.h"
#include "CQORCamDeviceUmbral.h"

namespace {
std::mutex g_FactoryMutex;
kvrx::CamDeviceFactory g_CamDeviceFactory;

constexpr uint32_t PRODUCT_ID_UMBRAL = 15;
constexpr uint32_t PRODUCT_ID_VQ = 48;

CQORCamDevice* BuiltInCamDevice(uint32_t uiProdId) {
  switch (uiProdId) {
    case PRODUCT_ID_UMBRAL:
      return new (std::nothrow) CQORCamDeviceUmbral();
    case PRODUCT_ID_VQ:
      // Cameras of the VQ line need the vendor transport, which this build lacks.
      return nullptr;
    default:
      return new (std::nothrow) CQORCamDevice();
  }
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

namespace kvrx {
void SetCamDeviceFactory(CamDeviceFactory factory) {
  std::lock_guard<std::mutex> lock(g_FactoryMutex);
  g_CamDeviceFactory = std::move(factory);
}
}  // namespace kvrx
