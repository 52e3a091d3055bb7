// The simulated camera models: identity on the bus, the capability record they
// report and the power-on facts the register file starts from.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kvrxsim {

// Device type codes of the capability record.
inline constexpr uint32_t kDeviceTypeGSense400 = 0x01000400;
inline constexpr uint32_t kDeviceTypeGSense2020 = 0x01002020;
inline constexpr uint32_t kDeviceTypeGSense4040 = 0x01004040;
inline constexpr uint32_t kDeviceTypeGSense6060 = 0x01006060;
inline constexpr uint32_t kDeviceTypeCcd4320 = 0x03004320;
inline constexpr uint32_t kDeviceTypeCcd230_42 = 0x03023042;
inline constexpr uint32_t kDeviceTypeCcd230_84 = 0x03023084;
inline constexpr uint32_t kDeviceTypeImx183 = 0x04000183;
inline constexpr uint32_t kDeviceTypeXtb = 0x04000F1F;

// The maker's vendor id on the simulated bus (any value; a scenario may set
// another with vid=).
inline constexpr uint16_t kSimVendorId = 0x2C9A;
// Product id of the Umbral CCD cameras; every other id (except 48, the VQ
// line) is a base camera.
inline constexpr uint16_t kUmbralProductId = 15;

enum class ControllerVariant { Talvik, Medvale };

struct ModelInfo {
  std::string_view name;           // as written in KVRX_SIMULATION
  std::string_view productString;  // iProduct string and friendly name
  std::string_view serialPrefix;   // default serials are prefix + 4 digits
  uint16_t productId;
  uint16_t bcdUsb;  // 0x0300: SuperSpeed, host speed 2
  // Capability record.
  uint32_t recordVersion;  // 1: 58 bytes, meta size 156; 2: 74 bytes
  uint32_t deviceType;
  uint32_t maxWidth;
  uint32_t maxHeight;
  uint32_t pixelDepths;                    // bit n-1 set: n-bit pixels
  std::span<const uint32_t> binningTable;  // entries x << 16 | y, sent little-endian
  uint32_t blackLevelMax;
  uint32_t blackSunMax;
  uint32_t lowGainTableSize;
  uint32_t highGainTableSize;
  uint32_t rowScanTimeNs;
  uint32_t rowDummyPixels;  // pre << 16 | post
  bool horizontallyInvertible;
  bool verticallyInvertible;
  uint32_t extensionWord;  // version 2
  uint32_t firstCount;     // version 2
  uint32_t secondCount;    // version 2
  uint32_t metaDataSize;   // version 2 (version 1 implies 156)
  // Versions and power-on facts.
  std::array<uint8_t, 4> firmware;  // reply of [0x02,0x0A]
  uint32_t fpgaRevision;            // register 0x00
  uint32_t sensorFpgaRevision;      // register 0x73
  ControllerVariant controller;
  uint32_t controllerVersion;  // Talvik: registers 14/15; Medvale: register 0
  uint32_t depthCode;          // CONFIG bits 0-3: bits per pixel - 1
  bool backsideIlluminated;    // CONFIG bit 0x20000000
  uint32_t nvStorageSize;      // bytes, reply of [0x02,0x10]
};

std::span<const ModelInfo> AllModels();
const ModelInfo* FindModel(std::string_view name);

}  // namespace kvrxsim
