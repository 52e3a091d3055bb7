// The camera factory: the camera class by product id. The transport factory
// lives with the transports. Tests may replace either to install stand-ins.
#pragma once

#include <cstdint>
#include <functional>

#include "TransportFactory.h"
#include "kavrixcore.h"

class CQORCamDevice;

CQORCamDevice* CreateCamDevice(uint32_t uiProdId);

namespace kvrx {
using CamDeviceFactory = std::function<CQORCamDevice*(uint32_t uiProdId)>;
// An empty function restores the built-in factory. Used by tests only.
void SetCamDeviceFactory(CamDeviceFactory factory);
}  // namespace kvrx
