// The structure of a binary configuration image: header, section table,
// mode records, register entries and DeviceInfo items, read and written field
// by field. Every count and length comes from outside and is checked against
// the bytes that are really there before it is used.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ConfigFormat.h"
#include "qeltkit.h"

namespace qelt::cfg {

struct ConfigSection {
  uint32_t uiType = 0;  // SectionType; other values are kept as they are
  uint32_t uiItems = 0;
  std::vector<uint8_t> payload;
};

struct ConfigMode {
  std::string name;  // 1 to 255 ASCII characters
  std::vector<config_reg_t> registers;
};

struct ConfigItem {
  uint32_t uiTag = 0;
  std::vector<uint8_t> value;
};

struct ConfigDeviceInfo {
  uint32_t uiDeviceType = 0;
  std::string serial;             // at most 24 characters
  std::vector<ConfigItem> items;  // in payload order, unknown tags included
};

class ConfigImage {
 public:
  // The image of exactly these bytes; nullopt for a wrong magic, a length that
  // is not 12 + total, more than 1,024 sections or a section that does not fit.
  static std::optional<ConfigImage> Parse(std::span<const uint8_t> bytes);
  std::vector<uint8_t> Serialize() const;

  std::vector<ConfigSection>& Sections() { return m_Sections; }
  const std::vector<ConfigSection>& Sections() const { return m_Sections; }

 private:
  std::vector<ConfigSection> m_Sections;
};

// Payload codecs. Decoding fails (nullopt) when the payload disagrees with
// the item count or a length runs past its end.
std::optional<std::vector<ConfigMode>> DecodeModes(const ConfigSection& section);
std::optional<ConfigSection> EncodeModes(const std::vector<ConfigMode>& modes);
std::optional<std::vector<config_reg_t>> DecodeRegisters(const ConfigSection& section);
ConfigSection EncodeRegisters(const std::vector<config_reg_t>& registers);
std::optional<ConfigDeviceInfo> DecodeDeviceInfo(const ConfigSection& section);
std::optional<ConfigSection> EncodeDeviceInfo(const ConfigDeviceInfo& info);

// A 4-byte item value as a number (items of another length give nullopt).
std::optional<uint32_t> ItemNumber(const ConfigItem& item);

}  // namespace qelt::cfg
