// The simulated camera models, one row each: identity, the capability record
// they report, the power-on facts the register file starts from and how their
// sensor behaves. A new model is one row (and its packer if it packs
// differently).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "kvrxsim/NvContents.h"
#include "kvrxsim/PixelPacker.h"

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
inline constexpr uint32_t kDeviceTypeMedvaleMv3 = 0x05000300;

// Product id of the Umbral CCD cameras; every other id (except 48, the VQ
// line) is a base camera.
inline constexpr uint16_t kUmbralProductId = 15;

enum class ControllerVariant { Talvik, Medvale };

// Where a sensor keeps the gain and black-level settings that the meta-data
// block reports.
enum class GainFields : uint8_t {
  Plain,             // gains in register 0x07, no black level
  GSense400,         // gains in 0x07, black level and black sun in 0x05/0x06
  GSenseCoarseFine,  // gains in 0x03/0xA3, coarse/fine levels in 0x05/0x06, black sun in 0x04/0xA5
  GSense6060,        // gains as GSenseCoarseFine, plain levels in 0x05/0x06
  Imx183,            // the sensor's own digital gain and black level registers
};

// What the FPGA's command port (register 0x11) talks to.
enum class CommandPort : uint8_t {
  None,
  Imx183,  // the sensor's registers: its test image, digital gain, black level
  Xtb,     // the XTB board's registers: its exposure register times the frame
};

// Revision limits: a behaviour that holds below a revision, never or always.
inline constexpr uint32_t kNever = 0;
inline constexpr uint32_t kAlways = 0xFFFFFFFFu;

// How a sensor behaves wherever it differs from the others. The default is
// the plain sensor with no dual gain.
struct SensorInfo {
  PixelSensor packer = PixelSensor::Generic;     // the pixel packer's layouts
  std::string_view metaModel = "KAVRIX CAMERA";  // model text of the meta-data block
  // Dual gain: the HDR modes, CONFIG's HDR bit and high-gain-only mode, and
  // two images per frame in HDR.
  bool hdr = false;
  // Dummy pixels sent as their own packed block per row, only when CONFIG
  // enables them (the others always send their pre and post dummies).
  bool switchedDummyPixels = false;
  bool dummyEverySecondRow = false;  // the dummy block comes with every second row only
  bool bothGainChannels = false;     // reads both gain channels unless high gain only
  bool ownBinningRegister = false;   // binning in BIN6060 (0xF3), not in CONFIG
  bool cms = false;                  // correlated multiple sampling (CONTROL bit 17)
  GainFields gainFields = GainFields::Plain;
  CommandPort commandPort = CommandPort::None;
  // FPGA revisions: image reads in steps of 4 bytes (else 16); the row scan
  // time of the capability record (else a fixed 10 us); exposure counted in
  // double rows while HDR is on.
  uint32_t fineReadsBelowRevision = kNever;
  uint32_t ownRowTimeBelowRevision = kNever;
  uint32_t hdrDoubleRowsBelowRevision = kNever;
  // The merge calibration block the non-volatile storage leaves the factory
  // with (NvContents.h); null: none.
  MergeCalibration (*factoryCalibration)() = nullptr;
};

// One camera model. Rows are written with designated initialisers; a field
// left out takes the default below.
struct ModelInfo {
  std::string_view name;           // as written in KVRX_SIMULATION
  std::string_view productString;  // iProduct string and friendly name
  std::string_view serialPrefix;   // default serials are prefix + 4 digits
  uint16_t productId = 0;
  uint16_t bcdUsb = 0x0300;  // 0x0300: SuperSpeed, host speed 2
  // Capability record.
  uint32_t recordVersion = 2;  // 1: 58 bytes, meta size 156; 2: 74 bytes
  uint32_t deviceType = 0;
  uint32_t maxWidth = 0;
  uint32_t maxHeight = 0;
  uint32_t pixelDepths = 0;                // bit n-1 set: n-bit pixels
  std::span<const uint32_t> binningTable;  // entries x << 16 | y, sent little-endian
  uint32_t blackLevelMax = 0;
  uint32_t blackSunMax = 0;
  uint32_t lowGainTableSize = 0;
  uint32_t highGainTableSize = 0;
  uint32_t rowScanTimeNs = 10000;
  uint32_t rowDummyPixels = 0;  // pre << 16 | post
  bool horizontallyInvertible = true;
  bool verticallyInvertible = true;
  uint32_t extensionWord = 0;   // version 2
  uint32_t firstCount = 0;      // version 2
  uint32_t secondCount = 0;     // version 2
  uint32_t metaDataSize = 384;  // version 2 (version 1 implies 156)
  // Versions and power-on facts.
  std::array<uint8_t, 4> firmware{};  // reply of [0x02,0x0A]
  uint32_t fpgaRevision = 0;          // register 0x00
  uint32_t sensorFpgaRevision = 0;    // register 0x73
  ControllerVariant controller = ControllerVariant::Talvik;
  uint32_t controllerVersion = 0;  // Talvik: registers 14/15; Medvale: register 0
  // The controller's STM32 boot loader, entered through its command port: the
  // Get Version byte and the Get ID product id; version 0: the controller has none.
  uint8_t bootLoaderVersion = 0;
  uint16_t bootLoaderProductId = 0;
  uint32_t depthCode = 11;           // CONFIG bits 0-3: bits per pixel - 1
  bool backsideIlluminated = false;  // CONFIG bit 0x20000000
  uint32_t nvStorageSize = 4096;     // bytes, reply of [0x02,0x10]
  // Umbral CCDs: the pixel timing (TPC_SELECT, 0x10) and vertical delays
  // (0x87 to 0x8A) they start with.
  uint32_t tpcSelect = 0;
  std::array<uint32_t, 4> verticalDelays{};
  SensorInfo sensor;
};

std::span<const ModelInfo> AllModels();
const ModelInfo* FindModel(std::string_view name);
// The behaviour of the sensor a device type names (the capability record's
// type, which an entry may set with type=): the plain sensor for a type no
// model has.
const SensorInfo& SensorFor(uint32_t deviceType);

}  // namespace kvrxsim
