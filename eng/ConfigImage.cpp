/*
 * Converts a configuration image between raw bytes and sections, and section payloads between
 * bytes and modes, registers or device facts. Parsing has two stages: ConfigImage::Parse checks
 * the framing and copies the payloads, then a Decode function interprets one payload. Writing runs
 * the other way, from an Encode function to a ConfigSection to Serialize. The decoders read
 * through a bounds-checked cursor and return nullopt on malformed input, never a partial result.
 * They don't look at uiType, so the caller must match decoder to section.
 */
#include "ConfigImage.h"

namespace qelt::cfg {
namespace {

// Reads fields off a byte range; every read checks what is left.
class Reader {
 public:
  // Keeps a view, not a copy: the bytes must outlive the Reader and the spans Take hands out.
  explicit Reader(std::span<const uint8_t> bytes) : m_Bytes(bytes) {}
  // Can't wrap below zero, because m_uiPos advances only after a check that the bytes are there.
  size_t Left() const { return m_Bytes.size() - m_uiPos; }
  bool U8(uint8_t& v) {
    if (Left() < 1) return false;
    v = m_Bytes[m_uiPos++];
    return true;
  }
  bool U32(uint32_t& v) {
    if (Left() < 4) return false;
    v = LoadBE32(m_Bytes.data() + m_uiPos);
    m_uiPos += 4;
    return true;
  }
  // Comparing n with what is left, rather than adding it to the position, keeps a huge length from
  // overflowing the check. On failure neither out nor the position changes.
  bool Take(size_t n, std::span<const uint8_t>& out) {
    if (Left() < n) return false;
    out = m_Bytes.subspan(m_uiPos, n);
    m_uiPos += n;
    return true;
  }

 private:
  std::span<const uint8_t> m_Bytes;
  size_t m_uiPos = 0;
};

// The && chain fixes the field order in the image; a short input leaves the earlier fields already
// set.
bool ReadRegister(Reader& in, config_reg_t& reg) {
  return in.U32(reg.uiDeviceId) && in.U32(reg.uiRegister) && in.U32(reg.uiValue) && in.U32(reg.uiMask);
}

void AppendRegister(std::vector<uint8_t>& out, const config_reg_t& reg) {
  AppendBE32(out, reg.uiDeviceId);
  AppendBE32(out, reg.uiRegister);
  AppendBE32(out, reg.uiValue);
  AppendBE32(out, reg.uiMask);
}

ConfigSection MakeSection(SectionType eType, uint32_t uiItems, std::vector<uint8_t> payload) {
  return ConfigSection{static_cast<uint32_t>(eType), uiItems, std::move(payload)};
}

}  // namespace

std::optional<ConfigImage> ConfigImage::Parse(std::span<const uint8_t> bytes) {
  Reader in(bytes);
  uint32_t uiMagic = 0, uiCount = 0, uiTotal = 0;
  if (!in.U32(uiMagic) || !in.U32(uiCount) || !in.U32(uiTotal)) return std::nullopt;
  // The section limit is checked before uiCount sizes the reserve below.
  if (uiMagic != CONFIG_IMAGE_MAGIC || uiCount > CONFIG_SECTION_MAX) return std::nullopt;
  // The total excludes the 12-byte header: one section with a 16-byte payload gives 12 + 16 = 28,
  // in an image of 40 bytes.
  if (uint64_t{uiTotal} != in.Left()) return std::nullopt;
  ConfigImage image;
  image.m_Sections.reserve(uiCount);
  for (uint32_t i = 0; i < uiCount; ++i) {
    ConfigSection section;
    uint32_t uiLength = 0;
    std::span<const uint8_t> payload;
    if (!in.U32(section.uiType) || !in.U32(section.uiItems) || !in.U32(uiLength) || !in.Take(uiLength, payload)) {
      return std::nullopt;
    }
    // Copied so that the image doesn't depend on the caller's buffer.
    section.payload.assign(payload.begin(), payload.end());
    image.m_Sections.push_back(std::move(section));
  }
  // The total covers the sections exactly.
  if (in.Left() != 0) return std::nullopt;
  return image;
}

std::vector<uint8_t> ConfigImage::Serialize() const {
  uint64_t ullTotal = 0;
  for (const auto& section : m_Sections) ullTotal += CONFIG_SECTION_HEADER_SIZE + section.payload.size();
  std::vector<uint8_t> out;
  out.reserve(CONFIG_IMAGE_HEADER_SIZE + ullTotal);
  AppendBE32(out, CONFIG_IMAGE_MAGIC);
  AppendBE32(out, static_cast<uint32_t>(m_Sections.size()));
  AppendBE32(out, static_cast<uint32_t>(ullTotal));
  for (const auto& section : m_Sections) {
    AppendBE32(out, section.uiType);
    AppendBE32(out, section.uiItems);
    AppendBE32(out, static_cast<uint32_t>(section.payload.size()));
    out.insert(out.end(), section.payload.begin(), section.payload.end());
  }
  return out;
}

std::optional<std::vector<ConfigMode>> DecodeModes(const ConfigSection& section) {
  Reader in(section.payload);
  std::vector<ConfigMode> modes;
  // uiItems needs no limit of its own: a record takes at least 10 bytes, so a count that is too
  // large soon runs out of payload and fails.
  for (uint32_t i = 0; i < section.uiItems; ++i) {
    uint8_t uiNameLength = 0;
    uint32_t uiCount = 0, uiBytes = 0;
    if (!in.U8(uiNameLength) || !in.U32(uiCount) || !in.U32(uiBytes)) return std::nullopt;
    // The product needs 64 bits: a count of 0x10000000 times 16 would wrap to 0 in 32 bits, match
    // a byte count of 0 and reach the resize below.
    if (uiNameLength == 0 || uint64_t{uiCount} * CONFIG_REGISTER_ENTRY_SIZE != uiBytes) return std::nullopt;
    std::span<const uint8_t> name;
    if (!in.Take(uiNameLength, name) || in.Left() < uiBytes) return std::nullopt;
    ConfigMode mode;
    mode.name.assign(name.begin(), name.end());
    mode.registers.resize(uiCount);
    // The result can be ignored, since uiBytes, exactly 16 per register, was found to be left.
    for (auto& reg : mode.registers) ReadRegister(in, reg);
    modes.push_back(std::move(mode));
  }
  if (in.Left() != 0) return std::nullopt;
  return modes;
}

std::optional<ConfigSection> EncodeModes(const std::vector<ConfigMode>& modes) {
  std::vector<uint8_t> out;
  for (const auto& mode : modes) {
    if (mode.name.empty() || mode.name.size() > CONFIG_MODE_NAME_MAX) return std::nullopt;
    // Keeps the 32-bit byte count below from wrapping.
    if (mode.registers.size() > UINT32_MAX / CONFIG_REGISTER_ENTRY_SIZE) return std::nullopt;
    const auto uiCount = static_cast<uint32_t>(mode.registers.size());
    out.push_back(static_cast<uint8_t>(mode.name.size()));
    AppendBE32(out, uiCount);
    AppendBE32(out, uiCount * CONFIG_REGISTER_ENTRY_SIZE);
    out.insert(out.end(), mode.name.begin(), mode.name.end());
    for (const auto& reg : mode.registers) AppendRegister(out, reg);
  }
  return MakeSection(SectionType::Modes, static_cast<uint32_t>(modes.size()), std::move(out));
}

std::optional<std::vector<config_reg_t>> DecodeRegisters(const ConfigSection& section) {
  // Must precede the vector's allocation, which it ties to the real payload size; it also means
  // the reads below can't fail.
  if (uint64_t{section.uiItems} * CONFIG_REGISTER_ENTRY_SIZE != section.payload.size()) return std::nullopt;
  Reader in(section.payload);
  std::vector<config_reg_t> regs(section.uiItems);
  for (auto& reg : regs) ReadRegister(in, reg);
  return regs;
}

ConfigSection EncodeRegisters(const std::vector<config_reg_t>& registers) {
  std::vector<uint8_t> out;
  out.reserve(registers.size() * CONFIG_REGISTER_ENTRY_SIZE);
  for (const auto& reg : registers) AppendRegister(out, reg);
  return MakeSection(SectionType::Startup, static_cast<uint32_t>(registers.size()), std::move(out));
}

std::optional<ConfigDeviceInfo> DecodeDeviceInfo(const ConfigSection& section) {
  Reader in(section.payload);
  ConfigDeviceInfo info;
  uint32_t uiSerialLength = 0;
  std::span<const uint8_t> serial;
  if (!in.U32(info.uiDeviceType) || !in.U32(uiSerialLength) || uiSerialLength > CONFIG_SERIAL_MAX ||
      !in.Take(uiSerialLength, serial)) {
    return std::nullopt;
  }
  info.serial.assign(serial.begin(), serial.end());
  // The payload's end, not uiItems, stops the loop. Unknown tags are kept, and a tail shorter than
  // an 8-byte item header fails.
  while (in.Left() != 0) {
    ConfigItem item;
    uint32_t uiLength = 0;
    std::span<const uint8_t> value;
    if (!in.U32(item.uiTag) || !in.U32(uiLength) || !in.Take(uiLength, value)) return std::nullopt;
    item.value.assign(value.begin(), value.end());
    info.items.push_back(std::move(item));
  }
  return info;
}

std::optional<ConfigSection> EncodeDeviceInfo(const ConfigDeviceInfo& info) {
  if (info.serial.size() > CONFIG_SERIAL_MAX) return std::nullopt;
  std::vector<uint8_t> out;
  AppendBE32(out, info.uiDeviceType);
  AppendBE32(out, static_cast<uint32_t>(info.serial.size()));
  out.insert(out.end(), info.serial.begin(), info.serial.end());
  for (const auto& item : info.items) {
    if (item.value.size() > UINT32_MAX - CONFIG_ITEM_HEADER_SIZE) return std::nullopt;
    AppendBE32(out, item.uiTag);
    AppendBE32(out, static_cast<uint32_t>(item.value.size()));
    out.insert(out.end(), item.value.begin(), item.value.end());
  }
  // One line for the device type and one per item.
  return MakeSection(SectionType::DeviceInfo, static_cast<uint32_t>(1 + info.items.size()), std::move(out));
}

// Goes by size alone, so a four-character text also yields a number; the caller must choose by
// tag. Bytes 00 00 10 00 give 4096.
std::optional<uint32_t> ItemNumber(const ConfigItem& item) {
  if (item.value.size() != 4) return std::nullopt;
  return LoadBE32(item.value.data());
}

}  // namespace qelt::cfg
