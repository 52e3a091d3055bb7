// Moves a camera configuration between the camera, configuration files and
// the caller's config_simple_t. On cameras with an FX3 controller the
// configuration lives as a binary image in the EEPROM; a camera without a
// valid stored image is read back from its mode list and the register lists
// its command processor reports.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CCypressEEInterface.h"
#include "CQORCamDevice.h"
#include "ConfigFileParser.h"
#include "QeltEntry.h"
#include "QeltFrame.h"
#include "ReplacedFile.h"
#include "Stm32Entries.h"
#include "VqControllerIds.h"
#include "PathText.h"
#include "TextConv.h"
#include "qeltkit.h"

namespace {

using qelt::DeviceGuard;
using qelt::QELT_LOG_ERROR;
using qelt::QELT_LOG_TRACE;
using qelt::cfg::CConfigFileParser;
using qelt::cfg::LoadBE32;
using qelt::cfg::StoreBE32;

// Command-processor queries of the stored configuration.
constexpr uint8_t kQuery = 0x02;
// The reply is the image's total without its 12-byte header, so a reader adds
// CONFIG_IMAGE_HEADER_SIZE to get the bytes to fetch. Both 0 and 0xFFFFFFFF mean that nothing is
// stored.
constexpr uint8_t kConfigLength = 0x0F;
constexpr uint8_t kConfigOffset = 0x1B;
// The count queries answer with one 32-bit word and the entry queries with 16 bytes. The mode
// queries take the mode index as their first argument; the startup queries take no mode. Entry
// queries end with the entry's index, counted from 0.
constexpr uint8_t kModeRegisterCount = 0x0B;
constexpr uint8_t kModeRegister = 0x0C;
constexpr uint8_t kStartupRegisterCount = 0x0D;
constexpr uint8_t kStartupRegister = 0x0E;

// Used when the camera does not answer the offset query.
constexpr uint32_t kDefaultConfigOffset = CCypressEEInterface::QORCAM_FX3_CONFIG_OFFSET;
// 262,144 bytes; the offset and size of a stored image are checked against it before any byte is
// read.
constexpr uint32_t kEepromSize = 0x40000;
// The limit for a whole image, header included, so the total in the camera's answer must stay a
// header's size below it.
constexpr uint32_t kConfigMaxSize = CCypressEEInterface::QORCAM_FX3_CONFIG_SIZE_MAX;
// Counts the closing zero: the copies below take at most 23 characters.
constexpr uint32_t kSerialChars = 24;
// Excludes the closing zero, so a name buffer is filled with a size of 32.
constexpr uint32_t kModeNameChars = 31;
// Lists the camera reports: no more entries than the largest stored image holds.
constexpr uint32_t kMaxReportedEntries = kConfigMaxSize / qelt::cfg::CONFIG_REGISTER_ENTRY_SIZE;
// Checked before the mode list is allocated, so a nonsense count from the camera costs no memory.
constexpr uint32_t kMaxReportedModes = 1024;

// The VQ-line controllers keep their configuration behind the STM32 boot
// loader, which this library does not drive yet.

struct ModeWork {
  // The mode's registers sit beside it in a vector until CopyConfig turns them into the caller's C
  // arrays.
  sensor_mode_t mode{};
  std::vector<config_reg_t> registers;
};

// The working configuration of one operation.
struct ConfigWork {
  // The readers and DecodeImage fill modes, startup and info; CopyConfig then hands those three to
  // the caller. The image and the parser serve only to get there.
  std::vector<ModeWork> modes;
  std::vector<config_reg_t> startup;
  // Raw bytes as read from the camera, header included, sized exactly before each read.
  std::vector<uint8_t> image;
  config_device_info_t info{};
  CConfigFileParser parser;

  // Drops the decoded results but leaves the image buffer and the parser as they are, so neither
  // may be taken as empty after a reset.
  void Reset() {
    modes.clear();
    startup.clear();
    info = config_device_info_t{};
  }
};

// One query to the command processor with a reply of exactly uiReplyLength bytes.
int Query(int iHandle, std::initializer_list<uint32_t> args, uint8_t uiCode, uint8_t* pReply, uint32_t uiReplyLength) {
  // Room for the two command bytes and at most two arguments of 4 bytes; a third argument would
  // run past the array. Entry 2 of mode 1 is asked for with 02 0C 00000001 00000002, ten bytes in
  // all.
  std::array<uint8_t, 2 + 8> packet{kQuery, uiCode};
  uint32_t uiLength = 2;
  for (uint32_t arg : args) {
    StoreBE32(packet.data() + uiLength, arg);
    uiLength += 4;
  }
  // Held for this one exchange, so a long list of queries takes the device anew for each entry.
  DeviceGuard device(iHandle);
  if (!device) return -1;
  device->SetResponseBufferSize(uiReplyLength);
  // Goes in as the room in pReply and comes back as the bytes received.
  uint32_t uiGot = uiReplyLength;
  const int iResult = device->SendRecvCommand(packet.data(), uiLength, pReply, &uiGot);
  if (iResult < 0) return iResult;
  // A reply of another length is a failure even though the transfer worked; otherwise the callers
  // would decode bytes that did not come from the camera.
  return uiGot == uiReplyLength ? 0 : -1;
}

// On failure uiValue keeps what the caller put there, so callers look at the result before they
// use the value.
int QueryWord(int iHandle, uint8_t uiCode, std::initializer_list<uint32_t> args, uint32_t& uiValue) {
  uint8_t reply[4] = {};
  const int iResult = Query(iHandle, args, uiCode, reply, sizeof reply);
  if (iResult >= 0) uiValue = LoadBE32(reply);
  return iResult;
}

// Like QueryWord for one register entry of 16 bytes; reg is left alone on failure.
int QueryEntry(int iHandle, uint8_t uiCode, std::initializer_list<uint32_t> args, config_reg_t& reg) {
  uint8_t reply[16] = {};
  const int iResult = Query(iHandle, args, uiCode, reply, sizeof reply);
  if (iResult >= 0) reg = qelt::cfg::LoadRegisterEntry(reply);
  return iResult;
}

// ---- The EEPROM ----------------------------------------------------------------------

// One programmer object per operation, on the heap (it is large).
bool UploadConfigArea(int iHandle, uint32_t uiOffset, uint8_t* pBuffer, uint32_t uiSize) {
  auto ee = std::make_unique<CCypressEEInterface>();
  return ee->UploadEEData(iHandle, uiOffset, pBuffer, uiSize);
}
// The parser must already hold a loaded image, which QELTCam_SetConfigSimple arranges through
// MakeImage. The callback may be null.
bool ProgramConfigArea(int iHandle, CConfigFileParser& parser, progress_callback_t pCallback) {
  auto ee = std::make_unique<CCypressEEInterface>();
  ee->SetProgressCallback(pCallback);
  return ee->ProgramConfigurationData(iHandle, parser);
}
bool VerifyConfigArea(int iHandle, CConfigFileParser& parser, progress_callback_t pCallback) {
  auto ee = std::make_unique<CCypressEEInterface>();
  ee->SetProgressCallback(pCallback);
  return ee->VerifyConfigurationData(iHandle, parser);
}

// ---- Decoding an image ---------------------------------------------------------------

int DecodeImage(ConfigWork& work) {
  // Walks the sections of an image the parser has already loaded. Modes replace, startup entries
  // add up, and a DeviceInfo section starts again from defaults. A failure can leave the work half
  // filled, so callers must not copy it out then.
  CConfigFileParser& parser = work.parser;
  int iResult = 0;
  for (uint32_t i = 0; i < parser.SectionCount(); ++i) {
    const auto& entry = parser.Section(i);
    if (entry.uiType == static_cast<uint32_t>(qelt::cfg::SectionType::Modes)) {
      // Each Modes section from its own records: a later one replaces an earlier one.
      std::vector<qelt::cfg::ModeRecordView> records;
      if (parser.ReadModeRecords(i, records) < 0) return -1;
      // Built aside and moved in whole, so no mode of an earlier Modes section survives a later,
      // shorter one.
      std::vector<ModeWork> modes(records.size());
      for (size_t m = 0; m < records.size(); ++m) {
        // The index is the record's position within its section; the image itself supplies no
        // number here.
        modes[m].mode.uiModeIndex = static_cast<uint32_t>(m);
        // An image may hold names of up to 255 characters, but the camera record has room for 31
        // and a closing zero. A 40-character name keeps its first 31.
        const std::string_view name = records[m].name.substr(0, kModeNameChars);
        kvrx::Utf8ToWide(name, modes[m].mode.cModeName, kModeNameChars + 1);
        modes[m].registers.resize(records[m].uiRegisterCount);
        for (uint32_t r = 0; r < records[m].uiRegisterCount; ++r) {
          // Entries are 16 bytes each and lie back to back: entry 2 starts 32 bytes after
          // pRegisters.
          modes[m].registers[r] = qelt::cfg::LoadRegisterEntry(records[m].pRegisters + 16 * r);
        }
      }
      work.modes = std::move(modes);
      // The function's result is that of the last section handled, so a value left by an earlier
      // DeviceInfo section is cleared here.
      iResult = 0;
    } else if (entry.uiType == static_cast<uint32_t>(qelt::cfg::SectionType::DeviceInfo)) {
      // Defaults come first, so an item the section lacks does not keep a value from before.
      // Without any DeviceInfo section, info stays as the caller prepared it.
      qelt::cfg::SetDeviceInfoDefaults(work.info);
      iResult = parser.DecodeDeviceInfo(work.info);
      if (iResult < 0) return iResult;
    } else {
      const uint8_t* pEntries = nullptr;
      uint32_t uiCount = 0;
      // Every type other than Modes and DeviceInfo ends up here and is read as a list of startup
      // entries; one that cannot be read so fails the whole image.
      if (parser.ReadStartupEntries(i, pEntries, uiCount) < 0) return -1;
      // Appended, not replaced: two sections with 3 and 2 entries give a list of 5, in section
      // order. ReadVqConfig differs and keeps the last list.
      for (uint32_t r = 0; r < uiCount; ++r) work.startup.push_back(qelt::cfg::LoadRegisterEntry(pEntries + 16 * r));
      iResult = 0;
    }
  }
  return iResult;
}

// ---- The caller's record ------------------------------------------------------------

void FreeConfig(config_simple_t& config) {
  // The pointers must be null or come from the C allocator, so a record has to be zeroed before
  // its first use. Mode lists go before the array that holds their pointers.
  if (config.pModes != nullptr) {
    for (uint32_t i = 0; i < config.uiModeCount; ++i) std::free(config.pModes[i].pRegisters);
  }
  std::free(config.pModes);
  std::free(config.pStartup);
  // Clears pointers, counts and device info together, which makes a second call on the same record
  // harmless.
  config = config_simple_t{};
}

// Uses calloc because FreeConfig releases with free and QELTCam_ConfigAddModeRegister grows a list
// with realloc. The zeroed memory also gives each new mode a null register list, so a half-built
// record can be freed. A count of 0 gives null, which callers must not mistake for a lack of
// memory.
template <typename T>
T* AllocateArray(size_t uiCount) {
  if (uiCount == 0) return nullptr;
  return static_cast<T*>(std::calloc(uiCount, sizeof(T)));
}

int CopyConfig(const ConfigWork& work, config_simple_t& config) {
  // The old contents go first, so after a failed copy the caller holds an empty record and not the
  // former one.
  FreeConfig(config);
  config.deviceInfo = work.info;
  if (!work.modes.empty()) {
    config.pModes = AllocateArray<config_mode_t>(work.modes.size());
    if (config.pModes == nullptr) {
      FreeConfig(config);
      return -1;
    }
    // Set before the register lists are allocated: FreeConfig goes by this count. If the third of
    // three lists cannot be allocated, the first two are still released.
    config.uiModeCount = static_cast<uint32_t>(work.modes.size());
    for (size_t i = 0; i < work.modes.size(); ++i) {
      config_mode_t& mode = config.pModes[i];
      mode.mode = work.modes[i].mode;
      const auto& regs = work.modes[i].registers;
      // A mode without registers keeps a null list and a count of 0.
      if (regs.empty()) continue;
      mode.pRegisters = AllocateArray<config_reg_t>(regs.size());
      if (mode.pRegisters == nullptr) {
        FreeConfig(config);
        return -1;
      }
      std::copy(regs.begin(), regs.end(), mode.pRegisters);
      // The count follows the copied entries, so it does not announce a list that was not
      // allocated.
      mode.uiRegisterCount = static_cast<uint32_t>(regs.size());
    }
  }
  if (!work.startup.empty()) {
    config.pStartup = AllocateArray<config_reg_t>(work.startup.size());
    if (config.pStartup == nullptr) {
      FreeConfig(config);
      return -1;
    }
    std::copy(work.startup.begin(), work.startup.end(), config.pStartup);
    config.uiStartupCount = static_cast<uint32_t>(work.startup.size());
  }
  return 0;
}

// The configuration as CSV text in the parser's output; a text the CSV cannot
// hold leaves its error in the global configuration error text.
int WriteCsvText(CConfigFileParser& parser, config_simple_t& config) {
  // Starts from empty text, since the three writers below add to the parser's output one after
  // another. The first that fails stops the rest.
  parser.ClearCsvText();
  if (parser.WriteDeviceInfoSection(config.deviceInfo) < 0 ||
      parser.WriteModesSection(config.pModes, config.uiModeCount) < 0 ||
      parser.WriteStartupSection(config.pStartup, config.uiStartupCount) < 0) {
    qelt::cfg::SetGlobalConfigError(parser.ErrorText());
    KVRXDebug_Write(QELT_LOG_ERROR, L"%s: ERROR: %s", L"WriteCsvText", parser.ErrorText());
    return -1;
  }
  return 0;
}

// The configuration as CSV text, then parsed back into its image.
int MakeImage(CConfigFileParser& parser, config_simple_t& config) {
  // Going through text means the image comes from the same parsing as a CSV file would. Callers
  // take a result of 0 or less as failure and a positive one as the image's size.
  if (WriteCsvText(parser, config) < 0) return -1;
  // This is the parser's own text, read while it parses, and QELTCam_SaveSimpleConfigToCSV uses it
  // again afterwards. LoadCsvText therefore has to leave it in place.
  const std::string& text = parser.CsvText();
  return parser.LoadCsvText(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()));
}

// ---- Reading from the camera ------------------------------------------------------

int ReadDeviceIdentity(int iHandle, config_device_info_t& info) {
  // Only the type and the serial number are replaced; image size, pixel depths and the other facts
  // in info stay. The clearing comes first, so after a failure the old identity is gone.
  info.uiDeviceType = 0;
  info.uiSerialNumberLength = 0;
  std::fill(std::begin(info.cSerialNumber), std::end(info.cSerialNumber), L'\0');
  {
    // The inner scope gives the device back before QELT_GetDeviceType reaches for it through the
    // handle.
    DeviceGuard device(iHandle);
    if (!device) return -1;
    device_info_t record{};
    if (device->GetDeviceInfo(&record) < 0) return -1;
    const size_t n = wcsnlen(record.cSerialNo, kSerialChars);
    // At most 23 characters are copied into the zeroed array, which leaves a closing zero behind
    // them.
    std::wmemcpy(info.cSerialNumber, record.cSerialNo, std::min<size_t>(n, kSerialChars - 1));
    info.uiSerialNumberLength = static_cast<uint32_t>(n);
  }
  return QELT_GetDeviceType(iHandle, &info.uiDeviceType);
}

// The stored image: its size and place from the command processor, its bytes
// from the EEPROM. 1 when the work holds them, 0 when the camera answers that
// it holds no image, -1 when its answer is missing or it cannot be read: the
// configuration rebuilt from the camera's lists would then replace a stored one.
int ReadConfigImageFromEEPROM(ConfigWork& work, int iHandle, uint32_t& uiTotal) {
  static const wchar_t* const kName = L"ReadConfigImageFromEEPROM";
  // Stays 0 if the query fails. After a return of 0 it may also hold 0xFFFFFFFF, the answer for an
  // erased area.
  uiTotal = 0;
  if (QueryWord(iHandle, kConfigLength, {}, uiTotal) < 0) {
    KVRXDebug_Write(QELT_LOG_ERROR, L"%s: ERROR: The stored configuration size cannot be read\n", kName);
    return -1;
  }
  // Nothing stored, or an erased area.
  if (uiTotal == 0 || uiTotal == UINT32_MAX) return 0;
  // A size no stored image can have: nothing is allocated or read for it.
  if (uiTotal > kConfigMaxSize - qelt::cfg::CONFIG_IMAGE_HEADER_SIZE) {
    KVRXDebug_Write(QELT_LOG_ERROR, L"%s: ERROR: Stored configuration size %u exceeds %u bytes\n", kName, uiTotal,
                    kConfigMaxSize);
    return -1;
  }
  // Cannot overflow after the check above: a total of 500 gives 512 bytes to read.
  const uint32_t uiSize = uiTotal + qelt::cfg::CONFIG_IMAGE_HEADER_SIZE;
  uint32_t uiOffset = kDefaultConfigOffset;
  // A missing offset is not an error, unlike a missing size: the camera has already said that it
  // holds an image, and the default place is tried.
  if (QueryWord(iHandle, kConfigOffset, {}, uiOffset) < 0) uiOffset = kDefaultConfigOffset;
  // The offset is compared first, because the subtraction would wrap round for one beyond the end.
  // At offset 0x3FF00 there are 256 bytes left, so an image of 300 bytes is refused.
  if (uiOffset > kEepromSize || uiSize > kEepromSize - uiOffset) {
    KVRXDebug_Write(QELT_LOG_ERROR, L"%s: ERROR: Stored configuration at 0x%x (%u bytes) lies outside the EEPROM\n",
                    kName, uiOffset, uiSize);
    return -1;
  }
  work.image.assign(uiSize, 0);
  return UploadConfigArea(iHandle, uiOffset, work.image.data(), uiSize) ? 1 : -1;
}

int ReadFX3Config(ConfigWork& work, int iHandle, progress_callback_t pCallback) {
  uint32_t uiLength = 0;
  // Three outcomes, kept apart on purpose: a failed read must not fall through to the lists below,
  // and only a plain "nothing stored" may.
  const int iStored = ReadConfigImageFromEEPROM(work, iHandle, uiLength);
  if (iStored < 0) return -1;
  if (iStored > 0) {
    // The camera holds an image: it is the configuration or the read fails.
    const int iResult =
        work.parser.LoadImage(work.image.data(), static_cast<uint32_t>(work.image.size())) ? DecodeImage(work) : -1;
    // Logged here because the parser still has the error text; the caller sees just the negative
    // result.
    if (iResult < 0) KVRXDebug_Write(QELT_LOG_ERROR, L"%s: ERROR: %s", L"ReadFX3Config", work.parser.ErrorText());
    return iResult;
  }

  // No stored image: the configuration as the camera reports it.
  const uint32_t uiTotal = uiLength + qelt::cfg::CONFIG_IMAGE_HEADER_SIZE;
  uint32_t uiModes = 0, uiCurrent = 0;
  int iResult = KVRXSensor_GetModeCount(iHandle, &uiModes, &uiCurrent);
  if (iResult < 0) return iResult;
  // A camera that reports no modes gives a successful, nearly empty result: the facts
  // ReadConfigFromCamera gathered and no registers. The startup list is not asked for.
  if (uiModes == 0) return 0;
  if (uiModes > kMaxReportedModes) return -1;
  qelt::Progress(pCallback, 0, uiTotal, true);
  // All modes exist before the first is read, so the second loop can add registers by index.
  work.modes.assign(uiModes, ModeWork{});
  for (uint32_t i = 0; i < uiModes; ++i) {
    iResult = KVRXSensor_GetMode(iHandle, i, &work.modes[i].mode);
    if (iResult < 0) return iResult;
    // Progress is counted in bytes, roughly as an image would hold them: a name's length plus one
    // here, 16 for each register entry below. The limit of 32 covers a name without a closing
    // zero.
    const uint32_t uiName = static_cast<uint32_t>(wcsnlen(work.modes[i].mode.cModeName, 32));
    qelt::Progress(pCallback, uiName + 1, uiTotal, false);
  }
  for (uint32_t i = 0; i < uiModes; ++i) {
    uint32_t uiCount = 0;
    iResult = QueryWord(iHandle, kModeRegisterCount, {i}, uiCount);
    if (iResult < 0) return iResult;
    if (uiCount == 0) continue;
    // Checked before the loop, since each entry costs a query of its own: a mode with 50 registers
    // takes 51 queries.
    if (uiCount > kMaxReportedEntries) return -1;
    for (uint32_t r = 0; r < uiCount; ++r) {
      config_reg_t reg{};
      iResult = QueryEntry(iHandle, kModeRegister, {i, r}, reg);
      // One failed entry fails the whole read, so a list with a gap in it does not reach the
      // caller.
      if (iResult < 0) return iResult;
      work.modes[i].registers.push_back(reg);
    }
    qelt::Progress(pCallback, uiCount * 16, uiTotal, false);
  }
  uint32_t uiStartup = 0;
  iResult = QueryWord(iHandle, kStartupRegisterCount, {}, uiStartup);
  if (iResult < 0) return iResult;
  if (uiStartup > kMaxReportedEntries) return -1;
  for (uint32_t r = 0; r < uiStartup; ++r) {
    config_reg_t reg{};
    iResult = QueryEntry(iHandle, kStartupRegister, {r}, reg);
    if (iResult < 0) return iResult;
    work.startup.push_back(reg);
    qelt::Progress(pCallback, 16, uiTotal, false);
  }
  qelt::Progress(pCallback, uiTotal, uiTotal, true);
  // Replaces the type and serial number that ReadConfigFromCamera put into info and leaves its
  // other facts. This result is the function's result, so a failure here discards the lists too.
  return ReadDeviceIdentity(iHandle, work.info);
}

// The image in page 31 of a VQ CMOS controller's flash, read through its boot
// loader; false when there is none (erased, or a header total the page
// cannot hold), or the loader cannot be reached.
bool ReadConfigImageFromController(ConfigWork& work, int iHandle) {
  // Byte 63,488, the start of page 31 with pages of 2,048 bytes.
  constexpr int kConfigOffset = 31 * 2048;
  constexpr uint32_t kPage = 2048, kHeader = qelt::cfg::CONFIG_IMAGE_HEADER_SIZE;
  uint32_t uiVersion = 0;
  int iChip = 0;
  // From here every way out passes through QELTStm32BL_ExitBootLoader, also when entering failed.
  // An early return added between the two would leave the controller in its boot loader.
  if (QELTStm32BL_EnterBootLoader(iHandle, &uiVersion, &iChip) < 0) {
    QELTStm32BL_ExitBootLoader(iHandle);
    return false;
  }
  uint8_t header[kHeader] = {};
  int iLength = static_cast<int>(kHeader);
  // The header is read alone first because it tells how long the image is; the second read then
  // starts again at the same offset and fetches header and sections together.
  bool bImage = QELTStm32BL_ReadFlash(iHandle, kConfigOffset, header, &iLength) >= 0;
  // The total is stored with its highest byte first in header bytes 8 to 11: 00 00 01 F4 is 500,
  // an image of 512 bytes.
  const uint32_t uiTotal = static_cast<uint32_t>(header[8]) << 24 | static_cast<uint32_t>(header[9]) << 16 |
                           static_cast<uint32_t>(header[10]) << 8 | header[11];
  // At most 2,036 bytes fit behind the 12-byte header. Erased flash reads as FF bytes, a total far
  // above that, and so counts as no image.
  bImage = bImage && uiTotal != 0 && uiTotal <= kPage - kHeader;
  if (bImage) {
    work.image.assign(uiTotal + kHeader, 0);
    // The first read used this variable for its own length, so it is set again for the whole
    // image.
    iLength = static_cast<int>(work.image.size());
    bImage = QELTStm32BL_ReadFlash(iHandle, kConfigOffset, work.image.data(), &iLength) >= 0;
  }
  // The loader is left before parsing, which needs nothing more from the camera.
  QELTStm32BL_ExitBootLoader(iHandle);
  return bImage && work.parser.LoadImage(work.image.data(), static_cast<uint32_t>(work.image.size()));
}

int ReadVqConfig(ConfigWork& work, int iHandle) {
  // Tries the stored image first and falls back to the controller's live registers when there is
  // none. In both cases the modes stay empty and info is left as ReadConfigFromCamera filled it.
  if (ReadConfigImageFromController(work, iHandle)) {
    // No modes, the camera's own facts; the last Startup section's list.
    CConfigFileParser& parser = work.parser;
    for (uint32_t i = 0; i < parser.SectionCount(); ++i) {
      const auto uiType = parser.Section(i).uiType;
      if (uiType == static_cast<uint32_t>(qelt::cfg::SectionType::Modes) ||
          uiType == static_cast<uint32_t>(qelt::cfg::SectionType::DeviceInfo))
        continue;
      const uint8_t* pEntries = nullptr;
      uint32_t uiCount = 0;
      if (parser.ReadStartupEntries(i, pEntries, uiCount) < 0) return -1;
      // Each further list replaces the one before.
      work.startup.clear();
      for (uint32_t r = 0; r < uiCount; ++r) work.startup.push_back(qelt::cfg::LoadRegisterEntry(pEntries + 16 * r));
    }
    return 0;
  }
  // Register 1 tells how many registers follow it; a count outside 1 to 255 is refused.
  uint32_t uiCount = 0;
  int iResult = KVRXCmd_ReadDeviceReg(iHandle, kvrx::kVqControllerDevice, 1, &uiCount);
  if (iResult < 0 || uiCount < 1 || uiCount > 255) return -1;
  // The registers start at 2, hence the shifted end: a count of 3 reads registers 2, 3 and 4.
  for (uint32_t r = 2; r <= uiCount + 1; ++r) {
    uint32_t uiValue = 0;
    iResult = KVRXCmd_ReadDeviceReg(iHandle, kvrx::kVqControllerDevice, r, &uiValue);
    if (iResult < 0) break;
    // The mask covers all 32 bits, because the value read is the whole register.
    work.startup.push_back({kvrx::kVqControllerDevice, r, uiValue, 0xFFFFFFFFu});
  }
  return iResult;
}

int ReadConfigFromCamera(ConfigWork& work, int iHandle, progress_callback_t pCallback, config_simple_t& config) {
  work.Reset();
  if (iHandle < 0) return -1;
  {
    // The facts are gathered in a scope of their own, so the device is given back before the
    // readers below take it again. They remain in the result when the configuration has no
    // DeviceInfo section.
    DeviceGuard device(iHandle);
    if (!device) return -1;
    config_device_info_t& info = work.info;
    info.uiDeviceType = device->CapGetDeviceType();
    info.uiMaxImageWidth = device->CapGetMaxImageWidth();
    info.uiMaxImageHeight = device->CapGetMaxImageHeight();
    info.uiPixelDepths = device->CapGetPixelDepths();
    info.uiRowScanTime = device->CapGetRowScanTime();
    info.uiHorizontalInversion = device->CapGetHorizontalInversion();
    info.uiVerticalInversion = device->CapGetVerticalInversion();
    info.uiRowDummyPixels = device->CapGetRowDummyPixels();
    info.uiFrameRefRows = device->CapGetFrameRefRows();
    info.uiBlackLevelMax = device->CapGetBlackLevelMax();
    info.uiBlackSunMax = device->CapGetBlackSunMax();
    device_info_t record{};
    // A missing record is not fatal here: the serial number then stays blank.
    if (device->GetDeviceInfo(&record) >= 0) {
      std::wmemcpy(info.cSerialNumber, record.cSerialNo, wcsnlen(record.cSerialNo, kSerialChars - 1));
    }
  }
  const int iResult = work.info.uiDeviceType == qelt::kVqCmosType ? ReadVqConfig(work, iHandle)
                                                                  : ReadFX3Config(work, iHandle, pCallback);
  if (iResult < 0) {
    // Throws away partial lists. The caller's record has not been touched by this function at that
    // point.
    work.Reset();
    return iResult;
  }
  if (CopyConfig(work, config) < 0) return -1;
  return iResult;
}

// A configuration file into the work and the caller's record, with the global error text.
// The path is bytes as the file system takes them.
int LoadConfigFile(ConfigWork& work, uint32_t uiDeviceType, const std::string& path, config_simple_t& config) {
  // The record is emptied before anything can fail, so after an error it holds nothing from an
  // earlier configuration.
  FreeConfig(config);
  qelt::cfg::ClearGlobalConfigError();
  if (work.parser.LoadFile(path) <= 0) {
    qelt::cfg::SetGlobalConfigError(work.parser.ErrorText());
    return -1;
  }
  // Set before decoding, so that a file without a DeviceInfo section still ends up with the type
  // the caller named.
  work.info.uiDeviceType = uiDeviceType;
  const int iResult = DecodeImage(work);
  if (iResult < 0) {
    qelt::cfg::SetGlobalConfigError(work.parser.ErrorText());
    return iResult;
  }
  if (CopyConfig(work, config) < 0) return -1;
  return iResult;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

int LoadConfigFile(ConfigWork& work, uint32_t uiDeviceType, const wchar_t* pPath, config_simple_t& config) {
  return LoadConfigFile(work, uiDeviceType, kvrx::WideToUtf8(kvrx::WideField(pPath)), config);
}

// The path is bytes as the file system takes them.
// Put in the target's place only when whole: a failed save keeps the old file.
bool WriteWholeFile(const std::string& path, const void* pData, size_t uiBytes) {
  qelt::ReplacedFile file(path);
  // A short write returns before Commit, the step that puts the new file in place.
  if (!file || std::fwrite(pData, 1, uiBytes, file.get()) != uiBytes) return false;
  return file.Commit();
}

}  // namespace

// ---- The C entries -------------------------------------------------------------------

QELT_API int QELTCam_GetConfigSimple(int iHandle, config_simple_t* pConfig, progress_callback_t pCallback) {
  if (pConfig == nullptr) return -1;
  return qelt::Boundary([&] {
    auto work = std::make_unique<ConfigWork>();
    // Emptied even when the handle turns out to be invalid. The record must therefore be zeroed or
    // come from an earlier call, since its pointers are freed here.
    FreeConfig(*pConfig);
    if (iHandle < 0) return -1;
    return ReadConfigFromCamera(*work, iHandle, pCallback, *pConfig);
  });
}

QELT_API int QELTCam_GetConfigFromFileSimple(uint32_t uiDeviceType, wchar_t* pPath, config_simple_t* pConfig) {
  if (pConfig == nullptr || pPath == nullptr) return -1;
  return qelt::Boundary([&] {
    auto work = std::make_unique<ConfigWork>();
    return LoadConfigFile(*work, uiDeviceType, pPath, *pConfig);
  });
}

QELT_API int QELTCam_ConfigAddModeRegister(config_mode_t* pMode, uint32_t uiDeviceId, uint32_t uiRegister,
                                           uint32_t uiValue, uint32_t uiMask) {
  if (pMode == nullptr) return -1;
  // Keeps the new size in bytes within 32 bits and the count from wrapping to 0.
  if (pMode->uiRegisterCount >= UINT32_MAX / sizeof(config_reg_t)) return -1;
  // Grows the list by one entry; a null list starts a new one. The block may move, so other copies
  // of the old pointer must not be used afterwards.
  auto* pGrown = static_cast<config_reg_t*>(
      std::realloc(pMode->pRegisters, (size_t{pMode->uiRegisterCount} + 1) * sizeof(config_reg_t)));
  // The mode stays as it was, and the caller learns that the entry is missing.
  if (pGrown == nullptr) return -1;
  // Entries are appended as given, without a search for one with the same register.
  pGrown[pMode->uiRegisterCount] = config_reg_t{uiDeviceId, uiRegister, uiValue, uiMask};
  pMode->pRegisters = pGrown;
  ++pMode->uiRegisterCount;
  return 0;
}

QELT_API int QELTCam_FreeConfigSimple(config_simple_t* pConfig) {
  if (pConfig != nullptr) FreeConfig(*pConfig);
  return 0;
}

QELT_API int QELTCam_SaveSimpleConfigToBin(wchar_t* pPath, config_simple_t* pConfig) {
  if (pPath == nullptr || pConfig == nullptr) return -1;
  return qelt::Boundary([&] {
    qelt::cfg::ClearGlobalConfigError();
    auto parser = std::make_unique<CConfigFileParser>();
    // The image is complete before the file is opened, so a configuration that cannot be encoded
    // leaves the old file alone.
    if (MakeImage(*parser, *pConfig) <= 0) return -1;
    if (!WriteWholeFile(kvrx::WideToUtf8(kvrx::WideField(pPath)), parser->Image(), parser->ImageLength())) return -1;
    return static_cast<int>(parser->ImageLength());
  });
}

QELT_API int QELTCam_SaveSimpleConfigToCSV(wchar_t* pPath, config_simple_t* pConfig) {
  if (pPath == nullptr || pConfig == nullptr) return -1;
  return qelt::Boundary([&] {
    qelt::cfg::ClearGlobalConfigError();
    auto parser = std::make_unique<CConfigFileParser>();
    // The image itself is not saved here; making it shows that the text can be parsed back before
    // it replaces a file.
    if (MakeImage(*parser, *pConfig) <= 0) return -1;
    const std::string& text = parser->CsvText();
    if (text.empty() || !WriteWholeFile(kvrx::WideToUtf8(kvrx::WideField(pPath)), text.data(), text.size())) return -1;
    return static_cast<int>(text.size());
  });
}

QELT_API int QELTCam_SetConfigSimple(int iHandle, config_simple_t* pConfig, int iKeepDeviceInfo,
                                     progress_callback_t pCallback) {
  if (pConfig == nullptr) return -1;
  return qelt::Boundary([&] {
    uint32_t uiType = 0;
    int iResult = QELT_GetDeviceType(iHandle, &uiType);
    if (iResult < 0) return -1;
    // With 0 the camera keeps its own identity: its type and serial number overwrite those in the
    // caller's record, which stays changed after the call. Any other value writes the device info
    // as given.
    if (iKeepDeviceInfo == 0) {
      iResult = ReadDeviceIdentity(iHandle, pConfig->deviceInfo);
      if (iResult < 0) return iResult;
    }
    auto parser = std::make_unique<CConfigFileParser>();
    const int iSize = MakeImage(*parser, *pConfig);
    if (iSize <= 0) return -1;
    // The VQ CMOS takes the image through its controller. This way returns that function's own
    // result, reports no progress and does not reach the reboot below.
    if (uiType == qelt::kVqCmosType) return qelt::ProgramVqConfigPage(iHandle, parser->Image(), parser->ImageLength());
    const bool bProgrammed = ProgramConfigArea(iHandle, *parser, pCallback);
    // Follows a failed programming as well as a successful one; the return value tells the two
    // apart.
    QELT_SoftReboot(iHandle);
    return bProgrammed ? iSize : -1;
  });
}

QELT_API int QELTCam_VerifyConfigFromFile(int iHandle, uint32_t uiDeviceType, wchar_t* pPath,
                                          progress_callback_t pCallback) {
  if (pPath == nullptr) return -1;
  return qelt::Boundary([&] {
    auto work = std::make_unique<ConfigWork>();
    config_simple_t config{};
    const int iLoaded = LoadConfigFile(*work, uiDeviceType, pPath, config);
    // Frees the record on every return below, the early ones included.
    struct Freed {
      config_simple_t& c;
      ~Freed() { FreeConfig(c); }
    } freed{config};
    if (iLoaded < 0) return -1;
    // The image is built anew from the decoded record and not taken from the file. That is how
    // QELTCam_SetConfigSimple makes the bytes it programs, so like is compared with like.
    auto parser = std::make_unique<CConfigFileParser>();
    const int iSize = MakeImage(*parser, config);
    if (iSize <= 0) return -1;
    return VerifyConfigArea(iHandle, *parser, pCallback) ? iSize : -1;
  });
}

QELT_API int QELTCam_VerifyConfigDeviceType(int iHandle, config_simple_t* pConfig, uint32_t* pType, bool* pMatch) {
  if (iHandle < 0 || pConfig == nullptr || pType == nullptr || pMatch == nullptr) return -1;
  return qelt::Boundary([&] {
    // ReadDeviceIdentity clears what it is given, so it works on a scratch record and the caller's
    // configuration stays as it is. The two outputs are written only on success.
    config_device_info_t scratch{};
    const int iResult = ReadDeviceIdentity(iHandle, scratch);
    if (iResult >= 0) {
      *pType = scratch.uiDeviceType;
      *pMatch = scratch.uiDeviceType == pConfig->deviceInfo.uiDeviceType;
    }
    return iResult;
  });
}

QELT_API int QELTCam_SetConfigFromFile(int /*iReserved*/, uint32_t uiDeviceType, wchar_t* pPath) {
  if (pPath == nullptr) return -1;
  return qelt::Boundary([&] {
    auto work = std::make_unique<ConfigWork>();
    config_simple_t config{};
    LoadConfigFile(*work, uiDeviceType, pPath, config);
    FreeConfig(config);
    return -1;
  });
}

// ---- End-of-line configuration -------------------------------------------------------
// A production line takes the configuration out as CSV, tunes registers on the
// running camera and writes the result back; both steps share one record.

namespace {

// Longer than any path the file system takes.
constexpr size_t kMaxPathBytes = 4096;
constexpr auto kGSense400Type = static_cast<uint32_t>(KVRX_CAM_DEVICE_TYPE_GSENSE400);

// Guards g_EOLConfig. The start and update entries hold it for their whole run, camera and file
// access included; the helpers that use the record rely on it and do not lock it themselves.
std::mutex g_EOLMutex;
// Outlives the calls: its arrays stay allocated until the next start or update frees them.
config_simple_t g_EOLConfig{};

// A caller's 8-bit path as the bytes given, bounded.
bool PathBytes(const char* pPath, std::string& out) {
  // Looks one byte past the limit to tell a path of exactly 4,096 bytes, which is taken, from a
  // longer one, which is refused and not cut.
  const size_t uiLength = strnlen(pPath, kMaxPathBytes + 1);
  if (uiLength > kMaxPathBytes) return false;
  out.assign(pPath, uiLength);
  return true;
}

bool PathToUtf8(const wchar_t* pPath, std::string& out) {
  // Counts wide characters, not the bytes of the UTF-8 text made from them.
  if (wcsnlen(pPath, kMaxPathBytes + 1) > kMaxPathBytes) return false;
  out = kvrx::WideToUtf8(kvrx::WideField(pPath));
  return true;
}

// The configuration as CSV text in a file (a path of bytes as the file system
// takes them): its length when all of it was written, else -1.
int WriteEOLConfigFile(const std::string& path, config_simple_t& config) {
  auto parser = std::make_unique<CConfigFileParser>();
  // The text first: a configuration that cannot be written leaves the file as it was.
  if (WriteCsvText(*parser, config) < 0) return -1;
  const std::string& text = parser->CsvText();
  if (text.empty() || text.size() > static_cast<size_t>(INT32_MAX)) return -1;
  return WriteWholeFile(path, text.data(), text.size()) ? static_cast<int>(text.size()) : -1;
}

// Each entry's value becomes what the register holds now, under the entry's mask.
int ReadEntriesFromDevice(CQORCamDevice& device, config_reg_t* pEntries, uint32_t uiCount) {
  int iResult = 0;
  for (uint32_t i = 0; i < uiCount; ++i) {
    uint32_t uiValue = 0;
    iResult = device.ReadDeviceReg(pEntries[i].uiDeviceId, pEntries[i].uiRegister, &uiValue);
    // Stops at the first failure; the entries before it already hold their new values.
    if (iResult < 0) break;
    // A register that reads 0xABCD under the mask 0x00FF is stored as 0x00CD.
    pEntries[i].uiValue = uiValue & pEntries[i].uiMask;
  }
  return iResult;
}

int UpdateModeSettingsFromDevice(int iHandle, uint32_t uiMode) {
  static const wchar_t* const kName = L"UpdateModeSettingsFromDevice";
  KVRXDebug_Write(QELT_LOG_TRACE, L"%s: ENTERED", kName);
  // The camera's current mode must exist in the file's list: with 3 modes, 0 to 2 are accepted.
  // The caller must hold g_EOLMutex.
  if (g_EOLConfig.pModes == nullptr || uiMode >= g_EOLConfig.uiModeCount) {
    KVRXDebug_Write(QELT_LOG_ERROR, L"%s: Mode %d on camera does not exist provided config- must be < %d", kName,
                    static_cast<int>(uiMode), static_cast<int>(g_EOLConfig.uiModeCount));
    return -1;
  }
  DeviceGuard device(iHandle);
  if (!device) {
    KVRXDebug_Write(QELT_LOG_ERROR, L"%s: Error access device- is it open?", kName);
    KVRXDebug_Write(QELT_LOG_TRACE, L"%s: LEAVING", kName);
    return -1;
  }
  config_mode_t& mode = g_EOLConfig.pModes[uiMode];
  // A mode without registers has nothing to refresh and counts as success.
  const int iResult =
      mode.pRegisters == nullptr ? 0 : ReadEntriesFromDevice(*device, mode.pRegisters, mode.uiRegisterCount);
  KVRXDebug_Write(QELT_LOG_TRACE, L"%s: LEAVING", kName);
  return iResult;
}

int UpdateStartupSettingsFromDevice(int iHandle) {
  static const wchar_t* const kName = L"UpdateStartupSettingsFromDevice";
  KVRXDebug_Write(QELT_LOG_TRACE, L"%s: ENTERED", kName);
  DeviceGuard device(iHandle);
  if (!device) {
    KVRXDebug_Write(QELT_LOG_ERROR, L"%s: Error access device- is it open?", kName);
    KVRXDebug_Write(QELT_LOG_TRACE, L"%s: LEAVING", kName);
    return -1;
  }
  const int iResult = g_EOLConfig.pStartup == nullptr
                          ? 0
                          : ReadEntriesFromDevice(*device, g_EOLConfig.pStartup, g_EOLConfig.uiStartupCount);
  KVRXDebug_Write(QELT_LOG_TRACE, L"%s: LEAVING", kName);
  return iResult;
}

int SetTimingLists(int iHandle, uint32_t uiDeviceId, config_reg_t* pList1, uint32_t uiCount1, config_reg_t* pList2,
                   uint32_t uiCount2) {
  // The second list is written only after the whole first one has succeeded. A null list counts as
  // success, so either may be left out.
  const int iResult = QELTCfg_SetDeviceRegs(iHandle, uiDeviceId, pList1, uiCount1);
  if (iResult < 0) return iResult;
  return QELTCfg_SetDeviceRegs(iHandle, uiDeviceId, pList2, uiCount2);
}

}  // namespace

namespace {

// Both start steps, with paths of bytes as the file system takes them (null: no file).
int StartEOLConfig(int iHandle, const std::string* pCsvPath1, const std::string* pCsvPath2) {
  std::lock_guard<std::mutex> hold(g_EOLMutex);
  // Whatever an earlier run left is dropped first, even if this read then fails.
  FreeConfig(g_EOLConfig);
  if (iHandle < 0) return -1;
  auto work = std::make_unique<ConfigWork>();
  int iResult = ReadConfigFromCamera(*work, iHandle, nullptr, g_EOLConfig);
  if (iResult < 0) return iResult;
  if (pCsvPath1 != nullptr) {
    iResult = WriteEOLConfigFile(*pCsvPath1, g_EOLConfig);
    if (iResult < 0) return iResult;
  }
  // With files asked for, the result is the text length of the last one written; without any, it
  // is the result of the camera read.
  if (pCsvPath2 != nullptr) iResult = WriteEOLConfigFile(*pCsvPath2, g_EOLConfig);
  return iResult;
}

}  // namespace

QELT_API int QELTCam_StartEOLConfigW(int iHandle, wchar_t* pCsvPath1, wchar_t* pCsvPath2) {
  return qelt::Boundary([&] {
    std::string path1, path2;
    // Both paths are checked before the camera or the shared record is touched, so a path that is
    // too long leaves the earlier record in place.
    if (pCsvPath1 != nullptr && !PathToUtf8(pCsvPath1, path1)) return -1;
    if (pCsvPath2 != nullptr && !PathToUtf8(pCsvPath2, path2)) return -1;
    return StartEOLConfig(iHandle, pCsvPath1 != nullptr ? &path1 : nullptr, pCsvPath2 != nullptr ? &path2 : nullptr);
  });
}

// 8-bit paths go to the file system as the bytes given, whatever their encoding.
QELT_API int QELTCam_StartEOLConfig(int iHandle, char* pCsvPath1, char* pCsvPath2) {
  return qelt::Boundary([&] {
    std::string path1, path2;
    if (pCsvPath1 != nullptr && !PathBytes(pCsvPath1, path1)) return -1;
    if (pCsvPath2 != nullptr && !PathBytes(pCsvPath2, path2)) return -1;
    return StartEOLConfig(iHandle, pCsvPath1 != nullptr ? &path1 : nullptr, pCsvPath2 != nullptr ? &path2 : nullptr);
  });
}

QELT_API int QELTCam_UpdateEOLConfig(int iHandle, char* pCsvPath, char* pOutPath) {
  static const wchar_t* const kName = L"QELTCam_UpdateEOLConfig";
  if (pCsvPath == nullptr) return -1;
  return qelt::Boundary([&] {
    uint32_t uiType = 0;
    if (QELT_GetDeviceType(iHandle, &uiType) < 0) return -1;
    std::string csvPath, outPath;
    if (!PathBytes(pCsvPath, csvPath)) return -1;
    if (pOutPath != nullptr && !PathBytes(pOutPath, outPath)) return -1;
    // Taken once here for all the steps below. QELTCam_SetConfigSimple does not lock this mutex,
    // and it must stay so: a std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> hold(g_EOLMutex);
    auto work = std::make_unique<ConfigWork>();
    // A file without DeviceInfo is taken for a GSENSE400's.
    int iResult = LoadConfigFile(*work, kGSense400Type, csvPath, g_EOLConfig);
    if (iResult < 0) return iResult;
    // Only the VQ CMOS keeps its configuration in the controller, without modes.
    if (uiType != qelt::kVqCmosType) {
      // Just the mode now running is refreshed, as the live registers belong to it; the other
      // modes keep the values from the file.
      uint32_t uiModes = 0, uiCurrent = 0;
      iResult = KVRXSensor_GetModeCount(iHandle, &uiModes, &uiCurrent);
      if (iResult < 0) return iResult;
      iResult = UpdateModeSettingsFromDevice(iHandle, uiCurrent);
      if (iResult < 0) return iResult;
    }
    iResult = UpdateStartupSettingsFromDevice(iHandle);
    if (iResult < 0) return iResult;
    // Without an output path the input file itself is replaced by the updated text.
    const std::string& target = pOutPath != nullptr ? outPath : csvPath;
    // Saved before the camera is programmed, so the tuned values are on disk even if programming
    // fails.
    iResult = WriteEOLConfigFile(target, g_EOLConfig);
    if (iResult < 0) {
      KVRXDebug_Write(QELT_LOG_ERROR, L"%s: ERROR saving config to file %s!\n", kName,
                      qelt::PathForDisplay(target).c_str());
      return iResult;
    }
    // The 1 keeps the device info that came with the file and does not replace it by the camera's
    // own.
    iResult = QELTCam_SetConfigSimple(iHandle, &g_EOLConfig, 1, nullptr);
    if (iResult < 0) KVRXDebug_Write(QELT_LOG_ERROR, L"%s: ERROR commiting update to camera", kName);
    return iResult;
  });
}

QELT_API int QELTCam_UpdateEOLConfigW(int iHandle, wchar_t* pCsvPath, wchar_t* pOutPath) {
  if (pCsvPath == nullptr) return -1;
  return qelt::Boundary([&] {
    std::string csvPath, outPath;
    if (!PathToUtf8(pCsvPath, csvPath)) return -1;
    if (pOutPath != nullptr && !PathToUtf8(pOutPath, outPath)) return -1;
    // The 8-bit entry does the work and the locking. It applies the path limit again, now to UTF-8
    // bytes, so a path with many non-ASCII characters may pass here and be refused there.
    return QELTCam_UpdateEOLConfig(iHandle, csvPath.data(), pOutPath != nullptr ? outPath.data() : nullptr);
  });
}

QELT_API int QELTCfg_SetDeviceRegs(int iHandle, uint32_t uiDeviceId, config_reg_t* pRegs, uint32_t uiCount) {
  if (iHandle < 0) return -1;
  // An absent list is nothing to do, which lets SetTimingLists pass one on unchecked.
  if (pRegs == nullptr) return 0;
  return qelt::Boundary([&] {
    DeviceGuard device(iHandle);
    if (!device) return 0;
    int iResult = 0;
    // Ends at the first failed write; the earlier ones stay in effect. The device is the one given
    // by the caller, and the device id and mask in each entry are not used.
    for (uint32_t i = 0; i < uiCount && iResult >= 0; ++i) {
      iResult = device->WriteDeviceReg(uiDeviceId, pRegs[i].uiRegister, pRegs[i].uiValue);
    }
    return iResult;
  });
}

QELT_API int QELTCfg_SetHSMTimings(int iHandle, config_reg_t* pList1, uint32_t uiCount1, config_reg_t* pList2,
                                   uint32_t uiCount2) {
  return SetTimingLists(iHandle, CQORCamDevice::DEVICE_ID_HSM_TIMING, pList1, uiCount1, pList2, uiCount2);
}

QELT_API int QELTCfg_SetVSMTimings(int iHandle, config_reg_t* pList1, uint32_t uiCount1, config_reg_t* pList2,
                                   uint32_t uiCount2) {
  return SetTimingLists(iHandle, CQORCamDevice::DEVICE_ID_VSM_TIMING, pList1, uiCount1, pList2, uiCount2);
}
