// The raw-frame receive shared by the entries that take one frame from the
// camera (the video frame and the stacking entries).
#pragma once

#include <cstdint>

namespace kvrx {

// Receives one raw frame into pFrameData (capacity in *pSize, bytes received
// out); gives the reservation back while it waits. Bytes received, or a
// negative code.
int FSTATIC_DoReceiveRawFrame(int iHandle, uint8_t* pFrameData, uint32_t* pSize, uint32_t uiTimeoutMS);

}  // namespace kvrx
