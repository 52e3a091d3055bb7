// The simulated camera behind any front end: command processor (device 0x01),
// FPGA register file (0x31), DACs (0x4C, 0x4D), FX3 EEPROM (0x50),
// serial-descriptor store (0x58), thermal controller registers (0x62), the SPI
// bridge to the configuration flashes (0x32) and the non-volatile storage. A front end hands it one command packet at a time and
// delivers the reply, if any, the way its link does.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kvrxsim/ControllerBoard.h"
#include "kvrxsim/DeviceConfig.h"
#include "kvrxsim/FrameGenerator.h"
#include "kvrxsim/Geometry.h"
#include "kvrxsim/PeripheralBoard.h"
#include "kvrxsim/Protocol.h"
#include "kvrxsim/ImageStream.h"
#include "kvrxsim/Models.h"
#include "kvrxsim/SpiBridge.h"
#include "kvrxsim/Stm32BootLoader.h"

namespace kvrxsim {

class PersistentStore;

enum class StoreId {
  NvStorage,         // command processor [0x02,0x10], [0x02,0x12], [0x01,0x11]
  Eeprom,            // device 0x50, 256 KiB
  SerialDescriptor,  // device 0x58: the USB serial-number string descriptor
};

class CameraCore {
 public:
  static constexpr size_t kEepromSize = 0x40000;
  static constexpr size_t kSerialDescriptorStoreSize = 256;
  static constexpr uint32_t kConfigurationOffset = 0x38000;
  // The first 1,024 bytes of the non-volatile storage hold the merge
  // calibration block the host reads at open; every model's store is larger.
  static constexpr size_t kMergeCalibrationOffset = 0;
  static constexpr size_t kMergeCalibrationSize = 1024;

  // stateFolder empty: stores live in memory only; else the stores are loaded
  // from and written through to files in that folder.
  CameraCore(const DeviceConfig& config, const ModelInfo& model, const std::filesystem::path& stateFolder);
  ~CameraCore();
  CameraCore(const CameraCore&) = delete;
  CameraCore& operator=(const CameraCore&) = delete;

  // One command packet from the host. Returns the reply when the command has
  // one (queries, register and DAC reads, EEPROM reads, controller reads,
  // [0x01,0x05] and [0x01,0x0B]); writes and other actions return nothing.
  std::optional<std::vector<uint8_t>> ProcessPacket(const uint8_t* data, size_t length);

  // Image data for the front end to deliver (the frame generator's output).
  ImageStream& Image() { return m_image; }
  FrameGenerator& Frames() { return *m_frames; }
  // The register file as the frame generator reads it.
  RegisterSnapshot Snapshot() const;

  const ModelInfo& Model() const { return m_model; }
  const DeviceConfig& Config() const { return m_config; }
  const std::string& Serial() const { return m_config.serial; }
  uint32_t DeviceType() const { return m_deviceType; }
  const std::string& ProductString() const { return m_productString; }

  // Test access, no traffic.
  uint32_t FpgaRegister(uint8_t reg) const;
  void SetFpgaRegister(uint8_t reg, uint32_t value);
  // Fault: the FPGA register holds value from now on, whatever the host writes
  // (a write is taken and dropped); nullopt lets the host write it again.
  void HoldFpgaRegister(uint8_t reg, std::optional<uint32_t> value);
  uint8_t DacRegister(uint8_t deviceId, uint8_t reg) const;  // deviceId 0x4C or 0x4D
  void SetDacRegister(uint8_t deviceId, uint8_t reg, uint8_t value);
  uint32_t ControllerRegister(uint32_t reg) const;
  void SetControllerRegister(uint32_t reg, uint32_t value);
  // The thermal controller board behind device 0x62 (replaced at power-on).
  ControllerBoard& Controller() { return *m_controller; }
  // The controller's STM32 boot loader (null for a model without one); its
  // flash is kept as stm32-flash.bin. Hold BootLoaderLock while using it.
  Stm32BootLoader* BootLoader() { return m_bootLoader.get(); }
  std::unique_lock<std::mutex> BootLoaderLock() { return std::unique_lock<std::mutex>(m_mutex); }
  // Shutter, GPS receiver and auxiliary input levels (kept across power-on).
  PeripheralBoard& Peripherals() { return m_peripherals; }
  uint8_t Imx183Register(uint8_t reg) const;
  uint16_t XtbRegister(uint8_t reg) const;
  // The HSM (vsm false) and VSM timing devices' registers as last written.
  uint32_t TimingRegister(bool vsm, uint8_t reg) const { return m_timing[vsm ? 1 : 0][reg]; }

  size_t StoreSize(StoreId store) const;
  std::vector<uint8_t> ReadStore(StoreId store, size_t offset, size_t length) const;
  void WriteStore(StoreId store, size_t offset, const std::vector<uint8_t>& data);

  // The bytes the camera sends for [0x02,0x03] and [0x02,0x14].
  std::vector<uint8_t> CapabilityRecord() const;
  std::vector<uint8_t> BinningTableBytes() const;
  std::array<uint8_t, 4> FirmwareVersion() const;
  void SetFirmwareVersion(const std::array<uint8_t, 4>& version);

  // The serial-number string descriptor (from the serial-descriptor store
  // when it holds a valid descriptor, else built from the serial).
  std::vector<uint8_t> SerialStringDescriptor() const;
  // Text answered by [0x02,0x16] and [0x02,0x18] (UTF-16LE on the wire).
  void SetFriendlyName(const std::u16string& name);
  // Overrides the lengths reported by [0x02,0x15] / [0x02,0x17] (for tests of
  // over-long replies); nullopt: the real length.
  void SetReportedNameLength(std::optional<uint32_t> length);
  void SetReportedSerialLength(std::optional<uint32_t> length);

  // A host transaction on the FX3 EEPROM that crossed a 256-byte page.
  struct PageViolation {
    bool write = false;
    uint32_t address = 0;
    uint32_t length = 0;
  };
  std::vector<PageViolation> EepromPageViolations() const;
  void ClearEepromPageViolations();

  // The flashes behind the SPI bridge (ISP 2 to 5), test access without traffic.
  std::vector<uint8_t> FlashBytes(uint8_t isp, uint32_t address, size_t length);
  void WriteFlashBytes(uint8_t isp, uint32_t address, const std::vector<uint8_t>& bytes);
  std::vector<FlashViolation> FlashViolations() const;
  void ClearFlashViolations();
  void SetFlashFaults(const FlashFaults& faults, bool emptyFifo = false);

  uint32_t TransactionCount() const;    // reply of [0x02,0x1C]
  uint32_t UnknownPacketCount() const;  // packets the camera did not recognise
  uint32_t SoftRebootCount() const;
  // Volatile state back to power-on from the stores as they are now.
  void Restart();
  uint32_t CurrentMode() const;
  // Bytes of one frame for the present settings, meta-data block included, and
  // the exposure and frame interval the camera now runs with.
  uint64_t FrameBytes() const;
  geometry::Timing ExposureTiming() const;

 private:
  std::optional<std::vector<uint8_t>> DoCommandProcessor(const uint8_t* data, size_t length);
  std::optional<std::vector<uint8_t>> DoQuery(uint8_t code, const uint8_t* args, size_t argLength);
  std::optional<std::vector<uint8_t>> DoAction(uint8_t code, const uint8_t* args, size_t argLength);
  std::optional<std::vector<uint8_t>> DoFpga(bool read, const uint8_t* data, size_t length);
  std::optional<std::vector<uint8_t>> DoDac(uint8_t deviceId, bool read, const uint8_t* data, size_t length);
  std::optional<std::vector<uint8_t>> DoEeprom(StoreId store, bool read, const uint8_t* data, size_t length);
  std::optional<std::vector<uint8_t>> DoController(bool read, const uint8_t* data, size_t length);
  std::optional<std::vector<uint8_t>> DoBootLoader(bool read, const uint8_t* data, size_t length);
  std::optional<std::vector<uint8_t>> DoSpiBridge(bool read, const uint8_t* data, size_t length);
  void DoFpgaWrite(uint8_t reg, uint32_t value);
  // One register entry of the stored configuration, applied as the camera's
  // firmware does: the masked bits of the register take the entry's value.
  void ApplyStoredEntry(const std::array<uint8_t, 16>& entry);
  void PowerOn();
  bool WriteProtected() const;
  void ApplyConfigOptions();
  std::vector<uint8_t> StoredConfigArea() const;
  std::u16string SerialText() const;
  PersistentStore& Store(StoreId store) const;
  geometry::SensorFacts GeometryFacts() const;

  const DeviceConfig m_config;
  const ModelInfo m_model;
  uint32_t m_deviceType;
  uint32_t m_recordVersion;
  uint32_t m_metaDataSize;
  uint32_t m_rowScanTimeNs;
  uint32_t m_rowDummyPixels;  // pre << 16 | post
  std::string m_productString;

  mutable std::mutex m_mutex;
  std::array<uint32_t, fpga::kRegisterCount> m_fpga{};
  std::array<std::optional<uint32_t>, fpga::kRegisterCount> m_heldFpga{};  // kept over power-on
  std::array<std::array<uint8_t, 256>, 2> m_dacs{};
  std::unique_ptr<ControllerBoard> m_controller;
  std::unique_ptr<Stm32BootLoader> m_bootLoader;
  std::array<uint16_t, 256> m_xtb{};
  std::array<uint8_t, 256> m_imx183{};  // IMX183 sensor registers behind the command port
  std::array<uint8_t, 4> m_firmware{};
  std::u16string m_friendlyName;
  std::optional<uint32_t> m_reportedNameLength;
  std::optional<uint32_t> m_reportedSerialLength;
  std::unique_ptr<PersistentStore> m_nv;
  std::unique_ptr<PersistentStore> m_eeprom;
  std::unique_ptr<PersistentStore> m_serialDescriptor;
  uint32_t m_transactions = 0;
  // Fault options: write protect that stays set, a counter that never moves,
  // an EEPROM read that ends short at one address, a firmware query unanswered.
  bool m_writeProtectLocked = false;
  bool m_transactionsStuck = false;
  std::optional<uint32_t> m_eepromShortAt;
  bool m_firmwareQueryFails = false;
  bool m_capRecordShort = false;
  std::array<std::array<uint32_t, 256>, 2> m_timing{};
  std::vector<PageViolation> m_pageViolations;
  uint32_t m_unknownPackets = 0;
  uint32_t m_softReboots = 0;
  uint32_t m_currentMode = 0;
  PeripheralBoard m_peripherals;
  std::unique_ptr<SpiBridge> m_spi;

  ImageStream m_image;
  // Last, so that its thread stops before anything it reads goes away.
  std::unique_ptr<FrameGenerator> m_frames;
};

}  // namespace kvrxsim
