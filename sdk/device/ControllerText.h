// The controller version text: written with at most min(length, 32) wide
// characters, terminator included.
#pragma once

#include <cstdint>

namespace kvrx::ctrl {

inline constexpr uint32_t kVersionTextChars = 32;

inline void WriteVersionText(wchar_t* pText, uint32_t uiLength, const wchar_t* pSource) {
  const uint32_t uiRoom = uiLength < kVersionTextChars ? uiLength : kVersionTextChars;
  if (uiRoom == 0) return;
  uint32_t i = 0;
  for (; i + 1 < uiRoom && pSource[i] != L'\0'; ++i) pText[i] = pSource[i];
  pText[i] = L'\0';
}

}  // namespace kvrx::ctrl
