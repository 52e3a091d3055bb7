// The meta-data block the camera puts in front of every frame, written field
// by field from the block layouts (versions 1, 2 and 4; all fields
// big-endian). The block version follows the block size the camera reports in
// its capability record: 156 bytes version 1, 246 version 2, 384 version 4.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvrxsim {

struct MetaBlockFields {
  std::string model;   // at most 40 bytes are sent
  std::string serial;  // at most 24 bytes are sent
  uint32_t firmware = 0;
  uint32_t timeOfDayMs = 0;  // capture time (the date is fixed)
  uint8_t sensorBits = 12;
  uint8_t dataBits = 12;
  uint16_t horizontalPixels = 0;
  uint16_t verticalPixels = 0;
  uint32_t exposure10us = 0;
  int16_t sensorColdTemp = 0;  // tenths of a degree
  int16_t sensorTemp = 0;      // raw sensor reading
  int16_t setPoint = 0;        // tenths of a degree (versions 2 and later)
  int16_t baseTemp = 0;        // degrees (versions 2 and later)
  int16_t fpgaTemp = 0;        // degrees (versions 2 and later)
  uint8_t globalGain = 0;
  uint8_t ldrGain = 0;
  uint8_t hdrGain = 0;
  uint32_t blackLevel = 0;  // low gain (the only one of version 1)
  uint16_t blackSun = 0;
  uint32_t blackLevelHigh = 0;  // versions 2 and later
  uint16_t blackSunHigh = 0;
  uint8_t postRowRefPixels = 0;
  uint8_t preRowRefPixels = 0;
  uint8_t controlBlock = 0;
  uint16_t hBin = 1;
  uint16_t vBin = 1;
  uint16_t startRow = 0;
  uint16_t startColumn = 0;
  uint16_t stopRow = 0;  // inclusive
  uint16_t stopColumn = 0;
  uint16_t frameNumber = 0;
  uint16_t preRefRows = 0;
  uint16_t postRefRows = 0;
  uint8_t dataChannels = 1;
  uint8_t controlBlock2 = 0;              // versions 2 and later
  bool correlatedMultipleSample = false;  // version 4 only
  uint8_t pixelFormat = 0;                // version 4 trailer
};

inline constexpr uint8_t kControlBlockHdr = 0x20;
inline constexpr uint8_t kControlBlockHScanInverted = 0x04;
inline constexpr uint8_t kControlBlockVScanInverted = 0x02;
inline constexpr uint8_t kControlBlock2BackSide = 0x80;

// The block version for a block of this many bytes.
uint32_t MetaBlockVersion(uint32_t length);
// A block of exactly length bytes (the fields a short block has no room for
// are left out; bytes beyond the layout are zero).
std::vector<uint8_t> WriteMetaBlock(const MetaBlockFields& fields, uint32_t length);

}  // namespace kvrxsim
