/*
 * Simulates the camera behind the link: its registers, controller, stores, readout modes and
 * faults chosen by option. ProcessPacket takes the mutex, picks a handler by the first byte and
 * returns the reply, or nullopt when there is none. Handlers and private helpers expect the mutex
 * to be held, while public accessors take it themselves and reach the state directly, past the
 * protocol's checks. PowerOn rebuilds the volatile state and replays the start-up list from the
 * EEPROM, so the stores must exist first. The frame generator reads the registers back through
 * Snapshot.
 */
#include "kvrxsim/CameraCore.h"

#include "kvrxsim/ConfigStore.h"

#include <algorithm>

#include "PersistentStore.h"
#include "Wire.h"
#include "kvrxsim/NvContents.h"
#include "kvrxsim/Clock.h"
#include "kvrxsim/ConfigImage.h"
#include "kvrxsim/Fx3Image.h"
#include "kvrxsim/Geometry.h"
#include "kvrxsim/UmbralReadout.h"

namespace kvrxsim {

using namespace fpga;
using namespace protocol;

namespace {

// Write-protect bits the host sets; the reset bits act and clear themselves.
constexpr uint32_t kResetWpSelfClearing = kResetCypress | kResetSensor | kResetFpgaFull | kResetFpgaWarm;

// Power-on readings: FPGA at 45 degrees (thousandths), base 25 and sensor 20.
constexpr uint32_t kPowerOnFpgaMilliDegrees = 45000;
constexpr uint32_t kPowerOnBaseDegrees = 25;
constexpr uint32_t kPowerOnSensorDegrees = 20;
// Device types of the controller variant with 32-bit registers (Medvale).
constexpr uint32_t kMedvaleTypeMask = 0xFF000000u;
constexpr uint32_t kMedvaleTypes = 0x05000000u;

// Longest reply the camera builds for a host-given length.
constexpr uint32_t kMaxReadLength = 0x10000;
// Page crossings kept for tests; a host that crosses more often is broken anyway.
constexpr size_t kMaxPageViolations = 4096;

using Reply = std::optional<std::vector<uint8_t>>;

// Guarantees a non-empty serial for the stores built from it. SimBus picks a free serial before it
// gets here, so this default serves a core created directly.
DeviceConfig WithSerial(DeviceConfig config, const ModelInfo& model) {
  if (config.serial.empty()) config.serial = std::string(model.serialPrefix) + "0001";
  return config;
}

// A register of two halves: horizontal (column) low, vertical (row) high.
constexpr uint32_t Pair(uint32_t horizontal, uint32_t vertical) { return vertical << kPairHighShift | horizontal; }

// A missing option and one that is not a valid number both give the fallback, without any message.
uint32_t Option(const DeviceConfig& config, const char* key, uint32_t fallback) {
  const auto it = config.options.find(key);
  if (it == config.options.end()) return fallback;
  return wire::ParseNumber(it->second).value_or(fallback);
}

// A missing option and an empty one look the same to the caller.
std::string OptionText(const DeviceConfig& config, const char* key) {
  const auto it = config.options.find(key);
  return it == config.options.end() ? std::string() : it->second;
}

std::array<uint8_t, 4> FirmwareOption(const DeviceConfig& config, const std::array<uint8_t, 4>& fallback) {
  const auto it = config.options.find("fw");
  if (it == config.options.end()) return fallback;
  std::array<uint8_t, 4> out = fallback;
  std::string_view text = it->second;
  for (size_t i = 0; i < 4; ++i) {
    const size_t dot = text.find('.');
    const auto part = wire::ParseNumber(text.substr(0, dot), 255);
    if (!part) return fallback;
    out[i] = static_cast<uint8_t>(*part);
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return out;
}

// An empty path tells PersistentStore to stay in memory, so without a state folder nothing is
// written to disk.
std::filesystem::path StoreFile(const std::filesystem::path& folder, const char* name) {
  return folder.empty() ? std::filesystem::path() : folder / name;
}

// What a new EEPROM holds: the boot image at 0, the configuration image at
// its offset, erased bytes elsewhere.
std::vector<uint8_t> FactoryEeprom(uint32_t deviceType, const std::string& serial, const ModelInfo& model,
                                   uint32_t rowScanTimeNs, bool binningModes) {
  std::vector<uint8_t> bytes = fx3::FixtureBootImage();
  // Brings the boot image to exactly the configuration offset, so that the image appended next
  // starts there. PersistentStore pads the rest with the same erased value.
  bytes.resize(CameraCore::kConfigurationOffset, 0xFF);
  const auto config = config::FactoryImage(model, deviceType, serial, rowScanTimeNs, binningModes);
  bytes.insert(bytes.end(), config.begin(), config.end());
  return bytes;
}

// A page write as an EEPROM does it: the address wraps inside its page.
void PageWrite(PersistentStore& store, uint32_t offset, const uint8_t* data, uint32_t length) {
  // Clearing the low bits finds the page start, which works because the page size is a power of
  // two. If pages had 64 bytes, 4 bytes written at offset 62 would land at 62, 63, 0 and 1.
  const uint32_t page = offset & ~(kPageSize - 1);
  for (uint32_t i = 0; i < length; ++i) {
    const uint32_t address = page + ((offset + i) & (kPageSize - 1));
    store.Write(address, data + i, 1);
  }
}

// Every id other than DAC A selects the second DAC, so callers have to check the id first.
size_t DacIndex(uint8_t deviceId) { return deviceId == kDeviceDacA ? 0 : 1; }

// Needs an even length of at least 2 that fits the buffer, and type 3. An erased store fails,
// since its first byte, 0xFF, is odd.
bool ValidStringDescriptor(const std::vector<uint8_t>& bytes) {
  return bytes.size() >= 2 && bytes[0] >= 2 && (bytes[0] & 1) == 0 && bytes[0] <= bytes.size() && bytes[1] == 3;
}

// Cuts or pads with zeros, so that a reply has the length that was announced even when a test made
// that length wrong.
std::vector<uint8_t> Sized(std::vector<uint8_t> bytes, uint32_t length) {
  bytes.resize(length, 0);
  return bytes;
}

}  // namespace

// Options override the model's values first, then the stores and boards are created from the
// results, and PowerOn comes last because it uses nearly all of them. Reordering these steps would
// build a store or the frame identity from values not yet set.
CameraCore::CameraCore(const DeviceConfig& config, const ModelInfo& model, const std::filesystem::path& stateFolder)
    : m_config(WithSerial(config, model)), m_model(model) {
  m_deviceType = Option(m_config, "type", model.deviceType);
  m_recordVersion = Option(m_config, "record", model.recordVersion);
  // Records below version 2 have no metadata field, so the size is fixed at 156 there and the
  // "meta" option has no effect.
  m_metaDataSize = m_recordVersion < 2 ? 156 : Option(m_config, "meta", model.metaDataSize);
  m_rowScanTimeNs = Option(m_config, "rowscan", model.rowScanTimeNs);
  // Row dummy pixels (the CCDs' pre- and overscan) given by option.
  m_rowDummyPixels = Option(m_config, "predummy", model.rowDummyPixels >> 16) << 16 |
                     Option(m_config, "postdummy", model.rowDummyPixels & 0xFFFF);
  const auto name = m_config.options.find("name");
  m_productString = name != m_config.options.end() ? name->second : std::string(model.productString);
  // A name that is not valid UTF-8 becomes empty here, while m_productString keeps the original
  // bytes.
  m_friendlyName = wire::Utf8ToUtf16(m_productString).value_or(u"");
  m_firmware = FirmwareOption(m_config, model.firmware);

  if (!stateFolder.empty()) {
    std::error_code ec;
    // A failure is not reported here; the stores then cannot write their files, say so, and go on
    // in memory.
    std::filesystem::create_directories(stateFolder, ec);
  }
  const uint32_t nvSize = Option(m_config, "nvsize", model.nvStorageSize);
  // nvblock=0: a camera that left the factory without its calibration block.
  const bool factoryBlock = Option(m_config, "nvblock", 1) != 0;
  m_nv = std::make_unique<PersistentStore>(nvSize, 0xFF,
                                           factoryBlock ? FactoryNvContents(m_deviceType) : std::vector<uint8_t>(),
                                           StoreFile(stateFolder, "nv.bin"));
  m_eeprom = std::make_unique<PersistentStore>(
      kEepromSize, 0xFF,
      FactoryEeprom(m_deviceType, m_config.serial, model, m_rowScanTimeNs, OptionText(m_config, "modes") == "binning"),
      StoreFile(stateFolder, "eeprom.bin"));
  m_writeProtectLocked = OptionText(m_config, "eewp") == "locked";
  m_transactionsStuck = OptionText(m_config, "xcount") == "stuck";
  m_firmwareQueryFails = OptionText(m_config, "fwquery") == "fail";
  m_capRecordShort = OptionText(m_config, "capread") == "short";
  // Set only when the option is present, because 0 is itself a valid address to cut reads at.
  if (m_config.options.count("eeshort") != 0) m_eepromShortAt = Option(m_config, "eeshort", 0);
  // Has to follow the creation of the EEPROM and come before PowerOn, which reads the start-up
  // list these options can damage.
  ApplyConfigOptions();
  m_spi = std::make_unique<SpiBridge>(m_config, stateFolder);
  if (model.bootLoaderVersion != 0) {
    // Page 31 of the controller's flash leaves the factory with the
    // configuration image, where it fits the page.
    auto image = config::FactoryImage(model, m_deviceType, m_config.serial, m_rowScanTimeNs);
    // An image too large for the page is left out whole rather than cut.
    if (image.size() > Stm32BootLoader::kPageSize) image.clear();
    m_bootLoader = std::make_unique<Stm32BootLoader>(model.bootLoaderVersion, model.bootLoaderProductId,
                                                     std::move(image), StoreFile(stateFolder, "stm32-flash.bin"));
  }
  // Changes only the USB descriptor's serial; the factory image and the frame identity keep the
  // configured one.
  const auto usbSerial = m_config.options.find("usbserial");
  auto serial =
      wire::Utf8ToUtf16(usbSerial != m_config.options.end() ? usbSerial->second : m_config.serial).value_or(u"");
  m_serialDescriptor =
      std::make_unique<PersistentStore>(kSerialDescriptorStoreSize, 0xFF, wire::StringDescriptor(serial),
                                        StoreFile(stateFolder, "serial-descriptor.bin"));
  const uint32_t firmware =
      uint32_t{m_firmware[0]} << 24 | uint32_t{m_firmware[1]} << 16 | uint32_t{m_firmware[2]} << 8 | m_firmware[3];
  // The callback takes m_mutex in Snapshot, so the generator must not use it from inside a call
  // made by a handler, where the mutex is already held.
  m_frames = std::make_unique<FrameGenerator>(CameraIdentity{GeometryFacts(), m_config.serial, firmware}, m_image,
                                              [this] { return Snapshot(); });
  // A still scene: every frame carries the same pixels, so that a series of
  // frames has predictable sums.
  m_frames->SetPatternPhases(Option(m_config, "still", 0) != 0 ? 1 : 2);
  PowerOn();
}

CameraCore::~CameraCore() = default;

// The caller holds m_mutex, or is the constructor. Order counts: zeros, then model defaults, then
// a new controller board, then the stored start-up list, and held registers last. The stores, the
// packet counters and the faults set by tests are left as they are.
void CameraCore::PowerOn() {
  m_fpga.fill(0);
  m_xtb.fill(0);
  m_imx183.fill(0);
  for (auto& dac : m_dacs) dac.fill(0);
  m_currentMode = 0;
  m_image.Clear();
  m_frames->PowerOn();

  const uint32_t w = m_model.maxWidth;
  const uint32_t h = m_model.maxHeight;
  m_fpga[kRegRevision] = Option(m_config, "fpga", m_model.fpgaRevision);
  m_fpga[kRegSensorFpgaVersion] = Option(m_config, "sfpga", m_model.sensorFpgaRevision);
  const bool bsi = Option(m_config, "bsi", m_model.backsideIlluminated ? 1 : 0) != 0;
  m_fpga[kRegConfig] = (m_model.depthCode & kConfigDepthMask) | kConfigImageDataEnable | (1u << kConfigXBinShift) |
                       (1u << kConfigYBinShift) | (bsi ? kConfigBacksideIllumination : 0);
  // Both PROMs start write-protected, so store writes from the host have no effect until it clears
  // the bit.
  m_fpga[kRegResetWp] = kResetWpCypressProm | kResetWpFpgaProm;
  m_fpga[kRegSensor7] = kSensor7VScan;
  m_fpga[kRegBinning] = Pair(1, 1);
  m_fpga[kRegBin6060] = Pair(1, 1);
  m_fpga[kRegImageStart] = 0;
  // Stop positions are inclusive, so a 2048-pixel width is stored as 2047, in the column field and
  // likewise for rows.
  m_fpga[kRegImageStop] = ((w - 1) & kAreaFieldMask) | (((h - 1) & kAreaFieldMask) << kAreaRowShift);
  m_fpga[kRegFpgaTemperature] = kPowerOnFpgaMilliDegrees;
  m_fpga[kRegStatus1] = (kPowerOnBaseDegrees << kStatus1BaseShift) | kPowerOnSensorDegrees;
  m_fpga[kRegCommandPort] = kXtbIdle;
  // Umbral CCDs: the full frame through all four amplifiers, with the
  // model's pixel timing.
  if (SensorFor(m_deviceType).packer == PixelSensor::Umbral) {
    // Fills in several registers for the full frame, so the model's timing values are written
    // after it.
    umbral::SetFullFrame(m_fpga, GeometryFacts());
    m_fpga[kRegTpcSelect] = m_model.tpcSelect;
    for (uint8_t r = 0; r < kVerticalDelayRegisters; ++r) m_fpga[kRegVerticalDelay1 + r] = m_model.verticalDelays[r];
  }

  const uint32_t ctrlVersion = Option(m_config, "ctrl", m_model.controllerVersion);
  // The top byte of the device type picks the board: types of the form 0x05xxxxxx get the one with
  // 32-bit registers. The other board takes only the low 16 bits of the version. A new board also
  // drops register values the host had written.
  if ((m_deviceType & kMedvaleTypeMask) == kMedvaleTypes) {
    m_controller = MakeMedvaleBoard(ctrlVersion, NowMs);
  } else {
    m_controller = MakeTalvikBoard(static_cast<uint16_t>(ctrlVersion), NowMs);
  }
  // The firmware ends its start by writing the start-up list of the image the
  // EEPROM holds, as it does after every reboot.
  for (const auto& entry : config::StartupEntries(StoredConfigArea())) ApplyStoredEntry(entry);
  // DoFpgaWrite respects held registers but the plain assignments above do not, so the held values
  // are put back here.
  for (size_t reg = 0; reg < m_heldFpga.size(); ++reg) {
    if (m_heldFpga[reg]) m_fpga[reg] = *m_heldFpga[reg];
  }
}

// An entry is four big-endian words: device, register, value and mask. It is used both for the
// start-up list and for the modes of a stored image.
void CameraCore::ApplyStoredEntry(const std::array<uint8_t, 16>& entry) {
  const uint32_t device = wire::LoadBE32(entry.data());
  const uint32_t reg = wire::LoadBE32(entry.data() + 4);
  const uint32_t value = wire::LoadBE32(entry.data() + 8);
  const uint32_t mask = wire::LoadBE32(entry.data() + 12);
  // Changes just the bits in the mask: 0xF0 with value 0x05 and mask 0x0F becomes 0xF5.
  const auto masked = [&](uint32_t current) { return (current & ~mask) | (value & mask); };
  if (device == kDeviceFpga && reg < m_fpga.size()) {
    // Goes through the same path as a host write, so read-only registers stay untouched and side
    // effects such as a trigger happen here too.
    DoFpgaWrite(static_cast<uint8_t>(reg), masked(m_fpga[reg]));
  } else if (device == kDeviceController) {
    m_controller->SetRegister(reg, masked(m_controller->Register(reg)));
  } else if ((device == kDeviceDacA || device == kDeviceDacB) && reg <= kDacRegisterMask) {
    auto& dac = m_dacs[DacIndex(static_cast<uint8_t>(device))];
    dac[reg] = static_cast<uint8_t>(masked(dac[reg]));
  }
  // Entries for devices the camera does not have are passed over.
}

// Entry point for each host packet. The mutex is held until the reply is ready, so packets from
// several threads run one after another. Nullopt stands for both a completed write and a packet
// that was not understood; the unknown-packet counter tells them apart.
std::optional<std::vector<uint8_t>> CameraCore::ProcessPacket(const uint8_t* data, size_t length) {
  std::lock_guard<std::mutex> guard(m_mutex);
  Reply reply;
  // Handlers report a malformed packet by raising this counter, so comparing it afterwards shows
  // whether the packet was accepted.
  const uint32_t unknownBefore = m_unknownPackets;
  bool known = data != nullptr && length > 0;
  if (known) {
    const uint8_t b0 = data[0];
    switch (b0) {
      case kActionByte:
      case kQueryByte:
        reply = DoCommandProcessor(data, length);
        break;
      case WriteByte(kDeviceFpga):
      case ReadByte(kDeviceFpga):
        reply = DoFpga(b0 == ReadByte(kDeviceFpga), data, length);
        break;
      case WriteByte(kDeviceDacA):
      case ReadByte(kDeviceDacA):
        reply = DoDac(kDeviceDacA, b0 == ReadByte(kDeviceDacA), data, length);
        break;
      case WriteByte(kDeviceDacB):
      case ReadByte(kDeviceDacB):
        reply = DoDac(kDeviceDacB, b0 == ReadByte(kDeviceDacB), data, length);
        break;
      case WriteByte(kDeviceEeprom):
      case ReadByte(kDeviceEeprom):
        reply = DoEeprom(StoreId::Eeprom, b0 == ReadByte(kDeviceEeprom), data, length);
        break;
      // This store takes writes only; a read of it ends in the default case. The host sees its
      // contents through the serial query instead.
      case WriteByte(kDeviceSerialStore):
        reply = DoEeprom(StoreId::SerialDescriptor, false, data, length);
        break;
      case WriteByte(kDeviceController):
      case ReadByte(kDeviceController):
        reply = DoController(b0 == ReadByte(kDeviceController), data, length);
        break;
      case WriteByte(kDeviceSpiBridge):
      case ReadByte(kDeviceSpiBridge):
        reply = DoSpiBridge(b0 == ReadByte(kDeviceSpiBridge), data, length);
        break;
      case WriteByte(kDeviceBootLoader):
      case ReadByte(kDeviceBootLoader):
        reply = DoBootLoader(b0 == ReadByte(kDeviceBootLoader), data, length);
        break;
      case kWriteHsmTiming:
      case kWriteVsmTiming:
        if (length == kRegisterWriteBytes) {
          // The packet is an opcode, an index and a big-endian word; the opcode picks the first or
          // second table.
          m_timing[b0 == kWriteVsmTiming ? 1 : 0][data[1]] = wire::LoadBE32(data + 2);
        } else {
          ++m_unknownPackets;
        }
        break;
      default:
        ++m_unknownPackets;
        break;
    }
  } else {
    ++m_unknownPackets;
  }
  // The counter tells a host that a write went through: it moves for every
  // completed write or action, never for a query or read (a host polling it
  // would otherwise see it move by its own polls).
  const bool writes = known && (data[0] == kActionByte || (data[0] != kQueryByte && protocol::IsWriteByte(data[0])));
  // A write dropped by write protection still counts, since its packet was well formed. With
  // xcount=stuck the counter stays where it is.
  if (writes && m_unknownPackets == unknownBefore && !m_transactionsStuck) ++m_transactions;
  return reply;
}

// Removes the command byte and the code, so the handlers below see arguments only.
std::optional<std::vector<uint8_t>> CameraCore::DoCommandProcessor(const uint8_t* data, size_t length) {
  if (length < 2) {
    ++m_unknownPackets;
    return std::nullopt;
  }
  Reply reply =
      data[0] == kQueryByte ? DoQuery(data[1], data + 2, length - 2) : DoAction(data[1], data + 2, length - 2);
  return reply;
}

std::optional<std::vector<uint8_t>> CameraCore::DoQuery(uint8_t code, const uint8_t* args, size_t argLength) {
  // Arguments must have exactly the expected length; anything else counts as an unknown packet and
  // gets no reply.
  auto needArgs = [&](size_t n) {
    if (argLength == n) return true;
    ++m_unknownPackets;
    return false;
  };
  const Query query = static_cast<Query>(code);
  switch (query) {
    case Query::CapabilityLength:
      if (!needArgs(0)) return std::nullopt;
      // Measured from the same record the next query returns, so the two cannot disagree unless
      // capread=short cuts that record.
      return wire::BE32(static_cast<uint32_t>(CapabilityRecord().size()));
    case Query::Capabilities:
      if (!needArgs(0)) return std::nullopt;
      // Returns only the leading length word, which still announces the full size, so a host can
      // be tested against a short answer.
      if (m_capRecordShort) return Sized(CapabilityRecord(), 4);
      return CapabilityRecord();
    // The modes of the stored image; a camera without one has its built-in modes.
    case Query::ModeCount: {
      if (!needArgs(0)) return std::nullopt;
      const auto stored = config::StoredModes(StoredConfigArea());
      std::vector<uint8_t> out;
      wire::AppendBE32(out,
                       static_cast<uint32_t>(stored ? stored->size() : geometry::ReadoutModes(m_deviceType).size()));
      // The second word is the current mode, so one query gives both the count and the selection.
      wire::AppendBE32(out, m_currentMode);
      return out;
    }
    case Query::Mode: {
      if (!needArgs(4)) return std::nullopt;
      const uint32_t mode = wire::LoadBE32(args);
      const auto stored = config::StoredModes(StoredConfigArea());
      const auto modes = geometry::ReadoutModes(m_deviceType);
      std::vector<uint8_t> out;
      // A mode past the end is answered with length 0 and index 0xFFFFFFFF instead of silence.
      if (mode >= (stored ? stored->size() : modes.size())) {
        wire::AppendBE32(out, 0);
        wire::AppendBE32(out, 0xFFFFFFFFu);
        return out;
      }
      const std::string_view name = stored ? std::string_view((*stored)[mode].name) : modes[mode].name;
      // The length covers both words, the name and its final zero: for the name "HDR" it is 8 + 3
      // + 1 = 12.
      wire::AppendBE32(out, static_cast<uint32_t>(8 + name.size() + 1));
      wire::AppendBE32(out, mode);
      out.insert(out.end(), name.begin(), name.end());
      out.push_back(0);
      return out;
    }
    case Query::FirmwareVersion:
      // With fwquery=fail a correct query goes unanswered but does not count as unknown.
      if (!needArgs(0) || m_firmwareQueryFails) return std::nullopt;
      return std::vector<uint8_t>(m_firmware.begin(), m_firmware.end());
    // The configuration queries answer from the image stored in the EEPROM.
    case Query::ModeRegisterCount: {
      if (!needArgs(4)) return std::nullopt;
      return wire::BE32(static_cast<uint32_t>(config::ModeEntries(StoredConfigArea(), wire::LoadBE32(args)).size()));
    }
    case Query::ModeRegister: {
      if (!needArgs(8)) return std::nullopt;
      const auto entries = config::ModeEntries(StoredConfigArea(), wire::LoadBE32(args));
      const uint32_t index = wire::LoadBE32(args + 4);
      // An index past the list gives 16 zero bytes, so the reply keeps its fixed size.
      if (index >= entries.size()) return std::vector<uint8_t>(16, 0);
      return std::vector<uint8_t>(entries[index].begin(), entries[index].end());
    }
    case Query::StartupRegisterCount:
      if (!needArgs(0)) return std::nullopt;
      return wire::BE32(static_cast<uint32_t>(config::StartupEntries(StoredConfigArea()).size()));
    case Query::StartupRegister: {
      if (!needArgs(4)) return std::nullopt;
      const auto entries = config::StartupEntries(StoredConfigArea());
      const uint32_t index = wire::LoadBE32(args);
      if (index >= entries.size()) return std::vector<uint8_t>(16, 0);
      return std::vector<uint8_t>(entries[index].begin(), entries[index].end());
    }
    case Query::ConfigurationLength:
      if (!needArgs(0)) return std::nullopt;
      return wire::BE32(config::StoredTotal(StoredConfigArea()));
    case Query::NvInfo: {
      if (!needArgs(0)) return std::nullopt;
      std::vector<uint8_t> out;
      wire::AppendBE32(out, kPageSize);
      wire::AppendBE32(out, static_cast<uint32_t>(m_nv->Size()));
      return out;
    }
    case Query::NvRead: {
      if (!needArgs(8)) return std::nullopt;
      const uint32_t offset = wire::LoadBE32(args);
      const uint32_t count = wire::LoadBE32(args + 4);
      // The count comes from the host, so it is limited before a buffer of that size is made.
      // Reading past the end of the store is allowed and gives erased bytes.
      if (count > kMaxReadLength) {
        ++m_unknownPackets;
        return std::nullopt;
      }
      return m_nv->Read(offset, count);
    }
    case Query::BinningTable:
      if (!needArgs(0)) return std::nullopt;
      return BinningTableBytes();
    case Query::FriendlyNameLength:
    case Query::FriendlyName: {
      if (!needArgs(0)) return std::nullopt;
      const auto bytes = wire::Utf16LeBytes(m_friendlyName);
      // A test can make the camera announce a false length. The text reply follows it, so 4 bytes
      // of name with 6 announced get two zero bytes added.
      const uint32_t n = m_reportedNameLength.value_or(static_cast<uint32_t>(bytes.size()));
      if (query == Query::FriendlyNameLength) return wire::BE32(n);
      return Sized(bytes, std::min(n, kMaxReadLength));
    }
    case Query::SerialLength:
    case Query::Serial: {
      if (!needArgs(0)) return std::nullopt;
      // Comes from the descriptor store and not from the configuration, so a serial the host has
      // written shows up here at once.
      const auto bytes = wire::Utf16LeBytes(SerialText());
      const uint32_t n = m_reportedSerialLength.value_or(static_cast<uint32_t>(bytes.size()));
      if (query == Query::SerialLength) return wire::BE32(n);
      return Sized(bytes, std::min(n, kMaxReadLength));
    }
    case Query::GpsState:
      if (!needArgs(0)) return std::nullopt;
      return wire::BE32(m_peripherals.GpsState());
    case Query::ConfigurationOffset:
      if (!needArgs(0)) return std::nullopt;
      return wire::BE32(kConfigurationOffset);
    case Query::TransactionCount:
      if (!needArgs(0)) return std::nullopt;
      return wire::BE32(m_transactions);
    default:
      ++m_unknownPackets;
      return std::nullopt;
  }
}

// A case that breaks out of the switch ends at the unknown-packet counter below; a completed
// action returns before that, with or without a reply.
std::optional<std::vector<uint8_t>> CameraCore::DoAction(uint8_t code, const uint8_t* args, size_t argLength) {
  switch (static_cast<Action>(code)) {
    case Action::SelectMode: {  // select a readout mode; reply: 0 accepted, 1 refused
      if (argLength != 4) break;
      const uint32_t mode = wire::LoadBE32(args);
      // A stored image's mode applies its own register list.
      const auto stored = config::StoredModes(StoredConfigArea());
      // With a stored image its mode list alone decides, and the built-in modes are used only when
      // there is none.
      bool known = false;
      if (stored) {
        known = mode < stored->size();
        if (known) {
          for (const auto& entry : (*stored)[mode].entries) ApplyStoredEntry(entry);
        }
      } else {
        known = geometry::ApplyMode(m_fpga, m_deviceType, mode);
      }
      // A refused mode leaves the current one selected and is reported as 1 in the reply.
      if (known) m_currentMode = mode;
      return wire::BE32(known ? 0 : 1);
    }
    case Action::ResetImagePath:  // drop what waits for the image endpoint
      if (argLength != 0) break;
      // The queued data is dropped first, then the generator is told, so that both sides start
      // empty.
      m_image.Clear();
      m_frames->OnImagePathReset();
      return wire::BE32(0);
    case Action::NvWrite: {  // NV storage write, one page at most
      if (argLength < 8) break;
      const uint32_t offset = wire::LoadBE32(args);
      const uint32_t count = wire::LoadBE32(args + 4);
      // The announced count has to match the bytes that came, and may not exceed a page.
      if (count > kPageSize || argLength != 8 + size_t{count}) break;
      // While protected, the write is dropped without an error, so a host has to read back to
      // notice.
      if (!WriteProtected()) PageWrite(*m_nv, offset, args + 8, count);
      return std::nullopt;
    }
    case Action::GainNotification:
      // Accepted and counted as an action, but the value is not kept.
      if (argLength != 4) break;
      return std::nullopt;
    case Action::SoftReboot:  // volatile state back to power-on, stores kept
      if (argLength != 0) break;
      ++m_softReboots;
      // Runs under the mutex ProcessPacket already holds, which is why PowerOn takes none itself.
      PowerOn();
      return std::nullopt;
    default:
      break;
  }
  ++m_unknownPackets;
  return std::nullopt;
}

// Reads and writes each have one valid length; any other combination counts as unknown.
std::optional<std::vector<uint8_t>> CameraCore::DoFpga(bool read, const uint8_t* data, size_t length) {
  if (read && length == kRegisterReadBytes) {
    const uint8_t reg = data[1];
    if (reg == kRegStatus1) return wire::BE32(m_peripherals.Status1(m_fpga[reg]));
    // Some registers are worked out from others when read; where there is no computed value, the
    // stored one is returned.
    const auto computed = geometry::ReadRegister(m_fpga, GeometryFacts(), reg);
    const uint32_t value = computed.value_or(m_fpga[reg]);
    // The generator has a say in what the control register reads back, so it can differ from the
    // value last written.
    return wire::BE32(reg == kRegControl ? m_frames->ControlReadBack(value) : value);
  }
  if (!read && length == kRegisterWriteBytes) {
    DoFpgaWrite(data[1], wire::LoadBE32(data + kRegisterValueAt));
    return std::nullopt;
  }
  ++m_unknownPackets;
  return std::nullopt;
}

// Applies a register write with its side effects, for host packets and stored entries alike. The
// caller holds the mutex. Writes to read-only or held registers are ignored without an error, so
// the packet still counts as done.
void CameraCore::DoFpgaWrite(uint8_t reg, uint32_t value) {
  if (geometry::IsReadOnly(reg) || m_heldFpga[reg]) return;
  switch (reg) {
    case kRegRevision:
    case kRegSensorFpgaVersion:
    case kRegFpgaTemperature:
      return;  // read-only
    case kRegControl:
      m_fpga[reg] = value;
      m_peripherals.OnControlWrite(value);
      m_frames->OnRegisterWrite(reg, value, m_fpga);  // capture, trigger and abort
      // Copies the sensor registers to their read-back registers; until the host sets this bit,
      // the read-backs show the earlier copy.
      if (value & kControlReadSensor) {
        for (uint8_t i = 0; i < kSensorRegisters; ++i) m_fpga[kRegSensorRead1 + i] = m_fpga[kRegSensor1 + i];
      }
      return;
    case kRegResetWp:
      // Reset bits are removed before storing, so a host that reads the register sees them already
      // cleared.
      m_fpga[reg] = value & ~kResetWpSelfClearing;
      // With eewp=locked the protect bit comes back on each write, so the host can never open the
      // stores.
      if (m_writeProtectLocked) m_fpga[reg] |= kResetWpCypressProm;
      return;
    case kRegConfig: {
      // Only the GSENSE sensors have an HDR mode; the illumination side is
      // the sensor's own and cannot be written.
      if (!SensorFor(m_deviceType).hdr) value &= ~kConfigHdr;
      // Keeps the illumination bit that PowerOn chose, whatever the host sends.
      value = (value & ~kConfigBacksideIllumination) | (m_fpga[reg] & kConfigBacksideIllumination);
      m_fpga[reg] = value;
      m_frames->OnRegisterWrite(reg, value, m_fpga);
      return;
    }
    case kRegCommandPort: {
      m_fpga[reg] = value;
      const CommandPort port = SensorFor(m_deviceType).commandPort;
      // The word carries a tag, a register number and a data byte; one without the right tag is
      // stored in the port but changes no sensor register.
      if (port == CommandPort::Imx183 && (value & kImx183WordTagMask) == kImx183WordTag) {
        m_imx183[static_cast<uint8_t>(value >> kImx183RegisterShift)] = static_cast<uint8_t>(value >> kImx183DataShift);
      }
      // The idle word is skipped, so that returning the port to idle is not taken as a command.
      if (port == CommandPort::Xtb && value != kXtbIdle) {
        const uint8_t xtbReg = static_cast<uint8_t>(value >> kXtbRegisterShift);
        if (value & kXtbWriteCommand) {
          m_xtb[xtbReg] = static_cast<uint16_t>(value & kXtbValueMask);
        } else if (value & kXtbReadCommand) {
          // A read result appears in the low bits of the sensor FPGA version register, and the
          // bits above are kept. The host therefore reads that register after sending the command.
          m_fpga[kRegSensorFpgaVersion] = (m_fpga[kRegSensorFpgaVersion] & ~kXtbValueMask) | m_xtb[xtbReg];
        }
      }
      return;
    }
    case kRegFrameAck:
      // Acknowledge strobes leave the stored option bits alone.
      if ((value & kFrameAckStrobes) == 0) m_fpga[reg] = value;
      // Called for each write to this register, whether it carried strobes or option bits.
      m_frames->OnFrameAck(value);
      return;
    default:
      // The whole range from the first read-back to the status register is closed to writes; they
      // are ignored without an error.
      if (reg >= kRegSensorRead1 && reg <= kRegStatus1) return;  // read-backs and status
      m_fpga[reg] = value;
      m_frames->OnRegisterWrite(reg, value, m_fpga);
      return;
  }
}

// The routing facts are collected anew for each packet, because the host can change the registers
// behind them between two packets.
std::optional<std::vector<uint8_t>> CameraCore::DoSpiBridge(bool read, const uint8_t* data, size_t length) {
  SpiBridge::Route route;
  route.configRegister = m_fpga[kRegConfig];
  // The FPGAs of these sensors clock a read's data in one byte early; the
  // GSENSE400's from its revision 0xD on.
  const uint32_t type = m_deviceType;
  route.shiftedReads = type == kDeviceTypeGSense2020 || type == kDeviceTypeGSense4040 ||
                       type == kDeviceTypeGSense6060 ||
                       (type == kDeviceTypeGSense400 && m_fpga[kRegRevision] >= kShiftedReadsGSense400Revision);
  // The XTB board's flash answers only while its SPI multiplexer is on the bridge.
  route.isp4Muxed = SensorFor(type).commandPort != CommandPort::Xtb || m_xtb[kXtbSpiMuxRegister] == kXtbSpiMuxBridge;
  // The bridge reports through this flag whether it understood the packet, as a missing reply
  // alone does not show that.
  bool handled = false;
  auto reply = m_spi->Packet(read, data, length, route, handled);
  if (!handled) ++m_unknownPackets;
  return reply;
}

// This and the next four methods reach the flash chips directly for tests, without a bridge
// packet, so they leave the transaction counter alone.
std::vector<uint8_t> CameraCore::FlashBytes(uint8_t isp, uint32_t address, size_t length) {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_spi->Flash(isp).Read(address, length);
}

void CameraCore::WriteFlashBytes(uint8_t isp, uint32_t address, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_spi->Flash(isp).Write(address, bytes);
}

std::vector<FlashViolation> CameraCore::FlashViolations() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_spi->Violations();
}

void CameraCore::ClearFlashViolations() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_spi->ClearViolations();
}

void CameraCore::SetFlashFaults(const FlashFaults& faults, bool emptyFifo) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_spi->SetFaults(faults, emptyFifo);
}

std::optional<std::vector<uint8_t>> CameraCore::DoDac(uint8_t deviceId, bool read, const uint8_t* data, size_t length) {
  auto& dac = m_dacs[DacIndex(deviceId)];
  // Read: [id << 1 | 1, (reg | 8) << 1, 0, 0]; bit 3 of the register field
  // marks the read. Write: the generic register write form.
  if (read && length == kDacReadBytes && (data[1] & kDacReadFlag) != 0) {
    // For register 5 the host sends (5 | 8) << 1 = 0x1A; shifting back gives 0x0D, and the mask
    // removes the read bit to leave 5.
    return std::vector<uint8_t>{dac[(data[1] >> 1) & kDacRegisterMask]};
  }
  if (!read && length == kRegisterWriteBytes) {
    // The value is sent as a big-endian word, so the last byte is its low byte, the only part a
    // DAC register keeps.
    dac[data[1] & kDacRegisterMask] = data[kRegisterWriteBytes - 1];
    return std::nullopt;
  }
  ++m_unknownPackets;
  return std::nullopt;
}

// Serves the EEPROM and the serial descriptor with one packet form: opcode, address and count,
// both big-endian, then the data of a write.
std::optional<std::vector<uint8_t>> CameraCore::DoEeprom(StoreId store, bool read, const uint8_t* data, size_t length) {
  PersistentStore& target = Store(store);
  if (length >= kStoreHeaderBytes) {
    const uint32_t address = wire::LoadBE32(data + 1);
    const uint32_t count = wire::LoadBE32(data + 5);
    // The sum is made in 64 bits so that a huge count cannot wrap. If pages had 64 bytes, address
    // 60 with 4 bytes would fit and with 5 would cross.
    const bool crosses = (address % kPageSize) + uint64_t{count} > kPageSize;
    const bool fx3 = store == StoreId::Eeprom;
    if (read && length == kStoreHeaderBytes && count <= kMaxReadLength) {
      // A real EEPROM reads on across pages; the host is not meant to ask.
      if (fx3 && crosses && m_pageViolations.size() < kMaxPageViolations) {
        // The flag is false for a read and true for a write. Crossings are recorded for the EEPROM
        // only, and the transfer still goes ahead.
        m_pageViolations.push_back({false, address, count});
      }
      // A read that reaches the end of the store gives a shorter reply, unlike the NV query, which
      // fills it up.
      uint64_t end = std::min<uint64_t>(uint64_t{address} + count, target.Size());
      // With eeshort=100, 16 bytes read from address 96 come back as 4, while a read that starts
      // at 112 is not affected.
      if (fx3 && m_eepromShortAt && *m_eepromShortAt >= address && *m_eepromShortAt < end) end = *m_eepromShortAt;
      return target.Read(address, end > address ? static_cast<size_t>(end - address) : 0);
    }
    if (!read && count <= kPageSize && length == kStoreHeaderBytes + size_t{count}) {
      if (fx3 && crosses && m_pageViolations.size() < kMaxPageViolations) {
        m_pageViolations.push_back({true, address, count});
      }
      // A write that crosses a page wraps to the start of that page, so it overwrites earlier
      // bytes instead of reaching the next page.
      if (!WriteProtected()) PageWrite(target, address, data + kStoreHeaderBytes, count);
      return std::nullopt;
    }
  }
  ++m_unknownPackets;
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> CameraCore::DoController(bool read, const uint8_t* data, size_t length) {
  // A controller with a boot loader takes command codes at its 32-bit command
  // port; the code is acted on, not kept as a register.
  if (m_bootLoader && !read && length == 9 && wire::LoadBE32(data + 1) == kControllerCommandPort) {
    // Other codes are accepted without effect, so they do not count as unknown packets.
    if (wire::LoadBE32(data + 5) == kCommandEnterBootLoader) m_bootLoader->Enter();
    return std::nullopt;
  }
  bool recognised = false;
  // Everything else is judged by the board, which sets the flag when the packet fits its own
  // format.
  auto reply = m_controller->ProcessPacket(data, length, recognised);
  if (!recognised) ++m_unknownPackets;
  return reply;
}

// Boot-loader frames go in whole; a read request [0xAD, count - 1] answers
// count bytes of what the loader has pending (refusals past its end).
std::optional<std::vector<uint8_t>> CameraCore::DoBootLoader(bool read, const uint8_t* data, size_t length) {
  if (!m_bootLoader || (read && length != kBootLoaderReadBytes)) {
    ++m_unknownPackets;
    return std::nullopt;
  }
  // The request holds the count less one, so 0 asks for 1 byte and 255 for 256.
  if (read) return m_bootLoader->Take(size_t{data[1]} + 1);
  m_bootLoader->Frame(data + 1, length - 1);
  return std::nullopt;
}

// Faults of the stored configuration, applied to the store at power-up:
// config=erased leaves no image, configtotal=N writes N as the image's total.
void CameraCore::ApplyConfigOptions() {
  // Erasing comes first, so both options together leave an erased area that still claims a total.
  // The changes go through the store, so with a state folder they also reach its file.
  const auto mode = m_config.options.find("config");
  if (mode != m_config.options.end() && mode->second == "erased") {
    const std::vector<uint8_t> erased(kEepromSize - kConfigurationOffset, 0xFF);
    m_eeprom->Write(kConfigurationOffset, erased.data(), erased.size());
  }
  if (m_config.options.count("configtotal") != 0) {
    const auto total = wire::BE32(Option(m_config, "configtotal", 0));
    m_eeprom->Write(kConfigurationOffset + 8, total.data(), total.size());
  }
}

// Reads the area anew on each call, so a configuration the host has just written shows in the next
// query without a reboot.
std::vector<uint8_t> CameraCore::StoredConfigArea() const {
  return m_eeprom->Read(kConfigurationOffset, kEepromSize - kConfigurationOffset);
}

// One bit guards all three stores against host writes: NV storage, EEPROM and serial descriptor.
bool CameraCore::WriteProtected() const { return (m_fpga[kRegResetWp] & kResetWpCypressProm) != 0; }

// The reference is writable although the method is const, because the const readers and the write
// paths both use it. The caller holds the mutex.
PersistentStore& CameraCore::Store(StoreId store) const {
  switch (store) {
    case StoreId::NvStorage:
      return *m_nv;
    case StoreId::Eeprom:
      return *m_eeprom;
    case StoreId::SerialDescriptor:
      break;
  }
  return *m_serialDescriptor;
}

// All numbers are big-endian and their order is fixed, because the host finds fields by position.
std::vector<uint8_t> CameraCore::CapabilityRecord() const {
  const bool v2 = m_recordVersion >= 2;
  std::vector<uint8_t> out;
  const auto binning = m_model.binningTable;
  // The length counts itself: 14 words and 2 flag bytes are 58, and the four words of version 2
  // make it 74.
  wire::AppendBE32(out, v2 ? 74 : 58);
  wire::AppendBE32(out, m_recordVersion);
  wire::AppendBE32(out, m_deviceType);
  wire::AppendBE32(out, m_model.maxWidth);
  wire::AppendBE32(out, m_model.maxHeight);
  wire::AppendBE32(out, m_model.pixelDepths);
  // Given in bytes, not entries: a table of four pairs is announced as 16.
  wire::AppendBE32(out, static_cast<uint32_t>(binning.size() * 4));
  wire::AppendBE32(out, m_model.blackLevelMax);
  wire::AppendBE32(out, m_model.blackSunMax);
  wire::AppendBE32(out, m_model.lowGainTableSize);
  wire::AppendBE32(out, m_model.highGainTableSize);
  wire::AppendBE32(out, 0);  // reserved
  wire::AppendBE32(out, m_rowScanTimeNs);
  wire::AppendBE32(out, m_rowDummyPixels);
  // The two flags take one byte each, so the words of version 2 start at byte 58 and are not
  // aligned.
  out.push_back(m_model.horizontallyInvertible ? 1 : 0);
  out.push_back(m_model.verticallyInvertible ? 1 : 0);
  if (v2) {
    wire::AppendBE32(out, m_model.extensionWord);
    wire::AppendBE32(out, m_model.firstCount);
    wire::AppendBE32(out, m_model.secondCount);
    wire::AppendBE32(out, m_metaDataSize);
  }
  return out;
}

std::vector<uint8_t> CameraCore::BinningTableBytes() const {
  // The one little-endian item of the protocol: entries in host order.
  std::vector<uint8_t> out;
  // A pair of x 1 and y 2, 0x00010002, goes out as 02 00 01 00.
  for (uint32_t entry : m_model.binningTable) wire::AppendLE32(out, entry);
  return out;
}

// Prefers the stored descriptor and falls back to the configured serial when the store holds no
// valid one. The caller holds the mutex.
std::u16string CameraCore::SerialText() const {
  const auto bytes = m_serialDescriptor->Read(0, kSerialDescriptorStoreSize);
  if (ValidStringDescriptor(bytes)) {
    std::u16string text;
    // The first byte is the whole length: with 10, the loop takes the units at 2, 4, 6 and 8,
    // which is four characters.
    for (size_t i = 2; i + 1 < bytes[0]; i += 2) {
      text.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
    }
    return text;
  }
  return wire::Utf8ToUtf16(m_config.serial).value_or(u"");
}

std::vector<uint8_t> CameraCore::SerialStringDescriptor() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  // Built anew from the text, so the host gets a well-formed descriptor even when the stored bytes
  // are not.
  return wire::StringDescriptor(SerialText());
}

uint32_t CameraCore::FpgaRegister(uint8_t reg) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_fpga[reg];
}

// Sets the raw value without side effects, and reaches read-only registers too; a capture bit set
// this way starts nothing.
void CameraCore::SetFpgaRegister(uint8_t reg, uint32_t value) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_fpga[reg] = value;
}

// A held register ignores host writes and keeps its value through a reboot. Passing nullopt
// releases it, and the last value stays until something writes it.
void CameraCore::HoldFpgaRegister(uint8_t reg, std::optional<uint32_t> value) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_heldFpga[reg] = value;
  if (value) m_fpga[reg] = *value;
}

uint8_t CameraCore::DacRegister(uint8_t deviceId, uint8_t reg) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_dacs[DacIndex(deviceId)][reg & kDacRegisterMask];
}

void CameraCore::SetDacRegister(uint8_t deviceId, uint8_t reg, uint8_t value) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_dacs[DacIndex(deviceId)][reg & kDacRegisterMask] = value;
}

uint32_t CameraCore::ControllerRegister(uint32_t reg) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_controller->Register(reg);
}

void CameraCore::SetControllerRegister(uint32_t reg, uint32_t value) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_controller->SetRegister(reg, value);
}

uint8_t CameraCore::Imx183Register(uint8_t reg) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_imx183[reg];
}

uint16_t CameraCore::XtbRegister(uint8_t reg) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_xtb[reg];
}

// Takes the mutex for this call only, so a size and a read that follows are two separate steps.
size_t CameraCore::StoreSize(StoreId store) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return Store(store).Size();
}

std::vector<uint8_t> CameraCore::ReadStore(StoreId store, size_t offset, size_t length) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return Store(store).Read(offset, length);
}

// Not bound by write protection or page wrapping, which is how SimBus carries the stores to a new
// device.
void CameraCore::WriteStore(StoreId store, size_t offset, const std::vector<uint8_t>& data) {
  std::lock_guard<std::mutex> guard(m_mutex);
  Store(store).Write(offset, data.data(), data.size());
}

std::array<uint8_t, 4> CameraCore::FirmwareVersion() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_firmware;
}

void CameraCore::SetFirmwareVersion(const std::array<uint8_t, 4>& version) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_firmware = version;
}

// Replaces the name the queries report, but not the product string made from the options.
void CameraCore::SetFriendlyName(const std::u16string& name) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_friendlyName = name;
}

// Nullopt goes back to the true length.
void CameraCore::SetReportedNameLength(std::optional<uint32_t> length) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_reportedNameLength = length;
}

void CameraCore::SetReportedSerialLength(std::optional<uint32_t> length) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_reportedSerialLength = length;
}

std::vector<CameraCore::PageViolation> CameraCore::EepromPageViolations() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_pageViolations;
}

void CameraCore::ClearEepromPageViolations() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_pageViolations.clear();
}

uint32_t CameraCore::TransactionCount() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_transactions;
}

uint32_t CameraCore::UnknownPacketCount() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_unknownPackets;
}

// Does the same as the soft reboot action, but from outside the protocol, so the reboot count does
// not move. SimBus calls it after copying the stores, so that the start-up list comes from them.
void CameraCore::Restart() {
  std::lock_guard<std::mutex> guard(m_mutex);
  PowerOn();
}

uint32_t CameraCore::SoftRebootCount() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_softReboots;
}

// Copies everything a frame needs under one lock, so that a register write cannot fall between two
// of its values.
RegisterSnapshot CameraCore::Snapshot() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  RegisterSnapshot snapshot{m_fpga,
                            m_xtb[kXtbExposureRegister],
                            m_imx183[kImx183TestModeRegister],
                            m_imx183[kImx183PatternRegister],
                            m_imx183[kImx183DigitalGainRegister],
                            m_imx183[kImx183BlackLevelRegister]};
  // The frame carries the temperatures the controller measures now.
  const ThermalReading thermal = m_controller->Reading();
  snapshot.sensorC = thermal.coolerC;
  snapshot.baseC = thermal.baseC;
  snapshot.setPointC = thermal.setPointC;
  // The register holds thousandths of a degree, so 45000 becomes 45.0.
  snapshot.fpgaC = m_fpga[kRegFpgaTemperature] / 1000.0;
  return snapshot;
}

// Takes no lock, because its callers hold the mutex or run in the constructor, where locking again
// would deadlock or is not needed.
geometry::SensorFacts CameraCore::GeometryFacts() const {
  return geometry::SensorFacts{m_deviceType,    m_metaDataSize,   m_rowDummyPixels,
                               m_rowScanTimeNs, m_model.maxWidth, m_model.maxHeight};
}

uint64_t CameraCore::FrameBytes() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  // Worked out from the registers as they are now, so a change of area or binning shows in the
  // next call.
  return geometry::FrameBytes(m_fpga, GeometryFacts());
}

geometry::Timing CameraCore::ExposureTiming() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return geometry::ExposureTiming(m_fpga, GeometryFacts(), m_xtb[kXtbExposureRegister]);
}

// Zero after power-on, until a mode is accepted.
uint32_t CameraCore::CurrentMode() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_currentMode;
}

}  // namespace kvrxsim
