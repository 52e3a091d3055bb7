// The front ends of this build, one entry per kind. The bus and the core know
// none of them by name.
#include "kvrxsim/SimDevice.h"
#include "kvrxsim/SimFibreCamera.h"
#include "kvrxsim/SimUsbDevice.h"
#include "kvrxsim/SimVqCamera.h"

namespace kvrxsim {

std::vector<std::pair<DeviceKind, FrontEndFactory>> BuiltInFrontEnds() {
  return {{DeviceKind::Usb, MakeUsbFrontEnd}, {DeviceKind::Fibre, MakeFibreFrontEnd()}, {DeviceKind::Vq, MakeVqFrontEnd}};
}

}  // namespace kvrxsim
