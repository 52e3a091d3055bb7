// The simulated bus putting a long transfer into the host's buffer. A camera's
// bytes reach host memory by the controller's DMA, not by the host's core, so
// the simulator's copy of a frame should cost the host as little time as it
// can: long copies are cut into pieces that workers kept for the process copy
// side by side with the calling thread, with stores that do not read the
// host's buffer first, as a DMA engine writes it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvrxsim {

// Copies from this many bytes on are shared with the workers.
inline constexpr size_t kSharedCopyBytes = size_t{4} << 20;

// Copies length bytes from src to dst (the two do not overlap); returns when
// every byte is there.
void BusCopy(uint8_t* dst, const uint8_t* src, size_t length);

}  // namespace kvrxsim
