// The process clock for the libraries built on kavrixcore: their pauses and
// tick counts follow the same replaceable clock as the SDK's own, so a test's
// virtual clock runs their time-outs too.
#pragma once

#include <cstdint>

#include "kavrixcore.h"

namespace kvrx {

// Milliseconds since an arbitrary start; never goes back.
KVRX_API uint64_t ProcessClockMs();
// Suspends the calling thread for ms milliseconds of the process clock.
KVRX_API void ProcessClockSleep(uint32_t ms);
// Gives other threads a turn inside a polling loop (a virtual clock counts it
// as 1 ms, so a poll that is never answered still reaches its time-out).
KVRX_API void ProcessClockYield();

}  // namespace kvrx
