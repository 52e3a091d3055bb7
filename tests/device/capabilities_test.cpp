// Capability record, binning table, device type words and version texts.
#include <cstring>
#include <cwchar>
#include <vector>

#include "CCamCapabilities.h"
#include "DeviceTestSupport.h"
#include "ByteOrder.h"

namespace {

// Loads the bytes as a transport would deliver them and returns the parser's result. ParseBuffer
// is told how many bytes arrived, which may differ from the total in the record's first word. The
// copy is skipped for an empty vector, whose data() may be null.
int Parse(CCamCapabilities& caps, const Bytes& bytes) {
  caps.SetCapBufferSize(static_cast<uint32_t>(bytes.size()));
  if (!bytes.empty()) std::memcpy(caps.GetCapBuffer(), bytes.data(), bytes.size());
  return caps.ParseBuffer(static_cast<uint32_t>(bytes.size()));
}

TEST(CapabilityRecord, ParsesEachRecordVersion) {
  CapRecord v1;
  v1.uiVersion = 1;
  CapRecord v0 = v1;
  v0.uiVersion = 0;
  CapRecord v2;
  v2.uiVersion = 2;
  struct Case {
    const char* name;
    CapRecord record;
    int iResult;
    uint32_t uiMetaSize, uiPaired, uiExtension;
  };
  // Versions 0 and 1 end after the flag bytes, so their meta-data size is the fixed 156 and the
  // paired and extension words stay 0. Version 2 brings its own values, with the first count in
  // the high half: 3 and 7 give 0x00030007.
  const Case cases[] = {
      {"v0", v0, 58, 156, 0, 0},
      {"v1", v1, 58, 156, 0, 0},
      {"v2", v2, 74, 512, (3u << 16) | 7u, 0x55},
  };
  for (const Case& c : cases) {
    CCamCapabilities caps;
    const Bytes bytes = c.record.Encode();
    EXPECT_EQ(Parse(caps, bytes), c.iResult) << c.name;
    // The word count is the same for the three versions, although version 2 sends more bytes.
    EXPECT_EQ(caps.GetWordCount(), 17u) << c.name;
    EXPECT_EQ(caps.CapGetDeviceType(), 0x01004040u) << c.name;
    EXPECT_EQ(caps.CapGetMaxImageWidth(), 4096u);
    EXPECT_EQ(caps.CapGetPixelDepths(), 0x8800u);
    EXPECT_EQ(caps.CapGetBlackLevelMax(), 0x3FFFu);
    EXPECT_EQ(caps.CapGetBlackSunMax(), 0x3Fu);
    EXPECT_EQ(caps.CapGainLDRTableSize(), 8u);
    EXPECT_EQ(caps.CapGainHDRTableSize(), 5u);
    EXPECT_EQ(caps.CapGetRowScanTime(), 10000u);
    EXPECT_EQ(caps.CapGetRowDummyPixels(), 0x00100020u);
    EXPECT_EQ(caps.CapGetMetaDataSize(), c.uiMetaSize) << c.name;
    EXPECT_EQ(caps.CapGetWord(KVRXCAP_PAIRED_COUNTS), c.uiPaired) << c.name;
    EXPECT_EQ(caps.CapGetWord(KVRXCAP_EXTENSION_WORD), c.uiExtension) << c.name;
    EXPECT_TRUE(caps.CapGetHorizontalInversion());
    EXPECT_FALSE(caps.CapGetVerticalInversion());
    // Both flags share one word, with the horizontal one in the high half: 1 and 0 give 0x10000.
    EXPECT_EQ(caps.CapGetWord(KVRXCAP_IMAGE_INVERTABLE), 0x10000u);
  }
}

TEST(CapabilityRecord, TruncatedRecordsAreRefused) {
  CapRecord v2;
  v2.uiVersion = 2;
  {
    // The record says 20 bytes while 74 arrived: only what the record holds is read.
    CapRecord shortTotal = v2;
    // 20 bytes hold five words: total, version, device type, width and height. The depths would
    // start at byte 20, so they stay 0 although their bytes did arrive.
    shortTotal.uiTotalLength = 20;
    CCamCapabilities caps;
    EXPECT_EQ(Parse(caps, shortTotal.Encode()), -1);
    EXPECT_EQ(caps.CapGetDeviceType(), 0x01004040u);
    EXPECT_EQ(caps.CapGetMaxImageWidth(), 4096u);
    EXPECT_EQ(caps.CapGetMaxImageHeight(), 4096u);
    EXPECT_EQ(caps.CapGetPixelDepths(), 0u);
    EXPECT_EQ(caps.CapGetMetaDataSize(), 0u);
  }
  {
    // Fewer bytes arrived than the record says: the version-2 tail is missing.
    Bytes bytes = v2.Encode();
    // The meta-data size fills bytes 70 to 73, so this cut removes just that word. The row scan
    // time at byte 48 is still read, which shows that a refused record keeps the fields parsed
    // before the gap.
    bytes.resize(70);
    CCamCapabilities caps;
    EXPECT_EQ(Parse(caps, bytes), -1);
    EXPECT_EQ(caps.CapGetMetaDataSize(), 0u);
    EXPECT_EQ(caps.CapGetRowScanTime(), 10000u);
  }
  {
    // A version-1 record without its last flag byte keeps the v1 meta-data size.
    CapRecord v1;
    Bytes bytes = v1.Encode();
    // Byte 56, the horizontal flag, is still there, but the inversion word stays 0 because it is
    // set from both flags or not at all.
    bytes.resize(57);
    CCamCapabilities caps;
    EXPECT_EQ(Parse(caps, bytes), -1);
    EXPECT_EQ(caps.CapGetMetaDataSize(), 156u);
    EXPECT_EQ(caps.CapGetWord(KVRXCAP_IMAGE_INVERTABLE), 0u);
  }
  {
    // Only a length word: the device type cannot be read.
    CCamCapabilities caps;
    // These eight bytes are the total, 58, and the version, 1; the device type would start at byte
    // 8.
    EXPECT_EQ(Parse(caps, {0, 0, 0, 58, 0, 0, 0, 1}), -1);
    EXPECT_EQ(caps.CapGetDeviceType(), 0u);
  }
  {
    // Below four bytes nothing is parsed, not even the word count.
    CCamCapabilities caps;
    EXPECT_EQ(Parse(caps, {0, 0, 0}), -1);
    EXPECT_EQ(caps.GetWordCount(), 0u);
  }
}

TEST(CapabilityRecord, CopyToCopiesAtMostTheParsedWords) {
  CCamCapabilities caps;
  uint32_t words[30] = {};
  uint32_t uiCount = 30;
  // Before any parse there are no words to copy, which counts as success with a count of 0.
  EXPECT_EQ(caps.CopyTo(words, &uiCount), 0);
  EXPECT_EQ(uiCount, 0u);
  Parse(caps, CapRecord{}.Encode());
  uiCount = 30;
  EXPECT_EQ(caps.CopyTo(words, &uiCount), 0);
  EXPECT_EQ(uiCount, 17u);
  EXPECT_EQ(words[0], 0x01004040u);
  // The count is the caller's room on entry and the number of words copied on return. The marker
  // in words[2] shows that nothing is written past a room of 2.
  uiCount = 2;
  words[2] = 0xDEAD;
  EXPECT_EQ(caps.CopyTo(words, &uiCount), 0);
  EXPECT_EQ(uiCount, 2u);
  EXPECT_EQ(words[2], 0xDEADu);
  EXPECT_EQ(caps.CopyTo(nullptr, &uiCount), -1);
}

TEST(CapabilityRecord, BinningValidation) {
  CCamCapabilities caps;
  EXPECT_TRUE(caps.CapValidateBinning(1, 1));  // no table at all
  EXPECT_FALSE(caps.CapValidateBinning(0, 1));
  EXPECT_FALSE(caps.CapValidateBinning(2, 2));

  CCamCapabilities all;
  CapRecord record;
  Parse(all, record.Encode());
  // The special entry admits pairs that no list names, yet a limit remains: 4095 by 4095 passes
  // and an x of 4096 does not.
  all.SetBinningTableValues({CCamCapabilities::QOR_BINNING_ALL});
  EXPECT_FALSE(all.CapValidateBinning(4096, 2));
  EXPECT_TRUE(all.CapValidateBinning(2, 2));
  EXPECT_TRUE(all.CapValidateBinning(4095, 4095));

  // Entries arrive little-endian: x in the high half, y in the low half.
  CCamCapabilities listed;
  record.uiBinningSize = 8;
  Parse(listed, record.Encode());
  ASSERT_EQ(listed.SetBinningTableBufferSize(), 8u);
  // The first four bytes read as 0x00020004, so x is 2 and y is 4. The order matters: 2x4 is
  // accepted below and 4x2 is refused.
  const uint8_t table[8] = {0x04, 0x00, 0x02, 0x00, 0x01, 0x00, 0x08, 0x00};  // 2x4, 8x1
  std::memcpy(listed.GetBinningBuffer(), table, sizeof(table));
  EXPECT_TRUE(listed.CapValidateBinning(2, 4));
  EXPECT_FALSE(listed.CapValidateBinning(4, 2));
  EXPECT_TRUE(listed.CapValidateBinning(8, 1));
  // 0x10002 cut to 16 bits would be 2 and match the 2x4 entry, so the factor must be compared at
  // full width.
  EXPECT_FALSE(listed.CapValidateBinning(2 + 0x10000, 4));

  // A table size below one entry is no table (and is never read past).
  CCamCapabilities tiny;
  record.uiBinningSize = 3;
  Parse(tiny, record.Encode());
  ASSERT_EQ(tiny.SetBinningTableBufferSize(), 3u);
  // An entry takes four bytes, so three bytes hold none. 1x1 passes all the same, because it needs
  // no entry.
  EXPECT_FALSE(tiny.CapValidateBinning(2, 2));
  EXPECT_TRUE(tiny.CapValidateBinning(1, 1));
  // A size word raised after the buffer was made does not widen the scan.
  listed.SetCapValue(KVRXCAP_BINNING_TABLE_SIZE, 4000);
  // The buffer still has 8 bytes. 8x1 is its last entry and is found; 3x3 is not, and the search
  // for it must end at byte 8 and not at 4000.
  EXPECT_TRUE(listed.CapValidateBinning(8, 1));
  EXPECT_FALSE(listed.CapValidateBinning(3, 3));
}

TEST(CapabilityRecord, SetCapsCopiesWordsAndMakesTheBinningBuffer) {
  CCamCapabilities caps;
  uint32_t words[20] = {};
  words[KVRXCAP_DEVICE_TYPE] = 0x850F0000;
  words[KVRXCAP_BINNING_TABLE_SIZE] = 12;
  // 20 words are offered, but the object holds 17 and ignores the rest.
  caps.SetCaps(words, 20);
  EXPECT_EQ(caps.GetWordCount(), 17u);
  EXPECT_EQ(caps.CapGetDeviceType(), 0x850F0000u);
  ASSERT_NE(caps.GetBinningBuffer(), nullptr);
  // Two entries of four bytes give 8, which replaces the size of 12 from the words. The second
  // entry therefore starts at byte 4.
  EXPECT_EQ(caps.SetBinningTableValues({0x10001, 0x20002}), 8u);
  EXPECT_EQ(kvrx::LoadLE32(caps.GetBinningBuffer() + 4), 0x20002u);
  // A null source changes nothing, so the earlier word count remains.
  caps.SetCaps(nullptr, 5);
  EXPECT_EQ(caps.GetWordCount(), 17u);
}

// ---- Through the camera object ----------------------------------------------

class CameraCapabilityTest : public DeviceTest {
 protected:
  // Opens a camera of the type; returns whether the open succeeded.
  bool Open(CQORCamDevice& cam, const CapRecord& record, uint32_t uiRevision, uint32_t uiSensorRevision = 0) {
    // Next returns the fake that a test may already have scripted, so replies added before this
    // call are still in place during the open.
    FakeCamDriver& fake = Next();
    ScriptCamera(fake, record, uiRevision);
    fake.regs[0x73] = uiSensorRevision;
    device_info_t info = UsbRecord();
    return cam.OpenNewDevice(&info, 1);
  }
};

TEST_F(CameraCapabilityTest, RoiWordByDeviceType) {
  struct Case {
    uint32_t uiType, uiRoi;
  };
  // The 0x01004040 type is the one here with a low half of 2; the last two types get no ROI
  // support at all.
  const Case cases[] = {{0x01004040, 0x10002}, {0x01000400, 0x10000}, {0x01002020, 0x10000}, {0x01006060, 0x10000},
                        {0x03004320, 0x10000}, {0x03023042, 0x10000}, {0x03023084, 0x10000}, {0x04000183, 0x10000},
                        {0x04000F1F, 0},       {0xFF000001, 0}};
  for (const Case& c : cases) {
    // A new camera for each type makes the factory run again, and Next then builds a new fake
    // because the previous one was handed over.
    CQORCamDevice cam;
    CapRecord record;
    record.uiDeviceType = c.uiType;
    ASSERT_TRUE(Open(cam, record, 40));
    uint32_t words[17] = {};
    uint32_t uiCount = 17;
    ASSERT_EQ(cam.GetDeviceCapabilities(words, &uiCount), 0);
    EXPECT_EQ(words[KVRXCAP_ROI_SUPPORT], c.uiRoi) << std::hex << c.uiType;
    EXPECT_EQ(words[KVRXCAP_NATIVE_CAMERA], 1u);
    EXPECT_EQ(cam.CapGetDeviceType(), c.uiType);
  }
}

TEST_F(CameraCapabilityTest, BinningTableIsReadWhenTheRecordHasOne) {
  CQORCamDevice cam;
  CapRecord record;
  record.uiBinningSize = 8;
  // Scripted before Open, since the table is fetched while the camera opens. The bytes 02 00 02 00
  // read as 0x00020002, which is 2x2.
  Next().queries[{0x02, 0x14}] = {0x02, 0x00, 0x02, 0x00, 0x04, 0x00, 0x04, 0x00};  // 2x2, 4x4
  ASSERT_TRUE(Open(cam, record, 40));
  EXPECT_TRUE(cam.CapValidateBinning(2, 2));
  EXPECT_TRUE(cam.CapValidateBinning(4, 4));
  EXPECT_FALSE(cam.CapValidateBinning(2, 4));
  EXPECT_EQ(cam.CapGetBinningTableSize(), 8u);
  EXPECT_EQ(cam.CapGetFrameRefRows(), cam.CapGetRowDummyPixels());
  EXPECT_EQ(cam.CapGetHorizontalInversion(), 1u);
  EXPECT_EQ(cam.CapGetVerticalInversion(), 0u);
}

TEST_F(CameraCapabilityTest, FailedBinningTableFailsTheOpen) {
  CQORCamDevice cam;
  CapRecord record;
  record.uiBinningSize = 8;
  // The record announces 8 bytes of table, so the open asks for them, and the failing query must
  // fail the whole open.
  Next().queryFails[{0x02, 0x14}] = -3;
  EXPECT_FALSE(Open(cam, record, 40));
}

TEST_F(CameraCapabilityTest, FirmwareVersionText) {
  CQORCamDevice cam;
  ASSERT_TRUE(Open(cam, CapRecord{}, 40));
  // After the open the camera uses the fake in m_pLast. Next would start another fake that this
  // camera never sees.
  m_pLast->queries[{0x02, 0x0A}] = {1, 11, 0, 200};
  wchar_t text[32] = {};
  EXPECT_EQ(cam.GetFirmwareVersion(text, 32), 0);
  EXPECT_STREQ(text, L"1.11.0.200");
  // Cut to the caller's room, always terminated.
  wchar_t small[5] = {L'x', L'x', L'x', L'x', L'x'};
  EXPECT_EQ(cam.GetFirmwareVersion(small, 5), 0);
  EXPECT_STREQ(small, L"1.11");
  // Three bytes are no version.
  m_pLast->queries[{0x02, 0x0A}] = {1, 11, 0};
  wchar_t untouched[32] = L"old";
  // A refused reply must leave the caller's text as it was.
  EXPECT_EQ(cam.GetFirmwareVersion(untouched, 32), -1);
  EXPECT_STREQ(untouched, L"old");
  EXPECT_EQ(cam.GetFirmwareVersion(nullptr, 32), -1);
}

TEST_F(CameraCapabilityTest, HardwareVersionText) {
  {
    CQORCamDevice cam;
    CapRecord record;
    record.uiDeviceType = 0x01006060;
    // 0x1F is served from register 0x00 and 0x5 from register 0x73. The text shows both as eight
    // hex digits, joined by a colon.
    ASSERT_TRUE(Open(cam, record, 0x1F, 0x5));
    wchar_t text[32] = {};
    EXPECT_EQ(cam.GetHardwareVersion(text, 32), 0u);
    EXPECT_STREQ(text, L"0000001F:00000005");
    uint32_t uiFpga = 9;
    uint32_t uiSensor = 9;
    EXPECT_EQ(cam.GetHardwareVersionNum(uiFpga, uiSensor), 0);
    EXPECT_EQ(uiFpga, 0x1Fu);
    EXPECT_EQ(uiSensor, 0x5u);
  }
  {
    CQORCamDevice cam;
    // Register 0x73 holds 7 here as well, but this device type must not report it: the text has
    // one number and the sensor value becomes 0.
    ASSERT_TRUE(Open(cam, CapRecord{}, 0x2A, 0x7));
    wchar_t text[32] = {};
    EXPECT_EQ(cam.GetHardwareVersion(text, 32), 0u);
    EXPECT_STREQ(text, L"0000002A");
    uint32_t uiFpga = 0;
    uint32_t uiSensor = 9;
    EXPECT_EQ(cam.GetHardwareVersionNum(uiFpga, uiSensor), 0);
    EXPECT_EQ(uiSensor, 0u);  // only the GSENSE2020 and 6060 have a sensor FPGA
  }
  CQORCamDevice closed;
  wchar_t text[32] = {};
  // On a camera that was never opened this call reports failure as 0xFFFFFFFF, because 0 means
  // success. The two host queries below return 0 instead.
  EXPECT_EQ(closed.GetHardwareVersion(text, 32), 0xFFFFFFFFu);
  EXPECT_EQ(closed.GetHardwareVersion(nullptr, 32), 0xFFFFFFFFu);
  EXPECT_EQ(closed.GetHostHardwareVersion(text, 32), 0u);
  EXPECT_EQ(closed.GetHostDriverVersion(nullptr), 0);
}

TEST_F(CameraCapabilityTest, BackSideIlluminationFromConfig) {
  CQORCamDevice cam;
  ASSERT_TRUE(Open(cam, CapRecord{}, 40));
  // Starts as true, so the false expected below has to come from the call.
  bool bBSI = true;
  m_pLast->regs[0x0A] = 0x0000000F;
  EXPECT_EQ(cam.IsBackSideIlluminated(&bBSI), 0);
  EXPECT_FALSE(bBSI);
  // Differs from the value before it in bit 29 alone, so that bit decides the answer.
  m_pLast->regs[0x0A] = 0x2000000F;
  EXPECT_EQ(cam.IsBackSideIlluminated(&bBSI), 0);
  EXPECT_TRUE(bBSI);
  EXPECT_EQ(cam.IsBackSideIlluminated(nullptr), -1);
}

TEST(CapabilitiesBounds, OversizedSizesAllocateNothing) {
  CCamCapabilities caps;
  // A size above the limit is not an error: the default size is used and returned. The limit
  // itself is still accepted, as the next line shows.
  EXPECT_EQ(caps.SetCapBufferSize(0x10000000), CCamCapabilities::KVRX_CAP_DEFAULT_BUF_SIZE);
  EXPECT_EQ(caps.SetCapBufferSize(CCamCapabilities::KVRX_CAP_MAX_BUF_SIZE), CCamCapabilities::KVRX_CAP_MAX_BUF_SIZE);

  uint32_t words[KVRXCAP_NUM] = {};
  words[KVRXCAP_BINNING_TABLE_SIZE] = 0x10000000;
  // An oversized table in the words yields no buffer, and the size is reset to 0 so that it agrees
  // with the missing buffer.
  caps.SetCaps(words, KVRXCAP_NUM);
  EXPECT_EQ(caps.GetBinningBuffer(), nullptr);
  EXPECT_EQ(caps.CapGetBinningTableSize(), 0u);

  // Entries are four bytes, so a quarter of the limit plus one is the smallest list that exceeds
  // it. It is refused whole, not shortened, while the list below fills the limit exactly and is
  // stored.
  const std::vector<uint32_t> tooMany(CCamCapabilities::KVRX_CAP_MAX_BINNING_TABLE_SIZE / 4 + 1, 0x00020002);
  EXPECT_EQ(caps.SetBinningTableValues(tooMany), 0u);
  EXPECT_EQ(caps.GetBinningBuffer(), nullptr);
  const std::vector<uint32_t> most(CCamCapabilities::KVRX_CAP_MAX_BINNING_TABLE_SIZE / 4, 0x00020002);
  EXPECT_EQ(caps.SetBinningTableValues(most), CCamCapabilities::KVRX_CAP_MAX_BINNING_TABLE_SIZE);
}

}  // namespace
