#include "Factories.h"

#include <mutex>
#include <new>

#include "CPxlUSBInterface.h"
#include "CQORCamDevice.h"
#include "CQORCamDevicePxl.h"
#include "CQORCamDeviceUmbral.h"

namespace {
std::mutex g_FactoryMutex;
kvrx::CamDeviceFactory g_CamDeviceFactory;

constexpr uint32_t PRODUCT_ID_UMBRAL = 15;
constexpr uint32_t PRODUCT_ID_VQ = 48;

// The vendor library's transport lives above the transport layer: it is made
// known to the transport factory when the library loads.
[[maybe_unused]] const bool g_bVendorTransport = (kvrx::SetVendorCamDriverMaker(&CreatePxlUSBInterface), true);

CQORCamDevice* BuiltInCamDevice(uint32_t uiProdId) {
  switch (uiProdId) {
    case PRODUCT_ID_UMBRAL:
      return new (std::nothrow) CQORCamDeviceUmbral();
    case PRODUCT_ID_VQ:
      return new (std::nothrow) CQORCamDevicePxl();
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
