// The two object factories: the camera class by product id, the transport by
// connection type and subtype. Tests may replace them to install stand-ins.
#pragma once

#include <cstdint>
#include <functional>

#include "kavrixcore.h"

class CQORCamDevice;
class ICamDriverInterface;

CQORCamDevice* CreateCamDevice(uint32_t uiProdId);
ICamDriverInterface* CreateCamDriverInterface(KVRXCONNECTION eConnType, ECONNECTION_SUBTYPE eSubType);

namespace kvrx {
using CamDeviceFactory = std::function<CQORCamDevice*(uint32_t uiProdId)>;
using CamDriverFactory = std::function<ICamDriverInterface*(KVRXCONNECTION, ECONNECTION_SUBTYPE)>;
// An empty function restores the built-in factory. Used by tests only.
void SetCamDeviceFactory(CamDeviceFactory factory);
void SetCamDriverFactory(CamDriverFactory factory);
}  // namespace kvrx
