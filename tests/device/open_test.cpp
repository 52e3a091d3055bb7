// Camera object lifetime: the opens, the host-only object, reservation and teardown.
#include <algorithm>
#include <atomic>
#include <thread>

#include "DeviceTestSupport.h"
#include "Factories.h"
#include "DeviceHelpers.h"

namespace {

// Runs CQORCamDevice against a fake transport that records what the camera object does to it.
// ScriptCamera loads a fake with the replies of one camera, and this has to happen before the
// open, because the open consumes them in sequence. Afterwards m_pLast gives the transport that
// was used, with its events, its packets and the register values left behind. Closes and deletes
// go to a static journal instead, so teardown can still be checked once the transport is gone. The
// small helpers here build expected events in the form the fake records them.
FakeEvent Send(Bytes b) { return {FakeEvent::Send, std::move(b), 0}; }
// A query is one combined send and receive; uiOffered is the reply size expected with it, such as
// 4 for the length word and 58 for the record.
FakeEvent Query(Bytes b, uint32_t uiOffered) { return {FakeEvent::SendRecv, std::move(b), uiOffered}; }
// A register read shows up as two events, the 0x63 packet and then this receive of one 4-byte
// word.
FakeEvent Recv() { return {FakeEvent::Recv, {}, 4}; }
FakeEvent Event(FakeEvent::Kind kind, uint32_t uiValue = 0) { return {kind, {}, uiValue}; }
// Builds a six-byte register write: command, register, then the value with its high byte first.
// Write(0x09, 0x00012008) gives 62 09 00 01 20 08.
Bytes Write(uint8_t uiReg, uint32_t uiValue) {
  Bytes b{0x62, uiReg};
  const Bytes v = BE32(uiValue);
  b.insert(b.end(), v.begin(), v.end());
  return b;
}

// Renders one event per line for failure messages. kNames is indexed by the event kind, so its
// order must follow the enumerators of FakeEvent::Kind.
std::string Describe(const std::vector<FakeEvent>& events) {
  static const char* const kNames[] = {"send", "query", "recv", "reset", "open", "close", "granularity", "timeout"};
  std::string out;
  for (const FakeEvent& e : events) {
    out += kNames[e.kind];
    for (uint8_t b : e.bytes) {
      // Exactly a space, two hex digits and the terminator.
      char hex[4];
      std::snprintf(hex, sizeof(hex), " %02X", b);
      out += hex;
    }
    if (e.kind != FakeEvent::Send) out += " /" + std::to_string(e.uiValue);
    out += "\n";
  }
  return out;
}

class OpenTest : public DeviceTest {};

TEST_F(OpenTest, OpenSendsTheSequenceInOrder) {
  FakeCamDriver& fake = Next();
  CapRecord record;  // GSENSE4040, version 1, no binning table
  ScriptCamera(fake, record, 40);
  // Capture running, burst mode off and the frame-buffer bypass on: the open
  // must clear all three.
  fake.regs[0x09] = 0x00012001;
  CQORCamDevice cam;
  device_info_t info = UsbRecord();
  ASSERT_TRUE(cam.OpenNewDevice(&info, 0x105));
  ASSERT_EQ(m_iMade, 1);
  EXPECT_EQ(m_eLastConn, KVRX_CONNECTION_USB);
  EXPECT_EQ(m_eLastSub, CONNECTION_SUBTYPE_STANDARD);

  // Register 0x09 can be followed through the writes. It starts at 0x12001; the first reset drops
  // bit 0 and pulses 0x8 (0x12008, 0x12000), the bypass step clears 0x10000 (0x2000), the second
  // reset pulses 0x8 again (0x2008, 0x2000), and burst mode clears 0x2000, which leaves 0. Each
  // step reads the register afresh, so moving one changes the values of those after it.
  const std::vector<FakeEvent> expected = {
      Event(FakeEvent::Open),
      Query({0x02, 0x02}, 4),
      Query({0x02, 0x03}, 58),
      Send({0x63, 0x0A}),
      Recv(),                  // back-side illumination
      Query({0x02, 0x10}, 8),  // NV storage information (this camera has none to read)
      Send({0x63, 0x00}),
      Recv(),  // FPGA revision
      Event(FakeEvent::Granularity, 16),
      // data path reset with the host reset
      Send({0x63, 0x09}),
      Recv(),
      Send(Write(0x09, 0x00012008)),
      Send(Write(0x09, 0x00012000)),
      Event(FakeEvent::ResetPath),
      // frame-buffer bypass off on USB, then the reset without the host reset
      Send({0x63, 0x09}),
      Recv(),
      Send(Write(0x09, 0x00002000)),
      Send({0x63, 0x09}),
      Recv(),
      Send(Write(0x09, 0x00002008)),
      Send(Write(0x09, 0x00002000)),
      // transfer timeout from the trigger state
      Send({0x63, 0x09}),
      Recv(),
      Send({0x63, 0x0C}),
      Recv(),
      Event(FakeEvent::PipeTimeout, 0),
      // burst mode on
      Send({0x63, 0x09}),
      Recv(),
      Send(Write(0x09, 0x00000000)),
      // the image area the camera holds, for the ROI processor
      Send({0x63, 0x34}),
      Recv(),
      Send({0x63, 0x35}),
      Recv(),
  };
  EXPECT_EQ(m_pLast->events, expected) << Describe(m_pLast->events);
  EXPECT_EQ(m_pLast->regs[0x09], 0u);
  EXPECT_TRUE(cam.IsOpen());
  EXPECT_FALSE(cam.IsEngineeringConnection());
  EXPECT_TRUE(cam.IsHandle(0x105));
  device_info_t out{};
  EXPECT_EQ(cam.GetDeviceInfo(&out), 0);
  EXPECT_STREQ(out.cDevicePath, info.cDevicePath);
  EXPECT_EQ(cam.GetWaitObject(), m_pLast->GetWaitObject());
}

TEST_F(OpenTest, OpenWritesOnlyWhatChanges) {
  // A camera already idle in burst mode: the open reads, pulses the abort
  // bit twice and writes nothing else.
  FakeCamDriver& fake = Next();
  ScriptCamera(fake, CapRecord{}, 40);
  CQORCamDevice cam;
  device_info_t info = UsbRecord();
  ASSERT_TRUE(cam.OpenNewDevice(&info, 1));
  // Two resets with two writes each. The bypass and burst-mode writes, which bring the previous
  // test to six, drop out because their bits are already clear.
  EXPECT_EQ(m_pLast->CountWrites(), 4u);
}

// The finer granularity applies below revision 0x100 for type 0x01000400 and below 15 for
// 0x01002020. Bit 31 of the revision does not take part in the comparison: 0x8000000E counts as 14
// and gives 4, while 15 gives 16. Other types get 16 whatever the revision.
TEST(ReadGranularity, FourOnlyForOlderGSense400And2020) {
  struct Case {
    uint32_t uiType, uiRevision, uiGranularity;
  };
  const Case cases[] = {
      {0x01000400, 0x10, 4},        {0x01000400, 0x80000010, 4}, {0x01000400, 0xFF, 4},       {0x01000400, 0x100, 16},
      {0x01000400, 0x80000100, 16}, {0x01002020, 14, 4},         {0x01002020, 0x8000000E, 4}, {0x01002020, 15, 16},
      {0x01004040, 0, 16},          {0x01006060, 1, 16},         {0x04000183, 0, 16},         {0, 0, 16},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kvrx::ImageReadGranularity(c.uiType, c.uiRevision), c.uiGranularity)
        << std::hex << c.uiType << " rev " << c.uiRevision;
  }
}

TEST_F(OpenTest, GranularityFollowsTheRevisionReadAtOpen) {
  CapRecord record;
  // Both inputs matter here: the default record's type would give 16 at any revision, so a result
  // of 4 needs this type as well as the revision read from the camera.
  record.uiDeviceType = 0x01000400;
  ScriptCamera(Next(), record, 0x80000010);
  CQORCamDevice cam;
  device_info_t info = UsbRecord();
  ASSERT_TRUE(cam.OpenNewDevice(&info, 1));
  EXPECT_EQ(m_pLast->uiGranularity, 4u);
}

// A camera that opens but cannot report its capabilities leaves the object closed, yet still
// holding the device record and handle it was given. A transport that fails to open, tested
// further down, leaves an empty record instead.
TEST_F(OpenTest, FailedCapabilityReadClosesButKeepsTheRecord) {
  LogWatch watch;
  Next().queryFails[{0x02, 0x02}] = -4;
  CQORCamDevice cam;
  device_info_t info = UsbRecord();
  EXPECT_FALSE(cam.OpenNewDevice(&info, 7));
  EXPECT_FALSE(cam.IsOpen());
  EXPECT_EQ(watch.Count("Failed to get Camera Capabilities. Make sure Camera Firmware and API revisions are "
                        "compatible."),
            1u);
  device_info_t out{};
  cam.GetDeviceInfo(&out);
  EXPECT_STREQ(out.cSerialNo, L"QOR-0001");
  EXPECT_TRUE(cam.IsHandle(7));
  // The transport is closed and kept; the CONFIG read still happened.
  EXPECT_EQ(m_pLast->iCloseCount, 1);
  // Without a length the record itself is not requested, and neither the NV storage information
  // nor the FPGA revision is read.
  EXPECT_EQ(m_pLast->Packets(), (std::vector<Bytes>{{0x02, 0x02}, {0x63, 0x0A}}));
}

TEST_F(OpenTest, FailedRevisionReadFailsTheOpen) {
  ScriptCamera(Next(), CapRecord{}, 40);
  // Register replies arrive through a receive of their own, so this failure hits the register
  // reads and leaves the scripted capability queries alone.
  Next().iRecvResult = -1;
  CQORCamDevice cam;
  device_info_t info = UsbRecord();
  EXPECT_FALSE(cam.OpenNewDevice(&info, 1));
}

TEST_F(OpenTest, TruncatedRecordStillOpens) {
  // A parse failure alone does not fail the open.
  FakeCamDriver& fake = Next();
  CapRecord record;
  // Cuts the 58-byte record short. Fields before the cut, such as the maximum width, are still
  // taken over, while those behind it, such as the pixel depths, stay zero.
  record.uiTotalLength = 20;
  ScriptCamera(fake, record, 40);
  CQORCamDevice cam;
  device_info_t info = UsbRecord();
  EXPECT_TRUE(cam.OpenNewDevice(&info, 1));
  EXPECT_EQ(cam.CapGetMaxImageWidth(), 4096u);
  EXPECT_EQ(cam.CapGetPixelDepths(), 0u);
}

TEST_F(OpenTest, FailedTransportOpenLeavesNoTransport) {
  Next().bOpenResult = false;
  CQORCamDevice cam;
  device_info_t info = UsbRecord();
  EXPECT_FALSE(cam.OpenNewDevice(&info, 1));
  // The transport did not open, so it is deleted without a close.
  EXPECT_EQ(FakeCamDriver::Journal(), (std::vector<std::string>{"delete 1"}));
  // Filled beforehand, so that the empty path below shows GetDeviceInfo overwriting the caller's
  // record and not just leaving it alone.
  device_info_t out = UsbRecord();
  cam.GetDeviceInfo(&out);
  EXPECT_EQ(out.cDevicePath[0], L'\0');
  uint32_t uiValue = 0;
  EXPECT_EQ(cam.ReadFpgaReg(0, &uiValue), -1);
}

// A null record is refused before any state changes: the earlier handle stays and no transport is
// made, for either kind of open.
TEST_F(OpenTest, NullRecordChangesNothing) {
  CQORCamDevice cam;
  cam.SetHandle(42);
  EXPECT_FALSE(cam.OpenNewDevice(nullptr, 3));
  EXPECT_FALSE(cam.OpenNewDeviceENG(nullptr, 3));
  EXPECT_TRUE(cam.IsHandle(42));
  EXPECT_EQ(m_iMade, 0);
}

TEST_F(OpenTest, SecondOpenTearsDownTheFirstTransportFirst) {
  CQORCamDevice cam;
  device_info_t info = UsbRecord();
  ScriptCamera(Next(), CapRecord{}, 40);
  ASSERT_TRUE(cam.OpenNewDevice(&info, 1));
  ScriptCamera(Next(), CapRecord{}, 41);
  // Drops earlier entries, so the journal holds just what the second open does. Transport 2 must
  // not appear in it.
  FakeCamDriver::Journal().clear();
  ASSERT_TRUE(cam.OpenNewDevice(&info, 2));
  EXPECT_EQ(m_iMade, 2);
  EXPECT_EQ(FakeCamDriver::Journal(), (std::vector<std::string>{"close 1", "delete 1"}));
  EXPECT_TRUE(cam.IsHandle(2));
}

TEST_F(OpenTest, FibreRecordGetsTheFibreTransport) {
  FakeCamDriver& fake = Next();
  ScriptCamera(fake, CapRecord{}, 40);
  // The connection type is set on the transport here and in the device record below; the record's
  // value is what the factory receives.
  fake.iConnectionType = KVRX_CONNECTION_FIBRE;
  fake.uiHostHardwareVersion = 0x2000000;
  CQORCamDevice cam;
  device_info_t info = UsbRecord();
  info.eConnType = KVRX_CONNECTION_FIBRE;
  ASSERT_TRUE(cam.OpenNewDevice(&info, 1));
  EXPECT_EQ(m_eLastConn, KVRX_CONNECTION_FIBRE);
  EXPECT_EQ(m_eLastSub, CONNECTION_SUBTYPE_FIBRE);
  // A new host card keeps the frame-buffer bypass: one data path reset only.
  size_t uiResets = 0;
  for (const FakeEvent& e : m_pLast->events) uiResets += e.kind == FakeEvent::ResetPath ? 1 : 0;
  EXPECT_EQ(uiResets, 1u);
  // This count is what rules out the second reset. A USB open has just one ResetPath event too,
  // since its second reset leaves the host out, but it makes at least four writes; one reset alone
  // makes two.
  EXPECT_EQ(m_pLast->CountWrites(), 2u);
}

// The engineering open stays open even when the capability read fails, where the normal open would
// close. It reads no registers and no NV storage, so the length query and the record are its whole
// traffic.
TEST_F(OpenTest, EngineeringOpenReadsOnlyTheRecordAndToleratesItsFailure) {
  Next().queryFails[{0x02, 0x02}] = -4;
  CQORCamDevice cam;
  device_info_t info = UsbRecord();
  EXPECT_TRUE(cam.OpenNewDeviceENG(&info, 9));
  EXPECT_TRUE(cam.IsOpen());
  EXPECT_TRUE(cam.IsEngineeringConnection());
  EXPECT_TRUE(cam.IsHandle(9));
  EXPECT_EQ(m_pLast->Packets(), (std::vector<Bytes>{{0x02, 0x02}}));

  CQORCamDevice good;
  ScriptCamera(Next(), CapRecord{}, 40);
  EXPECT_TRUE(good.OpenNewDeviceENG(&info, 10));
  EXPECT_EQ(m_pLast->Packets(), (std::vector<Bytes>{{0x02, 0x02}, {0x02, 0x03}}));
  EXPECT_EQ(good.CapGetDeviceType(), 0x01004040u);
  uint32_t words[17] = {};
  uint32_t uiCount = 17;
  ASSERT_EQ(good.GetDeviceCapabilities(words, &uiCount), 0);
  EXPECT_EQ(words[KVRXCAP_ROI_SUPPORT], 0u);  // set only by the full read
}

// The inner scope runs the destructor before the journal is checked. If both the failed open and
// the destructor freed the transport, a second "delete 1" would show.
TEST_F(OpenTest, FailedEngineeringOpenFreesTheTransportOnce) {
  {
    CQORCamDevice cam;
    Next().bOpenResult = false;
    device_info_t info = UsbRecord();
    EXPECT_FALSE(cam.OpenNewDeviceENG(&info, 1));
    EXPECT_FALSE(cam.IsOpen());
    uint32_t uiValue = 0;
    EXPECT_EQ(cam.ReadFpgaReg(0, &uiValue), -1);
  }
  EXPECT_EQ(FakeCamDriver::Journal(), (std::vector<std::string>{"delete 1"}));
}

// Exposes the streamer slot, which the streaming operations fill.
class CamWithStreamer : public CQORCamDevice {
 public:
  // The slot gets the address of a static int as a non-null pointer, which this test code does not
  // dereference. Its deleter ignores the pointer and logs "streamer", which marks the moment the
  // slot is released in the same journal as the transport's entries.
  void AttachStreamer() {
    static int s_iStreamer = 0;
    m_pDiskStreamer = kvrx::OwnedPtr<IDiskStreamer>(reinterpret_cast<IDiskStreamer*>(&s_iStreamer), [](IDiskStreamer*) {
      FakeCamDriver::Journal().push_back("streamer");
    });
  }
};

TEST_F(OpenTest, DestructorStopsTheStreamerBeforeTheTransport) {
  {
    CamWithStreamer cam;
    ScriptCamera(Next(), CapRecord{}, 40);
    device_info_t info = UsbRecord();
    ASSERT_TRUE(cam.OpenNewDevice(&info, 1));
    cam.AttachStreamer();
    // Clearing inside the scope leaves just the destructor's entries to compare.
    FakeCamDriver::Journal().clear();
  }
  EXPECT_EQ(FakeCamDriver::Journal(), (std::vector<std::string>{"streamer", "close 1", "delete 1"}));
}

// Built from a connection type instead of a device record, the object opens the host side alone:
// it reports open although no event reaches the camera.
TEST_F(OpenTest, HostOnlyObjectOpensTheHostInterface) {
  Next().bHostOpenResult = true;
  CQORCamDevice host(KVRX_CONNECTION_FIBRE, CONNECTION_SUBTYPE_FIBRE);
  EXPECT_TRUE(host.IsOpen());
  EXPECT_EQ(m_eLastConn, KVRX_CONNECTION_FIBRE);
  EXPECT_EQ(m_eLastSub, CONNECTION_SUBTYPE_FIBRE);
  EXPECT_TRUE(m_pLast->events.empty());
  device_info_t info{};
  host.GetDeviceInfo(&info);
  EXPECT_EQ(info.eConnType, static_cast<uint32_t>(KVRX_CONNECTION_FIBRE));

  CQORCamDevice usb(KVRX_CONNECTION_USB, CONNECTION_SUBTYPE_STANDARD);
  EXPECT_FALSE(usb.IsOpen());

  // A factory that yields no transport must leave a usable object that reports itself closed.
  kvrx::SetCamDriverFactory([](KVRXCONNECTION, ECONNECTION_SUBTYPE) -> ICamDriverInterface* { return nullptr; });
  CQORCamDevice none(KVRX_CONNECTION_FIBRE, CONNECTION_SUBTYPE_FIBRE);
  EXPECT_FALSE(none.IsOpen());
}

// The reservation belongs to a thread and nests. The codes in iOther are 1 for reserved, 2 for
// refused both ways, 3 for refused but able to release, and -1 for not run.
TEST_F(OpenTest, ReservationIsExclusiveAcrossThreads) {
  CQORCamDevice cam;
  ASSERT_TRUE(cam.DeviceReserve());
  EXPECT_TRUE(cam.DeviceReserve());  // the owner may take it again
  std::atomic<int> iOther{-1};
  std::thread other([&] {
    iOther = cam.DeviceReserve() ? 1 : 0;
    if (iOther == 0) iOther = cam.DeviceRelease() ? 3 : 2;  // a non-owner cannot release it
  });
  other.join();
  EXPECT_EQ(iOther.load(), 2);
  // The owner reserved twice, so it releases twice before another thread can succeed.
  EXPECT_TRUE(cam.DeviceRelease());
  EXPECT_TRUE(cam.DeviceRelease());
  std::thread later([&] {
    iOther = cam.DeviceReserve() ? 1 : 0;
    if (iOther == 1) cam.DeviceRelease();
  });
  later.join();
  EXPECT_EQ(iOther.load(), 1);
}

// Sizes the camera reports are bounded before anything is allocated for them:
// an oversized one fails the open with a log line and asks for nothing more.
TEST_F(OpenTest, OversizedCameraSizesFailTheOpen) {
  struct Case {
    const char* name;
    uint32_t uiLength;   // reply to the length query; 0: the record's own
    uint32_t uiBinning;  // binning table size word
    uint32_t uiMeta;     // meta-data size word (version-2 record)
    bool bOpens;
    const char* log;
  };
  const Case kCases[] = {
      {"length", 0x10000000, 0, 512, false, "Capabilities length 268435456 is above the limit of 1024 bytes"},
      {"binning", 0, 0x10000000, 512, false, "Binning table size 268435456 is above the limit of 4096 bytes"},
      {"meta", 0, 0, 0x10000000, false, "Meta data size 268435456 is above the limit of 4096 bytes"},
      {"limits", 0x400, 0x1000, 0x1000, true, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    LogWatch watch;
    CapRecord record;
    record.uiVersion = 2;
    record.uiBinningSize = c.uiBinning;
    record.uiMetaSize = c.uiMeta;
    FakeCamDriver& fake = Next();
    ScriptCamera(fake, record, 40);
    // Replaces the length reply that ScriptCamera set from the record, so the record's own length
    // no longer counts.
    if (c.uiLength != 0) fake.queries[{0x02, 0x02}] = BE32(c.uiLength);
    if (c.uiBinning != 0) fake.queries[{0x02, 0x14}] = Bytes(c.uiBinning, 0x01);
    CQORCamDevice cam;
    device_info_t info = UsbRecord();
    EXPECT_EQ(cam.OpenNewDevice(&info, 1), c.bOpens);
    // The "limits" row sits exactly on 1024 and 4096 bytes, which shows that the bounds are
    // inclusive; it has no log line to look for.
    if (c.bOpens) continue;
    EXPECT_EQ(watch.Count(c.log), 1u);
    const std::vector<Bytes> packets = m_pLast->Packets();
    EXPECT_EQ(std::count(packets.begin(), packets.end(), Bytes{0x02, 0x14}), 0);
    // Just the length can be refused before the record is requested. The binning and meta-data
    // sizes are words inside the record, so those rows have to read it first.
    if (c.uiLength != 0) {
      EXPECT_EQ(std::count(packets.begin(), packets.end(), Bytes{0x02, 0x03}), 0);
    }
  }
}

}  // namespace
