/*
 * Resolves a device type to its sensor traits, derives the image read granularity from them and
 * the FPGA revision, and formats narrow text into bounded wide buffers.
 */
#include "DeviceHelpers.h"

#include "CCamCapabilities.h"
#include "CFPGADevice.h"
#include "SensorTraits.h"
#include "kavrixcore.h"

namespace {

constexpr uint32_t kGranularityFine = 4;
constexpr uint32_t kGranularityDefault = 16;

}  // namespace

namespace kvrx {

uint32_t FormatAsciiToWide(wchar_t* pDest, uint32_t uiChars, const char* pFormat, ...) {
  if (pDest == nullptr || uiChars == 0) return 0;
  char text[128];
  va_list args;
  va_start(args, pFormat);
  const int iLength = std::vsnprintf(text, sizeof(text), pFormat, args);
  va_end(args);
  uint32_t uiCopy = iLength > 0 ? static_cast<uint32_t>(iLength) : 0;
  // vsnprintf returns the length of the uncut text: a 200-character result leaves 127 characters
  // in text, so the count is held to that before it is used as an index.
  if (uiCopy >= sizeof(text)) uiCopy = sizeof(text) - 1;
  if (uiCopy > uiChars - 1) uiCopy = uiChars - 1;
  // Going through unsigned char keeps a byte above 0x7F from turning negative where char is
  // signed.
  for (uint32_t i = 0; i < uiCopy; ++i) pDest[i] = static_cast<unsigned char>(text[i]);
  pDest[uiCopy] = L'\0';
  return uiCopy;
}

// The read granularity of the image pipe for a device type and FPGA revision.
uint32_t ImageReadGranularity(uint32_t uiDeviceType, uint32_t uiFpgaRevision) {
  const uint32_t uiRevision = uiFpgaRevision & CFPGADevice::KVRX_FPGA_FIRMWARE_REV_MASK;
  if (TraitsOf(uiDeviceType).fineReadGranularity.Applies(true, uiRevision)) return kGranularityFine;
  return kGranularityDefault;
}

const SensorTraits& Traits(const CCamCapabilities& caps) { return TraitsOf(caps.CapGetDeviceType()); }

}  // namespace kvrx
