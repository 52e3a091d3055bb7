// Small helpers of the camera object: a scoped hold of a CMutexAL_dll and
// bounded wide-text formatting.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <cstdio>

#include "CMutexAL_dll.h"

class CCamCapabilities;

namespace kvrx {

struct SensorTraits;

// The sensor facts of the camera's device type.
const SensorTraits& Traits(const CCamCapabilities& caps);

// Holds a CMutexAL_dll for a scope.
class MutexHold {
 public:
  explicit MutexHold(CMutexAL_dll& mutex) : m_Mutex(mutex), m_bHeld(mutex.lock()) {}
  ~MutexHold() { Release(); }
  MutexHold(const MutexHold&) = delete;
  MutexHold& operator=(const MutexHold&) = delete;
  void Release() {
    if (m_bHeld) m_Mutex.unlock();
    m_bHeld = false;
  }

 private:
  CMutexAL_dll& m_Mutex;
  bool m_bHeld;
};

// Formats an ASCII text (narrow printf format) into a wide buffer of
// uiChars characters, cut to fit and always terminated when uiChars > 0.
// Returns the characters written, without the terminator.
uint32_t FormatAsciiToWide(wchar_t* pDest, uint32_t uiChars, const char* pFormat, ...)
    __attribute__((format(printf, 3, 4)));

// Bytes per image read of the transport: 4 for the GSENSE400 below FPGA
// revision 256 and the GSENSE2020 up to revision 14, 16 otherwise. Bit 31 of
// the revision is not part of the revision number.
uint32_t ImageReadGranularity(uint32_t uiDeviceType, uint32_t uiFpgaRevision);

}  // namespace kvrx
