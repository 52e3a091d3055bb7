// Front ends over the one camera core: the bus holds devices of every kind
// alike, and a front end of a few lines gets fault injection and the packet
// trace from the link it sits on.
#include <gtest/gtest.h>

#include <algorithm>

#include "SimTestUtil.h"

namespace {

using namespace kvrxsim;
using simtest::Bytes;

constexpr LinkChannels kMailboxChannels{0x02, 0x83, 0x84};

// A front end for tests only: a mailbox that posts command packets, fetches
// replies and reads image data, with nothing of its own on the link. A VQ
// entry names no core model, so it runs the IMX183 core.
class MailboxDevice final : public SimDevice {
 public:
  MailboxDevice(DeviceKind kind, const FrontEndArgs& a, const ModelInfo& model)
      : SimDevice(a.id, kind, a.config, model, a.stateFolder, kMailboxChannels) {}

  int Post(const Bytes& packet) { return Link().SendCommand(packet.data(), static_cast<uint32_t>(packet.size())); }
  std::optional<Bytes> Fetch(int* result = nullptr) {
    Bytes buffer(256);
    const int r = Link().ReadReply(buffer.data(), static_cast<uint32_t>(buffer.size()), 100);
    if (result != nullptr) *result = r;
    if (r < 0) return std::nullopt;
    buffer.resize(static_cast<size_t>(r));
    return buffer;
  }
  int ReadImage(uint8_t* data, uint32_t length) { return Link().ReadImage(data, length, 100); }
};

FrontEndFactory Mailbox(DeviceKind kind) {
  return [kind](const FrontEndArgs& a, std::string*) -> std::shared_ptr<SimDevice> {
    const ModelInfo* model = a.model != nullptr ? a.model : FindModel("imx183");
    return std::make_shared<MailboxDevice>(kind, a, *model);
  };
}

class FrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_bus.SetLogHook([this](const std::string& line) { m_log.push_back(line); });
  }

  std::shared_ptr<MailboxDevice> PlugMailbox(const std::string& entry) {
    m_bus.SetFrontEnd(DeviceKind::Fibre, Mailbox(DeviceKind::Fibre));
    EXPECT_EQ(m_bus.LoadFromList(entry, {}), 1u) << (m_log.empty() ? "" : m_log.front());
    const auto devices = m_bus.Devices();
    return devices.empty() ? nullptr : std::dynamic_pointer_cast<MailboxDevice>(devices.back());
  }

  std::vector<std::string> m_log;
  SimBus m_bus;
};

TEST_F(FrontEndTest, EveryKindPlugsAndIsFoundThroughTheSameCalls) {
  // Without a front end for its kind an entry is refused, with its reason.
  m_bus.SetFrontEnd(DeviceKind::Fibre, {});
  EXPECT_EQ(m_bus.LoadFromList("fibre:gsense4040:F1", {}), 0u);
  ASSERT_EQ(m_log.size(), 1u);
  EXPECT_NE(m_log[0].find("fibre:gsense4040:F1"), std::string::npos) << m_log[0];
  EXPECT_NE(m_log[0].find("no fibre front end"), std::string::npos) << m_log[0];
  EXPECT_TRUE(m_bus.Devices().empty());
  m_log.clear();

  m_bus.SetFrontEnd(DeviceKind::Fibre, Mailbox(DeviceKind::Fibre));
  m_bus.SetFrontEnd(DeviceKind::Vq, Mailbox(DeviceKind::Vq));
  std::vector<std::pair<BusEvent::Type, std::string>> events;
  const uint64_t token =
      m_bus.Subscribe([&events](const BusEvent& e) { events.emplace_back(e.type, e.device->Path()); });
  ASSERT_EQ(m_bus.LoadFromList("usb:gsense400:U1;fibre:gsense4040:F1;vq:vq-imx183:V1", {}), 3u);
  EXPECT_TRUE(m_log.empty());

  struct Case {
    DeviceKind kind;
    const char* serial;
    const char* pathPrefix;
    uint32_t deviceType;
  };
  const auto devices = m_bus.Devices();
  ASSERT_EQ(devices.size(), 3u);
  ASSERT_EQ(events.size(), 3u);
  const Case cases[] = {{DeviceKind::Usb, "U1", "sim:usb:", kDeviceTypeGSense400},
                        {DeviceKind::Fibre, "F1", "sim:fibre:", kDeviceTypeGSense4040},
                        {DeviceKind::Vq, "V1", "sim:vq:", kDeviceTypeImx183}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    const auto& device = devices[i];
    SCOPED_TRACE(c.pathPrefix);
    EXPECT_EQ(device->Kind(), c.kind);
    EXPECT_EQ(device->Path().rfind(c.pathPrefix, 0), 0u) << device->Path();
    EXPECT_EQ(device->Core().Serial(), c.serial);
    EXPECT_EQ(device->Core().DeviceType(), c.deviceType);
    EXPECT_EQ(m_bus.FindDevice(device->Id()), device);
    EXPECT_EQ(m_bus.FindDevice(device->Path()), device);
    EXPECT_EQ(events[i], std::make_pair(BusEvent::Type::Arrived, device->Path()));
  }
  // A USB host sees only the USB device.
  ASSERT_EQ(m_bus.UsbDevices().size(), 1u);
  EXPECT_EQ(m_bus.UsbDevices()[0], devices[0]);
  EXPECT_EQ(m_bus.FindUsbDevice(devices[1]->Path()), nullptr);

  // Serials are unique across kinds.
  EXPECT_EQ(m_bus.LoadFromList("fibre:gsense400:U1", {}), 0u);
  ASSERT_EQ(m_log.size(), 1u);
  EXPECT_NE(m_log[0].find("U1 is already on the bus"), std::string::npos) << m_log[0];

  // Reconnect brings the same kind back under a new id, with its stores.
  const auto vq = devices[2];
  vq->Core().WriteStore(StoreId::NvStorage, 0, Bytes{0xA5, 0x5A});
  const uint32_t back = m_bus.Reconnect(vq->Id());
  ASSERT_NE(back, 0u);
  EXPECT_FALSE(vq->IsPlugged());
  const auto fresh = m_bus.FindDevice(back);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh->Path(), vq->Path());
  EXPECT_EQ(fresh->Kind(), DeviceKind::Vq);
  EXPECT_NE(std::dynamic_pointer_cast<MailboxDevice>(fresh), nullptr);
  EXPECT_EQ(fresh->Core().ReadStore(StoreId::NvStorage, 0, 2), (Bytes{0xA5, 0x5A}));

  const auto fibre = devices[1];
  EXPECT_TRUE(m_bus.Unplug(fibre->Id()));
  EXPECT_FALSE(fibre->IsPlugged());
  EXPECT_EQ(m_bus.FindDevice(fibre->Id()), nullptr);
  EXPECT_EQ(m_bus.Devices().size(), 2u);
  EXPECT_EQ(events.back(), std::make_pair(BusEvent::Type::Removed, fibre->Path()));
  m_bus.Unsubscribe(token);
}

TEST_F(FrontEndTest, SecondFrontEndGetsFaultsAndTraceFromTheLink) {
  simtest::VirtualClock clock;
  const auto device = PlugMailbox("fibre:gsense400:M1");
  ASSERT_NE(device, nullptr);
  const Bytes firmwareQuery{0x02, 0x0A};
  const Bytes firmware{1, 11, 0, 200};

  device->Trace().Clear();
  ASSERT_EQ(device->Post(firmwareQuery), 2);
  EXPECT_EQ(device->Fetch(), firmware);
  // The trace holds both packets under the front end's own channel numbers.
  const auto packets = device->Trace().Packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].kind, TraceKind::BulkOut);
  EXPECT_EQ(packets[0].endpoint, 0x02);
  EXPECT_EQ(packets[0].bytes, firmwareQuery);
  EXPECT_EQ(packets[1].kind, TraceKind::BulkIn);
  EXPECT_EQ(packets[1].endpoint, 0x83);
  EXPECT_EQ(packets[1].bytes, firmware);
  EXPECT_EQ(device->Trace().Commands(), std::vector<Bytes>{firmwareQuery});

  auto& faults = device->Faults();
  faults.DropReplies(1);
  ASSERT_EQ(device->Post(firmwareQuery), 2);
  EXPECT_EQ(device->PendingReplies(), 0u);
  faults.CorruptNextReply(1, 0xFF);
  ASSERT_EQ(device->Post(firmwareQuery), 2);
  EXPECT_EQ(device->Fetch(), (Bytes{1, 0xF4, 0, 200}));
  faults.DelayReplies(250);
  ASSERT_EQ(device->Post(firmwareQuery), 2);
  EXPECT_EQ(device->Link().RepliesDue(), 0u);
  clock.Advance(250);
  EXPECT_EQ(device->Link().RepliesDue(), 1u);
  EXPECT_EQ(device->Fetch(), firmware);
  faults.StayBusyFor(100);
  EXPECT_TRUE(device->Link().Busy());
  clock.Advance(100);
  EXPECT_FALSE(device->Link().Busy());

  // A stall on the front end's reply channel stops that channel only.
  faults.StallEndpoint(0x83);
  ASSERT_EQ(device->Post(firmwareQuery), 2);
  int result = 0;
  EXPECT_FALSE(device->Fetch(&result));
  EXPECT_EQ(result, kSimErrorPipe);
  faults.ClearStall(0x83);
  EXPECT_EQ(device->Fetch(), firmware);

  Bytes frame(64);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
  device->Core().Image().Push(frame);
  faults.ShortenImageReads(5, 1);
  faults.CorruptNextImageRead(3, 0x80);
  uint8_t buf[64] = {};
  EXPECT_EQ(device->ReadImage(buf, sizeof buf), 5);
  EXPECT_EQ(buf[3], 3 ^ 0x80);
  EXPECT_EQ(device->ReadImage(buf, sizeof buf), 59);
  EXPECT_EQ(device->Trace().Packets().back().endpoint, 0x84);
  EXPECT_EQ(device->Trace().Packets().back().length, 59u);

  // An armed removal takes the device off at the next command.
  faults.UnplugAfterCommands(1);
  EXPECT_EQ(device->Post(firmwareQuery), kSimErrorNoDevice);
  EXPECT_FALSE(device->IsPlugged());
  EXPECT_EQ(device->Fetch(&result), std::nullopt);
  EXPECT_EQ(result, kSimErrorNoDevice);
  EXPECT_EQ(device->Trace().Packets().back().result, kSimErrorNoDevice);
}

// A soft reboot through any front end makes the bus bring the camera back.
TEST_F(FrontEndTest, SoftRebootThroughAnyFrontEndReconnects) {
  const auto device = PlugMailbox("fibre:gsense2020:R1");
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->Post({0x01, 0xFE}), 2);
  EXPECT_FALSE(device->IsPlugged());
  const auto devices = m_bus.Devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_NE(devices[0], device);
  EXPECT_EQ(devices[0]->Kind(), DeviceKind::Fibre);
  EXPECT_EQ(devices[0]->Core().Serial(), "R1");
}

}  // namespace
