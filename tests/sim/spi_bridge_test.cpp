// The camera FPGA's SPI bridge and the flashes behind it, spoken to in bus
// packets as the wire tables give them: the bridge registers, the routing by
// register 10, the NOR and DataFlash command sets, busy times and the record
// of what a host did wrong.
#include <gtest/gtest.h>

#include "SimTestUtil.h"
#include "TestFiles.h"

namespace {

using namespace kvrxsim;
using simtest::BE32;
using simtest::Bytes;
using simtest::Cat;
using simtest::Host;
using Kind = FlashViolation::Kind;

class SpiBridgeTest : public simtest::SimDeviceTest {
 protected:
  // One transaction: the FIFO loaded (padded to words), started with n = the
  // real bytes plus reply bytes, the receive FIFO read, the bridge disabled.
  static std::optional<Bytes> Spi(Host& host, const Bytes& out, uint32_t replyLength = 0) {
    Bytes fifo = Cat({{0x64, 0x12}, out, Bytes(replyLength, 0)});
    const uint32_t n = static_cast<uint32_t>(fifo.size() - 2);
    fifo.resize(2 + ((n + 3) & ~3u), 0);
    host.Send(fifo);
    host.Send(Cat({{0x64, 0x10}, BE32(n << 8 | 3)}));
    std::optional<Bytes> reply = Bytes();
    if (replyLength > 0) reply = host.Exchange(Cat({{0x65, 0x13}, BE32(replyLength)}));
    host.Send(Cat({{0x64, 0x10}, BE32(0)}));
    return reply;
  }
  static uint8_t Status(Host& host, uint8_t opcode) { return Spi(host, {opcode}, 4).value_or(Bytes(4, 0)).at(1); }
  static void Select(Host& host, uint32_t isp) {
    const uint32_t reg10 = host.ReadFpga(0x0A).value_or(0);
    host.WriteFpga(0x0A, (reg10 & ~0x18000u) | (isp - 2) << 15);
  }

  simtest::VirtualClock m_clock;
};

TEST_F(SpiBridgeTest, NorFlashCommandSetAndViolations) {
  Host host(PlugOpen("usb:gsense400:SPI1,fpga=0xC,flashpage=700,flasherase=20"));
  auto& core = host.Device().Core();
  const uint32_t unknown = core.UnknownPacketCount();
  EXPECT_EQ(Spi(host, {0x9F}, 4), (Bytes{0xFF, 0x20, 0xBA, 0x18}));
  // No write enable: refused and recorded.
  Spi(host, {0x02, 0x00, 0x01, 0x00, 0x12});
  EXPECT_EQ(core.FlashBytes(2, 0x100, 1), Bytes{0xFF});
  Spi(host, {0x06});
  EXPECT_EQ(Status(host, 0x05), 0x02);
  Spi(host, {0x02, 0x00, 0x01, 0x00, 0x0F, 0xF0});
  // Busy for the page program: flag status bit 7 clear, then set; write enable cleared.
  EXPECT_EQ(Status(host, 0x70), 0x00);
  EXPECT_EQ(Status(host, 0x05) & 0x01, 0x01);
  Spi(host, {0x06});
  Spi(host, {0x02, 0x00, 0x01, 0x00, 0x33});  // while busy
  m_clock.Advance(1);
  EXPECT_EQ(Status(host, 0x70), 0x80);
  EXPECT_EQ(Status(host, 0x05), 0x00);
  EXPECT_EQ(core.FlashBytes(2, 0x100, 3), (Bytes{0x0F, 0xF0, 0xFF}));
  // A program over programmed bits ANDs them; data past the page's end wraps to its start.
  Spi(host, {0x06});
  Spi(host, {0x02, 0x00, 0x01, 0x00, 0xF3});
  m_clock.Advance(1);
  Spi(host, {0x06});
  Spi(host, {0x02, 0x00, 0x01, 0xFF, 0xA1, 0xB2});
  m_clock.Advance(1);
  EXPECT_EQ(core.FlashBytes(2, 0x100, 2), (Bytes{0x03 & 0xB2, 0xF0}));
  EXPECT_EQ(core.FlashBytes(2, 0x1FF, 1), Bytes{0xA1});
  // A read returns the data from reply byte 4 on this revision's FPGA.
  EXPECT_EQ(Spi(host, {0x03, 0x00, 0x01, 0x00}, 6), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x02, 0xF0}));
  // Erase: the whole sector back to 0xFF, busy for its time.
  Spi(host, {0x06});
  Spi(host, {0xD8, 0x00, 0x00, 0x00});
  EXPECT_EQ(Status(host, 0x70), 0x00);
  m_clock.Advance(20);
  EXPECT_EQ(Status(host, 0x70), 0x80);
  EXPECT_EQ(core.FlashBytes(2, 0x100, 2), (Bytes{0xFF, 0xFF}));
  Spi(host, {0x50});
  EXPECT_EQ(core.UnknownPacketCount(), unknown);

  const auto v = core.FlashViolations();
  ASSERT_EQ(v.size(), 5u);
  EXPECT_EQ(v[0].kind, Kind::NoWriteEnable);
  EXPECT_EQ(v[1].kind, Kind::WhileBusy);
  EXPECT_EQ(v[2].kind, Kind::ZeroToOne);
  EXPECT_EQ(v[2].address, 0x100u);
  EXPECT_EQ(v[3].kind, Kind::PageWrap);
  EXPECT_EQ(v[3].address, 0x1FFu);
  EXPECT_EQ(v[4].kind, Kind::ZeroToOne);
  EXPECT_EQ(v[4].isp, 2);
}

TEST_F(SpiBridgeTest, DataFlashBufferPagesAndStatus) {
  Host host(PlugOpen("usb:gsense4040:SPI2,flashpage=2000"));
  auto& core = host.Device().Core();
  Select(host, 3);
  EXPECT_EQ(Spi(host, {0x9F}, 4), (Bytes{0xFF, 0x1F, 0x28, 0x00}));
  EXPECT_EQ(Status(host, 0xD7) & 0x80, 0x80);
  // Commands of the NOR set are taken and change nothing.
  const uint32_t unknown = core.UnknownPacketCount();
  for (uint8_t op : {0x06, 0x04, 0x50, 0x05}) Spi(host, {op});
  // Buffer 1 from byte 208, programmed into page 3 (address 1000 = (3 << 9) | 208).
  Spi(host, {0x84, 0x00, 0x00, 0xD0, 0x11, 0x22});
  Spi(host, {0x83, 0x00, 0x06, 0x00});
  EXPECT_EQ(Status(host, 0xD7) & 0x80, 0x00);
  Spi(host, {0x84, 0x00, 0x00, 0x00, 0x77});  // while the buffer is being programmed
  m_clock.Advance(2);
  EXPECT_EQ(Status(host, 0xD7) & 0x80, 0x80);
  EXPECT_EQ(core.FlashBytes(3, 1000, 3), (Bytes{0x11, 0x22, 0x00}));
  EXPECT_EQ(Spi(host, {0x03, 0x00, 0x06, 0xD0}, 6), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x11, 0x22}));
  EXPECT_EQ(core.UnknownPacketCount(), unknown);
  const auto v = core.FlashViolations();
  ASSERT_EQ(v.size(), 1u);
  EXPECT_EQ(v[0].kind, Kind::WhileBusy);
  EXPECT_EQ(v[0].isp, 3);
}

TEST_F(SpiBridgeTest, RoutingByRegister10AndTheBridgeRegisters) {
  Host host(PlugOpen("usb:gsense4040:SPI3"));
  auto& core = host.Device().Core();
  const uint32_t other = *host.ReadFpga(0x0A) & ~0x18000u;
  const std::vector<std::pair<uint32_t, Bytes>> ids = {
      {2, {0x20, 0xBA, 0x18}}, {3, {0x1F, 0x28, 0x00}}, {4, {0xEF, 0x40, 0x18}}, {5, {0x1F, 0x27, 0x01}}};
  for (const auto& [isp, id] : ids) {
    Select(host, isp);
    EXPECT_EQ(*host.ReadFpga(0x0A) & ~0x18000u, other);
    const Bytes reply = Spi(host, {0x9F}, 4).value_or(Bytes(4, 0));
    EXPECT_EQ(Bytes(reply.begin() + 1, reply.end()), id) << isp;
  }
  // Writes have no reply; the control register reads back.
  host.Send(Cat({{0x64, 0x10}, BE32(1)}));
  EXPECT_FALSE(host.ReplyWaiting());
  EXPECT_EQ(host.Exchange(Cat({{0x65, 0x10}, BE32(0)})), BE32(1));
  host.Send(Cat({{0x64, 0x10}, BE32(0)}));
  // This sensor's FPGA clocks a read's data in one byte early, on ISP 2 only.
  Select(host, 2);
  core.WriteFlashBytes(2, 0x40, {0xAB, 0xCD});
  EXPECT_EQ(Spi(host, {0x03, 0x00, 0x00, 0x40}, 5), (Bytes{0xFF, 0xFF, 0xFF, 0xAB, 0xCD}));
  Select(host, 4);
  core.WriteFlashBytes(4, 0x40, {0xAB, 0xCD});
  EXPECT_EQ(Spi(host, {0x03, 0x00, 0x00, 0x40}, 5), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xAB}));
  // A receive FIFO read of more than 260 bytes is not a bridge packet.
  const uint32_t unknown = core.UnknownPacketCount();
  host.Send(Cat({{0x65, 0x13}, BE32(261)}));
  EXPECT_EQ(core.UnknownPacketCount(), unknown + 1);
}

TEST_F(SpiBridgeTest, XtbFlashAnswersBehindItsMultiplexerAndFlashesPersist) {
  kvrx::test::TempDir dir;
  {
    SimBus bus;
    ASSERT_EQ(bus.LoadFromList("usb:xtb:SPI4", dir.Path()), 1u);
    auto device = bus.UsbDevices().front();
    ASSERT_EQ(device->Open(), kSimUsbOk);
    Host host(device);
    Select(host, 4);
    EXPECT_EQ(Spi(host, {0x9F}, 4), Bytes(4, 0xFF));  // multiplexer away
    host.WriteFpga(0x11, 0x1000000u | 0xFFu << 16 | 0xFFFF);
    host.WriteFpga(0x11, 0xFFFFFFFFu);
    EXPECT_EQ(Spi(host, {0x9F}, 4), (Bytes{0xFF, 0xEF, 0x40, 0x18}));
    Spi(host, {0x06});
    Spi(host, {0x02, 0xE1, 0x00, 0x00, 0x12, 0x34});
  }
  SimBus bus;
  ASSERT_EQ(bus.LoadFromList("usb:xtb:SPI4", dir.Path()), 1u);
  auto device = bus.UsbDevices().front();
  EXPECT_EQ(device->Core().FlashBytes(4, 0xE10000, 3), (Bytes{0x12, 0x34, 0xFF}));
}

}  // namespace
