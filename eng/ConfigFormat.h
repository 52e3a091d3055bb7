// The two forms of a camera configuration: the binary configuration image
// (stored in the camera and in .bin files) and the configuration CSV. One set
// of constants, tags and big-endian helpers for every part of the library that
// reads or writes either form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "ByteOrder.h"

namespace qelt::cfg {

// ---- Binary image -------------------------------------------------------------
// Header: magic, section count, total bytes of the sections; the image is
// exactly 12 + total bytes. Section: type, item count, payload length, payload.
constexpr uint32_t CONFIG_IMAGE_MAGIC = 0x4B565258;  // "KVRX"
constexpr uint32_t CONFIG_IMAGE_HEADER_SIZE = 12;
constexpr uint32_t CONFIG_SECTION_HEADER_SIZE = 12;
constexpr uint32_t CONFIG_REGISTER_ENTRY_SIZE = 16;
// A mode record: name length (1 byte), register count, register bytes, name, entries.
constexpr uint32_t CONFIG_MODE_HEADER_SIZE = 9;
// A DeviceInfo item: tag, value length, value.
constexpr uint32_t CONFIG_ITEM_HEADER_SIZE = 8;

constexpr uint32_t CONFIG_SECTION_MAX = 1024;
constexpr uint32_t CONFIG_MODE_NAME_MAX = 255;
constexpr uint32_t CONFIG_SERIAL_MAX = 24;
constexpr uint32_t CONFIG_PRODUCT_NAME_MAX = 64;
constexpr uint32_t CONFIG_BINNING_MAX = 256;
// What the library writes: a mode name and a serial number cut shorter.
constexpr uint32_t CONFIG_CSV_MODE_NAME_MAX = 30;
constexpr uint32_t CONFIG_CSV_SERIAL_MAX = 23;
constexpr uint32_t CONFIG_CSV_PRODUCT_NAME_MAX = 63;
constexpr uint32_t CONFIG_CSV_LINE_MAX = 1023;

enum class SectionType : uint32_t { Modes = 0, Startup = 1, DeviceInfo = 2 };

// A register entry that is read but never stored: FPGA register 0 with a
// mask of 0xFF or more.
constexpr uint32_t CONFIG_SKIPPED_DEVICE_ID = 0x31;
constexpr uint32_t CONFIG_SKIPPED_REGISTER = 0;
constexpr uint32_t CONFIG_SKIPPED_MASK_MIN = 0xFF;

// Device facts of a decoded DeviceInfo section before its items apply.
constexpr uint32_t CONFIG_DEFAULT_MAX_WIDTH = 4096;
constexpr uint32_t CONFIG_DEFAULT_MAX_HEIGHT = 4096;
constexpr uint32_t CONFIG_DEFAULT_PIXEL_DEPTHS = 0x8000;
constexpr uint32_t CONFIG_DEFAULT_ROW_SCAN_TIME = 10320;
constexpr uint32_t CONFIG_DEFAULT_INVERSION = 1;
constexpr uint32_t CONFIG_DEFAULT_ROW_DUMMY_PIXELS = 8;
constexpr uint32_t CONFIG_DEFAULT_FRAME_REF_ROWS = 0;
constexpr uint32_t CONFIG_DEFAULT_BLACK_LEVEL_MAX = 0x3FFF;
constexpr uint32_t CONFIG_DEFAULT_BLACK_SUN_MAX = 63;

constexpr uint32_t MakeTag(const char (&text)[5]) {
  return uint32_t{static_cast<uint8_t>(text[0])} << 24 | uint32_t{static_cast<uint8_t>(text[1])} << 16 |
         uint32_t{static_cast<uint8_t>(text[2])} << 8 | uint32_t{static_cast<uint8_t>(text[3])};
}

// ---- DeviceInfo items and their CSV keys ---------------------------------------
enum class ValueBase { Hex, Decimal, Text };
enum class DeviceFact {
  UsbProductId,
  ProductName,
  MaxPixelWidth,
  MaxPixelHeight,
  PixelDepths,
  RowScanTime,
  Binning,
  HorizontalInversion,
  VerticalInversion,
  RowDummyPixels,
  FrameRefRows,
  BlackLevelMax,
  BlackSunMax
};

struct TagInfo {
  uint32_t uiTag;
  DeviceFact eFact;
  std::string_view key;  // CSV key, with its equals sign
  ValueBase eBase;       // how the CSV holds the value
};

// In the order the library writes the CSV lines.
inline constexpr std::array<TagInfo, 13> kDeviceInfoTags{{
    {MakeTag("USBP"), DeviceFact::UsbProductId, "USBPID=", ValueBase::Hex},
    {MakeTag("PRNM"), DeviceFact::ProductName, "ProductName=", ValueBase::Text},
    {MakeTag("CMPW"), DeviceFact::MaxPixelWidth, "MaxPixelWidth=", ValueBase::Decimal},
    {MakeTag("CMPH"), DeviceFact::MaxPixelHeight, "MaxPixelHeight=", ValueBase::Decimal},
    {MakeTag("CPDT"), DeviceFact::PixelDepths, "PixelDepths=", ValueBase::Hex},
    {MakeTag("CRST"), DeviceFact::RowScanTime, "RowScanTime=", ValueBase::Decimal},
    {MakeTag("CBIN"), DeviceFact::Binning, "Binning=", ValueBase::Hex},
    {MakeTag("CHIN"), DeviceFact::HorizontalInversion, "HorizontalInversion=", ValueBase::Decimal},
    {MakeTag("CVIN"), DeviceFact::VerticalInversion, "VerticalInversion=", ValueBase::Decimal},
    {MakeTag("CPRD"), DeviceFact::RowDummyPixels, "RowDummyPixels=", ValueBase::Hex},
    {MakeTag("CRRS"), DeviceFact::FrameRefRows, "FrameRefRows=", ValueBase::Hex},
    {MakeTag("CBLL"), DeviceFact::BlackLevelMax, "BlackLevelMax=", ValueBase::Decimal},
    {MakeTag("CBLS"), DeviceFact::BlackSunMax, "BlackSunMax=", ValueBase::Decimal},
}};

constexpr const TagInfo* FindTag(uint32_t uiTag) {
  for (const TagInfo& info : kDeviceInfoTags) {
    if (info.uiTag == uiTag) return &info;
  }
  return nullptr;
}

constexpr const TagInfo* FindFact(DeviceFact eFact) {
  for (const TagInfo& info : kDeviceInfoTags) {
    if (info.eFact == eFact) return &info;
  }
  return nullptr;
}

// ---- CSV texts -------------------------------------------------------------------
inline constexpr std::string_view kCsvSectionKey = "Section=";
inline constexpr std::string_view kCsvSectionModes = "Modes";
inline constexpr std::string_view kCsvSectionStartup = "Startup";
inline constexpr std::string_view kCsvSectionDeviceInfo = "DeviceInfo";
inline constexpr std::string_view kCsvDeviceTypeKey = "DeviceType=";
inline constexpr std::string_view kCsvSerialKey = "SerialNumber=";
inline constexpr std::string_view kCsvNameKey = "Name=";
inline constexpr std::string_view kCsvDeviceIdKey = "DeviceID=";
inline constexpr std::string_view kCsvRegisterKey = "Register=";
inline constexpr std::string_view kCsvValueKey = "Value=";
inline constexpr std::string_view kCsvMaskKey = "Mask=";
// Line ends of the written form.
inline constexpr std::string_view kCsvSectionTail = ",,,,,\n";
inline constexpr std::string_view kCsvDeviceInfoTail = ",,,,\n";
inline constexpr std::string_view kCsvSerialTail = ",,,\n";
inline constexpr std::string_view kCsvModeRegisterLead = ",,";
inline constexpr std::string_view kCsvStartupRegisterTail = ",\n";
// A UTF-8 byte-order mark before the first section line.
inline constexpr std::array<uint8_t, 3> kCsvByteOrderMark{0xEF, 0xBB, 0xBF};

// ---- Big-endian fields -------------------------------------------------------------
using kvrx::LoadBE32;
using kvrx::StoreBE32;

inline void AppendBE32(std::vector<uint8_t>& out, uint32_t v) {
  const size_t at = out.size();
  out.resize(at + 4);
  StoreBE32(out.data() + at, v);
}

}  // namespace qelt::cfg
