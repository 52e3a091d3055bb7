// Enumeration and open of the USB transport against simulated cameras.
#include <cstring>

#include "UsbFixture.h"

using kvrx::usb::IUsbBus;
using kvrx::usb::IUsbDevice;
using kvrx::usb::OpenStage;
using kvrx::usb::UsbDeviceEntry;

namespace {

// Every byte is looked at, padding included, so this holds for a record that was cleared as a
// block of memory and not field by field.
bool IsZero(const device_info_t& record) {
  const auto* p = reinterpret_cast<const uint8_t*>(&record);
  for (size_t i = 0; i < sizeof(record); ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

using EnumerationTest = UsbFixture;

TEST_F(EnumerationTest, ListsEachCameraFromItsDescriptors) {
  CWinUSBInterface t(&bus);
  device_info_t records[4];
  // The 0xAB fill makes the zero check on records 2 and 3 mean something: they can read as zero
  // only if the call cleared them.
  std::memset(static_cast<void*>(records), 0xAB, sizeof(records));
  // The count goes in as the capacity of the array and comes back as the number of cameras found,
  // here 4 in and 2 out.
  uint32_t count = 4;
  ASSERT_EQ(t.GetAvailableDeviceList(records, &count), 2);
  EXPECT_EQ(count, 2u);
  const wchar_t* serials[] = {L"S400A", L"S4040B"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto& camera = *cameras[i];
    EXPECT_EQ(std::wstring(records[i].cFriendlyName), Wide(camera.Core().ProductString()));
    EXPECT_EQ(std::wstring(records[i].cSerialNo), serials[i]);
    EXPECT_EQ(std::wstring(records[i].cDevicePath), Wide(camera.Path()));
    EXPECT_EQ(records[i].eConnType, 0u);
    EXPECT_EQ(records[i].uiVendorId, camera.VendorId());
    EXPECT_EQ(records[i].uiProdId, camera.ProductId());
    EXPECT_FALSE(camera.IsOpen()) << "enumeration closes what it inspected";
  }
  EXPECT_EQ(cameras[0]->BcdUsb(), 0x0200);
  // The speed field is a code taken from the USB version and not the version itself: 0x0200 gives
  // 1 and 0x0300 gives 2.
  EXPECT_EQ(records[0].uiSpeed, 1u);
  EXPECT_EQ(cameras[1]->BcdUsb(), 0x0300);
  EXPECT_EQ(records[1].uiSpeed, 2u);
  EXPECT_EQ(records[0].uiVendorId, 0x2C9Au);
  EXPECT_TRUE(IsZero(records[2]) && IsZero(records[3])) << "the caller's whole array is cleared";

  // The serial comes from string descriptor 3, language 0, 256 bytes.
  bool sawSerialRequest = false;
  for (const auto& e : Trace(1, kvrxsim::TraceKind::Control)) {
    // This is a standard GET_DESCRIPTOR read. The high byte of the value is the descriptor type
    // (3, string) and the low byte its index (3).
    if (e.requestType == 0x80 && e.request == 6 && e.value == 0x0303) {
      sawSerialRequest = true;
      EXPECT_EQ(e.index, 0);
    }
  }
  // Without this flag the loop would pass even if no serial request had been sent at all.
  EXPECT_TRUE(sawSerialRequest);
}

TEST_F(EnumerationTest, ArgumentsAndEmptyBus) {
  CWinUSBInterface t(&bus);
  device_info_t records[2];
  uint32_t count = 2;
  EXPECT_EQ(t.GetAvailableDeviceList(nullptr, &count), -1);
  EXPECT_EQ(t.GetAvailableDeviceList(records, nullptr), -1);
  // A capacity of zero is valid and gives an empty list, unlike the null pointers above, which
  // give -1.
  count = 0;
  EXPECT_EQ(t.GetAvailableDeviceList(records, &count), 0);

  count = 1;  // capacity ends the walk
  ASSERT_EQ(t.GetAvailableDeviceList(records, &count), 1);
  EXPECT_EQ(std::wstring(records[0].cSerialNo), L"S400A");

  sim.Clear();
  // The array is dirtied again so that the last check shows the clearing also happens when no
  // camera is found.
  std::memset(static_cast<void*>(records), 0xAB, sizeof(records));
  count = 2;
  EXPECT_EQ(t.GetAvailableDeviceList(records, &count), 0);
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(IsZero(records[0]) && IsZero(records[1]));
}

TEST_F(EnumerationTest, CameraHeldElsewhereIsLeftOutAndTheNextMovesUp) {
  // The camera is opened directly and not through a CWinUSBInterface, so there is no stored record
  // to list it from, and it drops out. The next test covers the other case.
  ASSERT_EQ(cameras[0]->Open(), 0);  // another application holds the first
  CWinUSBInterface t(&bus);
  device_info_t records[2];
  uint32_t count = 2;
  ASSERT_EQ(t.GetAvailableDeviceList(records, &count), 1);
  EXPECT_EQ(std::wstring(records[0].cSerialNo), L"S4040B");
  EXPECT_TRUE(IsZero(records[1]));
  // No transport owns this open, so the test has to undo it itself.
  cameras[0]->Close();
}

TEST_F(EnumerationTest, CameraOpenInThisProcessIsListedFromItsStoredRecord) {
  CWinUSBInterface owner(&bus);
  device_info_t record = RecordOf(0);
  // The name must differ from the product string and be set before the open. It then tells a
  // record stored at open from one read anew from the descriptors.
  kvrx::CopyWide(record.cFriendlyName, 256, L"Name at open");
  ASSERT_TRUE(owner.OpenNewDevice(&record));
  // Clearing after the open removes the owner's own traffic, so whatever the trace holds later
  // would come from the listing.
  cameras[0]->Trace().Clear();

  CWinUSBInterface lister(&bus);
  device_info_t records[2];
  uint32_t count = 2;
  ASSERT_EQ(lister.GetAvailableDeviceList(records, &count), 2);
  EXPECT_EQ(std::wstring(records[0].cFriendlyName), L"Name at open");
  EXPECT_EQ(std::wstring(records[0].cSerialNo), L"S400A");
  EXPECT_TRUE(cameras[0]->Trace().Entries().empty()) << "an open camera is not asked again";

  owner.CloseDevice();
  // Once the owner has closed, the stored name is gone and the listing reads the descriptors
  // again, so the product string returns.
  ASSERT_EQ(lister.GetAvailableDeviceList(records, &count), 2);
  EXPECT_EQ(std::wstring(records[0].cFriendlyName), Wide(cameras[0]->Core().ProductString()));
}

TEST_F(EnumerationTest, OpenSetsUpTheReplyPipeAndRefusesWhatItCannotOpen) {
  CWinUSBInterface t(&bus);
  device_info_t record = RecordOf(1);
  // The trace is cleared after the record is fetched, so that the pipe operations compared below
  // come from the open alone.
  cameras[1]->Trace().Clear();
  ASSERT_TRUE(t.OpenNewDevice(&record));
  EXPECT_EQ(t.GetImagePipeTimeout(), 10000u);
  std::vector<std::pair<uint8_t, uint8_t>> ops;
  // Each operation is kept as an endpoint and operation pair in trace order. The vectors are
  // compared whole, so an extra, missing or reordered step fails the test.
  for (const auto& e : Trace(1, kvrxsim::TraceKind::Pipe)) ops.emplace_back(e.endpoint, e.request);
  using kvrxsim::PipeOp;
  const std::vector<std::pair<uint8_t, uint8_t>> expected = {{0x81, static_cast<uint8_t>(PipeOp::ClearHalt)},
                                                             {0x81, static_cast<uint8_t>(PipeOp::Abort)},
                                                             {0x81, static_cast<uint8_t>(PipeOp::Flush)},
                                                             {0x81, static_cast<uint8_t>(PipeOp::Reset)},
                                                             {0x82, static_cast<uint8_t>(PipeOp::ClearHalt)}};
  EXPECT_EQ(ops, expected);

  // A second transport cannot take the camera; a vanished path fails too.
  CWinUSBInterface other(&bus);
  // The first transport still holds this camera. The same record opens at the end of the test,
  // which shows that the holder was the reason and not the record.
  EXPECT_FALSE(other.OpenNewDevice(&record));
  // Only the path differs from a record that is known to open, so the refusal can come from
  // nothing else.
  device_info_t missing = record;
  kvrx::CopyWide(missing.cDevicePath, 1024, L"sim:usb:999");
  EXPECT_FALSE(other.OpenNewDevice(&missing));
  EXPECT_FALSE(other.OpenNewDevice(nullptr));

  // Open on an open transport closes first; close frees the camera.
  device_info_t first = RecordOf(0);
  // The transport still holds camera 1 here. The open of camera 0 must release it without a
  // CloseDevice call from the test.
  ASSERT_TRUE(t.OpenNewDevice(&first));
  EXPECT_FALSE(cameras[1]->IsOpen());
  t.CloseDevice();
  EXPECT_FALSE(cameras[0]->IsOpen());
  EXPECT_TRUE(other.OpenNewDevice(&record));
}

// A bus whose entries and device answers a test sets, over the simulated bus.
class ScriptedBus final : public IUsbBus {
 public:
  // The inner bus is held by reference and must outlive this object.
  explicit ScriptedBus(IUsbBus& inner) : m_Inner(inner) {}
  std::vector<UsbDeviceEntry> entries;
  bool bFailProductString = false;
  std::vector<uint8_t> serialLeftOnFailure;  // empty: the serial request works

  int Enumerate(std::vector<UsbDeviceEntry>* pEntries) override {
    *pEntries = entries;
    return static_cast<int>(entries.size());
  }
  // The open itself runs on the simulated bus, so the path must name a real simulated camera. On
  // failure the inner code is passed on and no wrapper is made; on success the wrapper takes
  // ownership of the inner device.
  int Open(std::wstring_view path, std::unique_ptr<IUsbDevice>* pDevice, OpenStage* pStage) override {
    std::unique_ptr<IUsbDevice> inner;
    const int rc = m_Inner.Open(path, &inner, pStage);
    if (rc < 0) return rc;
    *pDevice = std::make_unique<Device>(*this, std::move(inner));
    return rc;
  }
  int RegisterNotification(kvrx::usb::UsbNotification) override { return -1; }
  void UnregisterNotification(int) override {}

 private:
  class Device final : public IUsbDevice {
   public:
    // The device keeps a reference to its bus and reads the switches at call time, so a test can
    // change them between calls. The bus must outlive its devices.
    Device(ScriptedBus& bus, std::unique_ptr<IUsbDevice> inner) : m_Bus(bus), m_pInner(std::move(inner)) {}
    int GetDeviceDescriptor(kvrx::usb::UsbDeviceDescriptor* p) override { return m_pInner->GetDeviceDescriptor(p); }
    int GetStringDescriptor(uint8_t i, uint16_t l, uint8_t* b, uint32_t n) override {
      // This fails whatever index is asked for. The serial number is not affected, because it is
      // requested through ControlTransfer.
      if (m_Bus.bFailProductString) return kvrx::usb::kUsbErrPipe;
      return m_pInner->GetStringDescriptor(i, l, b, n);
    }
    int ControlTransfer(uint8_t t, uint8_t r, uint16_t v, uint16_t i, uint8_t* d, uint16_t n, uint32_t ms) override {
      // The serial request is answered with an error after bytes were already put into the buffer,
      // as when a transfer breaks off late. The copy is limited to the smaller of the two sizes: 8
      // scripted bytes for a 256-byte request copy 8.
      if (r == 6 && v == 0x0303 && !m_Bus.serialLeftOnFailure.empty()) {
        std::memcpy(d, m_Bus.serialLeftOnFailure.data(), std::min<size_t>(n, m_Bus.serialLeftOnFailure.size()));
        return kvrx::usb::kUsbErrIo;
      }
      return m_pInner->ControlTransfer(t, r, v, i, d, n, ms);
    }
    int BulkWrite(uint8_t e, const uint8_t* d, uint32_t n, uint32_t* s) override {
      return m_pInner->BulkWrite(e, d, n, s);
    }
    int BulkRead(uint8_t e, uint8_t* d, uint32_t n, uint32_t* g) override { return m_pInner->BulkRead(e, d, n, g); }
    int SetPipePolicy(uint8_t e, kvrx::usb::PipePolicy p, uint32_t v) override {
      return m_pInner->SetPipePolicy(e, p, v);
    }
    int AbortPipe(uint8_t e) override { return m_pInner->AbortPipe(e); }
    int FlushPipe(uint8_t e) override { return m_pInner->FlushPipe(e); }
    int ResetPipe(uint8_t e) override { return m_pInner->ResetPipe(e); }
    int ClearHalt(uint8_t e) override { return m_pInner->ClearHalt(e); }

   private:
    ScriptedBus& m_Bus;
    std::unique_ptr<IUsbDevice> m_pInner;
  };
  IUsbBus& m_Inner;
};

struct IdCase {
  const wchar_t* hardwareId;  // null: the hardware ids cannot be read
  bool bHasDescription;
  bool bAccepted;
  // The two ids are compared for accepted rows alone; a rejected row expects a record of zeros
  // instead.
  uint32_t uiVendorId;
  uint32_t uiProdId;
};

TEST_F(EnumerationTest, HardwareIdRules) {
  // The text from a tag to the end of the string decides whether its id is read.
  // "PID_0400&REV_0100" is 17 characters and gives 0x0400, while "PID_0400" at the end is 8 and
  // gives nothing. A missing product id rejects the camera, but a missing vendor id just stays 0.
  // Without readable hardware ids, the description decides.
  const IdCase cases[] = {
      {L"USB\\VID_2C9A&PID_0400&REV_0100", true, true, 0x2C9A, 0x0400},
      {L"USB\\VID_2C9A&PID_0400", true, false, 0x2C9A, 0},  // 8 characters from "PID_": not read
      {L"USB\\PID_0015&VID_04B4", true, true, 0, 0x15},     // the vendor tag at the end is too short
      {L"USB\\VID_2C9A", true, false, 0x2C9A, 0},
      {nullptr, true, true, 0, 0},
      {nullptr, false, false, 0, 0},
  };
  ScriptedBus scripted(bus);
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.hardwareId != nullptr ? kvrx::WideToUtf8(c.hardwareId) : "no hardware id");
    UsbDeviceEntry entry;
    entry.devicePath = Wide(cameras[0]->Path());
    // The flag, not an empty string, says that the ids could not be read.
    entry.bHasHardwareId = c.hardwareId != nullptr;
    entry.hardwareId = c.hardwareId != nullptr ? c.hardwareId : L"";
    entry.bHasDescription = c.bHasDescription;
    scripted.entries = {entry};
    CWinUSBInterface t(&scripted);
    device_info_t record;
    // The count is overwritten by the call, so it is set again for each case.
    uint32_t count = 1;
    ASSERT_EQ(t.GetAvailableDeviceList(&record, &count), c.bAccepted ? 1 : 0);
    if (c.bAccepted) {
      EXPECT_EQ(record.uiVendorId, c.uiVendorId);
      EXPECT_EQ(record.uiProdId, c.uiProdId);
      EXPECT_EQ(std::wstring(record.cSerialNo), L"S400A");
    } else {
      EXPECT_TRUE(IsZero(record));
    }
  }
}

TEST_F(EnumerationTest, DescriptorFailures) {
  ScriptedBus scripted(bus);
  UsbDeviceEntry entry;
  entry.devicePath = Wide(cameras[0]->Path());
  entry.bHasHardwareId = true;
  entry.hardwareId = L"USB\\VID_2C9A&PID_0400&REV_0100";
  UsbDeviceEntry second = entry;
  second.devicePath = Wide(cameras[1]->Path());
  UsbDeviceEntry noPath = entry;
  // Except for its path this entry equals the valid one, so the path alone causes the rejection.
  noPath.devicePath.clear();
  device_info_t records[3];
  uint32_t count = 3;

  // A path that cannot be had, or a product string that cannot be read,
  // rejects the camera; the next one moves up.
  scripted.entries = {noPath, second};
  CWinUSBInterface t(&scripted);
  ASSERT_EQ(t.GetAvailableDeviceList(records, &count), 1);
  EXPECT_EQ(std::wstring(records[0].cSerialNo), L"S4040B");

  scripted.entries = {entry};
  scripted.bFailProductString = true;
  // The previous call left 1 in the count, so the capacity has to be restored before each listing.
  count = 3;
  EXPECT_EQ(t.GetAvailableDeviceList(records, &count), 0);
  scripted.bFailProductString = false;

  // A failed serial request still counts when a short string descriptor came.
  const uint8_t shortSerial[] = {8, 3, 'Q', 0, '-', 0, '7', 0};
  // The first byte is the total length and the second the descriptor type. Length 8 leaves (8 - 2)
  // / 2 = 3 UTF-16 characters, which read "Q-7".
  scripted.serialLeftOnFailure.assign(shortSerial, shortSerial + sizeof(shortSerial));
  count = 3;
  ASSERT_EQ(t.GetAvailableDeviceList(records, &count), 1);
  EXPECT_EQ(std::wstring(records[0].cSerialNo), L"Q-7");

  // Longer than 24 bytes, or not a string descriptor: ignored, the camera stays.
  std::vector<uint8_t> longSerial = {26, 3};
  // The two header bytes are kept and 24 more are added. The length byte of 26 matches the real
  // size, so what rules the serial out is that 26 exceeds 24.
  longSerial.resize(26, 'x');
  // The second buffer is the valid serial from above with type 2 in place of 3.
  for (const auto& left : {longSerial, std::vector<uint8_t>{8, 2, 'Q', 0, '-', 0, '7', 0}}) {
    scripted.serialLeftOnFailure = left;
    count = 3;
    ASSERT_EQ(t.GetAvailableDeviceList(records, &count), 1);
    EXPECT_EQ(std::wstring(records[0].cSerialNo), L"");
    EXPECT_EQ(std::wstring(records[0].cFriendlyName), Wide(cameras[0]->Core().ProductString()));
  }
}

}  // namespace
