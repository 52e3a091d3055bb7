/*
 * Builds the configuration image of a new camera and reads mode and start-up lists back out of a
 * stored one. FactoryImage collects device facts, modes and start-up entries as separate payloads,
 * then wraps them in sections behind a header. The readers get their section offsets from
 * ReadSections, so writer and readers must agree on the same layout: big-endian words, 16-byte
 * register entries and 9-byte mode record heads.
 */
#include "kvrxsim/ConfigStore.h"

#include <algorithm>
#include <iterator>
#include <span>
#include <string>
#include <utility>

#include "Wire.h"
#include "kvrxsim/ConfigImage.h"
#include "kvrxsim/Geometry.h"
#include "kvrxsim/Protocol.h"

namespace kvrxsim::config {
namespace {

using fpga::kRegTest;
using protocol::kDeviceController;
using protocol::kDeviceFpga;

void Put(std::vector<uint8_t>& out, uint32_t v) { wire::AppendBE32(out, v); }

uint32_t Get(const uint8_t* p) { return wire::LoadBE32(p); }

void PutEntry(std::vector<uint8_t>& out, uint32_t dev, uint32_t reg, uint32_t value, uint32_t mask) {
  Put(out, dev), Put(out, reg), Put(out, value), Put(out, mask);
}

// An item is a four-letter tag, the value's length and the value. The array of five holds the
// closing zero, which is not copied: CHIN with 1 gives 43 48 49 4E, 00 00 00 04, 00 00 00 01.
void PutItem(std::vector<uint8_t>& out, const char (&tag)[5], uint32_t value) {
  out.insert(out.end(), tag, tag + 4);
  Put(out, 4);
  Put(out, value);
}

void PutSection(std::vector<uint8_t>& out, Section type, uint32_t items, const std::vector<uint8_t>& payload) {
  Put(out, static_cast<uint32_t>(type));
  Put(out, items);
  Put(out, static_cast<uint32_t>(payload.size()));
  out.insert(out.end(), payload.begin(), payload.end());
}

struct StoredEntry {
  uint32_t reg, value, mask;
};
struct StoredMode {
  std::string_view name;
  std::span<const StoredEntry> entries;
};

// FPGA register 0x0A: X binning in bits 19-22, Y binning in 23-26, HDR bit 27.
constexpr uint32_t kRegConfig = 0x0A;
// The second entry sets bits 20, 24 and 27, so X 2, Y 2 and HDR. Under the name "Bin 1x1 HDR" the
// binning in the registers therefore contradicts the text.
constexpr StoredEntry kWrongField[] = {{0x05, 0x00001234, 0x0000FFFF}, {kRegConfig, 0x09100001, 0x0FF80001}};
// Has no entry for kRegConfig, so the binning can be found in the mode's name alone.
constexpr StoredEntry kNoConfigEntry[] = {{0x05, 0x00000042, 0x000000FF}};
// Bits 19 and 23 give X 1 and Y 1, in agreement with the name; the mask covers both binning fields
// but leaves HDR out.
constexpr StoredEntry kRightField[] = {{kRegConfig, 0x00880000, 0x07F80000}};
// The same register twice with one-bit masks: Y 2 comes from the first entry and X 2 from the
// second, so a reader has to combine them.
constexpr StoredEntry kRightInTwo[] = {{kRegConfig, 0x01000000, 0x01000000}, {kRegConfig, 0x00100000, 0x00100000}};
constexpr StoredMode kBinningModes[] = {
    {"Bin 1x1 HDR", kWrongField},
    {"2X2 STD", kNoConfigEntry},
    {"1X1 Fast", kRightField},
    {"2x2 HS", kRightInTwo},
    {"1x", {}},
    {"Full", kWrongField},
};

// Copies the entry in its stored big-endian form; a whole entry must be readable at p.
Entry ToEntry(const uint8_t* p) {
  Entry e{};
  std::copy(p, p + e.size(), e.begin());
  return e;
}

}  // namespace

std::vector<uint8_t> FactoryImage(const ModelInfo& model, uint32_t deviceType, std::string_view serial,
                                  uint32_t rowScanTimeNs, bool binningModes) {
  // In the form a configuration tool writes: every fact in table order, the
  // USB product id as its low byte, texts cut as the tools cut them.
  std::vector<uint8_t> info;
  Put(info, deviceType);
  const std::string_view shortSerial = serial.substr(0, 23);
  Put(info, static_cast<uint32_t>(shortSerial.size()));
  info.insert(info.end(), shortSerial.begin(), shortSerial.end());
  // Device type and serial carry no tags and count together as the first item; each tagged item
  // adds one more.
  uint32_t items = 1;
  // Left out when the low byte is zero, so the item count differs between models.
  if ((model.productId & 0xFF) != 0) PutItem(info, "USBP", model.productId & 0xFF), ++items;
  const std::string_view name = model.productString.substr(0, 63);
  if (!name.empty()) {
    info.insert(info.end(), {'P', 'R', 'N', 'M'});
    Put(info, static_cast<uint32_t>(name.size()));
    info.insert(info.end(), name.begin(), name.end());
    ++items;
  }
  PutItem(info, "CMPW", model.maxWidth), ++items;
  PutItem(info, "CMPH", model.maxHeight), ++items;
  PutItem(info, "CPDT", model.pixelDepths), ++items;
  PutItem(info, "CRST", rowScanTimeNs), ++items;
  // Each table entry becomes a CBIN item of its own, with at most 256 of them.
  for (uint32_t entry : model.binningTable.first(std::min<size_t>(model.binningTable.size(), 256))) {
    PutItem(info, "CBIN", entry), ++items;
  }
  PutItem(info, "CHIN", model.horizontallyInvertible ? 1 : 0), ++items;
  PutItem(info, "CVIN", model.verticallyInvertible ? 1 : 0), ++items;
  PutItem(info, "CPRD", model.rowDummyPixels), ++items;
  PutItem(info, "CRRS", 0), ++items;
  PutItem(info, "CBLL", model.blackLevelMax), ++items;
  PutItem(info, "CBLS", model.blackSunMax), ++items;

  std::vector<uint8_t> modes;
  // Writes the head of a mode record: name length, entry count, entry bytes, name. The caller must
  // append exactly count entries right after it. "2x2 HS" with two entries takes 9 + 6 + 32 = 47
  // bytes.
  auto putMode = [&modes](std::string_view fullName, size_t count) {
    const std::string_view modeName = fullName.substr(0, 30);
    modes.push_back(static_cast<uint8_t>(modeName.size()));
    Put(modes, static_cast<uint32_t>(count));
    Put(modes, static_cast<uint32_t>(16 * count));
    modes.insert(modes.end(), modeName.begin(), modeName.end());
  };
  const auto readout = geometry::ReadoutModes(deviceType);
  size_t modeCount = readout.size();
  if (binningModes) {
    modeCount = std::size(kBinningModes);
    for (const auto& mode : kBinningModes) {
      putMode(mode.name, mode.entries.size());
      for (const auto& e : mode.entries) PutEntry(modes, kDeviceFpga, e.reg, e.value, e.mask);
    }
  } else {
    for (const auto& mode : readout) {
      putMode(mode.name, mode.registers.size());
      for (const auto& reg : mode.registers) PutEntry(modes, kDeviceFpga, reg.reg, reg.value, reg.mask);
    }
  }

  // Start-up: the model's sensor FPGA revision and controller version as
  // values, so that every model's list differs. The camera applies the list
  // when it starts, so the revision sits above the test register's capture
  // and pattern controls, which stay off.
  std::vector<uint8_t> startup;
  // A revision of 0x12 is stored as 0x00120000, with a mask over the whole register.
  PutEntry(startup, kDeviceFpga, kRegTest, model.sensorFpgaRevision << 16, 0xFFFFFFFF);
  // Controller registers of the Talvik board are bytes: the entry fits one.
  PutEntry(startup, kDeviceController, 0x20, model.controllerVersion & 0xFF, 0x000000FF);

  // The body is put together first because the header states its length.
  std::vector<uint8_t> body;
  PutSection(body, Section::DeviceInfo, items, info);
  if (modeCount != 0) PutSection(body, Section::Modes, static_cast<uint32_t>(modeCount), modes);
  PutSection(body, Section::Startup, 2, startup);
  std::vector<uint8_t> image(kMagic, kMagic + 4);
  // Must match the sections written above, as ReadSections rejects an image whose count does not
  // use up the body.
  Put(image, modeCount == 0 ? 2 : 3);
  Put(image, static_cast<uint32_t>(body.size()));
  image.insert(image.end(), body.begin(), body.end());
  return image;
}

// Gives the body length as stated, without the header and without checking the sections; 0 means
// no magic was found.
uint32_t StoredTotal(const std::vector<uint8_t>& area) {
  if (area.size() < kHeaderBytes || !std::equal(std::begin(kMagic), std::end(kMagic), area.begin())) return 0;
  return Get(area.data() + 8);
}

// An image that does not parse gives nullopt. No Modes section, or one damaged record in it, gives
// an empty list, with the modes read before the damage dropped too.
std::optional<std::vector<StoredModeList>> StoredModes(const std::vector<uint8_t>& area) {
  const auto sections = ReadSections(area);
  if (!sections) return std::nullopt;
  std::vector<StoredModeList> modes;
  for (const auto& s : *sections) {
    if (s.type != static_cast<uint32_t>(Section::Modes)) continue;
    // The records of the first Modes section, each checked to fit.
    size_t at = s.payloadOffset;
    const size_t end = s.payloadOffset + s.payloadBytes;
    for (uint32_t i = 0; i < s.items; ++i) {
      // The subtraction cannot wrap, because each accepted record ends at or before end. Nine
      // bytes are the fixed part: one for the name length and two words.
      if (end - at < 9) return std::vector<StoredModeList>{};
      const size_t nameLength = area[at];
      const uint32_t count = Get(&area[at + 1]);
      const uint32_t bytes = Get(&area[at + 5]);
      // Computed in 64 bits: a count of 0x10000000 times 16 would wrap to 0 in 32 bits and match a
      // byte length of 0.
      if (uint64_t{count} * 16 != bytes || uint64_t{9} + nameLength + bytes > end - at) {
        return std::vector<StoredModeList>{};
      }
      StoredModeList mode;
      mode.name.assign(reinterpret_cast<const char*>(&area[at + 9]), nameLength);
      for (uint32_t r = 0; r < count; ++r) mode.entries.push_back(ToEntry(&area[at + 9 + nameLength + 16 * r]));
      modes.push_back(std::move(mode));
      at += 9 + nameLength + bytes;
    }
    break;
  }
  return modes;
}

// An unreadable image, a mode number out of range and a mode without entries give the same empty
// result.
std::vector<Entry> ModeEntries(const std::vector<uint8_t>& area, uint32_t mode) {
  auto modes = StoredModes(area);
  if (!modes || mode >= modes->size()) return {};
  // The entries are moved out of the local list, so area is not affected.
  return std::move((*modes)[mode].entries);
}

std::vector<Entry> StartupEntries(const std::vector<uint8_t>& area) {
  const auto sections = ReadSections(area);
  std::vector<Entry> out;
  if (!sections) return out;
  for (const auto& s : *sections) {
    if (s.type != static_cast<uint32_t>(Section::Startup)) continue;
    // Goes by the payload size and not by the item count; a remainder shorter than 16 bytes is
    // skipped. Unlike the modes, entries from several Startup sections are joined in stored order.
    for (size_t at = 0; at + 16 <= s.payloadBytes; at += 16) out.push_back(ToEntry(&area[s.payloadOffset + at]));
  }
  return out;
}

}  // namespace kvrxsim::config
