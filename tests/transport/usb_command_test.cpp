// Commands, replies and image data of the USB transport against a simulated
// camera, with the exact wire traffic the packet trace records.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "Eventually.h"
#include "UsbFixture.h"
#include "ByteOrder.h"

using kvrxsim::TraceEntry;
using kvrxsim::TraceKind;

namespace {

// Drives one open transport and checks it from both sides: the return codes and lengths the caller
// sees, and the trace the simulated camera keeps. SetUp opens camera 1 (S4040B) and Open clears
// its trace, so a test finds its own traffic from entry 0 on. Faults() makes the camera misbehave,
// PushImage queues image data for it to send, and the virtual clock turns a wait into a difference
// of NowMs. Lengths are in-out: they carry the request in and the bytes received out, so a test
// sets them again before another receive.
class UsbCommandTest : public UsbFixture {
 protected:
  void SetUp() override {
    // The base has to load the cameras first, because Open indexes them to clear the trace.
    UsbFixture::SetUp();
    Open(t, 1);
  }
  kvrxsim::SimUsbDevice& Camera() { return *cameras[1]; }
  std::vector<uint32_t> ImageReadSizes() {
    std::vector<uint32_t> sizes;
    for (const auto& e : Trace(1, TraceKind::BulkIn)) {
      // Command replies are bulk reads too, but on endpoint 0x81, so the endpoint has to be
      // checked. The length is what arrived: a read cut short at 6 bytes counts as 6.
      if (e.endpoint == 0x82) sizes.push_back(e.length);
    }
    return sizes;
  }
  void PushImage(const std::vector<uint8_t>& bytes) { Camera().Core().Image().Push(bytes); }

  // The transport keeps to the bus of the base class, which is constructed before this member and
  // destroyed after it.
  CWinUSBInterface t{&bus};
};

// Checks one status poll. Request type 0xC2 is a device-to-host vendor request to an endpoint, and
// the index holds the address of the endpoint asked about. The answer is 4 bytes, read elsewhere
// as a little-endian word.
void ExpectVendorRequest(const TraceEntry& e, uint8_t request, uint16_t index) {
  EXPECT_EQ(e.kind, TraceKind::Control);
  EXPECT_EQ(e.requestType, 0xC2);
  EXPECT_EQ(e.request, request);
  EXPECT_EQ(e.value, 1);
  EXPECT_EQ(e.index, index);
  EXPECT_EQ(e.length, 4u);
}

// Fixes the order of an exchange on the wire, then runs the same exchange through the separate
// calls, which have to give the same reply.
TEST_F(UsbCommandTest, ExchangeGoesOutAndTheReplyComesBack) {
  uint8_t command[2] = {0x02, 0x0A};  // firmware version query
  const auto firmware = Camera().Core().FirmwareVersion();
  uint8_t reply[8] = {};
  uint32_t length = sizeof(reply);
  ASSERT_EQ(t.SendRecvCommand(command, 2, reply, &length), 0);
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(std::vector<uint8_t>(reply, reply + 4), std::vector<uint8_t>(firmware.begin(), firmware.end()));

  // Busy poll, the command, the reply poll, the reply read: nothing else.
  const auto entries = Camera().Trace().Entries();
  // Fatal on a wrong count, because the checks below index the entries.
  ASSERT_EQ(entries.size(), 4u);
  ExpectVendorRequest(entries[0], 0xF1, 0x81);
  // A zero answer to 0xF1 means the camera is not busy, so one poll is enough before the write.
  EXPECT_EQ(entries[0].bytes, (std::vector<uint8_t>{0, 0, 0, 0}));
  EXPECT_EQ(entries[1].kind, TraceKind::BulkOut);
  EXPECT_EQ(entries[1].endpoint, 0x01);
  EXPECT_EQ(entries[1].bytes, (std::vector<uint8_t>{0x02, 0x0A}));
  ExpectVendorRequest(entries[2], 0xF0, 0x81);
  // For 0xF0 the meaning is the other way round: a word other than zero says that a reply is
  // waiting, and the read may follow.
  EXPECT_NE(kvrx::LoadLE32(entries[2].bytes.data()), 0u);
  EXPECT_EQ(entries[3].kind, TraceKind::BulkIn);
  EXPECT_EQ(entries[3].endpoint, 0x81);
  EXPECT_EQ(entries[3].bytes, std::vector<uint8_t>(firmware.begin(), firmware.end()));

  // The same through the two halves.
  Camera().Trace().Clear();
  ASSERT_EQ(t.SendCommand(command, 2), 0);
  bool available = false;
  ASSERT_EQ(t.IsCommandDataAvailable(&available), 0);
  EXPECT_TRUE(available);
  length = sizeof(reply);
  ASSERT_EQ(t.RecvResponse(reply, &length), 0);
  EXPECT_EQ(length, 4u);
  EXPECT_EQ(reply[0], firmware[0]);
}

// The wait for a busy camera is bounded and its end is no error: with 1500 ms of busy time the
// command goes out after 1000 ms, and SendCommand still returns 0.
TEST_F(UsbCommandTest, BusyCameraStillGetsTheCommandAfterOneSecond) {
  Camera().Faults().StayBusyFor(1500);
  const uint64_t start = clock.NowMs();
  uint8_t command[2] = {0x02, 0x0A};
  ASSERT_EQ(t.SendCommand(command, 2), 0);
  const auto writes = Trace(1, TraceKind::BulkOut);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_GE(writes[0].timeMs - start, 1000u);
  EXPECT_LT(writes[0].timeMs - start, 1500u) << "written while still busy";
  const auto polls = Trace(1, TraceKind::Control);
  uint32_t busyAnswers = 0;
  for (const auto& e : polls) {
    // The repeat count is added, not the number of entries, since one trace entry can stand for
    // several equal polls.
    if (e.request == 0xF1 && kvrx::LoadLE32(e.bytes.data()) != 0) busyAnswers += e.repeat;
  }
  EXPECT_GE(busyAnswers, 900u) << "about one poll per millisecond";
}

TEST_F(UsbCommandTest, ReplyThatNeverComesFailsAfterTenSeconds) {
  Camera().Faults().DropReplies(1);
  const uint64_t start = clock.NowMs();
  uint8_t command[2] = {0x02, 0x0A};
  uint8_t reply[4];
  uint32_t length = sizeof(reply);
  EXPECT_EQ(t.SendRecvCommand(command, 2, reply, &length), -1);
  const uint64_t elapsed = clock.NowMs() - start;
  EXPECT_GE(elapsed, 10000u);
  // The upper bound shows that the 10 s are waited once; a second time-out after the poll would
  // end near 20 s.
  EXPECT_LT(elapsed, 10100u);
  EXPECT_TRUE(Trace(1, TraceKind::BulkIn).empty()) << "no read without a reply";
}

// No command was sent, so nothing can arrive. The length must come back as 0 although 4 went in,
// so a caller cannot take the old buffer content for a reply.
TEST_F(UsbCommandTest, ReplyReadWithNothingPendingEndsAtItsTimeout) {
  const uint64_t start = clock.NowMs();
  uint8_t reply[4];
  uint32_t length = sizeof(reply);
  EXPECT_EQ(t.RecvResponse(reply, &length), -1);
  EXPECT_EQ(length, 0u);
  EXPECT_GE(clock.NowMs() - start, 10000u);
}

TEST_F(UsbCommandTest, ShortReplyLogsOnlyWhatArrived) {
  // A one-byte reply buffer: the exchange reads and shows no byte beyond it.
  uint8_t command[2] = {0x02, 0x0A};
  uint8_t reply[1];
  // The firmware reply has 4 bytes and one is asked for. The exchange counts as a success, and
  // three bytes stay with the camera.
  uint32_t length = 1;
  ASSERT_EQ(t.SendRecvCommand(command, 2, reply, &length), 0);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(Camera().PendingReplies(), 1u) << "the rest of the reply stays queued";
}

struct ImageCase {
  uint32_t uiLength;
  // Reads are made in multiples of this. A request that does not fit is rounded up, and the
  // surplus goes to the bounce buffer instead of the caller.
  uint32_t uiGranularity;
  uint32_t uiReadLimit;         // 0: the camera delivers what is asked
  std::vector<uint32_t> reads;  // sizes of the reads on 0x82
};

TEST_F(UsbCommandTest, ImageReadsTheWholePartDirectAndTheRestThroughTheBounceBuffer) {
  // 10 bytes at 4 give 8 direct and 4 through the bounce buffer for the last 2. 16 at 16 need no
  // bounce read. 10 at 16 have no whole part, so a single bounce read of 16 serves them.
  const ImageCase cases[] = {
      {10, 4, 0, {8, 4}},
      {16, 16, 0, {16}},
      {10, 16, 0, {16}},
  };
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.uiLength << " at " << c.uiGranularity);
    Camera().Trace().Clear();
    Camera().Core().Image().Clear();
    Camera().Faults().LimitImageReads(c.uiReadLimit);
    // Rounds up to the granularity: 10 at 4 gives 13 / 4 * 4 = 12, and 10 at 16 gives 25 / 16 * 16
    // = 16.
    const uint32_t padded = (c.uiLength + c.uiGranularity - 1) / c.uiGranularity * c.uiGranularity;
    std::vector<uint8_t> frame(padded);
    // Rising values from 0x40 to at most 0x4F show a misplaced byte and never equal the 0xEE
    // filler of the buffer.
    for (uint32_t i = 0; i < padded; ++i) frame[i] = static_cast<uint8_t>(0x40 + i);
    PushImage(frame);
    t.SetImageReadGranularity(c.uiGranularity);
    // The 8 spare bytes take in a spill of padding, at most 6 bytes here, so that it shows as a
    // changed filler and not as a memory error.
    std::vector<uint8_t> buffer(c.uiLength + 8, 0xEE);
    uint32_t length = c.uiLength;
    ASSERT_EQ(t.RecvImageData(buffer.data(), &length), 0);
    EXPECT_EQ(length, c.uiLength);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + c.uiLength),
              std::vector<uint8_t>(frame.begin(), frame.begin() + c.uiLength));
    EXPECT_EQ(buffer[c.uiLength], 0xEE) << "nothing written past the length";
    EXPECT_EQ(ImageReadSizes(), c.reads);
    // Padding left behind would come out in front of the next frame and shift it.
    EXPECT_EQ(Camera().Core().Image().Available(), 0u) << "the padding is consumed";
  }
  Camera().Faults().LimitImageReads(0);
}

// A read that completes early met the short packet ending the camera's
// transfer: the receive fails at once with the bytes received and reads
// nothing more, in the whole part and in the bounce part alike.
TEST_F(UsbCommandTest, ATransferEndingShortGivesMinusTwoWithTheBytesReceived) {
  struct ShortCase {
    uint32_t uiPushed;
    uint32_t uiReadLimit;
    uint32_t uiLength;
    uint32_t uiReceived;
    std::vector<uint32_t> reads;
  };
  // At granularity 4 the first row gets 6 of a whole part of 12. In the second the camera stops at
  // 3 of the 8 asked for. In the third the whole part of 8 is complete and the bounce read of 4
  // gets 1, which makes 9.
  const ShortCase cases[] = {
      {6, 0, 12, 6, {6}},
      {10, 3, 10, 3, {3}},
      {9, 0, 10, 9, {8, 1}},
  };
  t.SetImageReadGranularity(4);
  for (const ShortCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.uiPushed << " of " << c.uiLength);
    Camera().Trace().Clear();
    Camera().Core().Image().Clear();
    Camera().Faults().LimitImageReads(c.uiReadLimit);
    PushImage(std::vector<uint8_t>(c.uiPushed, 0x11));
    // Pushed separately, so it begins a new transfer. With it waiting, a receive that read on
    // after the short packet would succeed and mix two transfers.
    PushImage(std::vector<uint8_t>(16, 0x55));  // the next transfer
    const uint64_t start = clock.NowMs();
    uint8_t buffer[16] = {};
    uint32_t length = c.uiLength;
    EXPECT_EQ(t.RecvImageData(buffer, &length), -2);
    EXPECT_EQ(length, c.uiReceived);
    EXPECT_EQ(std::count(buffer, buffer + sizeof(buffer), 0x55), 0) << "nothing of the next transfer";
    // The default time-out is 10 s, so this bound shows that the short end is reported without
    // waiting for more data.
    EXPECT_LT(clock.NowMs() - start, 100u);
    EXPECT_EQ(ImageReadSizes(), c.reads);
    Camera().Faults().LimitImageReads(0);
  }
}

// Nothing is pushed, so each receive runs into its time-out and returns -2, the same code as for a
// short transfer.
TEST_F(UsbCommandTest, ImagePipeTimeoutSetting) {
  t.SetImagePipeTransferTimeout(1000);
  EXPECT_EQ(t.GetImagePipeTimeout(), 1000u);
  uint64_t start = clock.NowMs();
  uint8_t buffer[8];
  uint32_t length = sizeof(buffer);
  EXPECT_EQ(t.RecvImageData(buffer, &length), -2);
  EXPECT_GE(clock.NowMs() - start, 1000u);
  // Below the default of 10000 ms, which proves that the setting reaches the read and is not
  // merely stored.
  EXPECT_LT(clock.NowMs() - start, 10000u);

  // Zero selects the default of 10 s; it means neither an endless wait nor an immediate return.
  t.SetImagePipeTransferTimeout(0);
  EXPECT_EQ(t.GetImagePipeTimeout(), 10000u);
  start = clock.NowMs();
  length = sizeof(buffer);
  EXPECT_EQ(t.RecvImageData(buffer, &length), -2);
  EXPECT_GE(clock.NowMs() - start, 10000u);
}

// Settings are clamped to 1 through 1024 without an error, so a caller who needs the value in
// effect has to read it back.
TEST_F(UsbCommandTest, GranularityIsKeptWithinTheBounceBuffer) {
  EXPECT_EQ(t.GetImageReadGranularity(), 4u);
  t.SetImageReadGranularity(0);
  EXPECT_EQ(t.GetImageReadGranularity(), 1u);
  t.SetImageReadGranularity(5000);
  EXPECT_EQ(t.GetImageReadGranularity(), 1024u);
  // 1000 bytes at granularity 1024 have no whole part: one bounce read of 1024 fills the largest
  // allowed piece, and 24 bytes of it are padding.
  PushImage(std::vector<uint8_t>(1024, 0x22));
  std::vector<uint8_t> buffer(1000);
  uint32_t length = 1000;
  ASSERT_EQ(t.RecvImageData(buffer.data(), &length), 0);
  EXPECT_EQ(length, 1000u);
}

TEST_F(UsbCommandTest, ImagePathResetSendsItsCommandReadsTheReplyAndFlushes) {
  // Stale image data, which the reset has to remove.
  PushImage(std::vector<uint8_t>(64, 0x33));
  ASSERT_EQ(t.ResetImageDataPath(), 0);
  const auto packets = Camera().Trace().Packets();
  ASSERT_EQ(packets.size(), 2u);
  EXPECT_EQ(packets[0].bytes, (std::vector<uint8_t>{0x01, 0x0B}));
  EXPECT_EQ(packets[1].endpoint, 0x81);
  EXPECT_EQ(packets[1].length, 4u);
  const auto pipes = Trace(1, TraceKind::Pipe);
  // The flush comes before the clear-halt, both on the image endpoint; the reply endpoint is left
  // alone.
  ASSERT_EQ(pipes.size(), 2u);
  EXPECT_EQ(pipes[0].endpoint, 0x82);
  EXPECT_EQ(pipes[0].request, static_cast<uint8_t>(kvrxsim::PipeOp::Flush));
  EXPECT_GE(pipes[0].timeMs - packets[1].timeMs, 20u) << "20 ms pause before the flush";
  EXPECT_EQ(pipes[1].endpoint, 0x82);
  EXPECT_EQ(pipes[1].request, static_cast<uint8_t>(kvrxsim::PipeOp::ClearHalt));
  EXPECT_EQ(Camera().Core().Image().Available(), 0u);
}

// A halted endpoint stays halted until it is cleared, so without the clear-halt in the reset the
// second receive would fail like the first.
TEST_F(UsbCommandTest, ImagePathResetEndsAStallOfTheImageEndpoint) {
  Camera().Faults().StallEndpoint(0x82);
  uint8_t buffer[16] = {};
  uint32_t length = sizeof(buffer);
  EXPECT_EQ(t.RecvImageData(buffer, &length), -2);
  ASSERT_EQ(t.ResetImageDataPath(), 0);
  // Pushed after the reset, which would otherwise flush it.
  PushImage(std::vector<uint8_t>(16, 0x44));
  length = sizeof(buffer);
  EXPECT_EQ(t.RecvImageData(buffer, &length), 0);
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(buffer[15], 0x44);
}

TEST_F(UsbCommandTest, FlushDropsWaitingAndLateRepliesAndTheNextExchangeGetsItsOwn) {
  uint8_t version[2] = {0x02, 0x0A};
  uint8_t count[2] = {0x02, 0x04};  // mode count: 8 bytes, unlike the 4 of the version
  // A reply still on its way is dropped as well as one that waits.
  Camera().Faults().DelayReplies(500, 1);
  ASSERT_EQ(t.SendCommand(count, 2), 0);
  // The delayed reply already counts as pending, although it cannot be read for another 500 ms.
  EXPECT_EQ(Camera().PendingReplies(), 1u);
  t.FlushResponseData();
  EXPECT_EQ(Camera().PendingReplies(), 0u);
  ASSERT_EQ(t.SendCommand(count, 2), 0);
  EXPECT_EQ(Camera().PendingReplies(), 1u);
  t.FlushResponseData();
  EXPECT_EQ(Camera().PendingReplies(), 0u);
  // Passes the 500 ms delay. A late reply that had survived the flush would be readable by now and
  // would reach the next exchange.
  clock.Advance(1000);
  uint8_t reply[16] = {};
  uint32_t length = sizeof(reply);
  ASSERT_EQ(t.SendRecvCommand(version, 2, reply, &length), 0);
  EXPECT_EQ(length, 4u);

  // Without a flush the next command that wants a reply drops what waits.
  ASSERT_EQ(t.SendCommand(count, 2), 0);
  length = sizeof(reply);
  ASSERT_EQ(t.SendRecvCommand(version, 2, reply, &length), 0);
  EXPECT_EQ(length, 4u);
  const auto firmware = Camera().Core().FirmwareVersion();
  EXPECT_EQ(std::vector<uint8_t>(reply, reply + 4), std::vector<uint8_t>(firmware.begin(), firmware.end()));
  EXPECT_EQ(Camera().PendingReplies(), 0u);
}

// A failed poll has to end the wait at once. Taken for "still busy" or "no reply yet", it would
// cost 1 s or 10 s per call.
TEST_F(UsbCommandTest, AGoneCameraEndsTheBusyAndReplyPollsAtOnce) {
  Camera().Unplug();
  const uint64_t start = clock.NowMs();
  uint8_t command[2] = {0x02, 0x0A};
  uint8_t reply[4] = {};
  uint32_t length = sizeof(reply);
  EXPECT_EQ(t.SendCommand(command, 2), -1);
  EXPECT_EQ(t.SendRecvCommand(command, 2, reply, &length), -1);
  // Starts as true to show that the failing call clears the flag.
  bool available = true;
  EXPECT_EQ(t.IsCommandDataAvailable(&available), -1);
  EXPECT_FALSE(available);
  EXPECT_LT(clock.NowMs() - start, 10u);
  // Not one command reached the wire.
  EXPECT_TRUE(Trace(1, TraceKind::BulkOut).empty());
}

TEST_F(UsbCommandTest, DataAvailableFlags) {
  // Both flags start as true, so a call that left them untouched would be noticed.
  bool command = true;
  bool image = true;
  ASSERT_EQ(t.IsCommandDataAvailable(&command), 0);
  ASSERT_EQ(t.IsImageDataAvailable(&image), 0);
  EXPECT_FALSE(command);
  EXPECT_FALSE(image);
  PushImage({1, 2, 3, 4});
  ASSERT_EQ(t.IsImageDataAvailable(&image), 0);
  EXPECT_TRUE(image);
  const auto polls = Trace(1, TraceKind::Control);
  ASSERT_FALSE(polls.empty());
  // The image query is the same request as the reply query; the index 0x82 in place of 0x81 tells
  // them apart.
  ExpectVendorRequest(polls.back(), 0xF0, 0x82);
  EXPECT_EQ(t.IsImageDataAvailable(nullptr), -1);
}

// Calls that move or query data return -1 once closed, while reset and abort return 0 because
// there is nothing to do. Cleanup code can therefore call those two without knowing the state.
TEST_F(UsbCommandTest, ClosedTransportRefusesTraffic) {
  t.CloseDevice();
  uint8_t data[16] = {0x02, 0x0A};
  uint32_t length = sizeof(data);
  bool flag = false;
  EXPECT_EQ(t.SendCommand(data, 2), -1);
  EXPECT_EQ(t.SendRecvCommand(data, 2, data, &length), -1);
  EXPECT_EQ(t.RecvResponse(data, &length), -1);
  EXPECT_EQ(t.RecvImageData(data, &length), -1);
  EXPECT_EQ(t.IsCommandDataAvailable(&flag), -1);
  EXPECT_EQ(t.IsImageDataAvailable(&flag), -1);
  EXPECT_EQ(t.StreamerRecvImageData(nullptr, &length), -1);
  EXPECT_EQ(t.ResetImageDataPath(), 0);
  EXPECT_EQ(t.AbortImageTransfer(), 0);
  EXPECT_TRUE(Camera().Trace().Entries().empty());
}

TEST_F(UsbCommandTest, AbortEndsABlockedImageRead) {
  // Real time here: the read must still be waiting when the abort comes.
  kvrx::ScopedClock realTime(kvrx::SystemClock());
  std::atomic<bool> done{false};
  // Plain variables written by the reader thread; they may be read only after the join. The atomic
  // flag is what the waiting thread looks at meanwhile.
  int result = 0;
  uint32_t length = 4096;
  std::vector<uint8_t> buffer(length);
  std::thread reader([&] {
    result = t.RecvImageData(buffer.data(), &length);
    done = true;
  });
  EXPECT_TRUE(kvrx::test::Eventually("the aborted receive", [&] {
    // Repeated until the receive returns, because an abort that comes before the read is pending
    // has nothing to end. It returns 0 in that case too.
    EXPECT_EQ(t.AbortImageTransfer(), 0);
    return done.load();
  }));
  reader.join();
  EXPECT_EQ(result, -2);
  EXPECT_EQ(length, 0u);
  const auto reads = Trace(1, TraceKind::BulkIn);
  ASSERT_FALSE(reads.empty());
  // The return value -2 also stands for a time-out, so the error code in the trace has to tell the
  // two apart.
  EXPECT_EQ(reads.back().result, kvrxsim::kSimUsbErrorInterrupted) << "ended by the abort, not the timeout";
}

TEST_F(UsbCommandTest, IdentityQueriesRunOverTheUsbExchange) {
  device_info_t record{};
  ASSERT_GE(t.GetCamFriendlyName(&record), 0);
  ASSERT_GE(t.GetCamSerialNumber(&record), 0);
  EXPECT_EQ(std::wstring(record.cSerialNo), L"S4040B");
  EXPECT_EQ(std::wstring(record.cFriendlyName), Wide(Camera().Core().ProductString()));
  const auto commands = Camera().Trace().Commands();
  // The order follows the calls above, the friendly name before the serial number.
  const std::vector<std::vector<uint8_t>> expected = {{0x02, 0x15}, {0x02, 0x16}, {0x02, 0x17}, {0x02, 0x18}};
  EXPECT_EQ(commands, expected);
}

// Host-card calls on USB fall into two groups: queries that succeed with empty results, and card
// operations that return -1. Neither may cause traffic to the camera.
TEST_F(UsbCommandTest, NoHostCardOnUsb) {
  EXPECT_EQ(t.GetConnectionType(), 0);
  EXPECT_EQ(t.PrepareImageCapture(), 0);
  EXPECT_FALSE(t.OpenHostInterface());
  EXPECT_EQ(t.ReservedOperation1(), 0);
  EXPECT_EQ(t.ReservedOperation2(), 0);
  uint32_t value = 7;
  EXPECT_EQ(t.StreamerReadControlRegister(0, &value), -1);
  EXPECT_EQ(t.StreamerWriteControlRegister(0, 1), -1);
  // A refused read leaves the caller's value as it was.
  EXPECT_EQ(value, 7u);

  host_if_info info;
  // Filled with a pattern so that the zeros checked below must come from the call itself.
  std::memset(static_cast<void*>(&info), 0xAB, sizeof(info));
  EXPECT_EQ(t.GetHostInterfaceInfo(&info), 0);
  EXPECT_EQ(info.uiDriverVersion, 0u);
  EXPECT_EQ(info.cPCIeFlashText[255], L'\0');
  EXPECT_EQ(t.GetHostInterfaceInfo(nullptr), 0);
  wchar_t text[16];
  EXPECT_EQ(t.GetHostHardwareVersion(text, 16), 0u);
  EXPECT_EQ(std::wstring(text), L"0x00000000");
  // With room for 4 characters the text is cut to three and still terminated, giving 0x0.
  EXPECT_EQ(t.GetHostHardwareVersion(text, 4), 0u);
  EXPECT_EQ(std::wstring(text), L"0x0");
  uint32_t s0 = 1, s1 = 1;
  EXPECT_EQ(t.GetHostStatus(&s0, &s1), 0);
  EXPECT_EQ(s0 | s1, 0u);

  // Every other host-card operation is unsupported on USB.
  uint32_t u32 = 0;
  uint16_t u16a = 0, u16b = 0;
  uint8_t bytes[8] = {};
  // Null pointers are passed on purpose: the refusal must come before an argument is used.
  const int results[] = {t.GetHostDriverInfo(nullptr),
                         t.GetHostDriverVersion(&u32),
                         t.PCIEGetHardwareMergeEnables(nullptr),
                         t.PCIESetHardwareMergeEnables(nullptr, true),
                         t.PCIESetReferenceFrameSize(0, 0, 1, 1),
                         t.PCIEGetHardwareMergeThresholds(&u16a, &u16b),
                         t.PCIESetHardwareMergeThresholds(1, 2),
                         t.PCIEEnablePatternGeneratorPcie(true, 1, 2),
                         t.PCIEEnablePixelGeneratorFibre(true, 1, false),
                         t.PCIEConfigPixelGeneratorFibre(nullptr),
                         t.PCIEGetFpgaEEPROMDeviceID(bytes, &u32),
                         t.PCIEGetFpgaEEPROMStatus(bytes, &u32),
                         t.PCIEFpgaEEPROMClearFlagStatus(),
                         t.PCIEFpgaEEPROMGetFlagStatus(bytes, &u32),
                         t.PCIESetFpgaEEPROMWriteEnable(true),
                         t.PCIEISPSPIReset(),
                         t.PCIEFpgaEEPROMEraseSector(0),
                         t.PCIEFpgaEEPROMProgramBytes(0, bytes, 1),
                         t.PCIEFpgaEEPROMReadBytes(0, bytes, 1),
                         t.PCIEFpgaReadISPControl(&u32),
                         t.PCIEFpgaWriteISPControl(1),
                         t.PCIESetISPDevice(0),
                         t.PCIEReadRegister(0, &u32),
                         t.PCIEWriteRegister(0, 1),
                         t.PCIESetHardwareReferenceFrames(nullptr),
                         t.PCIESetHostSerialNumbers(nullptr, 0)};
  for (int r : results) EXPECT_EQ(r, -1);
  EXPECT_EQ(u32, 0u);
  EXPECT_TRUE(Camera().Trace().Entries().empty());
}

}  // namespace
