/*
 * Follows the shutter through control writes and merges the auxiliary input levels into a stored
 * status word.
 */
#include "kvrxsim/PeripheralBoard.h"

namespace kvrxsim {

void PeripheralBoard::OnControlWrite(uint32_t control) {
  const bool open = (control & kShutterOverride) != 0 && (control & kShutterOpen) != 0;
  // exchange returns the previous state, so repeating an open command does not count a second
  // opening.
  if (open && !m_shutterOpen.exchange(true)) {
    ++m_shutterOpenings;
  } else if (!open) {
    m_shutterOpen.store(false);
  }
}

uint32_t PeripheralBoard::Status1(uint32_t stored) const {
  const uint32_t mask = fpga::kStatus1AuxInMask << kAuxInputShift;
  return (stored & ~mask) | (uint32_t{AuxInputLevels()} << kAuxInputShift);
}

}  // namespace kvrxsim
