// Division of 32-bit numbers by one divisor as a multiply and two shifts
// (Granlund and Montgomery, "Division by invariant integers using
// multiplication"): the quotient is the truncated one for every numerator
// and every divisor from 1, and a loop of them vectorizes where a loop of
// divisions does not.
#pragma once

#include <cstdint>

namespace kvrx {

class DivideByMultiply {
 public:
  explicit constexpr DivideByMultiply(uint32_t divisor) {
    // l = ceil(log2(divisor)); m = floor(2^32 (2^l - d) / d) + 1 fits 32 bits.
    uint32_t l = 0;
    while (l < 32 && (uint64_t{1} << l) < divisor) ++l;
    const uint64_t d = divisor == 0 ? 1 : divisor;
    m_Multiplier = static_cast<uint32_t>((((uint64_t{1} << l) - d) << 32) / d + 1);
    m_Shift1 = l == 0 ? 0 : 1;
    m_Shift2 = l == 0 ? 0 : l - 1;
  }
  constexpr uint32_t operator()(uint32_t n) const {
    const auto t = static_cast<uint32_t>((uint64_t{m_Multiplier} * n) >> 32);
    return (t + ((n - t) >> m_Shift1)) >> m_Shift2;
  }
  // For vector forms of the same steps.
  constexpr uint32_t Multiplier() const { return m_Multiplier; }
  constexpr uint32_t Shift1() const { return m_Shift1; }
  constexpr uint32_t Shift2() const { return m_Shift2; }

 private:
  uint32_t m_Multiplier = 1;
  uint32_t m_Shift1 = 0;
  uint32_t m_Shift2 = 0;
};

}  // namespace kvrx
