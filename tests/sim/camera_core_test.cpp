// The simulated camera core seen through USB packets: the command processor,
// the FPGA register file, DACs, controller, stores and the capability record.
#include <gtest/gtest.h>

#include "SimTestUtil.h"

namespace {

using namespace kvrxsim;
using simtest::BE32;
using simtest::Bytes;
using simtest::Cat;
using simtest::Host;
using simtest::LoadBE32;

class CameraCoreTest : public simtest::SimDeviceTest {};

Bytes Utf16Le(const std::u16string& text) {
  Bytes out;
  for (char16_t c : text) {
    out.push_back(static_cast<uint8_t>(c));
    out.push_back(static_cast<uint8_t>(c >> 8));
  }
  return out;
}

TEST_F(CameraCoreTest, RegisterWriteThenReadPacketForPacket) {
  Host host(PlugOpen("usb:gsense2020"));
  auto& trace = host.Device().Trace();
  trace.Clear();
  ASSERT_EQ(host.Send({0x62, 0x0D, 0x12, 0x34, 0x56, 0x78}), 6);
  EXPECT_FALSE(host.ReplyWaiting());
  EXPECT_EQ(host.ReadFpga(0x0D), 0x12345678u);

  const auto packets = trace.Packets();
  ASSERT_EQ(packets.size(), 3u);
  EXPECT_EQ(packets[0].kind, TraceKind::BulkOut);
  EXPECT_EQ(packets[0].bytes, (Bytes{0x62, 0x0D, 0x12, 0x34, 0x56, 0x78}));
  EXPECT_EQ(packets[1].kind, TraceKind::BulkOut);
  EXPECT_EQ(packets[1].bytes, (Bytes{0x63, 0x0D}));
  EXPECT_EQ(packets[2].kind, TraceKind::BulkIn);
  EXPECT_EQ(packets[2].endpoint, kEndpointReply);
  EXPECT_EQ(packets[2].bytes, (Bytes{0x12, 0x34, 0x56, 0x78}));
}

TEST_F(CameraCoreTest, RepliesComeOnlyWhereTheProtocolHasThem) {
  Host host(PlugOpen("usb:gsense2020:SIM7"));
  struct Case {
    Bytes packet;
    int replyLength;  // -1: no reply
  };
  const std::vector<Case> cases = {
      {{0x02, 0x02}, 4},
      {{0x02, 0x03}, 74},
      {{0x02, 0x04}, 8},
      {Cat({{0x02, 0x05}, BE32(0)}), 17},
      {{0x02, 0x0A}, 4},
      {Cat({{0x02, 0x0B}, BE32(0)}), 4},
      {Cat({{0x02, 0x0C}, BE32(0), BE32(0)}), 16},
      {{0x02, 0x0D}, 4},
      {Cat({{0x02, 0x0E}, BE32(0)}), 16},
      {{0x02, 0x0F}, 4},
      {{0x02, 0x10}, 8},
      {Cat({{0x02, 0x12}, BE32(0x100), BE32(0x100)}), 256},
      {{0x02, 0x14}, 4},
      {{0x02, 0x15}, 4},
      {{0x02, 0x16}, 34},
      {{0x02, 0x17}, 4},
      {{0x02, 0x18}, 8},
      {{0x02, 0x1A}, 4},
      {{0x02, 0x1B}, 4},
      {{0x02, 0x1C}, 4},
      {Cat({{0x01, 0x05}, BE32(1)}), 4},
      {{0x01, 0x0B}, 4},
      {{0x63, 0x00}, 4},
      {{0x99, 0x1A, 0x00, 0x00}, 1},
      {Cat({{0xA1}, BE32(0), BE32(16)}), 16},
      {{0xC5, 0x00, 0x0E}, 1},
      // Writes and actions without a reply.
      {{0x62, 0x0D, 0, 0, 0, 1}, -1},
      {Cat({{0x01, 0x11}, BE32(0), BE32(1), {0xAA}}), -1},
      {Cat({{0x01, 0x19}, BE32(3)}), -1},
      {Cat({{0xA0}, BE32(0), BE32(1), {0x55}}), -1},
      {Cat({{0xB0}, BE32(0), BE32(2), {4, 3}}), -1},
      {{0xC4, 0x00, 0x40, 0x05}, -1},
      {Cat({{0x98, 0x05}, BE32(1)}), -1},
      // Malformed or unknown: no reply either.
      {{0x02, 0x99}, -1},
      {{0x02, 0x05}, -1},
      {{0x63}, -1},
      {{0x63, 0x00, 0x00}, -1},
      {{0x07, 0x00}, -1},
      {Cat({{0x01, 0x11}, BE32(0), BE32(2), {0xAA}}), -1},
  };
  uint32_t unknownBefore = host.Device().Core().UnknownPacketCount();
  for (const Case& c : cases) {
    ASSERT_EQ(host.Send(c.packet), static_cast<int>(c.packet.size()));
    if (c.replyLength < 0) {
      EXPECT_EQ(host.Device().PendingReplies(), 0u) << testing::PrintToString(c.packet);
      continue;
    }
    ASSERT_EQ(host.Device().PendingReplies(), 1u) << testing::PrintToString(c.packet);
    auto reply = host.Read(0x10000);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->size(), static_cast<size_t>(c.replyLength)) << testing::PrintToString(c.packet);
  }
  EXPECT_EQ(host.Device().Core().UnknownPacketCount() - unknownBefore, 6u);
}

TEST_F(CameraCoreTest, IdentityQueriesGiveLengthsThenUtf16LeText) {
  Host host(PlugOpen("usb:gsense4040:QA-0042"));
  const Bytes name = Utf16Le(u"Kavrix GSENSE4040");
  EXPECT_EQ(host.Exchange({0x02, 0x15}, 4), BE32(static_cast<uint32_t>(name.size())));
  EXPECT_EQ(host.Exchange({0x02, 0x16}, 256), name);
  const Bytes serial = Utf16Le(u"QA-0042");
  EXPECT_EQ(host.Exchange({0x02, 0x17}, 4), BE32(14));
  EXPECT_EQ(host.Exchange({0x02, 0x18}, 256), serial);

  // An over-long length can be reported to test the host's bound.
  host.Device().Core().SetReportedNameLength(257);
  EXPECT_EQ(host.Exchange({0x02, 0x15}, 4), BE32(257));
  EXPECT_EQ(host.Exchange({0x02, 0x16}, 300)->size(), 257u);
}

// The record, byte by byte, against the layout: total length, version, type,
// width, height, depths, binning size, black level and black sun maxima, gain
// table sizes, reserved, row scan time, row dummy pixels, the two invert
// bytes, and for version 2 the extension word, two counts and meta-data size.
TEST_F(CameraCoreTest, CapabilityRecordBytes) {
  Host v1(PlugOpen("usb:gsense400"));
  const Bytes g400 = {0x00, 0x00, 0x00, 0x3A, 0x00, 0x00, 0x00, 0x01, 0x01, 0x00, 0x04, 0x00, 0x00, 0x00, 0x08,
                      0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x88, 0x00, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00,
                      0x3F, 0xFF, 0x00, 0x00, 0x00, 0x3F, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00, 0x04, 0x00,
                      0x00, 0x00, 0x00, 0x00, 0x00, 0x27, 0x10, 0x00, 0x00, 0x00, 0x03, 0x01, 0x01};
  EXPECT_EQ(v1.Exchange({0x02, 0x02}, 4), BE32(58));
  EXPECT_EQ(v1.Exchange({0x02, 0x03}, 58), g400);
  EXPECT_EQ(v1.Exchange({0x02, 0x14}, 8), (Bytes{1, 0, 1, 0, 2, 0, 2, 0}));

  Host v2(PlugOpen("usb:gsense4040"));
  const Bytes g4040 = {0x00, 0x00, 0x00, 0x4A, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0x40, 0x40, 0x00, 0x00, 0x10,
                       0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x88, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x01,
                       0xFF, 0xFF, 0x00, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x0A, 0x00, 0x00, 0x00, 0x06, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x36, 0xB0, 0x00, 0x00, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00,
                       0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x80};
  EXPECT_EQ(v2.Exchange({0x02, 0x02}, 4), BE32(74));
  EXPECT_EQ(v2.Exchange({0x02, 0x03}, 74), g4040);
  // Binning entries x << 16 | y, little-endian: 1x1, 2x2, 4x4, 2x4.
  EXPECT_EQ(v2.Exchange({0x02, 0x14}, 16), (Bytes{1, 0, 1, 0, 2, 0, 2, 0, 4, 0, 4, 0, 4, 0, 2, 0}));

  // Options override the record.
  Host custom(PlugOpen("usb:gsense2020,record=1,type=0x05000001"));
  const auto rec = *custom.Exchange({0x02, 0x03}, 256);
  ASSERT_EQ(rec.size(), 58u);
  EXPECT_EQ(LoadBE32(rec, 4), 1u);
  EXPECT_EQ(LoadBE32(rec, 8), 0x05000001u);
}

TEST_F(CameraCoreTest, EveryModelSendsARecordItsOwnLengthsAgreeWith) {
  for (const ModelInfo& model : AllModels()) {
    Host host(PlugOpen("usb:" + std::string(model.name)));
    const auto length = host.Exchange({0x02, 0x02}, 4);
    ASSERT_TRUE(length) << model.name;
    const auto rec = host.Exchange({0x02, 0x03}, LoadBE32(*length));
    ASSERT_TRUE(rec) << model.name;
    ASSERT_EQ(rec->size(), LoadBE32(*length)) << model.name;
    EXPECT_EQ(LoadBE32(*rec, 0), rec->size()) << model.name;
    EXPECT_EQ(rec->size(), LoadBE32(*rec, 4) >= 2 ? 74u : 58u) << model.name;
    EXPECT_EQ(LoadBE32(*rec, 8), model.deviceType) << model.name;
    const uint32_t binningBytes = LoadBE32(*rec, 24);
    EXPECT_EQ(binningBytes % 4, 0u) << model.name;
    if (binningBytes > 0) {
      EXPECT_EQ(host.Exchange({0x02, 0x14}, binningBytes)->size(), binningBytes) << model.name;
    }
    // The depth code of CONFIG names a depth the record offers.
    const uint32_t config = *host.ReadFpga(0x0A);
    EXPECT_NE(LoadBE32(*rec, 20) & (1u << (config & 0xF)), 0u) << model.name;
  }
}

TEST_F(CameraCoreTest, PowerOnRegistersAreCoherent) {
  for (const ModelInfo& model : AllModels()) {
    Host host(PlugOpen("usb:" + std::string(model.name)));
    const uint32_t config = *host.ReadFpga(0x0A);
    EXPECT_EQ((config >> 19) & 0xF, 1u) << model.name;  // x binning
    EXPECT_EQ((config >> 23) & 0xF, 1u) << model.name;  // y binning
    EXPECT_NE(config & 0x200, 0u) << model.name;        // image data on
    EXPECT_EQ(*host.ReadFpga(0x09), 0u) << model.name;  // CONTROL idle
    EXPECT_EQ(*host.ReadFpga(0x0B) & 1, 1u) << model.name;
    EXPECT_EQ(*host.ReadFpga(0x34), 0u) << model.name;
    const uint32_t stop = *host.ReadFpga(0x35);
    EXPECT_EQ((stop & 0x3FFF) + 1, model.maxWidth) << model.name;
    EXPECT_EQ(((stop >> 14) & 0x3FFF) + 1, model.maxHeight) << model.name;
    EXPECT_EQ(*host.ReadFpga(0x31), 0x00010001u) << model.name;
    EXPECT_EQ(*host.ReadFpga(0xF3), 0x00010001u) << model.name;
    EXPECT_EQ(*host.ReadFpga(0x00), model.fpgaRevision) << model.name;
    if (model.productId == kUmbralProductId) {
      EXPECT_EQ(*host.ReadFpga(0xAF), 15u) << model.name;
      EXPECT_EQ(*host.ReadFpga(0xAC), ((model.maxHeight / 2) << 16) | (model.maxWidth / 2)) << model.name;
    }
  }
}

TEST_F(CameraCoreTest, VersionsPerModelAndScenario) {
  Host plain(PlugOpen("usb:gsense400"));
  EXPECT_EQ(plain.Exchange({0x02, 0x0A}, 4), (Bytes{1, 11, 0, 200}));
  EXPECT_EQ(*plain.ReadFpga(0x00), 0x10u);
  EXPECT_EQ(plain.Exchange({0xC5, 0x00, 0x0E}, 16), (Bytes{0x01}));
  EXPECT_EQ(plain.Exchange({0xC5, 0x00, 0x0F}, 16), (Bytes{0x02}));

  Host custom(PlugOpen("usb:gsense6060,fw=2.0.1.255,fpga=0x1F,sfpga=5,ctrl=0x0A0B"));
  EXPECT_EQ(custom.Exchange({0x02, 0x0A}, 4), (Bytes{2, 0, 1, 255}));
  EXPECT_EQ(*custom.ReadFpga(0x00), 0x1Fu);
  EXPECT_EQ(*custom.ReadFpga(0x73), 5u);
  EXPECT_EQ(custom.Exchange({0xC5, 0x00, 0x0E}, 16), (Bytes{0x0A}));
  EXPECT_EQ(custom.Exchange({0xC5, 0x00, 0x0F}, 16), (Bytes{0x0B}));
  // Register 0 is the FPGA's own: a write does not change it.
  custom.WriteFpga(0x00, 0x99);
  EXPECT_EQ(*custom.ReadFpga(0x00), 0x1Fu);

  // Device types 0x05xxxxxx have the 32-bit controller.
  Host medvale(PlugOpen("usb:gsense2020,type=0x05000001,ctrl=0x00020003"));
  EXPECT_EQ(medvale.Exchange({0xC5, 0, 0, 0, 0}, 16), BE32(0x00020003));
  medvale.Send({0xC4, 0, 0, 0, 13, 0, 0, 0x03, 0xE8});
  EXPECT_EQ(medvale.Exchange({0xC5, 0, 0, 0, 13}, 16), BE32(1000));
  EXPECT_EQ(medvale.Device().PendingReplies(), 0u);
}

TEST_F(CameraCoreTest, FpgaRegisterSideEffects) {
  Host host(PlugOpen("usb:gsense2020"));
  auto& image = host.Device().Core().Image();
  // Reset bits of 0x0B clear themselves; the protect bits stay.
  host.WriteFpga(0x0B, 0x5D);
  EXPECT_EQ(*host.ReadFpga(0x0B), 0x01u);
  // Frame-acknowledge strobes leave the stored GPS option bits.
  host.WriteFpga(0x6C, 0xC0);
  host.WriteFpga(0x6C, 0x01);
  EXPECT_EQ(*host.ReadFpga(0x6C), 0xC0u);
  // A sensor read pulse latches the sensor registers into the read-backs.
  host.WriteFpga(0x03, 0xABCD);
  host.WriteFpga(0x09, 0x40);
  host.WriteFpga(0x09, 0x00);
  EXPECT_EQ(*host.ReadFpga(0x78), 0xABCDu);
  // Abort and the image path reset both drop pending image data.
  image.Push(Bytes(64, 1));
  host.WriteFpga(0x09, 0x08);
  EXPECT_EQ(image.Available(), 0u);
  image.Push(Bytes(64, 1));
  EXPECT_EQ(host.Exchange({0x01, 0x0B}, 4), BE32(0));
  EXPECT_EQ(image.Available(), 0u);
}

TEST_F(CameraCoreTest, XtbRegistersThroughTheCommandPort) {
  Host host(PlugOpen("usb:xtb"));
  host.WriteFpga(0x11, 0x010603E8);  // write XTB register 6 := 1000
  host.WriteFpga(0x11, 0xFFFFFFFF);
  EXPECT_EQ(host.Device().Core().XtbRegister(6), 1000u);
  host.WriteFpga(0x11, 0x02060000);  // read XTB register 6
  EXPECT_EQ(*host.ReadFpga(0x73) & 0xFFFF, 1000u);
}

TEST_F(CameraCoreTest, DacAndModes) {
  Host host(PlugOpen("usb:gsense2020"));
  host.Send(Cat({{0x98, 0x05}, BE32(0x7A)}));
  EXPECT_EQ(host.Exchange({0x99, 0x1A, 0x00, 0x00}, 16), (Bytes{0x7A}));
  EXPECT_EQ(host.Exchange({0x9B, 0x1A, 0x00, 0x00}, 16), (Bytes{0x00}));

  EXPECT_EQ(host.Exchange({0x02, 0x04}, 8), Cat({BE32(4), BE32(0)}));
  const Bytes mode1 = *host.Exchange(Cat({{0x02, 0x05}, BE32(1)}), 40);
  EXPECT_EQ(LoadBE32(mode1, 0), mode1.size());
  EXPECT_EQ(LoadBE32(mode1, 4), 1u);
  EXPECT_EQ(std::string(mode1.begin() + 8, mode1.end() - 1), "High Speed");
  EXPECT_EQ(mode1.back(), 0);
  EXPECT_EQ(host.Exchange(Cat({{0x01, 0x05}, BE32(1)}), 6), BE32(0));
  EXPECT_EQ(host.Exchange({0x02, 0x04}, 8), Cat({BE32(4), BE32(1)}));
  EXPECT_EQ(host.Exchange(Cat({{0x01, 0x05}, BE32(7)}), 6), BE32(1));
  EXPECT_EQ(host.Exchange(Cat({{0x02, 0x05}, BE32(7)}), 40), Cat({BE32(0), BE32(0xFFFFFFFF)}));
}

// The image in the EEPROM drives the camera: its start-up list is applied at
// power-on and at every soft reboot, and its modes are the ones reported and
// selected.
TEST_F(CameraCoreTest, TheStoredImageGivesTheStartupRegistersAndTheModes) {
  for (const char* model : {"gsense2020", "gsense6060", "gsense4040", "imx183"}) {
    SCOPED_TRACE(model);
    auto device = PlugOpen(std::string("usb:") + model);
    Host host(device);
    const ModelInfo& info = device->Core().Model();
    // FPGA register 0x0C and controller register 0x20 as the factory list says.
    EXPECT_EQ(host.ReadFpga(0x0C), info.sensorFpgaRevision << 16);
    EXPECT_EQ(device->Core().ControllerRegister(0x20), info.controllerVersion & 0xFF);
  }

  auto device = PlugOpen("usb:gsense4040:SIMMODES,modes=binning");
  Host host(device);
  // Six stored modes, not the model's four.
  EXPECT_EQ(host.Exchange({0x02, 0x04}, 8), Cat({BE32(6), BE32(0)}));
  const Bytes mode5 = *host.Exchange(Cat({{0x02, 0x05}, BE32(5)}), 40);
  EXPECT_EQ(std::string(mode5.begin() + 8, mode5.end() - 1), "Full");
  EXPECT_EQ(host.Exchange(Cat({{0x02, 0x05}, BE32(6)}), 40), Cat({BE32(0), BE32(0xFFFFFFFF)}));
  // Selecting "1X1 Fast" writes its register 0x0A field: bin 1 x 1 in bits 19-26.
  host.WriteFpga(0x0A, host.ReadFpga(0x0A).value_or(0) | 0x07F80000);
  EXPECT_EQ(host.Exchange(Cat({{0x01, 0x05}, BE32(2)}), 6), BE32(0));
  EXPECT_EQ(host.ReadFpga(0x0A).value_or(0) & 0x07F80000, 0x00880000u);
  EXPECT_EQ(host.Exchange(Cat({{0x01, 0x05}, BE32(6)}), 6), BE32(1));

  // A new start-up value in the stored image applies at the next soft reboot.
  const uint32_t at = 0x38000;
  Bytes area = device->Core().ReadStore(StoreId::Eeprom, at, 0x8000);
  const uint32_t total = LoadBE32(area, 8) + 12;
  // The start-up section is the image's last: its first entry's value 32 - 8 bytes before the end.
  device->Core().WriteStore(StoreId::Eeprom, at + total - 24, BE32(0x00000042));
  EXPECT_EQ(host.ReadFpga(0x0C), device->Core().Model().sensorFpgaRevision << 16);
  host.Send({0x01, 0xFE});
  // The camera comes back as a new device on the bus, with its stores.
  const auto devices = m_bus.UsbDevices();
  ASSERT_FALSE(devices.empty());
  ASSERT_NE(devices.back(), device);
  EXPECT_EQ(devices.back()->Core().FpgaRegister(0x0C), 0x42u);
}

TEST_F(CameraCoreTest, NonVolatileStorageHonoursWriteProtectAndPages) {
  Host host(PlugOpen("usb:gsense2020,nvsize=1024,nvblock=0"));
  EXPECT_EQ(host.Exchange({0x02, 0x10}, 8), Cat({BE32(256), BE32(1024)}));
  const Bytes write = Cat({{0x01, 0x11}, BE32(0x10), BE32(3), {0xA1, 0xA2, 0xA3}});
  const Bytes read = Cat({{0x02, 0x12}, BE32(0x10), BE32(3)});
  host.Send(write);  // protected: ignored
  EXPECT_EQ(host.Exchange(read, 3), (Bytes{0xFF, 0xFF, 0xFF}));
  host.WriteFpga(0x0B, *host.ReadFpga(0x0B) & ~1u);
  host.Send(write);
  EXPECT_EQ(host.Exchange(read, 3), (Bytes{0xA1, 0xA2, 0xA3}));
  // A write running over a page boundary wraps inside its page.
  host.Send(Cat({{0x01, 0x11}, BE32(0xFE), BE32(3), {1, 2, 3}}));
  EXPECT_EQ(host.Exchange(Cat({{0x02, 0x12}, BE32(0xFE), BE32(2)}), 2), (Bytes{1, 2}));
  EXPECT_EQ(host.Exchange(Cat({{0x02, 0x12}, BE32(0x00), BE32(1)}), 1), (Bytes{3}));
  EXPECT_EQ(host.Exchange(Cat({{0x02, 0x12}, BE32(0x100), BE32(1)}), 1), (Bytes{0xFF}));
  // Past the end reads as erased.
  EXPECT_EQ(host.Exchange(Cat({{0x02, 0x12}, BE32(1022), BE32(4)}), 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
}

TEST_F(CameraCoreTest, EepromAndSerialDescriptorStore) {
  Host host(PlugOpen("usb:gsense2020:OLD1"));
  host.WriteFpga(0x0B, 0);
  host.Send(Cat({{0xA0}, BE32(0x38000), BE32(4), {0xDE, 0xAD, 0xBE, 0xEF}}));
  EXPECT_EQ(host.Exchange(Cat({{0xA1}, BE32(0x38000), BE32(4)}), 4), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
  // A new serial descriptor becomes string 3 and the serial query.
  const Bytes descriptor = {10, 3, 'N', 0, 'E', 0, 'W', 0, '9', 0};
  host.Send(Cat({{0xB0}, BE32(0), BE32(10), descriptor}));
  EXPECT_EQ(host.GetDescriptor(3, 3, 0, 256), descriptor);
  EXPECT_EQ(host.Exchange({0x02, 0x18}, 256), Utf16Le(u"NEW9"));

  // The transaction counter moves for completed writes, never for queries.
  const uint32_t transactions = LoadBE32(*host.Exchange({0x02, 0x1C}, 4));
  EXPECT_EQ(LoadBE32(*host.Exchange({0x02, 0x1C}, 4)), transactions);
  host.ReadFpga(0x0D);
  host.WriteFpga(0x0D, 77);
  EXPECT_EQ(LoadBE32(*host.Exchange({0x02, 0x1C}, 4)), transactions + 1);

  // A soft reboot drops the camera off the bus; it comes back with its
  // registers reset and its stores kept.
  const std::string oldPath = host.Device().Path();
  host.Send({0x01, 0xFE});
  EXPECT_EQ(host.Device().Core().SoftRebootCount(), 1u);
  EXPECT_FALSE(host.Device().IsPlugged());
  EXPECT_EQ(m_bus.FindUsbDevice(oldPath), nullptr);
  std::shared_ptr<kvrxsim::SimUsbDevice> back;
  for (const auto& d : m_bus.UsbDevices()) {
    if (d->Core().Serial() == "OLD1") back = d;
  }
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(back->Open(), kvrxsim::kSimUsbOk);
  Host again(back);
  EXPECT_EQ(*again.ReadFpga(0x0D), 0u);
  EXPECT_EQ(*again.ReadFpga(0x0B) & 1, 1u);
  EXPECT_EQ(again.Exchange(Cat({{0xA1}, BE32(0x38000), BE32(4)}), 4), (Bytes{0xDE, 0xAD, 0xBE, 0xEF}));
  EXPECT_EQ(again.GetDescriptor(3, 3, 0, 256), descriptor);
}

}  // namespace

namespace {

using kvrxsim::StoreId;

TEST_F(CameraCoreTest, TheFx3EepromWrapsWritesInsideTheirPageAndRecordsEveryCrossing) {
  Host host(PlugOpen("usb:gsense2020:PAGES"));
  auto& core = host.Device().Core();
  // A new EEPROM holds a boot image at 0 and a configuration image at 0x38000.
  EXPECT_EQ(core.ReadStore(StoreId::Eeprom, 0, 2), (Bytes{'C', 'Y'}));
  EXPECT_EQ(core.ReadStore(StoreId::Eeprom, 0x38000, 4), (Bytes{'K', 'V', 'R', 'X'}));

  host.WriteFpga(0x0B, 0);
  // In the erased space between the two images.
  host.Send(Cat({{0xA0}, BE32(0x101FC), BE32(8), {1, 2, 3, 4, 5, 6, 7, 8}}));
  EXPECT_EQ(core.ReadStore(StoreId::Eeprom, 0x101FC, 4), (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(core.ReadStore(StoreId::Eeprom, 0x10100, 4), (Bytes{5, 6, 7, 8}));
  EXPECT_EQ(core.ReadStore(StoreId::Eeprom, 0x10200, 1), (Bytes{0xFF}));
  // A crossing read is served on, and recorded too; page-sized ones are not.
  EXPECT_EQ(host.Exchange(Cat({{0xA1}, BE32(0x101FE), BE32(4)}), 4), (Bytes{3, 4, 0xFF, 0xFF}));
  host.Exchange(Cat({{0xA1}, BE32(0x10300), BE32(256)}), 256);
  const auto violations = core.EepromPageViolations();
  ASSERT_EQ(violations.size(), 2u);
  EXPECT_TRUE(violations[0].write);
  EXPECT_EQ(violations[0].address, 0x101FCu);
  EXPECT_EQ(violations[0].length, 8u);
  EXPECT_FALSE(violations[1].write);
  EXPECT_EQ(violations[1].address, 0x101FEu);
  // The end of the EEPROM ends a read.
  EXPECT_EQ(host.Exchange(Cat({{0xA1}, BE32(0x3FFFE), BE32(4)}), 4)->size(), 2u);
}

TEST_F(CameraCoreTest, FaultOptionsOfTheFirmwareProgrammer) {
  Host host(PlugOpen("usb:gsense2020:FAULTS,eewp=locked,xcount=stuck,eeshort=0x105,fwquery=fail"));
  // Write protect stays set whatever the host writes; other bits follow it.
  host.WriteFpga(0x0B, 0x20);
  EXPECT_EQ(*host.ReadFpga(0x0B), 0x21u);
  const Bytes before = host.Device().Core().ReadStore(StoreId::Eeprom, 0, 4);
  host.Send(Cat({{0xA0}, BE32(0), BE32(4), {9, 9, 9, 9}}));
  EXPECT_EQ(host.Device().Core().ReadStore(StoreId::Eeprom, 0, 4), before);
  // The counter does not move for completed writes.
  const uint32_t count = LoadBE32(*host.Exchange({0x02, 0x1C}, 4));
  host.WriteFpga(0x0D, 5);
  EXPECT_EQ(LoadBE32(*host.Exchange({0x02, 0x1C}, 4)), count);
  // A read over the cut ends before it; one that starts there gets nothing.
  EXPECT_EQ(host.Exchange(Cat({{0xA1}, BE32(0x100), BE32(16)}), 16)->size(), 5u);
  EXPECT_TRUE(host.Exchange(Cat({{0xA1}, BE32(0x105), BE32(16)}), 16).value_or(Bytes()).empty());
  EXPECT_FALSE(host.Exchange({0x02, 0x0A}, 4).has_value());
}

}  // namespace
