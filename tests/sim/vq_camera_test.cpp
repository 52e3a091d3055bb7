// The simulated VQ camera behind the vendor library's front end: its entries,
// identity and the controller's sensor-board serial store.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "SimTestUtil.h"

namespace {

using namespace kvrxsim;
using simtest::BE32;
using simtest::Bytes;

// Gives each test its own bus and a list of the lines that bus logs. The two static helpers build
// the raw packets a host would send, so register writes and item reads go through CameraWrite and
// CameraRead instead of reaching into the simulator's state.
class VqCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_bus.SetLogHook([this](const std::string& line) { m_log.push_back(line); });
  }
  // Null unless exactly one camera is on the bus, so a test that uses it has to load a single
  // entry after a clear.
  std::shared_ptr<SimVqCamera> Only() {
    const auto cameras = m_bus.VqCameras();
    return cameras.size() == 1 ? cameras[0] : nullptr;
  }
  // The controller's item through the packets the host sends: registers 24
  // and 25, then a read of the command port.
  static void WriteController(SimVqCamera& camera, uint32_t reg, uint32_t value) {
    Bytes p(24, 0);
    // The four header words are copied in host byte order, while the register and value after them
    // are big-endian. The third word counts those 8 bytes; the fourth is 0 because no reply data
    // is wanted.
    const uint32_t head[] = {0x8006, 98 * 2, 8, 0};
    std::memcpy(p.data(), head, 16);
    const Bytes r = BE32(reg), v = BE32(value);
    std::copy(r.begin(), r.end(), p.begin() + 16);
    std::copy(v.begin(), v.end(), p.begin() + 20);
    EXPECT_EQ(VqStatus::Ok, camera.CameraWrite(p.data(), 24));
  }
  static Bytes ReadItem(SimVqCamera& camera, uint32_t item, uint32_t length) {
    auto write = [&](uint32_t reg, uint32_t value) {
      Bytes p(24, 0);
      const uint32_t head[] = {0x8006, 98 * 2, 8, 0};
      std::memcpy(p.data(), head, 16);
      const Bytes r = BE32(reg), v = BE32(value);
      std::copy(r.begin(), r.end(), p.begin() + 16);
      std::copy(v.begin(), v.end(), p.begin() + 20);
      EXPECT_EQ(VqStatus::Ok, camera.CameraWrite(p.data(), 24));
    };
    // Item and length must be in registers 24 and 25 before the command port is read, since the
    // read packet itself names only the port.
    write(24, item);
    write(25, length);
    // Room for the 16-byte header, the 4-byte port address and the data, rounded up to a multiple
    // of four: a length of 5 gives 25 bytes, so 28.
    Bytes p((16 + 4 + length + 3) & ~3u, 0);
    const uint32_t head[] = {0x8005, 98 * 2, 4, length};
    std::memcpy(p.data(), head, 16);
    const Bytes port = BE32(kVqCommandPort);
    std::copy(port.begin(), port.end(), p.begin() + 16);
    EXPECT_EQ(VqStatus::Ok, camera.CameraWrite(p.data(), static_cast<uint32_t>(p.size())));
    // The request buffer is reused for the reply, whose data starts at byte 20. The padding is cut
    // off on return.
    EXPECT_EQ(VqStatus::Ok, camera.CameraRead(p.data(), static_cast<uint32_t>(p.size())));
    return Bytes(p.begin() + 20, p.begin() + 20 + length);
  }

  SimBus m_bus;
  std::vector<std::string> m_log;
};

TEST_F(VqCameraTest, EntriesGiveModelNamesAndSerials) {
  struct Row {
    const char* entry;
    const char* name;
    uint32_t width;
    uint32_t module;  // 0: the entry's default
    Bytes sbLength;
  };
  // A plain entry stores its serial text, so "SB1" reads as length 3. Empty and erased stores both
  // read as 0xFFFFFFFF, and the corrupt one as 300. The module number may be decimal or hex: 0x10
  // is 16.
  const Row rows[] = {
      {"vq:imx183:SB1,module=1234", "ZUTE VQ 183", 5472, 1234, BE32(3)},
      {"vq:imx420:SB2,module=0x10", "ZUTE VQ 420", 3208, 16, BE32(3)},
      {"vq:imx428:SB3", "ZUTE VQ 428", 3216, 0, BE32(3)},
      {"vq:imx183:SB4,name=Other camera", "Other camera", 5472, 0, BE32(3)},
      {"vq:imx183:SB5,sbserial=empty", "ZUTE VQ 183", 5472, 0, BE32(0xFFFFFFFF)},
      {"vq:imx183:SB6,sbserial=corrupt", "ZUTE VQ 183", 5472, 0, BE32(300)},
      {"vq:imx183:SB7,sbserial=erased", "ZUTE VQ 183", 5472, 0, BE32(0xFFFFFFFF)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.entry);
    m_bus.Clear();
    ASSERT_EQ(1u, m_bus.LoadFromList(row.entry, {}));
    const auto camera = Only();
    ASSERT_NE(nullptr, camera);
    EXPECT_EQ(row.name, camera->CameraName());
    EXPECT_EQ(row.width, camera->Vq().sensorWidth);
    if (row.module != 0) {
      EXPECT_EQ(row.module, camera->ModuleSerial());
    }
    EXPECT_EQ(row.sbLength, ReadItem(*camera, kVqItemSensorBoardSerialLength, 4));
    const auto info = camera->InfoRecord();
    // The std::string on one side makes this compare text, not pointers. Both fields, the name at
    // 379 and the module serial in decimal at 322, must end in a zero byte.
    EXPECT_EQ(std::string(row.name), reinterpret_cast<const char*>(info.data() + 379));
    EXPECT_EQ(std::to_string(camera->ModuleSerial()), reinterpret_cast<const char*>(info.data() + 322));
  }
  // The serial text itself, and the module serial fixed by the entry.
  m_bus.Clear();
  ASSERT_EQ(2u, m_bus.LoadFromList("vq:imx428:AB-77;vq:imx428:AB-78", {}));
  const auto a = m_bus.VqCameras()[0], b = m_bus.VqCameras()[1];
  const Bytes text = ReadItem(*a, kVqItemSensorBoardSerial, 5);
  EXPECT_EQ("AB-77", std::string(text.begin(), text.end()));
  EXPECT_NE(a->ModuleSerial(), b->ModuleSerial());
  // Kept across the clear: the same entry loaded alone must get the same number, so it cannot
  // depend on what else is loaded.
  const uint32_t module = a->ModuleSerial();
  m_bus.Clear();
  ASSERT_EQ(1u, m_bus.LoadFromList("vq:imx428:AB-77", {}));
  EXPECT_EQ(module, Only()->ModuleSerial());
  EXPECT_TRUE(m_log.empty());
}

// The serial store programmed as the controller takes it: the length
// byte-swapped in register 20, four text bytes a word, first byte lowest.
TEST_F(VqCameraTest, SerialStoreIsProgrammedThroughTheCommandPort) {
  ASSERT_EQ(1u, m_bus.LoadFromList("vq:imx420:SB1,sbserial=empty", {}));
  const auto camera = Only();
  EXPECT_EQ("", camera->SensorBoardSerial());
  WriteController(*camera, kVqCommandPort, 0x80000004);  // outside programming: ignored
  EXPECT_EQ(BE32(0xFFFFFFFF), ReadItem(*camera, kVqItemSensorBoardSerialLength, 4));
  // 0x80000002 opens programming, 0x80000004 stores the words in registers 20 to 22, and
  // 0x80000003 closes it.
  WriteController(*camera, kVqCommandPort, 0x80000002);
  // Each row is two data words and a byte offset. 0x07000000 is length 7 swapped, and 0x32314241
  // holds 41 42 31 32 from its lowest byte, "AB12". The second row continues at offset 8 with
  // "345" and a zero.
  const uint32_t words[][3] = {{0x07000000, 0x32314241, 0}, {0x00353433, 0, 8}};
  for (const auto& w : words) {
    WriteController(*camera, 20, w[0]);
    WriteController(*camera, 21, w[1]);
    WriteController(*camera, 22, w[2]);
    WriteController(*camera, kVqCommandPort, 0x80000004);
    EXPECT_EQ(0u, camera->Controller().Read(23).value());
  }
  WriteController(*camera, kVqCommandPort, 0x80000003);
  EXPECT_EQ(BE32(7), ReadItem(*camera, kVqItemSensorBoardSerialLength, 4));
  const Bytes text = ReadItem(*camera, kVqItemSensorBoardSerial, 7);
  EXPECT_EQ("AB12345", std::string(text.begin(), text.end()));
  EXPECT_EQ("AB12345", camera->SensorBoardSerial());
  WriteController(*camera, kVqCommandPort, 0x80000001);
  EXPECT_EQ(1u, camera->BootLoaderRequests());
}

// With a state folder the programmed store is there in the next run.
TEST_F(VqCameraTest, SerialStoreKeepsBetweenRuns) {
  const auto folder = std::filesystem::path(::testing::TempDir()) / "vq-serial-store";
  // A folder left by an aborted run would hold a programmed store and spoil the first load.
  std::filesystem::remove_all(folder);
  {
    SimBus bus;
    ASSERT_EQ(1u, bus.LoadFromList("vq:imx183:KEEP1,sbserial=empty", folder));
    auto& camera = *bus.VqCameras()[0];
    WriteController(camera, kVqCommandPort, 0x80000002);
    // Length 2 swapped, then 0x51 and 0x5A, "QZ". Both words fit in one write at offset 0.
    WriteController(camera, 20, 0x02000000);
    WriteController(camera, 21, 0x00005A51);
    WriteController(camera, 22, 0);
    WriteController(camera, kVqCommandPort, 0x80000004);
    WriteController(camera, kVqCommandPort, 0x80000003);
    EXPECT_EQ("QZ", camera.SensorBoardSerial());
  }
  SimBus bus;
  // The entry still asks for an empty store, so reading "QZ" shows that the saved contents win
  // over it.
  ASSERT_EQ(1u, bus.LoadFromList("vq:imx183:KEEP1,sbserial=empty", folder));
  EXPECT_EQ("QZ", bus.VqCameras()[0]->SensorBoardSerial());
  std::filesystem::remove_all(folder);
}

TEST_F(VqCameraTest, BadEntriesAreRefusedWithTheirReason) {
  for (const char* entry : {"vq:imx999:S1", "vq:imx183:S1,sbserial=long", "vq:imx183:S1,module=0",
                            "vq:imx183:S1,module=x", "vq:imx183:S1,ffc=on"}) {
    SCOPED_TRACE(entry);
    // Emptied for each entry, so the single line expected below belongs to this one and must quote
    // it.
    m_log.clear();
    EXPECT_EQ(0u, m_bus.LoadFromList(entry, {}));
    ASSERT_EQ(1u, m_log.size());
    EXPECT_NE(std::string::npos, m_log[0].find(entry)) << m_log[0];
  }
  EXPECT_TRUE(m_bus.VqCameras().empty());
}

// Removal wakes whoever waits on the camera, and frames stop.
TEST_F(VqCameraTest, RemovalTellsTheListenerAndEndsFrames) {
  ASSERT_EQ(1u, m_bus.LoadFromList("vq:imx183:SB1", {}));
  const auto camera = Only();
  int events = 0;
  camera->SetEventListener([&] { ++events; });
  camera->FireHardwareTrigger();
  EXPECT_EQ(1, events);
  // Taking the trigger consumes it, so one firing satisfies only the first of the two calls.
  EXPECT_TRUE(camera->TakeHardwareTrigger());
  EXPECT_FALSE(camera->TakeHardwareTrigger());
  EXPECT_TRUE(m_bus.Unplug(camera->Id()));
  EXPECT_EQ(2, events);
  Bytes frame(64);
  // The shared pointer still holds the camera object after the unplug, so the call can be made and
  // is answered with Gone.
  EXPECT_EQ(VqStatus::Gone, camera->ProduceFrame(frame.data(), frame.size(), nullptr));
}

}  // namespace
