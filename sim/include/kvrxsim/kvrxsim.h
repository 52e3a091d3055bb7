// The simulated devices: everything a host backend or a test needs.
#pragma once

#include "kvrxsim/CameraCore.h"
#include "kvrxsim/Clock.h"
#include "kvrxsim/CoreLink.h"
#include "kvrxsim/DeviceConfig.h"
#include "kvrxsim/FaultInjector.h"
#include "kvrxsim/ImageStream.h"
#include "kvrxsim/Models.h"
#include "kvrxsim/NvContents.h"
#include "kvrxsim/PacketTrace.h"
#include "kvrxsim/SimBus.h"
#include "kvrxsim/SimDevice.h"
#include "kvrxsim/SimUsbDevice.h"
#include "kvrxsim/UsbProtocol.h"
#include "kvrxsim/UsbTypes.h"
