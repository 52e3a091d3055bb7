// The camera's wire protocol as the camera itself knows it: the devices a
// command packet addresses, the command processor's query and action codes and
// the FPGA register file with its bit fields, whatever link carries the
// packets (each front end's own header holds its link's numbers). Everything
// in the core that reads or writes a protocol number takes it from here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kvrxsim {

namespace protocol {

// ---- Command packets --------------------------------------------------------

// Devices inside the camera. Byte 0 of a packet is id << 1 | 1 for a read and
// id << 1 for a write; multi-byte numbers after it are big-endian.
inline constexpr uint8_t kDeviceCommandProcessor = 0x01;
inline constexpr uint8_t kDeviceFpga = 0x31;
inline constexpr uint8_t kDeviceDacA = 0x4C;
inline constexpr uint8_t kDeviceDacB = 0x4D;
inline constexpr uint8_t kDeviceEeprom = 0x50;       // FX3 configuration EEPROM
inline constexpr uint8_t kDeviceSerialStore = 0x58;  // USB serial-number descriptor
inline constexpr uint8_t kDeviceController = 0x62;   // thermal controller board
inline constexpr uint8_t kDeviceSpiBridge = 0x32;    // SPI bridge to the configuration flashes
// The HSM and VSM timing devices, 0xF5 and 0xF6: their ids do not fit the
// seven address bits, so their write bytes are 0xEA and 0xEC (no reads).
inline constexpr uint8_t kWriteHsmTiming = 0xEA;
inline constexpr uint8_t kWriteVsmTiming = 0xEC;

constexpr uint8_t ReadByte(uint8_t device) { return static_cast<uint8_t>(device << 1 | 1); }
constexpr uint8_t WriteByte(uint8_t device) { return static_cast<uint8_t>(device << 1); }
constexpr bool IsWriteByte(uint8_t byte0) { return (byte0 & 1) == 0; }

// The command processor is addressed by its own two first bytes instead.
inline constexpr uint8_t kActionByte = 0x01;  // [0x01, action, arguments]
inline constexpr uint8_t kQueryByte = 0x02;   // [0x02, query, arguments]: returns data

enum class Query : uint8_t {
  CapabilityLength = 0x02,
  Capabilities = 0x03,
  ModeCount = 0x04,
  Mode = 0x05,  // BE32 mode
  FirmwareVersion = 0x0A,
  ModeRegisterCount = 0x0B,  // BE32 mode
  ModeRegister = 0x0C,       // BE32 mode, BE32 index
  StartupRegisterCount = 0x0D,
  StartupRegister = 0x0E,  // BE32 index
  ConfigurationLength = 0x0F,
  NvInfo = 0x10,
  NvRead = 0x12,  // BE32 offset, BE32 length
  BinningTable = 0x14,
  FriendlyNameLength = 0x15,
  FriendlyName = 0x16,
  SerialLength = 0x17,
  Serial = 0x18,
  GpsState = 0x1A,
  ConfigurationOffset = 0x1B,
  TransactionCount = 0x1C,
};

enum class Action : uint8_t {
  SelectMode = 0x05,        // BE32 mode; reply BE32 0 accepted, 1 refused
  ResetImagePath = 0x0B,    // reply BE32 0
  NvWrite = 0x11,           // BE32 offset, BE32 length, data
  GainNotification = 0x19,  // BE32 gain
  SoftReboot = 0xFE,
};

// Register packets: read [byte 0, register], write [byte 0, register, BE32 value].
inline constexpr size_t kRegisterReadBytes = 2;
inline constexpr size_t kRegisterWriteBytes = 6;
inline constexpr size_t kRegisterValueAt = 2;

// DAC read: [byte 0, (register | 8) << 1, 0, 0]; the shifted bit 3 marks it.
inline constexpr size_t kDacReadBytes = 4;
inline constexpr uint8_t kDacReadFlag = 0x10;
inline constexpr uint8_t kDacRegisterMask = 0x07;
inline constexpr size_t kDacRegisters = 8;

// Store packets (EEPROM, serial store): [byte 0, BE32 address, BE32 length]
// and, for a write, at most one page of data that wraps inside its page.
inline constexpr size_t kStoreHeaderBytes = 9;
inline constexpr uint32_t kPageSize = 256;

// The controller's STM32 boot loader at its bus address 0x56: frames in as
// [0xAC, protocol bytes], its output fetched by [0xAD, count - 1].
inline constexpr uint8_t kDeviceBootLoader = 0x56;
inline constexpr size_t kBootLoaderReadBytes = 2;
// The 32-bit controller register that takes command codes (Medvale packets),
// and the code that hands the controller to its boot loader.
inline constexpr uint32_t kControllerCommandPort = 0xFFFFFF00u;
inline constexpr uint32_t kCommandEnterBootLoader = 0x80000001u;

}  // namespace protocol

// ---- FPGA register file (device 0x31) ----------------------------------------

namespace fpga {

inline constexpr size_t kRegisterCount = 256;

inline constexpr uint8_t kRegRevision = 0x00;
inline constexpr uint8_t kRegSensor1 = 0x01;  // 0x01-0x08 mirror the sensor's registers
inline constexpr uint8_t kRegSensor7 = 0x07;
inline constexpr uint8_t kRegControl = 0x09;
inline constexpr uint8_t kRegConfig = 0x0A;
inline constexpr uint8_t kRegResetWp = 0x0B;
inline constexpr uint8_t kRegTest = 0x0C;
inline constexpr uint8_t kRegFrameInterval = 0x0D;
inline constexpr uint8_t kRegFrameCount = 0x0E;
inline constexpr uint8_t kRegExposureRows = 0x0F;
inline constexpr uint8_t kRegTpcSelect = 0x10;
inline constexpr uint8_t kRegCommandPort = 0x11;  // XTB board and IMX183 sensor words
inline constexpr uint8_t kRegBinning = 0x31;
inline constexpr uint8_t kRegImageStart = 0x34;
inline constexpr uint8_t kRegImageStop = 0x35;
inline constexpr uint8_t kRegShutterDelay = 0x38;
inline constexpr uint8_t kRegFrameAck = 0x6C;  // also the GPS options in bits 6 and 7
inline constexpr uint8_t kRegExposureActual = 0x71;
inline constexpr uint8_t kRegFrameIntervalActual = 0x72;
inline constexpr uint8_t kRegSensorFpgaVersion = 0x73;  // also the XTB read-back
inline constexpr uint8_t kRegFpgaTemperature = 0x75;
inline constexpr uint8_t kRegSensorRead1 = 0x76;  // 0x76-0x7D read back 0x01-0x08
inline constexpr uint8_t kRegStatus1 = 0x7F;
inline constexpr uint8_t kRegVerticalDelay1 = 0x87;  // 0x87-0x8A
inline constexpr uint8_t kRegReferenceRows = 0xA2;
inline constexpr uint8_t kRegFirstBinSize = 0xAB;
inline constexpr uint8_t kRegFirstBinnedPixels = 0xAC;
inline constexpr uint8_t kRegCalculatedStart = 0xAD;
inline constexpr uint8_t kRegCalculatedStop = 0xAE;
inline constexpr uint8_t kRegSensorReadout = 0xAF;
inline constexpr uint8_t kRegBin6060 = 0xF3;

inline constexpr uint8_t kSensorRegisters = 8;
inline constexpr uint8_t kVerticalDelayRegisters = 4;

// Bit 31 of the revision register is no part of the revision number.
inline constexpr uint32_t kRevisionMask = 0x7FFFFFFF;

inline constexpr uint32_t kSensor7VScan = 0x4;     // clear: vertically inverted
inline constexpr uint32_t kSensor7HScan = 0x1000;  // set: horizontally inverted

inline constexpr uint32_t kControlCapture = 0x1;
inline constexpr uint32_t kControlTrigger = 0x2;
inline constexpr uint32_t kControlAbort = 0x8;
inline constexpr uint32_t kControlReadSensor = 0x40;
inline constexpr uint32_t kControlShutterOverride = 0x100;
inline constexpr uint32_t kControlShutterOpen = 0x200;
inline constexpr uint32_t kControlHighGainOnly = 0x4000;
inline constexpr uint32_t kControlCms = 0x20000;
inline constexpr uint32_t kControlSinglePerTrigger = 0x80000000;

inline constexpr uint32_t kConfigDepthMask = 0xF;
inline constexpr uint32_t kConfigDummyEnable = 0x100;
inline constexpr uint32_t kConfigImageDataEnable = 0x200;
inline constexpr uint32_t kConfigXBinShift = 19;
inline constexpr uint32_t kConfigYBinShift = 23;
inline constexpr uint32_t kConfigBinFieldMask = 0xF;
inline constexpr uint32_t kConfigHdr = 0x8000000;
inline constexpr uint32_t kConfigBacksideIllumination = 0x20000000;

inline constexpr uint32_t kResetWpCypressProm = 0x1;
inline constexpr uint32_t kResetWpFpgaProm = 0x2;
inline constexpr uint32_t kResetCypress = 0x4;
inline constexpr uint32_t kResetSensor = 0x8;
inline constexpr uint32_t kResetFpgaFull = 0x10;
inline constexpr uint32_t kResetFpgaWarm = 0x40;

inline constexpr uint32_t kTestThumbnailCapture = 0x1;
inline constexpr uint32_t kTestPatternEnable = 0x2;
inline constexpr uint32_t kTestPatternRowType = 0x4;  // clear: column type
inline constexpr uint32_t kTestExposeControl = 0x40;
inline constexpr uint32_t kTestAck = 0x800;
inline constexpr uint32_t kTestThumbnailGet = 0x8000000;

inline constexpr uint32_t kFrameIntervalMask = 0x7FFFFFFF;

// Command port (0x11) words for the XTB board: command bits, register << 16, value.
inline constexpr uint32_t kXtbWriteCommand = 0x1000000;
inline constexpr uint32_t kXtbReadCommand = 0x2000000;
inline constexpr uint32_t kXtbRegisterShift = 16;
inline constexpr uint32_t kXtbValueMask = 0xFFFF;
inline constexpr uint32_t kXtbIdle = 0xFFFFFFFF;
inline constexpr uint8_t kXtbExposureRegister = 6;
// XTB register 0xFF puts the board's SPI multiplexer on the camera's bridge.
inline constexpr uint8_t kXtbSpiMuxRegister = 0xFF;
inline constexpr uint16_t kXtbSpiMuxBridge = 0xFFFF;
// FPGA revision from which a GSENSE400 clocks a flash read's data in one byte early.
inline constexpr uint32_t kShiftedReadsGSense400Revision = 0xD;

// Command port (0x11) words for the IMX183 sensor: data << 24, sensor
// register << 16, and this tag in the low half.
inline constexpr uint32_t kImx183WordTag = 0x0081;
inline constexpr uint32_t kImx183WordTagMask = 0xFFFF;
inline constexpr uint32_t kImx183RegisterShift = 16;
inline constexpr uint32_t kImx183DataShift = 24;
inline constexpr uint8_t kImx183TestModeRegister = 0x3B;
inline constexpr uint8_t kImx183PatternRegister = 0x3C;
inline constexpr uint8_t kImx183TestModeOn = 0x11;
inline constexpr uint8_t kImx183DigitalGainRegister = 0x11;
inline constexpr uint8_t kImx183BlackLevelRegister = 0x45;

// Image start and stop: column in bits 0-13, row from bit 14.
inline constexpr uint32_t kAreaFieldMask = 0x3FFF;
inline constexpr uint32_t kAreaRowShift = 14;

// Binning, first-bin and BIN6060 registers: horizontal low half, vertical high half.
inline constexpr uint32_t kPairMask = 0xFFFF;
inline constexpr uint32_t kPairHighShift = 16;

inline constexpr uint32_t kFrameAckAcknowledge = 0x1;
inline constexpr uint32_t kFrameAckResend = 0x2;
inline constexpr uint32_t kFrameAckFlush = 0x4;
inline constexpr uint32_t kFrameAckStrobes = kFrameAckAcknowledge | kFrameAckResend | kFrameAckFlush;

// Status 1: sensor temperature low half, base temperature high half, and the
// four auxiliary input pins in bits 28-31.
inline constexpr uint32_t kStatus1BaseShift = 16;
inline constexpr uint32_t kStatus1AuxInShift = 28;
inline constexpr uint32_t kStatus1AuxInMask = 0xF;

// Reference (dummy) rows before and after the image.
inline constexpr uint32_t kReferenceRowsMask = 0xFFF;
inline constexpr uint32_t kReferenceRowsPostShift = 12;

// TPC_SELECT (Umbral): clocks per pixel - 1 in bits 0-7, row delay in us in
// bits 20-23, pixel clock code in bits 29-30 (0 and 3: 24 MHz, 1: 48, 2: 96).
inline constexpr uint32_t kTpcClocksMask = 0xFF;
inline constexpr uint32_t kTpcRowDelayShift = 20;
inline constexpr uint32_t kTpcRowDelayMask = 0xF;
inline constexpr uint32_t kTpcClockShift = 29;
inline constexpr uint32_t kTpcClockMask = 0x3;

// Shutter delays: open delay in ms in bits 0-15, close delay in bits 16-31 as
// sign (bit 31) and magnitude.
inline constexpr uint32_t kShutterOpenMask = 0xFFFF;
inline constexpr uint32_t kShutterCloseShift = 16;
inline constexpr uint32_t kShutterCloseMagnitude = 0x7FFF;
inline constexpr uint32_t kShutterCloseNegative = 0x80000000;

}  // namespace fpga

}  // namespace kvrxsim
