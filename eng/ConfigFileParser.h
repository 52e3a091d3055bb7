// Reads a configuration file (CSV or binary image) or CSV text into a binary
// configuration image with a table of its sections, decodes what the
// configuration flows need from that image, and writes the three CSV sections
// of a configuration. Every count and length inside an image comes from a file
// or a camera: it is checked against the bytes really there before it is used,
// and a bad one fails with an error text.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ConfigFormat.h"
#include "qeltkit.h"

namespace qelt::cfg {

constexpr uint32_t CONFIG_ERROR_TEXT_SIZE = 1024;
constexpr uint32_t CONFIG_LINE_BUFFER_SIZE = 1024;
constexpr uint32_t CONFIG_IMAGE_CAPACITY = 0x20000;
constexpr uint32_t CONFIG_CSV_CHUNK = 0x8000;
// Largest file taken in: far above any configuration a camera can store.
constexpr uint32_t CONFIG_FILE_MAX = 0x1000000;

struct ConfigSectionEntry {
  uint32_t uiType = 0;
  uint32_t uiItems = 0;
  uint32_t uiPayloadLength = 0;
  uint32_t uiOffset = 0;  // of the section header in the image
};

// One mode record of a Modes section, checked to lie inside its payload.
struct ModeRecordView {
  std::string_view name;
  uint32_t uiRegisterCount = 0;
  const uint8_t* pRegisters = nullptr;  // uiRegisterCount entries of 16 bytes
};

// The process-wide configuration error text that QELTCam_GetConfigError returns.
void ClearGlobalConfigError();
void SetGlobalConfigError(const wchar_t* pText);

// The device facts of a decoded DeviceInfo section before its items apply.
void SetDeviceInfoDefaults(config_device_info_t& info);

// One register entry off 16 image bytes.
config_reg_t LoadRegisterEntry(const uint8_t* p);

class CConfigFileParser {
 public:
  CConfigFileParser();
  virtual ~CConfigFileParser();
  CConfigFileParser(const CConfigFileParser&) = delete;
  CConfigFileParser& operator=(const CConfigFileParser&) = delete;

  // Image length (above 0) or -1.
  int LoadFile(const wchar_t* pPath);
  // The same for a path of bytes as the file system takes them.
  int LoadFile(const std::string& path);
  // The bytes of a whole file, told apart as CSV or binary like LoadFile.
  int LoadFileBytes(const uint8_t* pBytes, size_t uiLength);
  int LoadCsvText(const uint8_t* pText, int iLength);
  bool LoadImage(const uint8_t* pData, uint32_t uiLength);

  // The first DeviceInfo section into info (over the caller's defaults); 0 or -1.
  int DecodeDeviceInfo(config_device_info_t& info);
  // Offset of mode record index of the first Modes section; 0 or -1.
  int FindModeRecord(uint32_t uiIndex, uint32_t& uiOffset);
  // The mode records of the Modes section of table entry uiEntry; 0, or -1
  // with an error text when the records do not fill their section exactly.
  int ReadModeRecords(uint32_t uiEntry, std::vector<ModeRecordView>& records);
  // The entries of a Startup section (table entry uiEntry); 0 or -1 with an
  // error text when the item count disagrees with the payload.
  int ReadStartupEntries(uint32_t uiEntry, const uint8_t*& pEntries, uint32_t& uiCount);

  int WriteDeviceInfoSection(config_device_info_t& info);
  int WriteModesSection(const config_mode_t* pModes, uint32_t uiCount);
  int WriteStartupSection(const config_reg_t* pEntries, uint32_t uiCount);
  void ClearCsvText() { m_Csv.clear(); }

  const uint8_t* Image() const { return m_Image.get(); }
  uint32_t ImageLength() const { return m_uiImageLength; }
  uint32_t SectionCount() const { return static_cast<uint32_t>(m_Sections.size()); }
  const ConfigSectionEntry& Section(uint32_t i) const { return m_Sections[i]; }
  const std::string& CsvText() const { return m_Csv; }
  const wchar_t* ErrorText() const { return m_ErrorText.data(); }
  uint32_t LineCounter() const { return m_uiLineCounter; }

 private:
  enum LineKind { kKindModes = 0, kKindStartup = 1, kKindDeviceInfo = 2, kKindOther = 4 };

  void SetError(const wchar_t* pFormat, ...);
  void AppendError(const wchar_t* pFormat, ...);

  int LoadNamedFile(const std::string& path, const wchar_t* pShown);
  int ReadLine();
  LineKind ClassifyLine() const;
  int ParseCsv(const uint8_t* pText, size_t uiLength, bool bFileForm);
  bool ReadDeviceInfo(uint32_t& uiItems);
  bool ReadModes(uint32_t& uiItems);
  bool ReadRegisters(uint32_t& uiItems);
  bool ParseDeviceInfoLine(std::string_view line);
  bool BuildSectionTable();

  void Allocate(uint32_t uiCapacity);
  // True when uiBytes more fit the image, which grows for them if it may.
  bool Fits(size_t uiBytes);
  bool AppendBytes(const void* pData, size_t uiBytes);
  bool AppendWord(uint32_t uiValue);
  bool AppendText(std::string_view text);
  const ConfigSectionEntry* FirstSection(SectionType eType) const;

  std::array<char, CONFIG_LINE_BUFFER_SIZE> m_Line{};
  uint32_t m_uiLineCounter = 0;
  std::unique_ptr<uint8_t[]> m_Image;
  uint32_t m_uiImageCapacity = 0;
  uint32_t m_uiImageLength = 0;
  std::array<wchar_t, CONFIG_ERROR_TEXT_SIZE> m_ErrorText{};
  int m_iLineLength = 0;
  std::string m_Csv;
  std::vector<ConfigSectionEntry> m_Sections;

  // The input of a CSV parse.
  const uint8_t* m_pInput = nullptr;
  size_t m_uiInputLength = 0;
  size_t m_uiInputPos = 0;
  uint32_t m_uiLineFeeds = 0;
  bool m_bFileForm = false;
};

}  // namespace qelt::cfg
