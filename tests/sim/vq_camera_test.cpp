// The simulated VQ camera behind the vendor library's front end: its entries,
// identity and the controller's sensor-board serial store.
#include <gtest/gtest.h>

#include <cstring>

#include "SimTestUtil.h"

namespace {

using namespace kvrxsim;
using simtest::BE32;
using simtest::Bytes;

class VqCameraTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_bus.SetLogHook([this](const std::string& line) { m_log.push_back(line); });
  }
  std::shared_ptr<SimVqCamera> Only() {
    const auto cameras = m_bus.VqCameras();
    return cameras.size() == 1 ? cameras[0] : nullptr;
  }
  // The controller's item through the packets the host sends: registers 24
  // and 25, then a read of the command port.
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
    write(24, item);
    write(25, length);
    Bytes p((16 + 4 + length + 3) & ~3u, 0);
    const uint32_t head[] = {0x8005, 98 * 2, 4, length};
    std::memcpy(p.data(), head, 16);
    const Bytes port = BE32(kVqCommandPort);
    std::copy(port.begin(), port.end(), p.begin() + 16);
    EXPECT_EQ(VqStatus::Ok, camera.CameraWrite(p.data(), static_cast<uint32_t>(p.size())));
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
  const Row rows[] = {
      {"vq:imx183:SB1,module=1234", "ZUTE VQ 183", 5472, 1234, BE32(3)},
      {"vq:imx420:SB2,module=0x10", "ZUTE VQ 420", 3208, 16, BE32(3)},
      {"vq:imx428:SB3", "ZUTE VQ 428", 3216, 0, BE32(3)},
      {"vq:imx183:SB4,name=Other camera", "Other camera", 5472, 0, BE32(3)},
      {"vq:imx183:SB5,sbserial=empty", "ZUTE VQ 183", 5472, 0, BE32(0)},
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
  const uint32_t module = a->ModuleSerial();
  m_bus.Clear();
  ASSERT_EQ(1u, m_bus.LoadFromList("vq:imx428:AB-77", {}));
  EXPECT_EQ(module, Only()->ModuleSerial());
  EXPECT_TRUE(m_log.empty());
}

TEST_F(VqCameraTest, BadEntriesAreRefusedWithTheirReason) {
  for (const char* entry : {"vq:imx999:S1", "vq:imx183:S1,sbserial=long", "vq:imx183:S1,module=0",
                            "vq:imx183:S1,module=x", "vq:imx183:S1,ffc=on"}) {
    SCOPED_TRACE(entry);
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
  EXPECT_TRUE(camera->TakeHardwareTrigger());
  EXPECT_FALSE(camera->TakeHardwareTrigger());
  EXPECT_TRUE(m_bus.Unplug(camera->Id()));
  EXPECT_EQ(2, events);
  Bytes frame(64);
  EXPECT_EQ(VqStatus::Gone, camera->ProduceFrame(frame.data(), frame.size(), nullptr));
}

}  // namespace
