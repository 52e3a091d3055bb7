// The USB front end of the simulated camera: descriptors, exclusive open, the
// two vendor requests, the bulk endpoints, pipe operations, faults, removal.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "SimTestUtil.h"

namespace {

using namespace kvrxsim;
using simtest::BE32;
using simtest::Bytes;
using simtest::Cat;
using simtest::Host;

// Adds nothing to the shared fixture. The separate type only gives these tests their own suite
// name, and googletest builds a new object of it for each test.
class UsbFrontEndTest : public simtest::SimDeviceTest {};

// Builds the expected string descriptor: a length byte that counts itself and the type, type 3,
// then each UTF-16 unit low byte first. "Kavrix" has 6 units, so its length byte is 2 + 2 * 6 =
// 14. The length is a single byte, so at most 126 units fit.
Bytes Utf16Descriptor(const std::u16string& text) {
  Bytes d{static_cast<uint8_t>(2 + 2 * text.size()), 3};
  for (char16_t c : text) {
    d.push_back(static_cast<uint8_t>(c));
    d.push_back(static_cast<uint8_t>(c >> 8));
  }
  return d;
}

TEST_F(UsbFrontEndTest, DeviceDescriptorCarriesIdsSpeedAndStringIndexes) {
  Host host(PlugOpen("usb:gsense2020:SN2020"));
  // Multi-byte fields are little-endian: 0x00, 0x03 is USB 3.0 and 0x20, 0x20 is product id
  // 0x2020. The 0x01, 0x02, 0x03 near the end are the string indexes that the string descriptor
  // test asks for, and the last byte is the count of configurations.
  const Bytes expected = {0x12, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00, 0x09, 0x9A,
                          0x2C, 0x20, 0x20, 0x0C, 0x01, 0x01, 0x02, 0x03, 0x01};
  EXPECT_EQ(host.Device().DeviceDescriptor(), expected);
  // The same bytes must come back through a control transfer, so the direct accessor and the
  // request path can't drift apart.
  EXPECT_EQ(host.GetDescriptor(1, 0, 0, 18), expected);
  // A short request gets the first bytes only.
  EXPECT_EQ(host.GetDescriptor(1, 0, 0, 8), Bytes(expected.begin(), expected.begin() + 8));

  // Per model: USB 2 for the GSENSE400, the Umbral product id for the CCDs.
  struct Case {
    const char* list;
    uint16_t pid;
    uint16_t bcd;
  };
  // The last entry shows that the pid and bcd options in the list override what the model would
  // report.
  for (const Case& c : {Case{"usb:gsense400", 0x0400, 0x0200}, Case{"usb:ccd230-42", 15, 0x0300},
                        Case{"usb:umbral", 15, 0x0300}, Case{"usb:imx183,pid=0x77,bcd=0x0210", 0x77, 0x0210}}) {
    auto d = PlugOpen(c.list);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->ProductId(), c.pid) << c.list;
    EXPECT_EQ(d->BcdUsb(), c.bcd) << c.list;
    const Bytes desc = d->DeviceDescriptor();
    // Checks that the accessor values also reach the raw descriptor, low byte first: bytes 2 and 3
    // hold the USB version, bytes 10 and 11 the product id.
    EXPECT_EQ(desc[2] | (desc[3] << 8), c.bcd) << c.list;
    EXPECT_EQ(desc[10] | (desc[11] << 8), c.pid) << c.list;
  }
}

TEST_F(UsbFrontEndTest, StringDescriptorsAreUtf16LeForAnyLanguage) {
  Host host(PlugOpen("usb:gsense4040:AB-12.x,name=Caméra 4040"));
  // String index 0 is the table of languages, not text: 4 bytes long, type 3, then the one
  // language 0x0409 with its low byte first.
  EXPECT_EQ(host.GetDescriptor(3, 0, 0, 4), (Bytes{4, 3, 0x09, 0x04}));
  // The room asked for is larger than the descriptor (2 + 2 * 11 = 24 bytes here), so the reply
  // must end at the descriptor's own length and not be padded.
  EXPECT_EQ(host.GetDescriptor(3, 2, 0, 255), Utf16Descriptor(u"Caméra 4040"));
  EXPECT_EQ(host.GetDescriptor(3, 3, 0, 256), Utf16Descriptor(u"AB-12.x"));
  EXPECT_EQ(host.GetDescriptor(3, 3, 0x0409, 256), Utf16Descriptor(u"AB-12.x"));
  EXPECT_EQ(host.GetDescriptor(3, 1, 0, 256), Utf16Descriptor(u"Kavrix"));
  // No string 7: the request stalls.
  uint8_t buf[8];
  // 0x80 with request 6 is the standard GET_DESCRIPTOR. The value holds the descriptor type in its
  // high byte and the index in its low byte, so 0x0307 is string 7.
  EXPECT_EQ(host.Device().ControlTransfer(0x80, 6, 0x0307, 0, buf, 8, 100), kSimUsbErrorPipe);
  // The configuration names the three bulk endpoints.
  const Bytes config = host.Device().ConfigurationDescriptor();
  ASSERT_GE(config.size(), 9u);
  // Bytes 2 and 3 give the total length of the configuration with everything nested in it. A host
  // reads that many bytes, so it has to match the whole block.
  EXPECT_EQ(config[2] | (config[3] << 8), static_cast<int>(config.size()));
  int endpoints = 0;
  // Walks the nested descriptors, each starting with its own length and type. Type 5 is an
  // endpoint with its address in the third byte, and the i + 2 bound keeps that byte inside the
  // block.
  for (size_t i = 0; i + 2 < config.size(); i += config[i]) {
    if (config[i + 1] == 5) {
      EXPECT_TRUE(config[i + 2] == 0x01 || config[i + 2] == 0x81 || config[i + 2] == 0x82);
      ++endpoints;
    }
  }
  EXPECT_EQ(endpoints, 3);
}

TEST_F(UsbFrontEndTest, OpenIsExclusiveAndTransfersNeedAnOpenDevice) {
  auto d = PlugOpen("usb:gsense400");
  Host host(d);
  // PlugOpen hands the device over already open, so a second Open must be refused as busy.
  EXPECT_EQ(d->Open(), kSimUsbErrorBusy);
  d->Close();
  EXPECT_FALSE(d->IsOpen());
  // The result tells a closed device from a removed one: NotOpen here, NoDevice after an unplug.
  // Reopening below makes the same command work again.
  EXPECT_EQ(host.Send({0x02, 0x0A}), kSimUsbErrorNotOpen);
  uint8_t buf[4];
  EXPECT_EQ(d->BulkRead(kEndpointReply, buf, 4, 10), kSimUsbErrorNotOpen);
  // Enumeration data stays readable while closed.
  EXPECT_EQ(d->DeviceDescriptor().size(), 18u);
  EXPECT_EQ(d->Open(), kSimUsbOk);
  EXPECT_EQ(host.Send({0x02, 0x0A}), 2);
}

TEST_F(UsbFrontEndTest, VendorRequestsAnswerWaitingDataAndBusy) {
  Host host(PlugOpen("usb:gsense2020"));
  EXPECT_FALSE(host.ReplyWaiting());
  EXPECT_FALSE(host.ImageWaiting());
  EXPECT_FALSE(host.Busy());

  ASSERT_EQ(host.Send({0x02, 0x0A}), 2);
  EXPECT_TRUE(host.ReplyWaiting());
  EXPECT_FALSE(host.ImageWaiting());
  ASSERT_TRUE(host.Read(4));
  EXPECT_FALSE(host.ReplyWaiting());

  host.Device().Core().Image().Push(Bytes(10, 0xAB));
  // For the image endpoint the answer is the number of bytes waiting, not just a flag.
  EXPECT_EQ(host.Vendor(kRequestDataWaiting, kEndpointImage), 10u);

  // Only the exact encoding is answered; anything else stalls.
  struct Bad {
    uint8_t type, request;
    uint16_t value, index, length;
  };
  // Each row differs in one field from a request that is answered: value 0, an unknown endpoint,
  // the busy request on the image endpoint, a length of 2, a recipient of device instead of
  // endpoint, and an unknown request.
  for (const Bad& b : {Bad{0xC2, 0xF0, 0, 0x81, 4}, Bad{0xC2, 0xF0, 1, 0x83, 4}, Bad{0xC2, 0xF1, 1, 0x82, 4},
                       Bad{0xC2, 0xF0, 1, 0x81, 2}, Bad{0xC0, 0xF0, 1, 0x81, 4}, Bad{0xC2, 0xF2, 1, 0x81, 4}}) {
    uint8_t data[4];
    EXPECT_EQ(host.Device().ControlTransfer(b.type, b.request, b.value, b.index, data, b.length, 100), kSimUsbErrorPipe)
        << int(b.type) << " " << int(b.request) << " " << b.value << " " << b.index;
  }
}

TEST_F(UsbFrontEndTest, BusyFaultLastsItsClockTime) {
  simtest::VirtualClock clock;
  Host host(PlugOpen("usb:gsense2020"));
  host.Device().Faults().StayBusyFor(1500);
  EXPECT_TRUE(host.Busy());
  // Stops one tick short of 1500 to pin the boundary: still busy at 1499, free at 1500.
  clock.Advance(1499);
  EXPECT_TRUE(host.Busy());
  // A command written while busy is still taken.
  EXPECT_TRUE(host.Exchange({0x02, 0x0A}, 4));
  clock.Advance(1);
  EXPECT_FALSE(host.Busy());
}

TEST_F(UsbFrontEndTest, ReplyReadKeepsTheRestOfALongerReplyAndAnswersZeroLength) {
  Host host(PlugOpen("usb:gsense2020"));
  ASSERT_EQ(host.Send({0x02, 0x03}), 2);  // 74-byte record
  auto first = host.Read(16);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 16u);
  EXPECT_TRUE(host.ReplyWaiting());
  auto rest = host.Read(256);
  ASSERT_TRUE(rest);
  // 74 - 16 = 58 bytes are left. The second read asks for more than that and must end at the
  // reply's end.
  EXPECT_EQ(rest->size(), 58u);
  EXPECT_EQ(host.Device().PendingReplies(), 0u);

  // A zero-length name still gives a reply the host can see and take.
  host.Device().Core().SetReportedNameLength(0);
  auto length = host.Exchange({0x02, 0x15}, 4);
  ASSERT_TRUE(length);
  EXPECT_EQ(*length, BE32(0));
  ASSERT_EQ(host.Send({0x02, 0x16}), 2);
  // A reply of no bytes still counts as waiting, so its presence can't be judged from a byte
  // count. The read of 0 bytes below is what removes it.
  EXPECT_TRUE(host.ReplyWaiting());
  auto empty = host.Read(0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(host.ReplyWaiting());
}

// Each push is one transfer: a read completes at its end (the short packet)
// and never takes the next transfer's bytes with it.
TEST_F(UsbFrontEndTest, ImageReadsNeverRunAcrossTheEndOfATransfer) {
  Host host(PlugOpen("usb:gsense2020"));
  auto& image = host.Device().Core().Image();
  image.Push(Bytes{1, 2, 3});
  image.Push(Bytes{4, 5, 6, 7});
  uint8_t buf[16] = {};
  // Asks for 5 bytes while 7 are queued, and gets the 3 of the first push. The next read, of 2
  // bytes, stops inside the second push and leaves 6 and 7 for the read after it.
  EXPECT_EQ(host.Device().BulkRead(kEndpointImage, buf, 5, 100), 3);
  EXPECT_EQ(Bytes(buf, buf + 3), (Bytes{1, 2, 3}));
  EXPECT_EQ(host.Device().BulkRead(kEndpointImage, buf, 2, 100), 2);
  EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{4, 5}));
  EXPECT_EQ(host.Device().BulkRead(kEndpointImage, buf, 16, 100), 2);
  EXPECT_EQ(Bytes(buf, buf + 2), (Bytes{6, 7}));
  // Reads on the command endpoint and writes on an IN endpoint are refused.
  EXPECT_EQ(host.Device().BulkRead(kEndpointCommand, buf, 4, 100), kSimUsbErrorInvalidParam);
  EXPECT_EQ(host.Device().BulkWrite(kEndpointReply, buf, 4, 100), kSimUsbErrorInvalidParam);
}

TEST_F(UsbFrontEndTest, TimeOutsRunOnTheClock) {
  simtest::VirtualClock clock;
  Host host(PlugOpen("usb:gsense2020"));
  const uint64_t start = clock.Now();
  const auto t0 = std::chrono::steady_clock::now();
  int result = 0;
  EXPECT_FALSE(host.Read(4, 10000, &result));
  EXPECT_EQ(result, kSimUsbErrorTimeout);
  uint8_t buf[4];
  EXPECT_EQ(host.Device().BulkRead(kEndpointImage, buf, 4, 10000), kSimUsbErrorTimeout);
  // Nothing here advances the clock by hand, so the two timed-out reads must move it themselves,
  // by 10000 each. The check on the steady clock shows that they don't wait that long in real
  // time.
  EXPECT_GE(clock.Now() - start, 20000u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST_F(UsbFrontEndTest, ReplyFaults) {
  simtest::VirtualClock clock;
  Host host(PlugOpen("usb:gsense400"));
  auto& faults = host.Device().Faults();

  faults.DropReplies(1);
  // The command itself is still accepted with its 2 bytes; only its answer is lost, so a host sees
  // nothing but a missing reply.
  ASSERT_EQ(host.Send({0x02, 0x0A}), 2);
  EXPECT_FALSE(host.ReplyWaiting());
  EXPECT_EQ(host.Device().PendingReplies(), 0u);

  faults.DelayReplies(250);
  ASSERT_EQ(host.Send({0x02, 0x0A}), 2);
  EXPECT_FALSE(host.ReplyWaiting());
  clock.Advance(249);
  EXPECT_FALSE(host.ReplyWaiting());
  clock.Advance(1);
  EXPECT_TRUE(host.ReplyWaiting());
  EXPECT_EQ(*host.Read(4), (Bytes{1, 11, 0, 200}));

  // A blocking read waits for a delayed reply.
  faults.DelayReplies(3000);
  ASSERT_EQ(host.Send({0x02, 0x0A}), 2);
  const uint64_t before = clock.Now();
  // The read's limit of 10000 is longer than the 3000 delay, so it must return the reply and not
  // time out, with the clock moved on by at least the delay.
  EXPECT_EQ(*host.Read(4, 10000), (Bytes{1, 11, 0, 200}));
  EXPECT_GE(clock.Now() - before, 3000u);

  faults.CorruptNextReply(1, 0xFF);
  // The mask is XORed into byte 1: 11 is 0x0B, and 0x0B ^ 0xFF = 0xF4. The second exchange shows
  // that the fault is used up by one reply.
  EXPECT_EQ(*host.Exchange({0x02, 0x0A}, 4), (Bytes{1, 0xF4, 0, 200}));
  EXPECT_EQ(*host.Exchange({0x02, 0x0A}, 4), (Bytes{1, 11, 0, 200}));
}

TEST_F(UsbFrontEndTest, ImageFaultsSplitShortenAndCorrupt) {
  Host host(PlugOpen("usb:gsense2020"));
  auto& faults = host.Device().Faults();
  Bytes frame(100);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i);
  host.Device().Core().Image().Push(frame);

  uint8_t buf[100];
  faults.ShortenImageReads(7, 1);
  // Shortening a read loses no data. The 100 bytes leave as 7, 30, 30 and 33, so the next read
  // starts at value 7 and the last byte read is 99.
  EXPECT_EQ(host.Device().BulkRead(kEndpointImage, buf, 100, 100), 7);
  faults.LimitImageReads(30);
  faults.CorruptNextImageRead(2, 0x80);
  EXPECT_EQ(host.Device().BulkRead(kEndpointImage, buf, 100, 100), 30);
  EXPECT_EQ(buf[0], 7);
  // The corrupted offset counts from the start of the read, not of the frame: offset 2 of a read
  // that begins at 7 is value 9.
  EXPECT_EQ(buf[2], 9 ^ 0x80);
  EXPECT_EQ(buf[3], 10);
  EXPECT_EQ(host.Device().BulkRead(kEndpointImage, buf, 100, 100), 30);
  // A limit of 0 lifts the cap, so the last read returns all of the 33 bytes left.
  faults.LimitImageReads(0);
  EXPECT_EQ(host.Device().BulkRead(kEndpointImage, buf, 100, 100), 33);
  EXPECT_EQ(buf[32], 99);
}

TEST_F(UsbFrontEndTest, StalledEndpointAndFailingRequestsRecover) {
  Host host(PlugOpen("usb:gsense2020"));
  auto& d = host.Device();
  d.Faults().StallEndpoint(kEndpointReply);
  ASSERT_EQ(host.Send({0x02, 0x0A}), 2);
  int result = 0;
  EXPECT_FALSE(host.Read(4, 100, &result));
  EXPECT_EQ(result, kSimUsbErrorPipe);
  // Clearing the halt also drops what the endpoint held.
  uint8_t none[1];
  // This is the standard CLEAR_FEATURE request for an endpoint halt: type 0x02 addresses an
  // endpoint, value 0 names the halt and the index is the endpoint address.
  EXPECT_EQ(d.ControlTransfer(0x02, 1, 0, kEndpointReply, none, 0, 100), 0);
  EXPECT_FALSE(host.ReplyWaiting());
  EXPECT_EQ(*host.Exchange({0x02, 0x0A}, 4), (Bytes{1, 12, 0, 10}));

  d.Faults().FailControlRequests(kRequestBusy, 2);
  int r1 = 0, r2 = 0, r3 = 0;
  host.Vendor(kRequestBusy, kEndpointReply, &r1);
  host.Vendor(kRequestBusy, kEndpointReply, &r2);
  host.Vendor(kRequestBusy, kEndpointReply, &r3);
  EXPECT_EQ(r1, kSimUsbErrorPipe);
  EXPECT_EQ(r2, kSimUsbErrorPipe);
  // A request that succeeds returns its transferred length, the 4 bytes of the answer, so this
  // shows that the fault ended after exactly two failures.
  EXPECT_EQ(r3, 4);
}

TEST_F(UsbFrontEndTest, AbortWakesABlockedReadFromAnotherThread) {
  Host host(PlugOpen("usb:gsense2020"));
  auto& d = host.Device();
  for (uint8_t ep : {kEndpointReply, kEndpointImage}) {
    int result = 1;
    std::atomic<bool> done{false};
    std::thread reader([&] {
      uint8_t buf[16];
      result = d.BulkRead(ep, buf, 16, 0);  // no time limit
      // Set after result, so the loop below stops aborting only once the read has returned. The
      // result is read after join, which makes the plain int fine to share.
      done = true;
    });
    // An abort ends only a read already waiting, and the reader may start
    // late on a loaded machine: abort until it has returned.
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(d.AbortPipe(ep), kSimUsbOk);
    }
    reader.join();
    EXPECT_EQ(result, kSimUsbErrorInterrupted) << int(ep);
  }
  // Later reads work again.
  d.Core().Image().Push(Bytes{9});
  uint8_t b[1];
  EXPECT_EQ(d.BulkRead(kEndpointImage, b, 1, 100), 1);
}

TEST_F(UsbFrontEndTest, UnplugDuringBlockedReadsFailsEverythingWithNoDevice) {
  std::vector<BusEvent::Type> events;
  // Subscribes before plugging in, so that the arrival is recorded as well as the removal.
  m_bus.Subscribe([&events](const BusEvent& e) { events.push_back(e.type); });
  auto d = PlugOpen("usb:gsense6060");
  Host host(d);
  int replyResult = 1, imageResult = 1;
  std::thread replyReader([&] {
    uint8_t buf[4];
    replyResult = d->BulkRead(kEndpointReply, buf, 4, 0);
  });
  std::thread imageReader([&] {
    uint8_t buf[4096];
    imageResult = d->BulkRead(kEndpointImage, buf, sizeof buf, 0);
  });
  // Gives both readers time to be blocked in their reads, which have no time limit, so that the
  // unplug is what has to wake them.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(m_bus.Unplug(d->Id()));
  replyReader.join();
  imageReader.join();
  EXPECT_EQ(replyResult, kSimUsbErrorNoDevice);
  EXPECT_EQ(imageResult, kSimUsbErrorNoDevice);

  EXPECT_FALSE(d->IsPlugged());
  EXPECT_TRUE(m_bus.UsbDevices().empty());
  EXPECT_EQ(host.Send({0x02, 0x0A}), kSimUsbErrorNoDevice);
  int result = 0;
  host.Vendor(kRequestDataWaiting, kEndpointReply, &result);
  EXPECT_EQ(result, kSimUsbErrorNoDevice);
  EXPECT_EQ(d->AbortPipe(kEndpointImage), kSimUsbErrorNoDevice);
  // The device was never closed, so this also shows that removal takes precedence over the busy
  // result an open device gives.
  EXPECT_EQ(d->Open(), kSimUsbErrorNoDevice);
  EXPECT_EQ(events, (std::vector<BusEvent::Type>{BusEvent::Type::Arrived, BusEvent::Type::Removed}));
}

TEST_F(UsbFrontEndTest, RemovalAfterACountOfCommands) {
  Host host(PlugOpen("usb:gsense2020"));
  host.Device().Faults().UnplugAfterCommands(2);
  EXPECT_TRUE(host.Exchange({0x02, 0x0A}, 4));
  // The count includes the command that triggers the removal: the first is answered, and the
  // second already fails with NoDevice.
  EXPECT_EQ(host.Send({0x02, 0x0A}), kSimUsbErrorNoDevice);
  EXPECT_FALSE(host.Device().IsPlugged());
}

TEST_F(UsbFrontEndTest, TraceRecordsExactBytesAndFoldsPolls) {
  Host host(PlugOpen("usb:gsense2020"));
  auto& trace = host.Device().Trace();
  // Drops whatever was traced up to here, so that the entries can be counted exactly.
  trace.Clear();
  ASSERT_EQ(host.Send({0x02, 0x0A}), 2);
  host.ReplyWaiting();
  host.ReplyWaiting();
  ASSERT_TRUE(host.Read(4));
  host.Device().FlushPipe(kEndpointImage);

  const auto entries = trace.Entries();
  // Five calls give four entries, because the two identical polls in a row fold into one with a
  // repeat count of 2.
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].kind, TraceKind::BulkOut);
  EXPECT_EQ(entries[0].bytes, (Bytes{0x02, 0x0A}));
  EXPECT_EQ(entries[1].kind, TraceKind::Control);
  EXPECT_EQ(entries[1].request, kRequestDataWaiting);
  EXPECT_EQ(entries[1].index, kEndpointReply);
  EXPECT_EQ(entries[1].repeat, 2u);
  EXPECT_EQ(entries[2].kind, TraceKind::BulkIn);
  EXPECT_EQ(entries[2].bytes, (Bytes{1, 12, 0, 10}));
  EXPECT_EQ(entries[3].kind, TraceKind::Pipe);
  EXPECT_EQ(entries[3].request, static_cast<uint8_t>(PipeOp::Flush));
  EXPECT_EQ(trace.Commands(), (std::vector<Bytes>{{0x02, 0x0A}}));
  // The text gives direction, endpoint in hex, byte count in decimal and the bytes in hex, so 12
  // and 10 appear as 0C and 0A.
  EXPECT_EQ(PacketTrace::Format(entries[2]), "IN 81 -> 4 : 01 0C 00 0A");
}

}  // namespace
