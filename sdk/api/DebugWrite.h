// The API side of the log, for the C API frame: lines at the API's levels
// (1 error, 2 warning, 4 info, 16 debug, 32 trace) exactly as KVRXDebug_Write
// writes them. Test DebugPasses before building costly arguments.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace kvrx {

// True when KVRXDebug_Write would write a line of this level.
bool DebugPasses(uint32_t uiLevel);

// KVRXDebug_Write with an argument list.
void DebugWriteV(uint32_t uiLevel, const wchar_t* pFormat, va_list args);

}  // namespace kvrx
