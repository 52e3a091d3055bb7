// Configuration files through the library's entries: both forms read to the
// values they hold and write back byte-identical, broken and hostile files fail
// with their error texts, and the reading rules of the CSV form hold.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cwchar>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "ConfigFileParser.h"
#include "TestFiles.h"
#include "qeltkit.h"

namespace {

using Bytes = std::string;
using kvrx::test::ReadFile;
using kvrx::test::TempDir;
using kvrx::test::WriteFile;

// In the library's own output form: every line of the DeviceInfo section, two
// modes, two start-up entries.
const std::string kFullCsv =
    "Section=DeviceInfo,,,,,\n"
    ",DeviceType=0x1004040,SerialNumber=QX4040-0007,,,\n"
    ",USBPID=0x34,,,,\n"
    ",ProductName=Kelpy 4040,,,,\n"
    ",MaxPixelWidth=4104,,,,\n"
    ",MaxPixelHeight=4100,,,,\n"
    ",PixelDepths=0x8800,,,,\n"
    ",RowScanTime=10240,,,,\n"
    ",Binning=0x10001,,,,\n"
    ",Binning=0x20002,,,,\n"
    ",HorizontalInversion=0,,,,\n"
    ",VerticalInversion=1,,,,\n"
    ",RowDummyPixels=0x10,,,,\n"
    ",FrameRefRows=0x4,,,,\n"
    ",BlackLevelMax=16000,,,,\n"
    ",BlackSunMax=-1,,,,\n"
    "Section=Modes,,,,,\n"
    ",Name=1x1,,,,\n"
    ",,DeviceID=0x31,Register=0x1A,Value=0x00000005,Mask=0xFFFFFFFF\n"
    ",Name=2x2 HDR,,,,\n"
    ",,DeviceID=0x31,Register=0x31,Value=0x00020002,Mask=0xFFFFFFFF\n"
    ",,DeviceID=0x62,Register=0x40,Value=0x00000080,Mask=0x000000FF\n"
    "Section=Startup,,,,,\n"
    ",DeviceID=0x31,Register=0x9,Value=0x12345678,Mask=0x0000FF00,\n"
    ",DeviceID=0x62,Register=0x2,Value=0xFFFFFFF6,Mask=0xFFFFFFFF,\n";

// No serial, no product name, no modes, no start-up entries.
const std::string kBareCsv =
    "Section=DeviceInfo,,,,,\n"
    ",DeviceType=0x0,SerialNumber=,,,\n"
    ",MaxPixelWidth=0,,,,\n"
    ",MaxPixelHeight=0,,,,\n"
    ",PixelDepths=0x0,,,,\n"
    ",RowScanTime=0,,,,\n"
    ",HorizontalInversion=0,,,,\n"
    ",VerticalInversion=0,,,,\n"
    ",RowDummyPixels=0x0,,,,\n"
    ",FrameRefRows=0x0,,,,\n"
    ",BlackLevelMax=0,,,,\n"
    ",BlackSunMax=0,,,,\n"
    "Section=Startup,,,,,\n";

// Appends the most significant byte first, whatever the host's byte order: the shifts run 24, 16,
// 8, 0 and the cast keeps the low eight bits, so 0x1234 becomes 00 00 12 34.
void Be(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(v >> s));
}
// One entry is four big-endian words, 16 bytes. The record lengths and counts in the images below
// build on that size.
void Reg(Bytes& out, uint32_t dev, uint32_t reg, uint32_t value, uint32_t mask) {
  Be(out, dev), Be(out, reg), Be(out, value), Be(out, mask);
}
// A 12-byte header of type, item count and payload length, then the payload. The length is
// measured from the payload, so a test that calls this can falsify the item count but not the
// length; a false length needs bytes laid by hand.
Bytes Section(uint32_t type, uint32_t items, const Bytes& payload) {
  Bytes out;
  Be(out, type), Be(out, items), Be(out, static_cast<uint32_t>(payload.size()));
  return out + payload;
}
// The total in the header counts what follows the 12 header bytes, so a well-formed file is 12 +
// total bytes long. The first section's payload starts at 12 + 12 = 24, the offset 0x18 in the
// error texts below.
Bytes Image(const std::vector<Bytes>& sections) {
  Bytes body;
  for (const auto& s : sections) body += s;
  Bytes out = "KVRX";
  Be(out, static_cast<uint32_t>(sections.size())), Be(out, static_cast<uint32_t>(body.size()));
  return out + body;
}

// The layout of the notes: mode "1x1" with one entry, two start-up entries and
// a DeviceInfo of type, serial, USBP, PRNM, CMPW, two CBIN and an unknown tag.
Bytes ModesPayload() {
  // A record is one byte of name length, the register count, the register bytes, the name and then
  // the entries. This one takes 1 + 4 + 4 + 3 + 16 = 28 bytes, so a second record would start at
  // 24 + 28 = 52, or 0x34.
  Bytes modes = "\x03";
  Be(modes, 1), Be(modes, 16);
  modes += "1x1";
  Reg(modes, 0x31, 0x1A, 5, 0xFFFFFFFF);
  return modes;
}
// Two entries make 32 bytes; the case that announces three of them relies on that size.
Bytes StartupPayload() {
  Bytes startup;
  Reg(startup, 0x31, 0x09, 0x12345678, 0x0000FF00);
  Reg(startup, 98, 2, 0xFFFFFFF6, 0xFFFFFFFF);
  return startup;
}
Bytes DeviceInfoPayload() {
  Bytes info;
  // The payload opens with the device type and the length of the serial, then the six characters
  // of the serial. The tagged items follow without a gap.
  Be(info, 0x01004040), Be(info, 6);
  info += "QX4040";
  info += "USBP", Be(info, 4), Be(info, 0x1234);
  // An assignment binds tighter than the comma operator, so the tag, the length and the value are
  // appended from left to right.
  info += "PRNM", Be(info, 5), info += "Kelpy";
  info += "CMPW", Be(info, 4), Be(info, 2048);
  info += "CBIN", Be(info, 4), Be(info, 0x00010001);
  info += "CBIN", Be(info, 4), Be(info, 0x00020002);
  // The value is three bytes with no padding after it, so a reader has to step by the exact length
  // even for a tag it does not know.
  info += "ZZZZ", Be(info, 3), info += "abc";
  return info;
}
Bytes NotesImage() {
  return Image({Section(0, 1, ModesPayload()), Section(1, 2, StartupPayload()), Section(2, 8, DeviceInfoPayload())});
}

class ConfigFiles : public ::testing::Test {
 protected:
  // Runs after a failed assertion too, and before m_Dir and m_Config are destroyed. It frees the
  // modes and entries that the last load hung on m_Config.
  void TearDown() override { QELTCam_FreeConfigSimple(&m_Config); }

  std::wstring Path(const std::string& name) const { return (m_Dir / name).wstring(); }
  // Returns the path so that a test can write a file and load it in one expression. A later call
  // with the same name puts new bytes in the same place, as the loop over the broken files does.
  std::wstring Write(const std::string& name, const Bytes& bytes) const {
    WriteFile(m_Dir / name, bytes);
    return Path(name);
  }
  // Hands back the library's result: negative on failure, zero or more on success. The type 0x55
  // differs from the types in the fixtures, so a record that shows the fixture's type took it from
  // the file. The cast is there because the entry takes a non-const path.
  int Load(const std::wstring& path, uint32_t uiType = 0x55) {
    return QELTCam_GetConfigFromFileSimple(uiType, const_cast<wchar_t*>(path.c_str()), &m_Config);
  }
  // Fetches the library's last configuration error; read it right after the failing call, before
  // another entry can replace the text.
  static std::wstring Error() {
    wchar_t text[1024];
    QELTCam_GetConfigError(text, 1024);
    return text;
  }
  // The CSV the library writes for the loaded configuration.
  std::string SavedCsv() {
    const std::wstring out = Path("saved.csv");
    // The entry returns the number of bytes written, which is checked against the file itself. The
    // check is an EXPECT because an ASSERT cannot be used in a function that returns a value. Each
    // call writes the same saved.csv anew.
    const int n = QELTCam_SaveSimpleConfigToCSV(const_cast<wchar_t*>(out.c_str()), &m_Config);
    const std::string text = ReadFile(m_Dir / "saved.csv");
    EXPECT_EQ(n, static_cast<int>(text.size()));
    return text;
  }

  TempDir m_Dir;
  // Zeroed from the start, so that TearDown has an empty record to free when a test loads nothing.
  config_simple_t m_Config{};
};

TEST_F(ConfigFiles, CsvFixturesWriteBackByteIdenticalAlsoThroughTheBinaryForm) {
  // The bare fixture matters for its zeros: a width of 0 or a type of 0x0 given in the file must
  // come back as zero, not as a default or as the 0x55 that Load passes.
  for (const std::string& fixture : {kFullCsv, kBareCsv}) {
    ASSERT_GE(Load(Write("in.csv", fixture)), 0) << Error();
    EXPECT_EQ(SavedCsv(), fixture);

    const std::wstring bin = Path("saved.bin");
    const int iSize = QELTCam_SaveSimpleConfigToBin(const_cast<wchar_t*>(bin.c_str()), &m_Config);
    ASSERT_GT(iSize, 0);
    EXPECT_EQ(ReadFile(m_Dir / "saved.bin").size(), static_cast<size_t>(iSize));
    // Loads what was just saved, so the comparison after it covers CSV to record to binary to
    // record to CSV.
    ASSERT_GE(Load(bin), 0) << Error();
    EXPECT_EQ(SavedCsv(), fixture);
  }
  // CRLF line ends read to the same configuration.
  std::string crlf;
  for (char c : kFullCsv) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  ASSERT_GE(Load(Write("crlf.csv", crlf)), 0) << Error();
  EXPECT_EQ(SavedCsv(), kFullCsv);
}

TEST_F(ConfigFiles, FullFixtureReadsToItsValues) {
  ASSERT_GE(Load(Write("in.csv", kFullCsv)), 0);
  const config_device_info_t& info = m_Config.deviceInfo;
  EXPECT_EQ(info.uiDeviceType, 0x1004040u);
  EXPECT_STREQ(info.cSerialNumber, L"QX4040-0007");
  EXPECT_EQ(info.uiSerialNumberLength, 11u);
  EXPECT_EQ(info.ucUsbProductId, 0x34);
  EXPECT_STREQ(info.cProductName, L"Kelpy 4040");
  EXPECT_EQ(info.uiMaxImageWidth, 4104u);
  EXPECT_EQ(info.uiMaxImageHeight, 4100u);
  EXPECT_EQ(info.uiPixelDepths, 0x8800u);
  EXPECT_EQ(info.uiRowScanTime, 10240u);
  ASSERT_EQ(info.uiBinningTableCount, 2u);
  EXPECT_EQ(info.uiBinningTable[1], 0x20002u);
  EXPECT_EQ(info.uiHorizontalInversion, 0u);
  EXPECT_EQ(info.uiVerticalInversion, 1u);
  EXPECT_EQ(info.uiRowDummyPixels, 0x10u);
  EXPECT_EQ(info.uiFrameRefRows, 4u);
  EXPECT_EQ(info.uiBlackLevelMax, 16000u);
  // The file says -1 in decimal, which is stored as 0xFFFFFFFF. The round trip test shows the
  // writer turning it back into -1.
  EXPECT_EQ(info.uiBlackSunMax, 0xFFFFFFFFu);
  ASSERT_EQ(m_Config.uiModeCount, 2u);
  // Modes are numbered from zero in file order.
  EXPECT_EQ(m_Config.pModes[1].mode.uiModeIndex, 1u);
  EXPECT_STREQ(m_Config.pModes[1].mode.cModeName, L"2x2 HDR");
  ASSERT_EQ(m_Config.pModes[1].uiRegisterCount, 2u);
  EXPECT_EQ(m_Config.pModes[1].pRegisters[1].uiDeviceId, 0x62u);
  EXPECT_EQ(m_Config.pModes[1].pRegisters[1].uiMask, 0xFFu);
  ASSERT_EQ(m_Config.uiStartupCount, 2u);
  // The mask 0x0000FF00 travels beside the value and does not trim it: the bits of 0x12345678
  // outside the mask are kept.
  EXPECT_EQ(m_Config.pStartup[0].uiValue, 0x12345678u);
  EXPECT_EQ(m_Config.pStartup[1].uiValue, 0xFFFFFFF6u);
}

TEST_F(ConfigFiles, BinaryImageOfTheNotesLayoutReadsToItsValues) {
  ASSERT_GE(Load(Write("notes.bin", NotesImage())), 0) << Error();
  ASSERT_EQ(m_Config.uiModeCount, 1u);
  EXPECT_STREQ(m_Config.pModes[0].mode.cModeName, L"1x1");
  ASSERT_EQ(m_Config.pModes[0].uiRegisterCount, 1u);
  EXPECT_EQ(m_Config.pModes[0].pRegisters[0].uiRegister, 0x1Au);
  EXPECT_EQ(m_Config.pModes[0].pRegisters[0].uiValue, 5u);
  ASSERT_EQ(m_Config.uiStartupCount, 2u);
  EXPECT_EQ(m_Config.pStartup[1].uiDeviceId, 98u);
  EXPECT_EQ(m_Config.pStartup[1].uiValue, 0xFFFFFFF6u);
  const config_device_info_t& info = m_Config.deviceInfo;
  // The type in the image wins over the 0x55 that Load passes.
  EXPECT_EQ(info.uiDeviceType, 0x01004040u);
  EXPECT_STREQ(info.cSerialNumber, L"QX4040");
  EXPECT_EQ(info.ucUsbProductId, 0x34);  // low byte of 0x1234
  EXPECT_STREQ(info.cProductName, L"Kelpy");
  EXPECT_EQ(info.uiMaxImageWidth, 2048u);
  ASSERT_EQ(info.uiBinningTableCount, 2u);
  EXPECT_EQ(info.uiBinningTable[0], 0x00010001u);
  // Facts the image does not carry take the defaults.
  EXPECT_EQ(info.uiMaxImageHeight, 4096u);
  EXPECT_EQ(info.uiPixelDepths, 0x8000u);
  EXPECT_EQ(info.uiRowScanTime, 10320u);
  EXPECT_EQ(info.uiRowDummyPixels, 8u);
  EXPECT_EQ(info.uiBlackLevelMax, 0x3FFFu);
  EXPECT_EQ(info.uiBlackSunMax, 63u);
}

TEST(ConfigParser, OneStartupSectionOfTwoLinesIsTheFiftySixByteImage) {
  const std::string text =
      "Section=Startup,,,,,\n,DeviceID=0x31,Register=0x1,Value=0x2,Mask=0x3,\n"
      ",DeviceID=0x62,Register=0x4,Value=0x5,Mask=0x6,\n";
  qelt::cfg::CConfigFileParser parser;
  // The return value is the length of the image built from the text: 12 header bytes, 12 for the
  // section header and 2 x 16 for the entries make 56.
  ASSERT_EQ(parser.LoadCsvText(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size())), 56);
  Bytes expected = "KVRX";
  // In order: one section, a total of 44 (12 + 32), type 1 for Startup, two entries, 32 payload
  // bytes.
  Be(expected, 1), Be(expected, 44), Be(expected, 1), Be(expected, 2), Be(expected, 32);
  Reg(expected, 0x31, 1, 2, 3), Reg(expected, 0x62, 4, 5, 6);
  EXPECT_EQ(Bytes(reinterpret_cast<const char*>(parser.Image()), parser.ImageLength()), expected);
}

TEST(ConfigParser, RegisterLinesOfFullWidthFieldsWriteWholeAndReadBack) {
  const config_reg_t entries[] = {{0xFFFFFF62, 0xFFFFFFFF, 0x80000001, 0xFFFFFFFE}, {0x31, 0, 0, 0}};
  qelt::cfg::CConfigFileParser writer;
  ASSERT_EQ(writer.WriteStartupSection(entries, 2), 0);
  EXPECT_NE(writer.CsvText().find(",DeviceID=0xFFFFFF62,Register=0xFFFFFFFF,Value=0x80000001,Mask=0xFFFFFFFE,"),
            std::string::npos)
      << writer.CsvText();
  qelt::cfg::CConfigFileParser reader;
  // A reference into the writer, which therefore has to outlive the load below.
  const std::string& text = writer.CsvText();
  ASSERT_GT(reader.LoadCsvText(reinterpret_cast<const uint8_t*>(text.data()), static_cast<int>(text.size())), 0);
  const uint8_t* pEntries = nullptr;
  uint32_t uiCount = 0;
  // Gives back a pointer to the entries in their byte form, not an array of config_reg_t, so
  // LoadRegisterEntry has to unpack them.
  ASSERT_EQ(reader.ReadStartupEntries(0, pEntries, uiCount), 0);
  ASSERT_EQ(uiCount, 2u);
  const config_reg_t first = qelt::cfg::LoadRegisterEntry(pEntries);
  EXPECT_EQ(first.uiDeviceId, 0xFFFFFF62u);
  EXPECT_EQ(first.uiRegister, 0xFFFFFFFFu);
  EXPECT_EQ(first.uiValue, 0x80000001u);
  EXPECT_EQ(first.uiMask, 0xFFFFFFFEu);
}

TEST_F(ConfigFiles, BrokenFilesFailWithTheirErrorTexts) {
  const std::string startup = "Section=Startup,,,,,\n";
  const std::string devInfo = "Section=DeviceInfo,,,,,\n,DeviceType=0x1,SerialNumber=S,,,\n";
  Bytes hugeCount = "\x01";
  Be(hugeCount, 0x10000000), Be(hugeCount, 0);  // 16 x count wraps to the zero bytes announced
  hugeCount += "m";
  Bytes oneByteLong = NotesImage() + '\0';
  Bytes truncated = NotesImage();
  truncated.resize(truncated.size() - 5);
  Bytes itemPast;
  // The item claims five bytes and four are left. Type and an empty serial take the first eight
  // payload bytes, so the item starts at 24 + 8 = 32, the 0x20 of the error text.
  Be(itemPast, 1), Be(itemPast, 0), itemPast += "CMPW", Be(itemPast, 5), Be(itemPast, 7);
  Bytes itemWraps;
  // Adding the eight bytes of tag and length to 0xFFFFFFF8 gives 0 in 32 bits, so a bounds check
  // that adds first would let the item pass.
  Be(itemWraps, 1), Be(itemWraps, 0), itemWraps += "ZZZZ", Be(itemWraps, 0xFFFFFFF8), Be(itemWraps, 0);
  Bytes shortNumber;
  // The two bytes lie wholly inside the payload; the item fails because a numeric tag needs four
  // bytes.
  Be(shortNumber, 1), Be(shortNumber, 0), shortNumber += "CMPW", Be(shortNumber, 2), shortNumber += "ab";
  Bytes longSerial;
  Be(longSerial, 1), Be(longSerial, 25), longSerial += std::string(25, 's');
  // A name length of 32 with only three name bytes behind it.
  Bytes modeNamePast = "\x20";
  Be(modeNamePast, 0), Be(modeNamePast, 0), modeNamePast += "1x1";

  // Each file carries one defect, and its whole error text is compared, so a change to the
  // wording, the line number or the offset shows up here.
  const struct {
    const char* what;
    Bytes file;
    std::wstring error;
  } cases[] = {
      {"register line outside a section", "\"comment\n,DeviceID=0x31,Register=0x1,Value=0x2,Mask=0x3\n",
       L"Invalid File Format."},
      {"register line without its mode", startup + "Section=Modes\n,DeviceID=0x31,Register=0x1,Value=0x2,Mask=0x3\n",
       L"CSV File parsing Error Line 3: Unexpected Input Format\n"},
      {"unknown section name", startup + "Section=Colours,,\n",
       L"CSV File parsing Error Line 2: Unexpected Input Format\n"},
      {"bad number", devInfo + ",MaxPixelWidth=wide,,,,\n", L"Invalid Device Info Subsection Line 3\n"},
      {"hex number too wide", devInfo + ",PixelDepths=0x123456789,,,,\n", L"Invalid Device Info Subsection Line 3\n"},
      {"unknown tag", devInfo + ",Colour=3,,,,\n", L"Invalid Device Info Subsection Line 3\n"},
      {"mode name without its comma", "Section=Modes\n,Name=1x1\n", L"Invalid Mode Name Line 2\n"},
      {"line too long", startup + "," + std::string(1100, ' ') + "x\n", L"Line Too LongLine 2.\n"},
      {"too many sections",
       [] {
         std::string s;
         // 1,024 sections are still accepted, so the error falls on the line of the next one,
         // 1025.
         for (int i = 0; i < 1025; ++i) s += "Section=Startup\n";
         return s;
       }(),
       L"CSV File parsing Error Line 1025: Too many sections (1024)\n"},
      {"binary one byte longer than its total", oneByteLong, L"Invalid Section Table."},
      {"truncated binary", truncated, L"Invalid Section Table."},
      {"more sections announced than held",
       [] {
         Bytes b = NotesImage();
         // Byte 7 is the low byte of the section count. Three sections follow while four are
         // announced, and the total still fits the file, so only the walk over the sections can
         // notice.
         b[7] = 4;
         return b;
       }(),
       L"Invalid Section Table."},
      {"bad magic", "KVRY" + NotesImage().substr(4), L"Invalid File Format."},
      {"DeviceInfo item past its payload", Image({Section(2, 2, itemPast)}),
       L"Invalid Device Info Item at offset 0x20\n"},
      {"DeviceInfo item length that wraps", Image({Section(2, 2, itemWraps)}),
       L"Invalid Device Info Item at offset 0x20\n"},
      {"DeviceInfo number shorter than 4 bytes", Image({Section(2, 2, shortNumber)}),
       L"Invalid Device Info Item at offset 0x20\n"},
      {"serial longer than 24", Image({Section(2, 1, longSerial)}), L"Invalid Device Info Serial Number Length 25\n"},
      {"mode register count that wraps", Image({Section(0, 1, hugeCount)}), L"Invalid Mode Record 0 at offset 0x18\n"},
      {"mode name past the payload", Image({Section(0, 1, modeNamePast)}), L"Invalid Mode Record 0 at offset 0x18\n"},
      {"more modes than the payload holds", Image({Section(0, 2, ModesPayload())}),
       L"Invalid Mode Record 1 at offset 0x34\n"},
      {"start-up count against its payload", Image({Section(1, 3, StartupPayload())}),
       L"Invalid Startup Section: 3 entries in 32 bytes\n"},
  };
  for (const auto& c : cases) {
    // CSV and binary cases share a name without an extension, so the form can only be told from
    // the content.
    EXPECT_LT(Load(Write("broken", c.file)), 0) << c.what;
    EXPECT_EQ(Error(), c.error) << c.what;
    // A failing load must not leave half a configuration. The case of two announced modes has one
    // whole record ahead of the missing one, and even that must not show.
    EXPECT_EQ(m_Config.uiModeCount, 0u) << c.what;
  }
  // A section whose payload runs past the total.
  Bytes lying = "KVRX";
  // The total of 20 matches the 12 header bytes and 8 payload bytes present, so the file length is
  // right. The fault lies in the section's own length, 16 where 8 remain.
  Be(lying, 1), Be(lying, 20), Be(lying, 1), Be(lying, 0), Be(lying, 16), lying += std::string(8, '\0');
  EXPECT_LT(Load(Write("lying", lying)), 0);
  EXPECT_EQ(Error(), L"Invalid Section Table.");
}

TEST_F(ConfigFiles, UnopenableFileNamesItsWidePath) {
  // Joining an empty name leaves the folder path with its separator at the end, so text can be
  // appended directly. The accented subfolder does not exist, and the message must still show its
  // characters whole.
  const std::wstring path = Path("") + L"\u00e9t\u00e9/none.csv";
  EXPECT_EQ(Load(path), -1);
  EXPECT_EQ(Error(), L"Unable to open file " + path + L".\n");
  // The path is the folder itself: it exists, but it is refused with the same text as a missing
  // file.
  EXPECT_EQ(Load(Path("")), -1);
  EXPECT_EQ(Error(), L"Unable to open file " + Path("") + L".\n");
  // A wide file name goes to the file system as UTF-8.
  const std::wstring named = Path("") + L"\u00e9t\u00e9.csv";
  // The file is created under the UTF-8 bytes of the name, C3 A9 for each accented letter, so the
  // wide path is found only if the library converts it the same way.
  WriteFile(m_Dir / "\xc3\xa9t\xc3\xa9.csv", kBareCsv);
  EXPECT_GE(Load(named), 0) << Error();
}

TEST_F(ConfigFiles, ReadingRulesOfTheCsvForm) {
  // A comment, a byte-order mark, lower case names, a name prefix, blanks and
  // comma-only lines; the FPGA's register 0 with a wide mask is read but not kept.
  const std::string text =
      "\xEF\xBB\xBFsection=modesX,,\n"
      "# a comment\n"
      " , Name=  bin 2x2 ,,\n"
      ",,DeviceID=0x31,Register=0x0,Value=0x1,Mask=0xFFFFFFFF\n"
      ",, ,\t\n"
      ",,deviceid=31, register=0 , value= 1 ,mask=FE\n"
      "SECTION=DeviceInfo\n"
      ",DeviceType=0x1004040,SerialNumber=ABCDEFGHIJKLMNOPQRSTUVWXYZ0123,,\n" +
      [] {
        std::string s;
        // 260 lines against a table that holds 256: the surplus is dropped without failing the
        // load. The numbers have no 0x prefix, which shows how bare digits are read.
        for (int i = 0; i < 260; ++i) s += ",Binning=" + std::to_string(i + 1) + "\n";
        return s;
      }() +
      "Section=Startup\n";
  ASSERT_GE(Load(Write("rules.csv", text)), 0) << Error();
  ASSERT_EQ(m_Config.uiModeCount, 1u);
  // Blanks before the name go, the one after it stays.
  EXPECT_STREQ(m_Config.pModes[0].mode.cModeName, L"bin 2x2 ");
  // Two register lines were given for register 0 of device 0x31. The one with mask 0xFFFFFFFF is
  // dropped, the one with mask FE is kept.
  ASSERT_EQ(m_Config.pModes[0].uiRegisterCount, 1u);
  EXPECT_EQ(m_Config.pModes[0].pRegisters[0].uiMask, 0xFEu);
  // The file gives 30 characters, and the record keeps the first 24.
  EXPECT_EQ(m_Config.deviceInfo.uiSerialNumberLength, 24u);
  EXPECT_EQ(m_Config.deviceInfo.uiBinningTableCount, 256u);
  // Entry 19 comes from the line Binning=20, which is read as hexadecimal: 0x20, not 20.
  EXPECT_EQ(m_Config.deviceInfo.uiBinningTable[19], 0x20u);
  // Facts no line sets take the defaults.
  EXPECT_EQ(m_Config.deviceInfo.uiRowScanTime, 10320u);

  // The writer cuts a long serial at its recorded length, else at 23 characters.
  wmemcpy(m_Config.deviceInfo.cSerialNumber, L"ABCDEFGHIJKLMNOPQRSTUVWX", 24);
  m_Config.deviceInfo.uiSerialNumberLength = 10;
  EXPECT_NE(SavedCsv().find(",SerialNumber=ABCDEFGHIJ,,,\n"), std::string::npos);

  // Without a DeviceInfo section the facts are zero but the caller's type.
  ASSERT_GE(Load(Write("nodev.csv", "Section=Startup\n"), 0x2020), 0);
  EXPECT_EQ(m_Config.deviceInfo.uiDeviceType, 0x2020u);
  EXPECT_EQ(m_Config.deviceInfo.uiMaxImageWidth, 0u);
  EXPECT_EQ(m_Config.deviceInfo.uiHorizontalInversion, 0u);

  // A comment line counts: the unexpected line is line 4.
  EXPECT_LT(Load(Write("count.csv", "# one\nSection=Startup\n,DeviceID=1,Register=2,Value=3,Mask=4\nxyz\n")), 0);
  EXPECT_EQ(Error(), L"CSV File parsing Error Line 4: Unexpected Input Format\n");
}

// kFullCsv with each line feed replaced by the given line end.
std::string WithLineEnds(const std::string& text, const std::string& end) {
  std::string out;
  // Both arms of the conditional must have one type, hence the string of a single character.
  for (char c : text) out += c == '\n' ? end : std::string(1, c);
  return out;
}

TEST_F(ConfigFiles, CrOnlyLfAndCrLfLineEndsLoadToTheSameConfiguration) {
  ASSERT_GE(Load(Write("lf.csv", kFullCsv)), 0) << Error();
  const std::string expected = SavedCsv();
  ASSERT_EQ(expected, kFullCsv);
  // CR only (as "CSV (Macintosh)" saves), CRLF, and one lone CR between two
  // start-up lines of an LF file; also with Modes or Startup first.
  std::string mixed = kFullCsv;
  // The text ends in a line feed, so the search starts one character before it and finds the feed
  // between the two start-up lines. Replacing it keeps the length.
  mixed[mixed.rfind('\n', mixed.size() - 2)] = '\r';
  const std::string startupFirst =
      "Section=Startup,,,,,\r,DeviceID=0x31,Register=0x9,Value=0x1,Mask=0x1,\r"
      ",DeviceID=0x62,Register=0x2,Value=0x2,Mask=0x2,\rSection=Modes\r,Name=A,,\r"
      ",,DeviceID=0x31,Register=0x1A,Value=0x5,Mask=0xF\r";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {{"cr.csv", WithLineEnds(kFullCsv, "\r")},
               {"crlf.csv", WithLineEnds(kFullCsv, "\r\n")},
               {"mixed.csv", mixed},
               {"crcomment.csv", "# made on a Mac\r" + WithLineEnds(kFullCsv, "\r")}};
  // In crcomment.csv a reader that ends lines only at a line feed would take the whole file for
  // one comment and find no section at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rounds share m_Config, so what the previous load allocated is released before the next
    // one fills it.
    QELTCam_FreeConfigSimple(&m_Config);
    ASSERT_GE(Load(Write(c.name, c.text)), 0) << Error();
    EXPECT_EQ(m_Config.uiModeCount, 2u);
    EXPECT_EQ(m_Config.uiStartupCount, 2u);
    EXPECT_EQ(SavedCsv(), expected);
  }
  QELTCam_FreeConfigSimple(&m_Config);
  ASSERT_GE(Load(Write("first.csv", startupFirst)), 0) << Error();
  EXPECT_EQ(m_Config.uiStartupCount, 2u);
  ASSERT_EQ(m_Config.uiModeCount, 1u);
  EXPECT_EQ(m_Config.pModes[0].uiRegisterCount, 1u);
  // Line numbers count CR-only lines as lines.
  EXPECT_LT(Load(Write("count.csv", "# one\rSection=Startup\r\n,DeviceID=1,Register=2,Value=3,Mask=4\rxyz\r")), 0);
  EXPECT_EQ(Error(), L"CSV File parsing Error Line 4: Unexpected Input Format\n");
}

TEST_F(ConfigFiles, TextsTheCsvCannotHoldAreRefusedAtSaveNamingTheField) {
  ASSERT_GE(Load(Write("full.csv", kFullCsv)), 0) << Error();
  const struct {
    const char* name;
    // Damages the loaded record in memory, because a CSV file cannot bring such texts in. The mode
    // name, written as it is, would read back as a Startup section of its own.
    std::function<void(config_simple_t&)> spoil;
    std::wstring error;
  } cases[] = {
      {"mode", [](config_simple_t& c) { std::wcscpy(c.pModes[1].mode.cModeName, L"X,\nSection=Startup,,,"); },
       L"CSV Write Error: Name of mode 1 holds a comma or a line end\n"},
      {"serial", [](config_simple_t& c) { std::wcscpy(c.deviceInfo.cSerialNumber, L"A,B"); },
       L"CSV Write Error: SerialNumber holds a comma or a line end\n"},
      {"serialcr", [](config_simple_t& c) { std::wcscpy(c.deviceInfo.cSerialNumber, L"AB\r"); },
       L"CSV Write Error: SerialNumber holds a comma or a line end\n"},
      {"product", [](config_simple_t& c) { std::wcscpy(c.deviceInfo.cProductName, L"Kelpy\n4040"); },
       L"CSV Write Error: ProductName holds a comma or a line end\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QELTCam_FreeConfigSimple(&m_Config);
    ASSERT_GE(Load(Path("full.csv")), 0);
    c.spoil(m_Config);
    const std::wstring csv = Path(std::string(c.name) + ".csv");
    const std::wstring bin = Path(std::string(c.name) + ".bin");
    EXPECT_EQ(QELTCam_SaveSimpleConfigToCSV(const_cast<wchar_t*>(csv.c_str()), &m_Config), -1);
    EXPECT_EQ(Error(), c.error);
    // The binary save refuses the same texts with the same message, although its length-prefixed
    // names could hold a comma.
    EXPECT_EQ(QELTCam_SaveSimpleConfigToBin(const_cast<wchar_t*>(bin.c_str()), &m_Config), -1);
    EXPECT_EQ(Error(), c.error);
    // The refusal has to come before the file is created: neither form may leave an empty or
    // partial file behind.
    EXPECT_FALSE(std::filesystem::exists(m_Dir / (std::string(c.name) + ".csv")));
    EXPECT_FALSE(std::filesystem::exists(m_Dir / (std::string(c.name) + ".bin")));
  }
  // A product name the record does not count is not written, so it cannot harm.
  QELTCam_FreeConfigSimple(&m_Config);
  ASSERT_GE(Load(Path("full.csv")), 0);
  std::wcscpy(m_Config.deviceInfo.cProductName, L"a,b");
  // The recorded length decides whether the name is written. With 0 the whole ProductName line is
  // left out, and the comma in the text does not make the save fail.
  m_Config.deviceInfo.uiProductNameLength = 0;
  EXPECT_EQ(SavedCsv().find("ProductName"), std::string::npos);
}

TEST_F(ConfigFiles, NamedPipesAndFoldersAreRefusedAtOnce) {
  const auto fifo = m_Dir / "pipe.csv";
  // Opening a pipe normally blocks until the other end is opened, so a library that simply opened
  // the path would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nothing opens the other end: each call returns at once.
  EXPECT_EQ(Load(fifo.wstring()), -1);
  EXPECT_EQ(Error(), L"Unable to open file " + fifo.wstring() + L".\n");
  // Loads a good configuration first, so that the two refusals below are due to the target and not
  // to the record.
  ASSERT_GE(Load(Write("full.csv", kFullCsv)), 0);
  std::wstring fifoW = fifo.wstring();
  EXPECT_EQ(QELTCam_SaveSimpleConfigToCSV(fifoW.data(), &m_Config), -1);
  EXPECT_EQ(QELTCam_SaveSimpleConfigToBin(fifoW.data(), &m_Config), -1);
  // The refused saves must also leave the pipe in place, not replace it with a regular file.
  EXPECT_TRUE(std::filesystem::is_fifo(fifo));
}

// Names are UTF-8 in both forms; what is not valid UTF-8 reads as U+FFFD, one
// for each maximal invalid sequence, and never cuts the name or yields a
// surrogate or a value beyond U+10FFFF.
TEST_F(ConfigFiles, MalformedUtf8InModeNamesReadsAsReplacementCharacters) {
  struct Case {
    std::string bytes;
    std::wstring name;
  };
  // The count follows from where a sequence stops being possible. After E0 the byte 80 cannot
  // follow, so E0 80 80 gives three marks; F0 9F 93 is a correct start that is merely cut, so it
  // gives one.
  const Case cases[] = {
      {"\xe0\x80\x80", L"\uFFFD\uFFFD\uFFFD"},            // overlong NUL
      {"\xed\xa0\x80", L"\uFFFD\uFFFD\uFFFD"},            // encoded surrogate
      {"\xf4\x90\x80\x80", L"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xc0\xaf", L"\uFFFD\uFFFD"},                      // overlong two-byte form
      {"\xf0\x9f\x93", L"\uFFFD"},                        // cut four-byte sequence
      {"\xe2\x82", L"\uFFFD"},                            // cut three-byte sequence
      {"\x80\xbf", L"\uFFFD\uFFFD"},                      // lone continuation bytes
      {"\xff", L"\uFFFD"},
      {"\xc3\xa9\xe2\x82\xac", L"\u00e9\u20ac"},  // valid text stays
  };
  for (const Case& c : cases) {
    // The letters around the bytes show that decoding picks up again afterwards: a cut sequence
    // must not swallow the z or the comma behind it.
    const std::string text = "Section=Modes,,,,,\n,Name=a" + c.bytes +
                             "z,,,,\n,,DeviceID=0x31,Register=0x1,Value=0x2,Mask=0x3\nSection=Startup\n";
    QELTCam_FreeConfigSimple(&m_Config);
    ASSERT_GE(Load(Write("names.csv", text)), 0) << Error();
    ASSERT_EQ(m_Config.uiModeCount, 1u);
    EXPECT_EQ(std::wstring(m_Config.pModes[0].mode.cModeName), L"a" + c.name + L"z") << testing::PrintToString(c.bytes);
  }
}

TEST_F(ConfigFiles, LaterModesSectionReplacesTheEarlierWithItsOwnModes) {
  const std::string text =
      "Section=Modes\n,Name=first,,\n,,DeviceID=0x31,Register=0x1,Value=0x1,Mask=0x1\n"
      "Section=Startup\n,DeviceID=0x1,Register=0x1,Value=0x1,Mask=0x1,\n"
      "Section=Modes\n,Name=second A,,\n,Name=second B,,\n,,DeviceID=0x62,Register=0x7,Value=0x8,Mask=0x9\n"
      "Section=Startup\n,DeviceID=0x2,Register=0x2,Value=0x2,Mask=0x2,\n";
  ASSERT_GE(Load(Write("two.csv", text)), 0) << Error();
  ASSERT_EQ(m_Config.uiModeCount, 2u);
  EXPECT_STREQ(m_Config.pModes[0].mode.cModeName, L"second A");
  // The register line of the replaced mode must not slip into the mode that now has its index.
  EXPECT_EQ(m_Config.pModes[0].uiRegisterCount, 0u);
  EXPECT_STREQ(m_Config.pModes[1].mode.cModeName, L"second B");
  ASSERT_EQ(m_Config.pModes[1].uiRegisterCount, 1u);
  EXPECT_EQ(m_Config.pModes[1].pRegisters[0].uiRegister, 7u);
  // Start-up sections add up.
  ASSERT_EQ(m_Config.uiStartupCount, 2u);
  EXPECT_EQ(m_Config.pStartup[1].uiDeviceId, 2u);
}

TEST(ConfigEntries, ErrorTextModeRegistersAndNullArguments) {
  config_simple_t config{};
  std::wstring missing = L"/nonexistent/x.bin";
  EXPECT_EQ(QELTCam_GetConfigFromFileSimple(0, missing.data(), &config), -1);
  wchar_t text[5] = {L'x', L'x', L'x', L'x', L'x'};
  EXPECT_EQ(QELTCam_GetConfigError(text, 5), 0);
  EXPECT_STREQ(text, L"Una");
  EXPECT_EQ(QELTCam_GetConfigError(text, 0), -1);
  EXPECT_EQ(QELTCam_GetConfigError(nullptr, 5), -1);

  config_mode_t mode{};
  EXPECT_EQ(QELTCam_ConfigAddModeRegister(&mode, 0x31, 1, 2, 3), 0);
  // A second call appends behind the first entry, so the order of calls is the order in
  // pRegisters.
  EXPECT_EQ(QELTCam_ConfigAddModeRegister(&mode, 0x62, 4, 5, 6), 0);
  ASSERT_EQ(mode.uiRegisterCount, 2u);
  EXPECT_EQ(mode.pRegisters[0].uiDeviceId, 0x31u);
  EXPECT_EQ(mode.pRegisters[1].uiMask, 6u);
  EXPECT_EQ(QELTCam_ConfigAddModeRegister(nullptr, 0, 0, 0, 0), -1);
  // The struct copy below takes the pRegisters pointer along, so config owns the entries from then
  // on and mode must not be released as well. The array comes from malloc to match the C interface
  // that frees it.
  config.pModes = static_cast<config_mode_t*>(malloc(sizeof mode));
  *config.pModes = mode;
  config.uiModeCount = 1;
  EXPECT_EQ(QELTCam_FreeConfigSimple(&config), 0);
  EXPECT_EQ(config.pModes, nullptr);
  // Freeing a null configuration counts as success, unlike the null arguments below, which return
  // -1.
  EXPECT_EQ(QELTCam_FreeConfigSimple(nullptr), 0);

  EXPECT_EQ(QELTCam_SaveSimpleConfigToBin(nullptr, &config), -1);
  EXPECT_EQ(QELTCam_SaveSimpleConfigToCSV(missing.data(), nullptr), -1);
  EXPECT_EQ(QELTCam_SetConfigFromFile(0, 0, missing.data()), -1);
  EXPECT_EQ(QELTCam_SetConfigFromFile(0, 0, nullptr), -1);
  // No camera is open in this test, so the calls with handle -1 must fail before they reach a
  // device.
  EXPECT_EQ(QELTCam_GetConfigSimple(-1, &config, nullptr), -1);
  EXPECT_EQ(QELTCam_SetConfigSimple(-1, &config, 1, nullptr), -1);
  EXPECT_EQ(QELTCam_VerifyConfigFromFile(0, 0, nullptr, nullptr), -1);
  uint32_t type = 0;
  bool match = false;
  EXPECT_EQ(QELTCam_VerifyConfigDeviceType(-1, &config, &type, &match), -1);
}

}  // namespace
