// The fibre transport with the host cards' enumeration: the cameras on each
// card's fibre channels (TOP and BOTTOM), and the open of a card alone.
#pragma once

#include "CFibreInterfaceBase.h"

class CWinFibreInterface : public CFibreInterfaceBase {
 public:
  int GetAvailableDeviceList(device_info_t* pList, uint32_t* pInOutCount) override;
  bool OpenHostInterface() override;
};
