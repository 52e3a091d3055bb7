// The libusb backend at the layer's boundary, over the fake library: carry-over
// of partial packets, split transfers, enumeration and open rules, abort of a
// blocked read and hotplug notifications.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <numeric>
#include <thread>

#include "Clock.h"
#include "FakeLibusb.h"
#include "InFlightCallback.h"
#include "usb/LibusbBus.h"
#include "usb/LibusbDevice.h"

using namespace kvrx::usb;

namespace {

// Values wrap after 255, so Pattern(4, 8) is 8, 9, 10, 11 and a pattern longer than 256 bytes
// repeats.
std::vector<uint8_t> Pattern(size_t n, uint8_t start = 0) {
  std::vector<uint8_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

class LibusbBusTest : public ::testing::Test {
 protected:
  std::unique_ptr<IUsbDevice> OpenCamera() {
    std::unique_ptr<IUsbDevice> device;
    OpenStage stage;
    // The path is the position of a default FakeDevice: bus 1, ports 2 and 3.
    EXPECT_EQ(bus.Open(L"usb:1-2.3", &device, &stage), kUsbOk);
    return device;
  }
  // Returns the byte count whatever the status, so a test can expect a failure and still check how
  // much arrived before it.
  uint32_t Read(IUsbDevice& device, uint8_t ep, uint8_t* buffer, uint32_t length, int expected = kUsbOk) {
    uint32_t got = 0;
    EXPECT_EQ(device.BulkRead(ep, buffer, length, &got), expected);
    return got;
  }
  // Every IN transfer asks for whole packets, or libusb would overflow.
  void ExpectWholePacketRequests(uint16_t packet) {
    for (const auto& s : fakeUsb.Submissions()) {
      if (s.uiEndpoint & 0x80) {
        EXPECT_EQ(s.iLength % packet, 0) << "request of " << s.iLength;
      }
    }
  }

  // Declared before the bus, so that it is destroyed after it: the bus may still call into the
  // fake while it shuts down.
  fake::FakeLibusb fakeUsb;
  LibusbBus bus{fake::FakeLibusb::Api()};
};

TEST_F(LibusbBusTest, RestOfAPartialPacketServesTheNextRead) {
  auto device = OpenCamera();
  ASSERT_NE(device, nullptr);
  // A 12-byte frame ends in one short packet; the host reads 8 and then 4.
  fakeUsb.QueuePacket(0x82, Pattern(12));
  uint8_t buffer[16] = {};
  ASSERT_EQ(Read(*device, 0x82, buffer, 8), 8u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 8), Pattern(8));
  // Taken between the two reads, so that an extra transfer by the second one would show.
  const size_t submissions = fakeUsb.Submissions().size();
  ASSERT_EQ(Read(*device, 0x82, buffer, 4), 4u);
  EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 4), Pattern(4, 8));
  EXPECT_EQ(fakeUsb.Submissions().size(), submissions) << "the carried bytes need no transfer";
  ExpectWholePacketRequests(512);
}

TEST_F(LibusbBusTest, CarriedEndOfAShortPacketEndsTheRead) {
  auto device = OpenCamera();
  ASSERT_NE(device, nullptr);
  fakeUsb.QueuePacket(0x81, Pattern(6));
  // Starts at 100 so that its bytes cannot be mistaken for those of the first reply.
  fakeUsb.QueuePacket(0x81, Pattern(4, 100));  // the next reply
  uint8_t buffer[64] = {};
  ASSERT_EQ(Read(*device, 0x81, buffer, 4), 4u);
  // The 2 carried bytes end their transfer: the next reply stays queued.
  ASSERT_EQ(Read(*device, 0x81, buffer, 64), 2u);
  // The carried bytes are the fifth and sixth of the first reply. Had the read gone on to a
  // transfer, it would have returned 6 bytes and merged two replies.
  EXPECT_EQ(buffer[0], 4);
  EXPECT_EQ(buffer[1], 5);
  ASSERT_EQ(Read(*device, 0x81, buffer, 64), 4u);
  EXPECT_EQ(buffer[0], 100);
}

TEST_F(LibusbBusTest, CarriedRestOfAFullPacketContinuesWithTheTransfer) {
  auto device = OpenCamera();
  ASSERT_NE(device, nullptr);
  const std::vector<uint8_t> stream = Pattern(612);  // one full packet, one of 100
  fakeUsb.QueueStream(0x82, stream, 512);
  std::vector<uint8_t> got(1000);
  // Takes 300 bytes of the full packet and leaves 212 carried. A full packet does not end a
  // transfer, so the next read adds the 100-byte packet to them: 212 + 100 = 312, short of the 700
  // asked.
  ASSERT_EQ(Read(*device, 0x82, got.data(), 300), 300u);
  ASSERT_EQ(Read(*device, 0x82, got.data() + 300, 700), 312u);
  got.resize(612);
  EXPECT_EQ(got, stream);
  ExpectWholePacketRequests(512);
}

TEST_F(LibusbBusTest, LargeReadIsSplitAndEndsWithACarriedPiece) {
  auto device = OpenCamera();
  ASSERT_NE(device, nullptr);
  // Two pieces of the largest size, one of 1 MiB and a tail of 100 bytes that is no whole packet.
  const uint32_t length = 2 * LibusbBus::kMaxTransferBytes + 1024 * 1024 + 100;
  std::vector<uint8_t> stream(length);
  // The first term repeats every 256 bytes. The second shifts the pattern every 4096, so data
  // displaced by one such block does not match.
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = static_cast<uint8_t>(i * 7 + (i >> 12));
  fakeUsb.QueueStream(0x82, stream, 512);
  std::vector<uint8_t> got(length);
  ASSERT_EQ(Read(*device, 0x82, got.data(), length), length);
  EXPECT_EQ(got, stream);
  std::vector<int> lengths;
  for (const auto& s : fakeUsb.Submissions()) lengths.push_back(s.iLength);
  const int piece = static_cast<int>(LibusbBus::kMaxTransferBytes);
  // The tail of 100 is requested as a full 512-byte packet, and only the 100 bytes that arrive are
  // passed on.
  EXPECT_EQ(lengths, (std::vector<int>{piece, piece, 1024 * 1024, 512}));
}

TEST_F(LibusbBusTest, TimeOutReportsTheBytesThatArrived) {
  auto device = OpenCamera();
  ASSERT_NE(device, nullptr);
  // A full packet leaves the transfer open, and with nothing more queued it times out holding 512
  // of the 2048 bytes.
  fakeUsb.QueuePacket(0x82, Pattern(512));
  std::vector<uint8_t> got(2048);
  EXPECT_EQ(Read(*device, 0x82, got.data(), 2048, kUsbErrTimeout), 512u);
}

TEST_F(LibusbBusTest, OverflowWithoutPartialReadsDropsTheRest) {
  auto device = OpenCamera();
  ASSERT_NE(device, nullptr);
  ASSERT_EQ(device->SetPipePolicy(0x82, PipePolicy::AllowPartialReads, 0), kUsbOk);
  fakeUsb.QueuePacket(0x82, Pattern(12));
  fakeUsb.QueuePacket(0x82, Pattern(4, 50));
  uint8_t buffer[8] = {};
  // The 12-byte packet does not fit into 8. With partial reads off, the last 4 bytes are discarded
  // instead of carried, so the following read starts at the next packet.
  EXPECT_EQ(Read(*device, 0x82, buffer, 8, kUsbErrOverflow), 8u);
  ASSERT_EQ(Read(*device, 0x82, buffer, 8), 4u);
  EXPECT_EQ(buffer[0], 50);
}

TEST_F(LibusbBusTest, FlushDropsCarriedBytes) {
  auto device = OpenCamera();
  ASSERT_NE(device, nullptr);
  fakeUsb.QueuePacket(0x82, Pattern(12));
  fakeUsb.QueuePacket(0x82, Pattern(4, 50));
  uint8_t buffer[8] = {};
  ASSERT_EQ(Read(*device, 0x82, buffer, 8), 8u);
  // Only the 4 carried bytes go. The second packet has not been fetched yet and serves the next
  // read.
  ASSERT_EQ(device->FlushPipe(0x82), kUsbOk);
  ASSERT_EQ(Read(*device, 0x82, buffer, 8), 4u);
  EXPECT_EQ(buffer[0], 50);
}

TEST_F(LibusbBusTest, PoliciesWithoutAnEquivalentAreRefused) {
  auto device = OpenCamera();
  ASSERT_NE(device, nullptr);
  EXPECT_EQ(device->SetPipePolicy(0x82, PipePolicy::IgnoreShortPackets, 0), kUsbOk);
  EXPECT_EQ(device->SetPipePolicy(0x82, PipePolicy::RawIo, 0), kUsbOk);
  // Switching either policy off is accepted, while switching it on is refused with an error rather
  // than silently ignored.
  EXPECT_EQ(device->SetPipePolicy(0x82, PipePolicy::IgnoreShortPackets, 1), kUsbErrNotSupported);
  EXPECT_EQ(device->SetPipePolicy(0x82, PipePolicy::RawIo, 1), kUsbErrNotSupported);
}

TEST_F(LibusbBusTest, WriteGoesOutAsOneTransfer) {
  auto device = OpenCamera();
  ASSERT_NE(device, nullptr);
  const uint8_t command[2] = {0x02, 0x15};
  uint32_t sent = 0;
  ASSERT_EQ(device->BulkWrite(0x01, command, 2, &sent), kUsbOk);
  EXPECT_EQ(sent, 2u);
  // Each entry is one OUT transfer, so a write split in two would give two entries.
  ASSERT_EQ(fakeUsb.Written().size(), 1u);
  EXPECT_EQ(fakeUsb.Written()[0], (std::vector<uint8_t>{0x02, 0x15}));
  uint8_t in[4];
  // The direction bit of the endpoint has to fit the call: 0x81 cannot be written and 0x01 cannot
  // be read.
  EXPECT_EQ(device->BulkWrite(0x81, in, 4, &sent), kUsbErrInvalidParam);
  EXPECT_EQ(device->BulkRead(0x01, in, 4, &sent), kUsbErrInvalidParam);
}

TEST_F(LibusbBusTest, AbortEndsABlockedRead) {
  auto device = OpenCamera();
  ASSERT_NE(device, nullptr);
  // Without this the fake would time the read out at once, and there would be nothing to abort.
  fakeUsb.bHoldWhenEmpty = true;
  std::atomic<int> result{1};
  std::thread reader([&] {
    uint8_t buffer[4096];
    uint32_t got = 0;
    result = device->BulkRead(0x82, buffer, sizeof(buffer), &got);
  });
  while (fakeUsb.PendingTransfers() == 0) std::this_thread::yield();
  // The loop above has seen the transfer pending, so the abort meets a read that is really
  // blocked.
  ASSERT_EQ(device->AbortPipe(0x82), kUsbOk);
  reader.join();
  EXPECT_EQ(result.load(), kUsbErrAborted);
  // The pipe works again for the next read.
  fakeUsb.QueuePacket(0x82, Pattern(4));
  uint8_t buffer[4];
  EXPECT_EQ(Read(*device, 0x82, buffer, 4), 4u);
}

// Readers on two pipes at once: whichever thread handles libusb's events
// completes the other's transfer as well, and each read still ends with its
// own pipe's bytes (run under tsan: the completion flag crosses threads).
TEST_F(LibusbBusTest, ReadersOnTwoPipesCompleteEachOthersTransfers) {
  auto device = OpenCamera();
  ASSERT_NE(device, nullptr);
  constexpr int kReads = 300;
  for (int i = 0; i < kReads; ++i) {
    // Everything is queued before the readers start, because a read on an empty queue would time
    // out. The start value numbers the packets, so a lost or swapped one shows, and the 100 keeps
    // the two pipes apart.
    fakeUsb.QueuePacket(0x81, Pattern(4, static_cast<uint8_t>(i)));
    fakeUsb.QueuePacket(0x82, Pattern(8, static_cast<uint8_t>(i + 100)));
  }
  // Each thread counts its failures in its own variable, which is read only after the join and so
  // needs no lock.
  auto reader = [&](uint8_t ep, uint32_t length, uint8_t offset, int* pBad) {
    for (int i = 0; i < kReads; ++i) {
      uint8_t buffer[8] = {};
      uint32_t got = 0;
      const int rc = device->BulkRead(ep, buffer, length, &got);
      if (rc != kUsbOk || got != length ||
          std::vector<uint8_t>(buffer, buffer + length) != Pattern(length, static_cast<uint8_t>(i + offset)))
        ++*pBad;
    }
  };
  int bad81 = 0;
  int bad82 = 0;
  std::thread first(reader, uint8_t{0x81}, 4u, uint8_t{0}, &bad81);
  std::thread second(reader, uint8_t{0x82}, 8u, uint8_t{100}, &bad82);
  first.join();
  second.join();
  EXPECT_EQ(bad81, 0);
  EXPECT_EQ(bad82, 0);
}

TEST_F(LibusbBusTest, EnumerationListsCamerasByBusPosition) {
  fake::FakeDevice other;  // another maker's device
  other.uiVendorId = 0x1234;
  other.SetPorts({1});
  fake::FakeDevice storage;  // the maker's id, but no camera interface
  storage.bCameraInterface = false;
  storage.SetPorts({4});
  fake::FakeDevice second;
  second.uiBus = 2;
  second.SetPorts({1, 4, 2});
  second.uiProductId = 0x0030;
  // The camera on bus 2 comes first here but last in the result, so the order is by position and
  // not that of the device list.
  fakeUsb.devices = {second, other, fake::FakeDevice{}, storage};

  std::vector<UsbDeviceEntry> entries;
  ASSERT_EQ(bus.Enumerate(&entries), 2);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].devicePath, L"usb:1-2.3");
  EXPECT_EQ(entries[0].hardwareId, L"USB\\VID_2C9A&PID_0015&REV_0100");
  EXPECT_TRUE(entries[0].bHasHardwareId);
  EXPECT_EQ(entries[1].devicePath, L"usb:2-1.4.2");
  EXPECT_EQ(entries[1].hardwareId, L"USB\\VID_2C9A&PID_0030&REV_0100");
}

TEST_F(LibusbBusTest, NoCameraAndNoUsbListNothing) {
  fakeUsb.devices.clear();
  // Starts with one entry, so the check below shows that the list is emptied and not merely left
  // alone.
  std::vector<UsbDeviceEntry> entries{UsbDeviceEntry{}};
  EXPECT_EQ(bus.Enumerate(&entries), 0);
  EXPECT_TRUE(entries.empty());

  fakeUsb.iInitResult = LIBUSB_ERROR_OTHER;  // a machine without usbfs
  // A new bus, so that its own library initialization meets the error.
  LibusbBus bare(fake::FakeLibusb::Api());
  EXPECT_LT(bare.Enumerate(&entries), 0);
  EXPECT_TRUE(entries.empty());
}

TEST_F(LibusbBusTest, OpenFailuresNameTheirStage) {
  std::unique_ptr<IUsbDevice> device;
  // Starts at a stage other than the one expected, so the check shows that the failing call wrote
  // it.
  OpenStage stage = OpenStage::Initialize;
  EXPECT_EQ(bus.Open(L"usb:1-9", &device, &stage), kUsbErrNotFound);
  EXPECT_EQ(stage, OpenStage::Open);

  // Held by another process: the claim is refused and the handle is closed again.
  fakeUsb.iClaimResult = LIBUSB_ERROR_BUSY;
  EXPECT_EQ(bus.Open(L"usb:1-2.3", &device, &stage), kUsbErrBusy);
  EXPECT_EQ(stage, OpenStage::Initialize);
  EXPECT_EQ(device, nullptr);
  EXPECT_EQ(fakeUsb.OpenHandles(), 0);

  fakeUsb.iClaimResult = 0;
  ASSERT_EQ(bus.Open(L"usb:1-2.3", &device, &stage), kUsbOk);
  EXPECT_EQ(fakeUsb.OpenHandles(), 1);
  // The device owns the handle, so destroying it closes the handle.
  device.reset();
  EXPECT_EQ(fakeUsb.OpenHandles(), 0);
}

// What a notification callback saw, in order.
class EventLog {
 public:
  // The callback keeps a pointer to this log, so the registration has to end before the log does.
  UsbNotification Callback() {
    return [this](UsbEvent event, const std::wstring& path) {
      {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Seen.emplace_back(event, path);
      }
      m_Changed.notify_all();
    };
  }
  std::vector<std::pair<UsbEvent, std::wstring>> WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(m_Mutex);
    // Gives up after 10 seconds and returns what there is, so a missing event fails the comparison
    // instead of hanging the test. The result can also hold more than n events.
    m_Changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_Seen.size() >= n; });
    return m_Seen;
  }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Changed;
  std::vector<std::pair<UsbEvent, std::wstring>> m_Seen;
};

using Seen = std::vector<std::pair<UsbEvent, std::wstring>>;

fake::FakeDevice OtherDevice() {
  fake::FakeDevice other;
  other.uiVendorId = 0x1234;
  other.bCameraInterface = false;
  other.SetPorts({4});
  return other;
}

TEST_F(LibusbBusTest, HotplugNotifiesArrivalAndRemovalOfAnyDevice) {
  // Added before the registration: growing the vector later could move devices that the event
  // thread is using. It becomes index 1, at usb:1-4.
  fakeUsb.devices.push_back(OtherDevice());
  EventLog log;
  const int id = bus.RegisterNotification(log.Callback());
  ASSERT_GT(id, 0);
  // A device of another maker counts too: the system's notices cover every USB device.
  fakeUsb.FireHotplug(1, true);
  fakeUsb.FireHotplug(0, true);
  fakeUsb.FireHotplug(0, false);
  EXPECT_EQ(
      log.WaitFor(3),
      (Seen{{UsbEvent::Arrived, L"usb:1-4"}, {UsbEvent::Arrived, L"usb:1-2.3"}, {UsbEvent::Removed, L"usb:1-2.3"}}));
  // The log is local and dies before the fixture's bus, so the callback must be gone by then.
  bus.UnregisterNotification(id);
}

TEST_F(LibusbBusTest, WithoutHotplugTheDeviceListIsScanned) {
  // The scan waits a second between rounds, on the test clock.
  kvrx::VirtualClock clock;
  kvrx::ScopedClock scoped(clock);
  fakeUsb.bHotplugCapable = false;
  fakeUsb.devices.push_back(OtherDevice());
  // Already in the vector but absent, so it can be plugged in later without growing the vector
  // under the running scan.
  fakeUsb.devices[1].bPresent = false;
  LibusbBus polled(fake::FakeLibusb::Api());
  EventLog log;
  const int id = polled.RegisterNotification(log.Callback());
  ASSERT_GT(id, 0);
  // The camera already there is no arrival.
  fakeUsb.SetPresent(1, true);
  // An exact comparison, so a false arrival of the camera at usb:1-2.3 would fail it. Waiting here
  // also keeps the unplugging below out of the same scan.
  EXPECT_EQ(log.WaitFor(1), (Seen{{UsbEvent::Arrived, L"usb:1-4"}}));
  fakeUsb.SetPresent(0, false);
  EXPECT_EQ(log.WaitFor(2), (Seen{{UsbEvent::Arrived, L"usb:1-4"}, {UsbEvent::Removed, L"usb:1-2.3"}}));
  polled.UnregisterNotification(id);
}

TEST_F(LibusbBusTest, UnregisteringWaitsForACallbackInFlight) {
  // Another registration keeps the event thread running, so only the wait
  // for the call can hold the unregistration.
  EventLog other;
  const int otherId = bus.RegisterNotification(other.Callback());
  kvrx::test::InFlightCallback probe;
  const int id = bus.RegisterNotification([&](UsbEvent, const std::wstring&) { probe.Run(); });
  ASSERT_GT(id, 0);
  fakeUsb.FireHotplug(0, true);
  // The callback has to be running before the unregistration starts, or there would be nothing to
  // wait for.
  ASSERT_TRUE(probe.WaitEntered());
  probe.BeginUnregister();
  bus.UnregisterNotification(id);
  probe.EndUnregister();
  EXPECT_TRUE(probe.Waited());
  fakeUsb.FireHotplug(0, false);
  // The other registration gets both events, which shows that the removal was delivered, while the
  // unregistered probe stays at one call.
  EXPECT_EQ(other.WaitFor(2).size(), 2u);
  EXPECT_EQ(probe.Calls(), 1);
  bus.UnregisterNotification(otherId);
}

TEST(LibusbRealLibrary, EnumerationNeverFailsHard) {
  // Whatever this machine has (often no USB at all), enumeration returns
  // cleanly and lists only cameras.
  LibusbBus bus(RealLibusbApi());
  std::vector<UsbDeviceEntry> entries;
  // The result is either the number of entries or a negative error with an empty list, so the test
  // holds on a machine with or without USB.
  const int rc = bus.Enumerate(&entries);
  if (rc >= 0) {
    EXPECT_EQ(static_cast<size_t>(rc), entries.size());
  } else {
    EXPECT_TRUE(entries.empty());
  }
}

}  // namespace
