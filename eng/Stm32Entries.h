// What the controller-flash users share with the boot-loader entries.
#pragma once

#include <cstdint>
#include <functional>

#include "kavrixcore.h"

class CSTM32BootloaderIF;

namespace qelt {

// The VQ CMOS type exactly: its controller answers by plain receive.
constexpr auto kVqCmosType = static_cast<uint32_t>(KVRX_CAM_DEVICE_TYPE_VQCMOS);

// A boot-loader client for the handle's camera; -1 when its type cannot be read.
int WithBootLoader(int iHandle, const std::function<int(CSTM32BootloaderIF&)>& fn);
// A command code written to the controller's command port on device 98.
int WriteCommandPort(int iHandle, uint32_t uiCommand);

}  // namespace qelt

namespace qelt {

// The configuration image into page 31 of a VQ CMOS controller's flash:
// boot loader, erase, chunked write, Go; the Go result or a failure.
int ProgramVqConfigPage(int iHandle, const uint8_t* pImage, uint32_t uiSize);

}  // namespace qelt
