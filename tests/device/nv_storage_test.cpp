// Non-volatile storage and the engineering pass-throughs: the page-sized
// chunks and the write protection on the wire of a simulated camera, the
// failure paths against a scripted transport.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CCamDeviceList.h"
#include "CNVStorageInterface.h"
#include "CQORCamDevice.h"
#include "Clock.h"
#include "DeviceTestSupport.h"
#include "SimCameraTest.h"
#include "kavrixcore.h"
#include "kvrxsim/SimBus.h"
#include "usb/IUsbBus.h"
#include "usb/SimUsbBus.h"

namespace {

using Packet = std::vector<uint8_t>;

// Joins the pieces of a packet in order, so that an expected packet can be written as head,
// numbers and payload.
Packet Cat(std::initializer_list<Packet> parts) {
  Packet out;
  for (const Packet& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The expected packets of the wire protocol. A register write is 0x62, the register and the value;
// its counterpart, the read, is just 0x63 and the register.
Packet Write(uint8_t uiReg, uint32_t uiValue) { return Cat({{0x62, uiReg}, BE32(uiValue)}); }
Packet NVRead(uint32_t uiOffset, uint32_t uiLength) { return Cat({{0x02, 0x12}, BE32(uiOffset), BE32(uiLength)}); }
// Only the header: a page write carries its data in the same packet, so tests append the payload
// with Cat.
Packet NVWriteHeader(uint32_t uiOffset, uint32_t uiLength) {
  return Cat({{0x01, 0x11}, BE32(uiOffset), BE32(uiLength)});
}

// Bytes distinct at every offset, so a chunk stored one place off shows.
Packet Numbered(size_t n, uint8_t seed) {
  Packet out(n);
  // 13 has no factor in common with 256, so the low byte runs through all 256 values before it
  // repeats. With seed 7 the bytes start 7, 20, 33. Different seeds tell chunks apart.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 13 + seed);
  return out;
}

class NVStorageSimTest : public SimCameraTest {};

TEST_F(NVStorageSimTest, ReadAcrossAPageGoesOutInTwoRequests) {
  PlugAndOpen("usb:gsense4040:NV1");
  const Packet stored = Numbered(300, 7);
  Core().WriteStore(kvrxsim::StoreId::NvStorage, 200, stored);
  Packet data(300, 0);
  EXPECT_EQ(KVRXNV_ReadNVStorage(m_iHandle, 200, data.data(), 300), 300);
  EXPECT_EQ(data, stored);
  // The first packet asks for the storage information. The read is then cut at the 256-byte page:
  // 256 - 200 = 56 bytes first, and the remaining 300 - 56 = 244 from offset 256.
  EXPECT_EQ(Sent(), (std::vector<Packet>{{0x02, 0x10}, NVRead(200, 56), NVRead(256, 244)}));

  // The factory block at the start of the store reads back as the camera holds it.
  Packet head(16, 0);
  EXPECT_EQ(KVRXNV_ReadNVStorage(m_iHandle, 0, head.data(), 16), 16);
  EXPECT_EQ(head, Core().ReadStore(kvrxsim::StoreId::NvStorage, 0, 16));
  EXPECT_EQ(Packet(head.begin(), head.begin() + 4), (Packet{'M', 'e', 't', 'a'}));
}

TEST_F(NVStorageSimTest, SaveAcrossAPageLiftsAndRestoresTheWriteProtection) {
  PlugAndOpen("usb:gsense2020:NV2");
  const uint32_t uiProtected = Core().FpgaRegister(0x0B);
  // Bit 0 set means protected. The packets expected below hold only if the camera starts out that
  // way, hence the assertion.
  ASSERT_EQ(uiProtected & 1, 1u);
  Packet data = Numbered(300, 3);
  // Time is taken from the simulated clock, so the pauses can be measured without depending on the
  // speed of the machine.
  const uint64_t ullStart = m_Usb.clock.NowMs();
  EXPECT_EQ(KVRXNV_WriteNVStorage(m_iHandle, 200, data.data(), 300), 300);
  EXPECT_EQ(Core().ReadStore(kvrxsim::StoreId::NvStorage, 200, 300), data);
  EXPECT_EQ(Core().FpgaRegister(0x0B), uiProtected);
  // One pause per chunk.
  EXPECT_GE(m_Usb.clock.NowMs() - ullStart, 2u * CNVStorageInterface::KVRX_NV_WRITE_PAUSE_MS);
  // The order matters: pages may go out only after the read-back shows bit 0 cleared, and the bit
  // is set again after the last page. The other bits of the register are carried along unchanged
  // both times.
  const std::vector<Packet> expected = {
      {0x02, 0x10},
      {0x63, 0x0B},
      Write(0x0B, uiProtected & ~1u),
      {0x63, 0x0B},  // the change read back
      Cat({NVWriteHeader(200, 56), Packet(data.begin(), data.begin() + 56)}),
      Cat({NVWriteHeader(256, 244), Packet(data.begin() + 56, data.end())}),
      {0x63, 0x0B},
      Write(0x0B, uiProtected),
      {0x63, 0x0B},
  };
  EXPECT_EQ(Sent(), expected);
}

TEST_F(NVStorageSimTest, AProtectionThatStaysOnFailsTheWriteAndSendsNoPage) {
  // With this option the simulated camera keeps its protection bit on, whatever is written to the
  // register.
  PlugAndOpen("usb:gsense4040:NVLOCK,eewp=locked");
  LogWatch log;
  // The first 1024 bytes cover the whole target range, 100 to 399.
  const Packet before = Core().ReadStore(kvrxsim::StoreId::NvStorage, 0, 1024);
  Packet data = Numbered(300, 9);
  EXPECT_EQ(KVRXNV_WriteNVStorage(m_iHandle, 100, data.data(), 300), -1);
  EXPECT_EQ(Core().ReadStore(kvrxsim::StoreId::NvStorage, 0, 1024), before);
  EXPECT_EQ(log.Count("CNVStorageInterface::SaveNVData: Error Enabling EEPROM Writes- check the device!"), 1u);
  // Page writes start with 0x01, while register traffic and the information request start with
  // other bytes.
  for (const Packet& p : Sent()) EXPECT_NE(p[0], 0x01) << "no page write";
}

TEST_F(NVStorageSimTest, RangesPastTheEndAreRefusedWithTheirMessage) {
  PlugAndOpen("usb:gsense6060:NV3");  // 16 KiB of storage
  LogWatch log;
  const Packet before = Core().ReadStore(kvrxsim::StoreId::NvStorage, 0, 16384);
  // Each case goes through a read and a write. 16300 + 100 = 16400 is just past 16384. In 32 bits
  // 0xFFFFFF00 + 0x200 gives 0x100, and 16 + 0xFFFFFFF8 gives 8, so a check of the plain sum would
  // let both through.
  struct Case {
    uint32_t uiOffset;
    uint32_t uiLength;
    // The text prints offset and length as signed numbers, so 0xFFFFFF00 appears as -256 and
    // 0xFFFFFFF8 as -8.
    const char* pMessage;
  };
  // The last two sum past 2^32 and wrap to a small number.
  const Case cases[] = {
      {16300, 100, "Error offset (16300) + length (100) out of range.  Max= 16384"},
      {0, 16385, "Error offset (0) + length (16385) out of range.  Max= 16384"},
      {0xFFFFFF00u, 0x200, "Error offset (-256) + length (512) out of range.  Max= 16384"},
      {16, 0xFFFFFFF8u, "Error offset (16) + length (-8) out of range.  Max= 16384"},
  };
  // Far smaller than some of the lengths asked for, so the refusal has to come before the buffer
  // is touched.
  Packet buffer(512, 0xA5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pMessage);
    // Cleared before each call, so that Sent() shows the packets of that call alone. The
    // information request appears every time because the size is asked for anew.
    m_pDevice->Trace().Clear();
    EXPECT_EQ(KVRXNV_ReadNVStorage(m_iHandle, c.uiOffset, buffer.data(), c.uiLength), -1);
    EXPECT_EQ(Sent(), (std::vector<Packet>{{0x02, 0x10}}));
    m_pDevice->Trace().Clear();
    EXPECT_EQ(KVRXNV_WriteNVStorage(m_iHandle, c.uiOffset, buffer.data(), c.uiLength), -1);
    // No write request; the protection is read and, being on, left alone.
    EXPECT_EQ(Sent(), (std::vector<Packet>{{0x02, 0x10}, {0x63, 0x0B}}));
    // The log runs on over all cases, but every case has its own text, so each count must be
    // exactly one.
    EXPECT_EQ(log.Count(std::string("CNVStorageInterface::ReadNVData: ") + c.pMessage), 1u);
    EXPECT_EQ(log.Count(std::string("CNVStorageInterface::SaveNVData: ") + c.pMessage), 1u);
  }
  EXPECT_EQ(Core().FpgaRegister(0x0B) & 1, 1u);
  EXPECT_EQ(Core().ReadStore(kvrxsim::StoreId::NvStorage, 0, 16384), before);

  // Nothing to do costs nothing, not even the information.
  m_pDevice->Trace().Clear();
  // A length of zero returns 0 before anything is sent, and a null buffer with a real length is
  // refused equally early.
  EXPECT_EQ(KVRXNV_WriteNVStorage(m_iHandle, 0, buffer.data(), 0), 0);
  EXPECT_EQ(KVRXNV_ReadNVStorage(m_iHandle, 0, buffer.data(), 0), 0);
  EXPECT_EQ(KVRXNV_ReadNVStorage(m_iHandle, 0, nullptr, 4), -1);
  EXPECT_TRUE(Sent().empty());
  // The last byte is inside.
  EXPECT_EQ(KVRXNV_ReadNVStorage(m_iHandle, 16383, buffer.data(), 1), 1);
}

TEST_F(NVStorageSimTest, OpenKeepsTheFactoryBlockAndSurvivesASmallStore) {
  PlugAndOpen("usb:gsense6060:NV4");
  CCamDeviceList* pList = CCamDeviceList::GetInstance();
  CQORCamDevice* pCamera = pList->GetDevice(m_iHandle);
  ASSERT_NE(pCamera, nullptr);
  // The block kept at open is the first 1024 bytes of the store.
  EXPECT_EQ(pCamera->GetNVMergeBlock(), Core().ReadStore(kvrxsim::StoreId::NvStorage, 0, 1024));
  // Every GetDevice in this test is paired with a DeviceRelease, here before the handle is closed.
  pCamera->DeviceRelease();
  EXPECT_EQ(KVRXCam_Close(m_iHandle), 0);
  m_iHandle = -1;
  m_Usb.bus.Clear();

  // 512 bytes: the block read at open is refused, the open goes on, and the
  // store itself still serves its bytes.
  LogWatch log;
  // The log watch has to exist before this call, because the refusal it counts is logged during
  // the open.
  PlugAndOpen("usb:gsense4040:NV5,nvsize=512");
  pCamera = pList->GetDevice(m_iHandle);
  ASSERT_NE(pCamera, nullptr);
  EXPECT_TRUE(pCamera->GetNVMergeBlock().empty());
  pCamera->DeviceRelease();
  pList->Release();
  EXPECT_EQ(log.Count("CNVStorageInterface::ReadNVData: Error offset (0) + length (1024) out of range.  Max= 512"), 1u);
  Packet data(512, 0);
  // The full 512 bytes can still be read: only the fixed 1024-byte block is too large for this
  // store.
  EXPECT_EQ(KVRXNV_ReadNVStorage(m_iHandle, 0, data.data(), 512), 512);
  EXPECT_EQ(data, Core().ReadStore(kvrxsim::StoreId::NvStorage, 0, 512));
}

TEST_F(NVStorageSimTest, XtbRegistersThroughTheCommandPort) {
  PlugAndOpen("usb:xtb:XTB1");
  CCamDeviceList* pList = CCamDeviceList::GetInstance();
  CQORCamDevice* pCamera = pList->GetDevice(m_iHandle);
  ASSERT_NE(pCamera, nullptr);
  EXPECT_EQ(pCamera->XTBWriteRegister(6, 1000), 0);
  // The command word holds 01 for a write, the register in the next byte and the value in the low
  // 16 bits: 06 and 0x03E8 = 1000. The word of all ones follows to clear the port.
  EXPECT_EQ(Sent(), (std::vector<Packet>{Write(0x11, 0x010603E8), Write(0x11, 0xFFFFFFFF)}));
  EXPECT_EQ(Core().XtbRegister(6), 1000);
  EXPECT_EQ(pCamera->XTBWriteRegister(0x21, 0xBEEF), 0);
  uint16_t uiValue = 0;
  m_pDevice->Trace().Clear();
  EXPECT_EQ(pCamera->XTBReadRegister(0x21, &uiValue), 0);
  EXPECT_EQ(uiValue, 0xBEEF);
  // A read has 02 in the top byte and no value. The answer is fetched from register 0x73 before
  // the port is cleared, so the clear word must come last.
  EXPECT_EQ(Sent(), (std::vector<Packet>{Write(0x11, 0x02210000), {0x63, 0x73}, Write(0x11, 0xFFFFFFFF)}));

  // A register past the byte would turn the write into a read or the clear word.
  m_pDevice->Trace().Clear();
  // Shifted up by 16 bits, 0x106 is 0x01060000, which reaches into the command byte. Cut to one
  // byte it would hit register 6, whose value is checked after the loop.
  for (uint32_t uiReg : {0x100u, 0x106u, 0x2FFu, 0xFFFFu}) {
    EXPECT_EQ(pCamera->XTBWriteRegister(uiReg, 1), -1) << uiReg;
    EXPECT_EQ(pCamera->XTBReadRegister(uiReg, &uiValue), -1) << uiReg;
  }
  EXPECT_TRUE(Sent().empty());
  EXPECT_EQ(Core().XtbRegister(6), 1000);
  pCamera->DeviceRelease();
  pList->Release();
}

// ---- Against a scripted transport -----------------------------------------------

class NVStorageTest : public DeviceTest {
 protected:
  // Scripts the answer to the information request: a page size of 256, then the total size. It is
  // called before the camera is made, so that the camera finds this transport.
  FakeCamDriver& Storage(uint32_t uiSize) {
    FakeCamDriver& fake = Next();
    fake.queries[{0x02, 0x10}] = Cat({BE32(256), BE32(uiSize)});
    return fake;
  }
};

TEST_F(NVStorageTest, WriteEnableWritesOnlyOnChange) {
  struct Case {
    uint32_t uiRegister;
    bool bEnable;
    std::vector<Packet> writes;
  };
  // Enabling writes means clearing bit 0, so 0x3 becomes 0x2 and bit 1 survives. The last two
  // cases already have the wanted state.
  const Case cases[] = {
      {0x3, true, {Write(0x0B, 0x2)}},
      {0x2, false, {Write(0x0B, 0x3)}},
      {0x2, true, {}},
      {0x3, false, {}},
  };
  for (const Case& c : cases) {
    FakeCamDriver fake;
    fake.regs[0x0B] = c.uiRegister;
    CNVStorageInterface storage;
    // Without a transport nothing is sent and nothing is claimed.
    EXPECT_FALSE(storage.SetWriteEnable(c.bEnable));
    uint8_t byte = 0;
    fake.queries[{0x02, 0x10}] = Cat({BE32(256), BE32(1024)});
    EXPECT_EQ(storage.ReadNVData(&fake, 0, &byte, 0), 0);  // binds nothing: no traffic
    fake.queries[NVRead(0, 1)] = {0x42};
    // SetWriteEnable takes no transport of its own and uses the one from an earlier read. A real
    // one-byte read is needed to set it, since the zero-length read above does not.
    EXPECT_EQ(storage.ReadNVData(&fake, 0, &byte, 1), 1);
    // Drops the packets of the binding read, so that only the traffic of SetWriteEnable is
    // compared.
    fake.events.clear();
    // The result tells whether the wanted state holds, so it is also true when nothing had to be
    // written.
    EXPECT_TRUE(storage.SetWriteEnable(c.bEnable));
    std::vector<Packet> expected = {{0x63, 0x0B}};
    expected.insert(expected.end(), c.writes.begin(), c.writes.end());
    // A write is read back.
    if (!c.writes.empty()) expected.push_back({0x63, 0x0B});
    EXPECT_EQ(fake.Packets(), expected) << c.uiRegister << " " << c.bEnable;
  }
  // A write the camera takes but does not act on leaves the bit as it was:
  // no change, and false.
  {
    FakeCamDriver fake;
    fake.queries[{0x02, 0x10}] = Cat({BE32(256), BE32(1024)});
    fake.queries[NVRead(0, 1)] = {0x42};
    fake.regs[0x0B] = 0x3;
    fake.sendFails[Write(0x0B, 0x2)] = 0;  // sent, not landed
    CNVStorageInterface storage;
    uint8_t byte = 0;
    ASSERT_EQ(storage.ReadNVData(&fake, 0, &byte, 1), 1);
    fake.events.clear();
    EXPECT_FALSE(storage.SetWriteEnable(true));
    // The send itself reports success. Only the second read, which still finds 0x3, shows that the
    // bit did not change.
    EXPECT_EQ(fake.Packets(), (std::vector<Packet>{{0x63, 0x0B}, Write(0x0B, 0x2), {0x63, 0x0B}}));
  }
  // A failed read of the register: no write, false.
  FakeCamDriver fake;
  fake.queries[{0x02, 0x10}] = Cat({BE32(256), BE32(1024)});
  fake.queries[NVRead(0, 1)] = {0x42};
  CNVStorageInterface storage;
  uint8_t byte = 0;
  ASSERT_EQ(storage.ReadNVData(&fake, 0, &byte, 1), 1);
  // Set after the binding read, so the failure hits the first step of SetWriteEnable.
  fake.queryFails[{0x63, 0x0B}] = -5;
  EXPECT_FALSE(storage.SetWriteEnable(true));
  EXPECT_EQ(fake.CountWrites(), 0u);
}

TEST_F(NVStorageTest, SmallStoreFailsTheCacheReadButServesItsBytes) {
  FakeCamDriver fake;
  fake.queries[{0x02, 0x10}] = Cat({BE32(256), BE32(512)});
  fake.queries[NVRead(0, 256)] = Numbered(256, 1);
  fake.queries[NVRead(256, 256)] = Numbered(256, 2);
  LogWatch log;
  CNVStorageInterface storage;
  // Without a buffer the read fills the interface's own cache and asks for everything from the
  // offset up to 1024 bytes. From offset 0 that is twice what this store has.
  EXPECT_EQ(storage.ReadNVData(&fake, 0), -1);
  EXPECT_EQ(log.Count("CNVStorageInterface::ReadNVData: Error offset (0) + length (1024) out of range.  Max= 512"), 1u);
  EXPECT_EQ(storage.ReadNVData(nullptr, 0), -1);
  // Offset 1024 leaves no bytes for the cache, which counts as an error and not as an empty read.
  EXPECT_EQ(storage.ReadNVData(&fake, 1024), -1);
  Packet data(512, 0);
  EXPECT_EQ(storage.ReadNVData(&fake, 0, data.data(), 512), 512);
  EXPECT_EQ(Packet(data.begin() + 256, data.end()), Numbered(256, 2));

  // The cache of a full-sized store holds the bytes from the offset on.
  fake.queries[{0x02, 0x10}] = Cat({BE32(256), BE32(1024)});
  // From offset 1000 the cache read asks for 1024 - 1000 = 24 bytes, and they are placed at the
  // start of the cache.
  fake.queries[NVRead(1000, 24)] = Numbered(24, 9);
  EXPECT_EQ(storage.ReadNVData(&fake, 1000), 24);
  EXPECT_EQ(Packet(storage.GetCache(), storage.GetCache() + 24), Numbered(24, 9));
}

TEST_F(NVStorageTest, ReadStopsAtAFailedOrEmptyChunkAndKeepsWhatArrived) {
  // An error code and an empty answer must end the read alike. An empty answer makes no progress,
  // so going on would repeat the same request without end.
  for (bool bEmpty : {false, true}) {
    FakeCamDriver fake;
    fake.queries[{0x02, 0x10}] = Cat({BE32(256), BE32(1024)});
    fake.queries[NVRead(200, 56)] = Numbered(56, 4);
    if (bEmpty) {
      fake.queries[NVRead(256, 244)] = {};
    } else {
      fake.queryFails[NVRead(256, 244)] = -3;
    }
    LogWatch log;
    CNVStorageInterface storage;
    // The filler 0xEE shows below that nothing was written past the 56 bytes that arrived.
    Packet data(300, 0xEE);
    EXPECT_EQ(storage.ReadNVData(&fake, 200, data.data(), 300), -1);
    EXPECT_EQ(Packet(data.begin(), data.begin() + 56), Numbered(56, 4));
    EXPECT_EQ(data[56], 0xEE);
    // The three packets are the information request, the good chunk and the failed one.
    EXPECT_EQ(fake.Packets().size(), 3u) << "no request repeated";
    EXPECT_EQ(log.Count("CNVStorageInterface::DoReadNVData: Error reading NV Data from camera- check the device!"), 1u);
  }
  // A short answer is taken as far as it goes; the rest is asked for from there.
  FakeCamDriver fake;
  fake.queries[{0x02, 0x10}] = Cat({BE32(256), BE32(1024)});
  // 100 of the 256 bytes arrive, so the next request starts at offset 100 and asks for the missing
  // 156, which again ends on the page boundary.
  fake.queries[NVRead(0, 256)] = Numbered(100, 5);
  fake.queries[NVRead(100, 156)] = Numbered(156, 6);
  CNVStorageInterface storage;
  Packet data(256, 0);
  EXPECT_EQ(storage.ReadNVData(&fake, 0, data.data(), 256), 256);
  EXPECT_EQ(Packet(data.begin() + 100, data.end()), Numbered(156, 6));
}

TEST_F(NVStorageTest, FailedWriteStillRestoresTheProtection) {
  FakeCamDriver& fake = Storage(1024);
  CQORCamDevice camera(KVRX_CONNECTION_USB, CONNECTION_SUBTYPE_STANDARD);
  fake.regs[0x0B] = 0x3;
  // Writing 300 bytes from offset 88 gives 256 - 88 = 168 bytes up to the page boundary and 132
  // from offset 256. The script matches whole packets, payload included, so just the second page
  // fails.
  fake.sendFails[Cat({NVWriteHeader(256, 132), Packet(132, 0x5A)})] = -4;
  LogWatch log;
  Packet data(300, 0x5A);
  EXPECT_EQ(camera.SaveNVData(88, data.data(), 300), -1);
  // The protection is back on although the write was broken off halfway.
  EXPECT_EQ(fake.regs[0x0B], 0x3u);
  EXPECT_EQ(log.Count("CNVStorageInterface::DoWriteNVData: Error programming 132 bytes at offset 0x100"), 1u);
  // One failure gives two lines: the chunk's with size and offset, and this one from the save
  // around it.
  EXPECT_EQ(log.Count("CNVStorageInterface::SaveNVData: Error writing NV Data to camera- check the device!"), 1u);

  // An unreadable protection register: the write is not tried.
  fake.events.clear();
  // From here on the protection cannot be read, so it is not known whether writes are possible and
  // no page may be sent.
  fake.queryFails[{0x63, 0x0B}] = -2;
  EXPECT_EQ(camera.SaveNVData(0, data.data(), 4), -1);
  EXPECT_EQ(log.Count("CNVStorageInterface::SaveNVData: Error Enabling EEPROM Writes- check the device!"), 1u);
  EXPECT_EQ(fake.CountWrites(), 0u);
}

TEST_F(NVStorageTest, HostCardPassThroughsNeedTheFibreLink) {
  Next();
  CQORCamDevice usb(KVRX_CONNECTION_USB, CONNECTION_SUBTYPE_STANDARD);
  uint32_t uiValue = 7;
  uint8_t bytes[8] = {};
  uint32_t uiLength = 8;
  wchar_t first[] = L"A1";
  wchar_t second[] = L"B2";
  // Each entry pairs a name for the failure message with a call taking the camera as its argument.
  // The buffers are captured by reference and must therefore outlive the table.
  const std::vector<std::pair<const char*, std::function<int(CQORCamDevice&)>>> calls = {
      {"PCIEReadRegister", [&](CQORCamDevice& c) { return c.PCIEReadRegister(0x10, &uiValue); }},
      {"PCIEWriteRegister", [&](CQORCamDevice& c) { return c.PCIEWriteRegister(0x10, 1); }},
      {"PCIEEnablePatternGeneratorPcie",
       [&](CQORCamDevice& c) { return c.PCIEEnablePatternGeneratorPcie(true, 1, 2); }},
      {"PCIEEnablePixelGeneratorFibre",
       [&](CQORCamDevice& c) { return c.PCIEEnablePixelGeneratorFibre(true, 1, false); }},
      {"PCIEConfigPixelGeneratorFibre", [&](CQORCamDevice& c) { return c.PCIEConfigPixelGeneratorFibre(nullptr); }},
      {"PCIEGetFpgaEEPROMDeviceID", [&](CQORCamDevice& c) { return c.PCIEGetFpgaEEPROMDeviceID(bytes, &uiLength); }},
      {"PCIEGetFpgaEEPROMStatus", [&](CQORCamDevice& c) { return c.PCIEGetFpgaEEPROMStatus(bytes, &uiLength); }},
      {"PCIEFpgaEEPROMGetFlagStatus",
       [&](CQORCamDevice& c) { return c.PCIEFpgaEEPROMGetFlagStatus(bytes, &uiLength); }},
      {"PCIEFpgaEEPROMClearFlagStatus", [&](CQORCamDevice& c) { return c.PCIEFpgaEEPROMClearFlagStatus(); }},
      {"PCIESetFpgaEEPROMWriteEnable", [&](CQORCamDevice& c) { return c.PCIESetFpgaEEPROMWriteEnable(true); }},
      {"PCIEFpgaEEPROMEraseSector", [&](CQORCamDevice& c) { return c.PCIEFpgaEEPROMEraseSector(0x10000); }},
      {"PCIEFpgaEEPROMProgramBytes", [&](CQORCamDevice& c) { return c.PCIEFpgaEEPROMProgramBytes(0, bytes, 8); }},
      {"PCIEFpgaEEPROMReadBytes", [&](CQORCamDevice& c) { return c.PCIEFpgaEEPROMReadBytes(0, bytes, 8); }},
      {"PCIEISPSPIReset", [&](CQORCamDevice& c) { return c.PCIEISPSPIReset(); }},
      {"PCIEGetISPControl", [&](CQORCamDevice& c) { return c.PCIEGetISPControl(&uiValue); }},
      {"PCIESetISPControl", [&](CQORCamDevice& c) { return c.PCIESetISPControl(1); }},
      {"PCIESetISPDevice", [&](CQORCamDevice& c) { return c.PCIESetISPDevice(1); }},
      {"PCIESetHostSerialNumbers", [&](CQORCamDevice& c) { return c.PCIESetHostSerialNumbers(first, second); }},
  };
  for (const auto& [name, call] : calls) EXPECT_EQ(call(usb), -1) << name;
  // A return of -1 alone could also come from the transport; the empty event list shows that it
  // was not asked.
  EXPECT_TRUE(m_pLast->events.empty());

  // On the fibre link the transport answers (a card-less transport: -1); the
  // flash reads with no room for their reply are answered 0 without asking.
  Next().iConnectionType = KVRX_CONNECTION_FIBRE;
  // The constructor gets the same arguments as for the USB camera above. What makes the difference
  // is the connection type that the transport reports.
  CQORCamDevice fibre(KVRX_CONNECTION_USB, CONNECTION_SUBTYPE_STANDARD);
  uint32_t uiShort = 2;
  EXPECT_EQ(fibre.PCIEFpgaEEPROMEraseSector(0), -1);
  // The three calls cover the ways to have no room: a length of 2, a null buffer and a null
  // length.
  EXPECT_EQ(fibre.PCIEGetFpgaEEPROMDeviceID(bytes, &uiShort), 0);
  EXPECT_EQ(fibre.PCIEGetFpgaEEPROMStatus(nullptr, &uiLength), 0);
  EXPECT_EQ(fibre.PCIEFpgaEEPROMGetFlagStatus(bytes, nullptr), 0);
}

TEST_F(NVStorageTest, WithoutATransport) {
  // The default constructor leaves the camera without a transport, so every operation has to check
  // for one before using it.
  CQORCamDevice camera;
  uint32_t uiValue = 0;
  uint8_t byte = 0;
  // Nothing was done, so nothing succeeded.
  EXPECT_EQ(camera.PCIEReadRegister(0, &uiValue), -1);
  EXPECT_EQ(camera.PCIEISPSPIReset(), -1);
  EXPECT_EQ(camera.ReadNVData(0, &byte, 1), -1);
  EXPECT_EQ(camera.SaveNVData(0, &byte, 1), -1);
  uint16_t uiXtb = 0;
  EXPECT_EQ(camera.XTBReadRegister(6, &uiXtb), -1);
}

}  // namespace
