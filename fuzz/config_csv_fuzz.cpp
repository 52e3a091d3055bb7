// Drives the configuration parser with arbitrary file bytes and CSV text: a
// parse that succeeds leaves an image whose section table lies inside it, and
// every section decodes or fails without reading outside the image.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ConfigFileParser.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

void DecodeAll(qelt::cfg::CConfigFileParser& parser) {
  for (uint32_t i = 0; i < parser.SectionCount(); ++i) {
    const auto& entry = parser.Section(i);
    Check(uint64_t{entry.uiOffset} + 12 + entry.uiPayloadLength <= parser.ImageLength());
    std::vector<qelt::cfg::ModeRecordView> modes;
    if (parser.ReadModeRecords(i, modes) == 0) Check(modes.size() == entry.uiItems);
    const uint8_t* pEntries = nullptr;
    uint32_t uiCount = 0;
    if (parser.ReadStartupEntries(i, pEntries, uiCount) == 0) Check(uiCount == entry.uiItems);
  }
  config_device_info_t info{};
  qelt::cfg::SetDeviceInfoDefaults(info);
  if (parser.DecodeDeviceInfo(info) == 0) Check(info.uiBinningTableCount <= 256);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  qelt::cfg::CConfigFileParser file;
  if (file.LoadFileBytes(data, size) > 0) DecodeAll(file);
  qelt::cfg::CConfigFileParser text;
  if (size < 0x100000 && text.LoadCsvText(data, static_cast<int>(size)) > 0) DecodeAll(text);
  return 0;
}
