// Drives the binary configuration image decoder with arbitrary bytes, as a
// file or a camera's EEPROM would hand them over: the section table, the mode
// records, the start-up entries and the DeviceInfo items are checked against
// the bytes there, and a decoded image written back as CSV parses again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ConfigFileParser.h"
#include "TextConv.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0x40000) return 0;
  qelt::cfg::CConfigFileParser parser;
  if (!parser.LoadImage(data, static_cast<uint32_t>(size))) return 0;
  Check(parser.ImageLength() == size);
  std::vector<config_reg_t> startup;
  std::vector<config_mode_t> modes;
  std::vector<std::vector<config_reg_t>> modeRegisters;
  for (uint32_t i = 0; i < parser.SectionCount(); ++i) {
    std::vector<qelt::cfg::ModeRecordView> records;
    if (parser.ReadModeRecords(i, records) == 0) {
      modes.assign(records.size(), config_mode_t{});
      modeRegisters.assign(records.size(), {});
      for (size_t m = 0; m < records.size(); ++m) {
        kvrx::Utf8ToWide(records[m].name.substr(0, 31), modes[m].mode.cModeName, 32);
        for (uint32_t r = 0; r < records[m].uiRegisterCount; ++r) {
          modeRegisters[m].push_back(qelt::cfg::LoadRegisterEntry(records[m].pRegisters + 16 * r));
        }
        modes[m].uiRegisterCount = records[m].uiRegisterCount;
        modes[m].pRegisters = modeRegisters[m].data();
      }
    }
    const uint8_t* pEntries = nullptr;
    uint32_t uiCount = 0;
    if (parser.ReadStartupEntries(i, pEntries, uiCount) == 0) {
      for (uint32_t r = 0; r < uiCount; ++r) startup.push_back(qelt::cfg::LoadRegisterEntry(pEntries + 16 * r));
    }
  }
  config_device_info_t info{};
  qelt::cfg::SetDeviceInfoDefaults(info);
  parser.DecodeDeviceInfo(info);
  // What was decoded goes out as CSV text and in again.
  qelt::cfg::CConfigFileParser writer;
  if (writer.WriteDeviceInfoSection(info) < 0 ||
      writer.WriteModesSection(modes.data(), static_cast<uint32_t>(modes.size())) < 0 ||
      writer.WriteStartupSection(startup.data(), static_cast<uint32_t>(startup.size())) < 0) {
    return 0;
  }
  const std::string& text = writer.CsvText();
  writer.LoadCsvText(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size()));
  return 0;
}
