/*
 * Holds the constant table of simulated camera models and looks rows up by name or device type.
 * Rows are built at compile time: Umbral fills in what its family shares, Renamed makes a second
 * product from a finished row, and each sensor family's differences sit in a SensorInfo copied
 * into the row. The rest of the simulator asks SensorFor for those differences, so a new sensor
 * behaviour is mostly a matter of table data. Nothing here changes at run time, so the lookups
 * need no lock.
 */
#include "kvrxsim/Models.h"

#include <array>

namespace kvrxsim {
namespace {

// The x factor goes in the upper 16 bits and y in the lower 16, so Bin(2, 4) is 0x00020004 and
// differs from Bin(4, 2).
constexpr uint32_t Bin(uint32_t x, uint32_t y) { return x << 16 | y; }
constexpr uint32_t kBinningAll = 0xFFFFFFFFu;
// Bit n - 1 stands for a depth of n bits: 12 bits is bit 11 and 16 bits is bit 15. The depthCode
// fields below count the same way, so 15 means 16 bits, and its bit should be present in the row's
// pixelDepths.
constexpr uint32_t kDepth12 = 1u << 11;
constexpr uint32_t kDepth16 = 1u << 15;

constexpr std::array<uint32_t, 2> kBinG400 = {Bin(1, 1), Bin(2, 2)};
constexpr std::array<uint32_t, 1> kBinAll = {kBinningAll};
constexpr std::array<uint32_t, 4> kBinG4040 = {Bin(1, 1), Bin(2, 2), Bin(4, 4), Bin(2, 4)};
constexpr std::array<uint32_t, 6> kBinCcd = {Bin(1, 1), Bin(2, 2), Bin(4, 4), Bin(8, 8), Bin(1, 2), Bin(2, 1)};
constexpr std::array<uint32_t, 3> kBinImx183 = {Bin(1, 1), Bin(2, 2), Bin(3, 3)};
// An empty table, for models that list no binning mode at all.
constexpr std::array<uint32_t, 0> kBinNone = {};

// How each sensor family behaves where it differs from the plain sensor.
constexpr SensorInfo kGSense400Sensor{
    .packer = PixelSensor::GSense400,
    .metaModel = "TALVIK ZT400",
    .hdr = true,
    .switchedDummyPixels = true,
    .dummyEverySecondRow = true,
    .gainFields = GainFields::GSense400,
    .fineReadsBelowRevision = 256,
    .ownRowTimeBelowRevision = 13,
    .hdrDoubleRowsBelowRevision = 16,
    .factoryCalibration = GSense400Calibration,
};
// The revision limits are exclusive. With fineReadsBelowRevision at 15, ImageReadGranularity gives
// 4-byte steps for revision 14 and 16-byte steps from revision 15 on.
constexpr SensorInfo kGSense2020Sensor{
    .packer = PixelSensor::GSense2020,
    .metaModel = "TALVIK ZT2020",
    .hdr = true,
    .cms = true,
    .gainFields = GainFields::GSenseCoarseFine,
    .fineReadsBelowRevision = 15,
    .ownRowTimeBelowRevision = kAlways,
    .factoryCalibration = GSense2020Calibration,
};
// With switchedDummyPixels set, PlanFrame drops the dummy pixels before a row and keeps those
// after it only while the configuration register enables them. For the word 0x00000008 that is 8
// trailing pixels when enabled and none otherwise.
constexpr SensorInfo kGSense4040Sensor{
    .packer = PixelSensor::GSense4040,
    .metaModel = "TALVIK ZT4040",
    .hdr = true,
    .switchedDummyPixels = true,
    .bothGainChannels = true,
    .gainFields = GainFields::GSenseCoarseFine,
    .ownRowTimeBelowRevision = 38,
    .factoryCalibration = GSense4040Calibration,
};
// This family has its own gainFields value because SetGainFields passes its black-level codes on
// as they are, without the coarse and fine conversion of the other two GSENSE parts that use the
// same registers.
constexpr SensorInfo kGSense6060Sensor{
    .packer = PixelSensor::GSense6060,
    .metaModel = "TALVIK ZT6060",
    .hdr = true,
    .ownBinningRegister = true,
    .gainFields = GainFields::GSense6060,
    .factoryCalibration = GSense6060Calibration,
};
// The command port also decides where the test image comes from: for this one ContentOf reads the
// sensor's own test mode and ignores the FPGA's test bits. SetGainFields likewise takes gain and
// black level from the sensor's settings, not from FPGA registers.
constexpr SensorInfo kImx183Sensor{
    .packer = PixelSensor::IMX183,
    .metaModel = "KAVRIX IMX183",
    .gainFields = GainFields::Imx183,
    .commandPort = CommandPort::Imx183,
    .ownRowTimeBelowRevision = kAlways,
};
// No packer and no meta-data model text are given, so both stay at the SensorInfo defaults.
constexpr SensorInfo kXtbSensor{
    .commandPort = CommandPort::Xtb,
    .ownRowTimeBelowRevision = kAlways,
};
// The view does not own its text, so pass a string literal or something else that lives as long as
// the table.
constexpr SensorInfo UmbralSensor(std::string_view metaModel) {
  return SensorInfo{.packer = PixelSensor::Umbral, .metaModel = metaModel};
}

// What every Umbral CCD camera shares; the row gives the rest.
constexpr ModelInfo Umbral(ModelInfo m) {
  // These assignments come after the row is filled in and replace whatever it set for the same
  // fields. A camera that needs its own value for one of them has to change it on the result of
  // this call, as Renamed does for the names.
  m.productId = kUmbralProductId;
  m.pixelDepths = kDepth16;
  m.binningTable = kBinCcd;
  m.firmware = {2, 3, 0, 7};
  m.fpgaRevision = 0x00000021;
  m.controllerVersion = 0x0201;
  m.depthCode = 15;
  return m;
}

// The same camera sold under another name.
constexpr ModelInfo Renamed(ModelInfo m, std::string_view name, std::string_view productString,
                            std::string_view serialPrefix) {
  // Device type, product id and sensor stay as they were. Code that looks a camera up by device
  // type therefore cannot tell the two apart; only the name and the strings do.
  m.name = name;
  m.productString = productString;
  m.serialPrefix = serialPrefix;
  return m;
}

// The black-level, black-sun and gain-table words differ from each other and
// between models, so a host that takes one for another reads a wrong number;
// so do the bytes of the CCDs' timing registers, so that a host that reads a
// wrong field computes a wrong transfer time-out (the bits around the pixel
// clock code give a different clock if read one bit off).
constexpr ModelInfo kCcd230_84 = Umbral({
    .name = "ccd230-84",
    .productString = "Kavrix Umbral CCD230-84",
    .serialPrefix = "C23084-",
    .deviceType = kDeviceTypeCcd230_84,
    .maxWidth = 4096,
    .maxHeight = 4096,
    .blackLevelMax = 0xFFFE,
    .lowGainTableSize = 5,
    .highGainTableSize = 3,
    .tpcSelect = 0x33A36E04,  // 48 MHz, 5 clocks per pixel, 10 us row delay
    .verticalDelays = {0x2208150B, 0x0F1B0316, 0x2906120D, 0x1A0C2401},
    .sensor = UmbralSensor("UMBRAL CCD230-84"),
});

// The size must match the number of rows. Too many rows fail to compile, but too few leave a
// default row at the end, which the lookups would then search as if it were a camera. Fields a row
// leaves out take the ModelInfo defaults.
constexpr std::array<ModelInfo, 11> kModels = {{
    {
        .name = "gsense400",
        .productString = "Kavrix GSENSE400",
        .serialPrefix = "G400-",
        .productId = 0x0400,
        .bcdUsb = 0x0200,
        .recordVersion = 1,
        .deviceType = kDeviceTypeGSense400,
        .maxWidth = 2048,
        .maxHeight = 2048,
        .pixelDepths = kDepth12 | kDepth16,
        .binningTable = kBinG400,
        .blackLevelMax = 0x3FFF,
        .blackSunMax = 63,
        .lowGainTableSize = 8,
        .highGainTableSize = 4,
        .rowDummyPixels = 0x00000003,
        .metaDataSize = 156,
        .firmware = {1, 11, 0, 200},
        .fpgaRevision = 0x00000010,
        .controllerVersion = 0x0102,
        .nvStorageSize = 2048,
        .sensor = kGSense400Sensor,
    },
    {
        .name = "gsense2020",
        .productString = "Kavrix GSENSE2020",
        .serialPrefix = "G2020-",
        .productId = 0x2020,
        .deviceType = kDeviceTypeGSense2020,
        .maxWidth = 2048,
        .maxHeight = 2048,
        .pixelDepths = kDepth12 | kDepth16,
        .binningTable = kBinAll,
        .blackLevelMax = 0x7FFF,
        .blackSunMax = 127,
        .lowGainTableSize = 9,
        .highGainTableSize = 5,
        .metaDataSize = 246,
        .firmware = {1, 12, 0, 10},
        .fpgaRevision = 0x0000000F,
        .sensorFpgaRevision = 0x00000005,
        .controllerVersion = 0x0103,
        .sensor = kGSense2020Sensor,
    },
    {
        .name = "gsense4040",
        .productString = "Kavrix GSENSE4040",
        .serialPrefix = "G4040-",
        .productId = 0x4040,
        .deviceType = kDeviceTypeGSense4040,
        .maxWidth = 4096,
        .maxHeight = 4096,
        .pixelDepths = kDepth12 | kDepth16,
        .binningTable = kBinG4040,
        .blackLevelMax = 0x1FFFF,
        .blackSunMax = 255,
        .lowGainTableSize = 10,
        .highGainTableSize = 6,
        .rowScanTimeNs = 14000,
        .rowDummyPixels = 0x00000008,
        .firmware = {1, 14, 2, 3},
        .fpgaRevision = 0x0000002A,
        .controllerVersion = 0x0104,
        .nvStorageSize = 8192,
        .sensor = kGSense4040Sensor,
    },
    {
        .name = "gsense6060",
        .productString = "Kavrix GSENSE6060",
        .serialPrefix = "G6060-",
        .productId = 0x6060,
        .deviceType = kDeviceTypeGSense6060,
        .maxWidth = 6144,
        .maxHeight = 6144,
        .pixelDepths = kDepth12 | kDepth16,
        .binningTable = kBinAll,
        .blackLevelMax = 0xFFFFF,
        .blackSunMax = 31,
        .lowGainTableSize = 11,
        .highGainTableSize = 7,
        .rowScanTimeNs = 20000,
        .firmware = {1, 15, 0, 1},
        .fpgaRevision = 0x00000005,
        .sensorFpgaRevision = 0x00000005,
        .controllerVersion = 0x0104,
        .nvStorageSize = 16384,
        .sensor = kGSense6060Sensor,
    },
    Umbral({
        .name = "ccd230-42",
        .productString = "Kavrix Umbral CCD230-42",
        .serialPrefix = "C23042-",
        .deviceType = kDeviceTypeCcd230_42,
        .maxWidth = 2048,
        .maxHeight = 2048,
        .blackLevelMax = 0xFFFF,
        .lowGainTableSize = 4,
        .highGainTableSize = 2,
        .tpcSelect = 0x2B695C02,  // 48 MHz, 3 clocks per pixel, 6 us row delay
        .verticalDelays = {0x0C1F0305, 0x170A2611, 0x04190E21, 0x1D08132A},
        .sensor = UmbralSensor("UMBRAL CCD230-42"),
    }),
    kCcd230_84,
    Umbral({
        .name = "ccd4320",
        .productString = "Kavrix Umbral CCD4320",
        .serialPrefix = "C4320-",
        .deviceType = kDeviceTypeCcd4320,
        .maxWidth = 2048,
        .maxHeight = 2048,
        .blackLevelMax = 0xFFFD,
        .lowGainTableSize = 6,
        .highGainTableSize = 1,
        .tpcSelect = 0x2538D201,  // 48 MHz, 2 clocks per pixel, 3 us row delay
        .verticalDelays = {0x05110A1E, 0x14020C27, 0x0B180F06, 0x231D0913},
        .sensor = UmbralSensor("UMBRAL CCD4320"),
    }),
    {
        .name = "imx183",
        .productString = "Kavrix IMX183",
        .serialPrefix = "X183-",
        .productId = 0x0183,
        .deviceType = kDeviceTypeImx183,
        .maxWidth = 5472,
        .maxHeight = 3648,
        .pixelDepths = kDepth12 | kDepth16,
        .binningTable = kBinImx183,
        .blackLevelMax = 0xFF,
        .blackSunMax = 15,
        .lowGainTableSize = 12,
        .highGainTableSize = 3,
        .verticallyInvertible = false,
        .firmware = {1, 12, 1, 0},
        .fpgaRevision = 0x00000007,
        .controllerVersion = 0x0102,
        .depthCode = 15,  // starts with 16-bit pixels, the only ones its frames are unpacked from
        .nvStorageSize = 1024,
        .sensor = kImx183Sensor,
    },
    // The Umbral camera with its usual sensor.
    Renamed(kCcd230_84, "umbral", "Kavrix Umbral", "UMB-"),
    {
        .name = "xtb",
        .productString = "Kavrix XTB",
        .serialPrefix = "XTB-",
        .productId = 0x0F1F,
        .recordVersion = 1,
        .deviceType = kDeviceTypeXtb,
        .maxWidth = 1024,
        .maxHeight = 1024,
        .pixelDepths = kDepth16,
        .binningTable = kBinNone,
        .blackLevelMax = 0x3FF,
        .blackSunMax = 7,
        .lowGainTableSize = 3,
        .highGainTableSize = 2,
        .rowScanTimeNs = 75,
        .horizontallyInvertible = false,
        .verticallyInvertible = false,
        .metaDataSize = 156,
        .firmware = {1, 10, 0, 0},
        .fpgaRevision = 0x00000003,
        .controllerVersion = 0x0101,
        .depthCode = 15,
        .sensor = kXtbSensor,
    },
    // A Medvale-board camera: its controller takes the 32-bit command port and
    // has a boot loader of its own make, unlike the VQ line's.
    {
        .name = "medvale",
        .productString = "Kavrix Medvale MV3",
        .serialPrefix = "MV3-",
        .productId = 0x0503,
        .deviceType = kDeviceTypeMedvaleMv3,
        .maxWidth = 1600,
        .maxHeight = 1200,
        .pixelDepths = kDepth16,
        .binningTable = kBinNone,
        .blackLevelMax = 0xFFF,
        .blackSunMax = 47,
        .lowGainTableSize = 7,
        .highGainTableSize = 5,
        .firmware = {1, 13, 0, 4},
        .fpgaRevision = 0x00000009,
        .controller = ControllerVariant::Medvale,
        .controllerVersion = 0x00030002,
        .bootLoaderVersion = 0x22,
        .bootLoaderProductId = 0x0413,
        .depthCode = 15,
    },
}};

// Stands in for device types that no row has, so SensorFor can return a reference in every case.
constexpr SensorInfo kPlainSensor{};

}  // namespace

// The span refers to the constant table and stays valid for the life of the program.
std::span<const ModelInfo> AllModels() { return kModels; }

// The name must match exactly, including case: "umbral" is found and "Umbral" is not. The caller
// must check for null, which means an unknown name. A pointer that is returned refers to the table
// and must not be freed.
const ModelInfo* FindModel(std::string_view name) {
  for (const ModelInfo& m : kModels) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

// The first row with the device type wins. The ccd230-84 and umbral rows share one type, which
// works because Renamed leaves the sensor alone. If two rows with one type had different sensors,
// the later one would never be reached. An unknown type gets the plain sensor, not an error.
const SensorInfo& SensorFor(uint32_t deviceType) {
  for (const ModelInfo& m : kModels) {
    if (m.deviceType == deviceType) return m.sensor;
  }
  return kPlainSensor;
}

}  // namespace kvrxsim
