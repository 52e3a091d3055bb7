// The transport factory: the transport by connection type and subtype. It sits
// beside the transport interfaces so that the camera object can create its
// transport without reaching up to the API layer. Tests may replace it.
#pragma once

#include <functional>

#include "kavrixcore.h"

class ICamDriverInterface;

ICamDriverInterface* CreateCamDriverInterface(KVRXCONNECTION eConnType, ECONNECTION_SUBTYPE eSubType);

namespace kvrx {
using CamDriverFactory = std::function<ICamDriverInterface*(KVRXCONNECTION, ECONNECTION_SUBTYPE)>;
// An empty function restores the built-in factory. Used by tests only.
void SetCamDriverFactory(CamDriverFactory factory);
// The maker of the vendor library's transport (connection 0, subtype 2): it
// lives in a layer above, which installs it.
using VendorCamDriverMaker = ICamDriverInterface* (*)();
void SetVendorCamDriverMaker(VendorCamDriverMaker maker);
}  // namespace kvrx
