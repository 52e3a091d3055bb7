// The fibre pixel generator's configuration, as the host card's generator
// registers take it. Every field is 32 bits, in this order.
#pragma once

#include <cstdint>

struct pcie_patgen_config_ex_t {
  uint32_t uiWidth;  // pixels per line
  uint32_t uiHeight;
  uint32_t uiBitsPerPixel;
  uint32_t uiReserved1;
  uint32_t uiReserved2;
  uint32_t uiLineField;  // placed from bit 16 of the line format
  uint32_t uiModeA;
  uint32_t uiModeB;
  uint32_t uiValueA;
  uint32_t uiValueB;
  uint32_t bHDR;
  uint32_t uiMergeControl;  // the other bits of the merge control register
};
static_assert(sizeof(pcie_patgen_config_ex_t) == 48, "pcie_patgen_config_ex_t layout");
