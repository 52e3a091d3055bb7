// The trace lines of the device list, the device record dump and the raw
// command entry, as written to the log file: level tag and text exactly.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Log.h"
#include "SimulatedUsb.h"
#include "TextConv.h"
#include "kavrixcore.h"

namespace {

// What the log file gained since construction, with tracing on meanwhile.
class LogMark {
 public:
  // Tracing goes on before the flush and the size is taken after it, so what the logger still held
  // from earlier calls lies before the start offset and does not show up in Since().
  LogMark() {
    KVRXDebug_EnableLevel(true, KVRXDEBUG_TRACE);
    CLog::GetInstance()->Flush();
    m_Path = kvrx::WideToUtf8(CLog::GetInstance()->GetFilePath());
    m_lStart = static_cast<long>(Read().size());
  }
  // Switches the level off whatever it was before, so two marks must not overlap: the end of the
  // first would silence the second.
  ~LogMark() { KVRXDebug_EnableLevel(false, KVRXDEBUG_TRACE); }
  // Not copyable, since the end of a copy would switch tracing off while the other mark still
  // collects.
  LogMark(const LogMark&) = delete;
  LogMark& operator=(const LogMark&) = delete;

  // Flushes first, or the newest lines could be missing from the file. A file now shorter than the
  // start offset is returned whole, because substr throws for a start beyond the end.
  std::string Since() {
    CLog::GetInstance()->Flush();
    const std::string all = Read();
    return all.size() >= static_cast<size_t>(m_lStart) ? all.substr(static_cast<size_t>(m_lStart)) : all;
  }

 private:
  // An empty path or a file that does not open reads as empty, which makes the start offset 0.
  // Binary mode keeps the bytes as stored, so sizes and offsets agree.
  std::string Read() const {
    FILE* f = m_Path.empty() ? nullptr : std::fopen(m_Path.c_str(), "rb");
    if (f == nullptr) return {};
    std::string content;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) content.append(chunk, n);
    std::fclose(f);
    return content;
  }
  std::string m_Path;
  long m_lStart = 0;
};

std::string Utf8(const wchar_t* text) { return kvrx::WideToUtf8(text); }

TEST(TraceTexts, DeviceListRecordDumpAndRawCommand) {
  kvrx::test::SimulatedUsb usb;
  // A USB 1.1 device descriptor: speed 0.
  ASSERT_EQ(usb.bus.LoadFromList("usb:gsense400:TRC-0001,bcd=0x0110", {}), 1u);
  device_info_t info{};
  // The capacity of the one record passed.
  uint32_t count = 1;
  ASSERT_EQ(KVRXCam_GetCameraList(&info, &count), 1);
  EXPECT_EQ(info.uiSpeed, 0u);

  // Set after the listing, so the record dump expected below must come from the open or a later
  // call.
  LogMark mark;
  kvrx_handle_t h = -1;
  ASSERT_GE(KVRXCam_Open(&info, &h), 0);
  uint8_t tx[2] = {0x02, 0x0A};  // firmware version
  uint8_t rx[8] = {};
  uint32_t rxLength = 4;
  const int iGood = KVRXCmd_SendRecvRaw(h, tx, sizeof(tx), rx, &rxLength);
  EXPECT_GE(iGood, 0);
  rxLength = 4;
  // 0x7E is 126, the decimal form in which the GetDevice lines print the handle.
  EXPECT_EQ(KVRXCmd_SendRecvRaw(0x7E, tx, sizeof(tx), rx, &rxLength), -1);  // no such device
  EXPECT_EQ(KVRXCam_Close(h), 0);
  // A second close still returns 0; only the bReserved= FALSE line at the end of the table tells
  // it from the first.
  EXPECT_EQ(KVRXCam_Close(h), 0);  // already gone
  const std::string log = mark.Since();

  const std::string hd = std::to_string(h);
  struct Line {
    const char* tag;
    std::string text;
  };
  // Punctuation differs on purpose: GetDevice enters with "iHandle " and leaves with "iHandle= ".
  // The raw command's LEAVING line is TRACE on success and ERROR on failure.
  const Line lines[] = {
      {"DEBUG", "FSTATIC_DumpDeviceInfo: Kavrix GSENSE400, TRC-0001"},
      {"DEBUG", "FSTATIC_DumpDeviceInfo: Device Path: " + Utf8(info.cDevicePath)},
      {"DEBUG", "FSTATIC_DumpDeviceInfo: eConnType: 0, speed: 0"},
      {"DEBUG", "FSTATIC_DumpDeviceInfo: VID: 0x2c9a, PID: 0x400"},
      {"TRACE", "CCamDeviceList::GetDevice: ENTERED: iHandle " + hd},
      {"TRACE", "CCamDeviceList::GetDevice: LEAVING: iHandle= " + hd + ", bReserved= TRUE, index 0"},
      {"TRACE", "KVRXCmd_SendRecvRaw: LEAVING: iResult= " + std::to_string(iGood)},
      {"TRACE", "CCamDeviceList::GetDevice: ENTERED: iHandle 126"},
      {"TRACE", "CCamDeviceList::GetDevice: LEAVING: iHandle= 126, bReserved= FALSE, index 126"},
      {"ERROR", "KVRXCmd_SendRecvRaw: LEAVING: iResult= -1"},
      {"TRACE", "CCamDeviceList::RemoveDevice: ENTERED: iHandle= " + hd},
      {"TRACE", "CCamDeviceList::RemoveDevice: Deleting device index 0"},
      {"TRACE", "CCamDeviceList::RemoveDevice: LEAVING: bReserved= TRUE"},
      {"TRACE", "CCamDeviceList::Release: ENTERED"},
      {"TRACE", "CCamDeviceList::Release: LEAVING"},
      {"TRACE", "CCamDeviceList::RemoveDevice: LEAVING: bReserved= FALSE"},
  };
  // In this order, each a whole line.
  size_t from = 0;
  // Each search starts behind the previous match, so other lines may lie between but the order
  // must hold. A missing line leaves the offset alone, and the rest are still looked for.
  for (const Line& line : lines) {
    const std::string whole = std::string(", ") + line.tag + ", " + line.text + "\n";
    const size_t at = log.find(whole, from);
    EXPECT_NE(at, std::string::npos) << whole << "after offset " << from << " of\n" << log;
    if (at != std::string::npos) from = at + whole.size();
  }
}

// The stream entries trace a null argument before refusing it, and pointers
// print as one "0x" and hex digits (null as 0x0).
TEST(TraceTexts, StreamEntriesAndPointers) {
  // The camera is opened before the mark, so the lines of the open stay out of the log compared
  // here.
  kvrx::test::SimulatedUsb usb;
  ASSERT_EQ(usb.bus.LoadFromList("usb:gsense400:TRC-0002", {}), 1u);
  const kvrx_handle_t h = kvrx::test::OpenOnlyCamera();
  ASSERT_GE(h, 0);
  LogMark mark;
  uint32_t length = 4;
  EXPECT_EQ(KVRXFrame_StreamGetStatistics(h, nullptr), -1);
  EXPECT_EQ(KVRXFrame_StreamGetPreviewImage(h, nullptr, &length, 0), -1);
  EXPECT_EQ(KVRXFrame_StreamGetPreviewImageEx(h, nullptr, &length, nullptr, 0), -1);
  uint32_t pre = 0, post = 0;
  EXPECT_EQ(KVRXFrame_GetFrameReferenceRows(h, &pre, &post), 0);
  bool enable = false;
  EXPECT_GE(KVRXFrame_GetImageDataEnable(h, &enable), 0);
  KVRX_PIXEL_FORMAT format{};
  // The second pointer may be null: the call succeeds and traces it as 0x0.
  EXPECT_EQ(KVRXFrame_GetPixelFormat(h, &format, nullptr), 0);
  EXPECT_EQ(KVRXCam_Close(h), 0);
  const std::string log = mark.Since();

  // Built without %p, whose form is left to the C library; glibc prints a null pointer as (nil).
  auto hex = [](const void* p) {
    char text[32];
    std::snprintf(text, sizeof(text), "0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p)));
    return std::string(text);
  };
  // These entries print the handle in hex, unlike the device list above: handle 10 would read 0xa.
  char handle[16];
  std::snprintf(handle, sizeof(handle), "0x%x", static_cast<unsigned>(h));
  const std::string lines[] = {
      "TRACE, KVRXFrame_StreamGetStatistics: ENTERED \n",
      "TRACE, KVRXFrame_StreamGetPreviewImage: ENTERED \n",
      "TRACE, KVRXFrame_StreamGetPreviewImageEx: ENTERED \n",
      "TRACE, KVRXFrame_GetFrameReferenceRows: ENTERED: iHandle= " + std::string(handle) + ", pPreRows= " + hex(&pre) +
          ", pPostRows= " + hex(&post) + "\n",
      "TRACE, KVRXFrame_GetImageDataEnable: ENTERED: iHandle= " + std::string(handle) + ", pEnable= " + hex(&enable) +
          "\n",
      "TRACE, KVRXFrame_GetPixelFormat: ENTERED: iHandle= " + std::string(handle) + ", pPixelDepth= " + hex(&format) +
          ", pPixelLSB= 0x0\n",
  };
  size_t from = 0;
  for (const std::string& line : lines) {
    const size_t at = log.find(", " + line, from);
    EXPECT_NE(at, std::string::npos) << line << "after offset " << from << " of\n" << log;
    if (at != std::string::npos) from = at + line.size();
  }
  // The refused calls must leave no LEAVING line. The colon after the name keeps the search for
  // GetPreviewImage from matching GetPreviewImageEx.
  for (const char* name : {"KVRXFrame_StreamGetStatistics: LEAVING", "KVRXFrame_StreamGetPreviewImage: LEAVING",
                           "KVRXFrame_StreamGetPreviewImageEx: LEAVING"}) {
    EXPECT_EQ(log.find(name), std::string::npos) << name;
  }
  // "0x0x" would appear if a prefix were put before a pointer text that already has one.
  EXPECT_EQ(log.find("0x0x"), std::string::npos);
  EXPECT_EQ(log.find("(nil)"), std::string::npos);
}

}  // namespace
