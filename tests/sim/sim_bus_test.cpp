// Selecting simulated devices: the KVRX_SIMULATION text, plugging and
// unplugging, and state kept between runs under KVRX_SIMULATION_STATE.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "SimTestUtil.h"

namespace {

using namespace kvrxsim;
using simtest::BE32;
using simtest::Bytes;
using simtest::Cat;
using simtest::Host;

// Turns simulation lists into device configurations and plugged devices, then checks what a SimBus
// reports, plugs and keeps on disk. The parser tests go through Parse, which leaves its messages
// in this shared vector, while the bus tests collect theirs through a log hook. The persistence
// tests build one bus after another with the same serial, with or without a state folder, and
// compare what the later one reads.
std::vector<std::string> Lines;

// Clearing first means Lines holds only the messages of the latest call, so a test must check them
// before it parses again.
std::vector<DeviceConfig> Parse(const std::string& list) {
  Lines.clear();
  return ParseSimulationList(list, [](const std::string& line) { Lines.push_back(line); });
}

TEST(SimulationListTest, GoodEntries) {
  // The blanks around entries, the empty entry between two semicolons and the one after the last
  // semicolon are dropped without a message, which leaves four devices.
  const auto configs =
      Parse(" usb:gsense400:SN-1 ; usb:umbral,fw=1.2.3.4,fpga=0x20 ;;fibre:gsense2020;vq:vq-imx183:B1;");
  EXPECT_TRUE(Lines.empty());
  ASSERT_EQ(configs.size(), 4u);
  EXPECT_EQ(configs[0].kind, DeviceKind::Usb);
  EXPECT_EQ(configs[0].model, "gsense400");
  EXPECT_EQ(configs[0].serial, "SN-1");
  EXPECT_EQ(configs[1].model, "umbral");
  // The parser leaves a missing serial empty. The default, such as G400-0001, appears only once a
  // bus has plugged the device.
  EXPECT_TRUE(configs[1].serial.empty());
  EXPECT_EQ(configs[1].options.at("fw"), "1.2.3.4");
  EXPECT_EQ(configs[1].options.at("fpga"), "0x20");
  EXPECT_EQ(configs[2].kind, DeviceKind::Fibre);
  EXPECT_EQ(configs[3].kind, DeviceKind::Vq);
  EXPECT_EQ(configs[3].model, "vq-imx183");
  EXPECT_TRUE(Parse("").empty());
  EXPECT_TRUE(Lines.empty());
}

TEST(SimulationListTest, EachMalformedEntryGivesOneLineAndNoDevice) {
  // Several entries sit just past a limit: 256 does not fit a version byte, and 0x10000 does not
  // fit 16 bits. Others show that the kind is case-sensitive and that an option may not be given
  // twice.
  const char* bad[] = {
      "usb",
      "gsense400",
      "usb:nosuch",
      "cam:gsense400",
      "USB:gsense400",
      "usb:gsense400:",
      "usb:gsense400:A:B",
      "usb:gsense400:../../etc",
      "usb:gsense400:.hidden",
      "usb:gsense400:ThisSerialIsFarTooLongToBeReal",
      "usb:gsense400,fw=1.2.3",
      "usb:gsense400,fw=1.2.3.256",
      "usb:gsense400,fw",
      "usb:gsense400,=3",
      "usb:gsense400,foo=1",
      "usb:gsense400,fpga=banana",
      "usb:gsense400,vid=0x10000",
      "usb:gsense400,nvsize=0x10000000",
      "usb:gsense400,record=3",
      "usb:gsense400,modes=1x1",
      "usb:gsense400,capread=fail",
      "usb:gsense400,usbserial=",
      "usb:gsense400,fw=1.1.1.1,fw=2.2.2.2",
      "usb:gsense400,",
      "fibre:nosuch",
      "vq:",
  };
  for (const char* entry : bad) {
    // The good entry behind each bad one shows that parsing carries on after a rejection.
    const auto configs = Parse(std::string(entry) + ";usb:gsense2020");
    ASSERT_EQ(configs.size(), 1u) << entry;
    EXPECT_EQ(configs[0].model, "gsense2020") << entry;
    ASSERT_EQ(Lines.size(), 1u) << entry;
    EXPECT_NE(Lines[0].find(entry), std::string::npos) << Lines[0];
  }
}

class SimBusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep the folders of tests running at the same time apart. SetUp
    // then removes anything an earlier run left under the same name.
    m_folder =
        std::filesystem::temp_directory_path() / ("kvrxsim-test-" + std::to_string(::getpid()) + "-" +
                                                  ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(m_folder);
  }
  void TearDown() override { std::filesystem::remove_all(m_folder); }

  static void Quiet(SimBus& bus, std::vector<std::string>& lines) {
    bus.SetLogHook([&lines](const std::string& line) { lines.push_back(line); });
  }

  std::filesystem::path m_folder;
};

TEST_F(SimBusTest, LoadPlugsUsbDevicesAndNotesTheRest) {
  SimBus bus;
  std::vector<std::string> lines;
  Quiet(bus, lines);
  bus.SetFrontEnd(DeviceKind::Fibre, {});
  // The return value counts plugged devices: three of the six entries here.
  EXPECT_EQ(bus.LoadFromList("usb:gsense400;usb:gsense400;usb:imx183:X1;fibre:gsense4040;usb:bad;usb:imx183:X1", {}),
            3u);
  const auto devices = bus.UsbDevices();
  ASSERT_EQ(devices.size(), 3u);
  // Default serials count up per model; paths are unique.
  EXPECT_EQ(devices[0]->Core().Serial(), "G400-0001");
  EXPECT_EQ(devices[1]->Core().Serial(), "G400-0002");
  EXPECT_EQ(devices[2]->Core().Serial(), "X1");
  EXPECT_NE(devices[0]->Path(), devices[1]->Path());
  EXPECT_EQ(bus.FindUsbDevice(devices[1]->Path()), devices[1]);
  // Unknown model rejected, fibre noted, duplicate serial rejected: one line each.
  ASSERT_EQ(lines.size(), 3u);
  // The unknown model comes after the fibre entry in the list but is reported before it, so parse
  // errors are logged ahead of the messages from plugging.
  EXPECT_NE(lines[0].find("usb:bad"), std::string::npos);
  EXPECT_NE(lines[1].find("fibre:gsense4040"), std::string::npos);
  EXPECT_NE(lines[2].find("X1"), std::string::npos);

  EXPECT_TRUE(bus.Unplug(devices[0]->Id()));
  // An id can be unplugged once; the second call finds no such device and returns false.
  EXPECT_FALSE(bus.Unplug(devices[0]->Id()));
  EXPECT_EQ(bus.UsbDevices().size(), 2u);
  bus.Clear();
  EXPECT_TRUE(bus.UsbDevices().empty());
  // The list fetched earlier still reaches the device after Clear, which has marked it as
  // unplugged.
  EXPECT_FALSE(devices[2]->IsPlugged());
}

TEST_F(SimBusTest, EnvironmentIsReadOncePerBus) {
  ::setenv("KVRX_SIMULATION", "usb:gsense6060:E1,fw=3.1.4.1;usb:nope", 1);
  ::setenv("KVRX_SIMULATION_STATE", m_folder.c_str(), 1);
  SimBus bus;
  std::vector<std::string> lines;
  Quiet(bus, lines);
  EXPECT_EQ(bus.LoadFromEnvironment(), 1u);
  // Both variables are still set here, so the 0 comes from the bus having loaded already. The
  // single logged line further down confirms that the bad entry was not parsed a second time.
  EXPECT_EQ(bus.LoadFromEnvironment(), 0u);
  ::unsetenv("KVRX_SIMULATION");
  ::unsetenv("KVRX_SIMULATION_STATE");
  EXPECT_EQ(lines.size(), 1u);
  ASSERT_EQ(bus.UsbDevices().size(), 1u);
  EXPECT_EQ(bus.UsbDevices()[0]->Core().FirmwareVersion(), (std::array<uint8_t, 4>{3, 1, 4, 1}));
  EXPECT_EQ(bus.StateFolder(), m_folder);
  // The store file exists as soon as the device is plugged, before any open or write.
  EXPECT_TRUE(std::filesystem::exists(m_folder / "E1" / "nv.bin"));

  // A new bus is needed here, since the first would return 0 whatever the environment held.
  SimBus unset;
  EXPECT_EQ(unset.LoadFromEnvironment(), 0u);
  EXPECT_TRUE(unset.UsbDevices().empty());
}

TEST_F(SimBusTest, StoresPersistAcrossBusInstances) {
  // A USB string descriptor: total length 8, type 3, then three UTF-16 characters of two bytes
  // each.
  const Bytes descriptor = {8, 3, 'N', 0, 'E', 0, 'W', 0};
  {
    // The inner scope destroys the first bus before the second loads the same folder, so the
    // values can only come from the files.
    SimBus first;
    first.LoadFromList("usb:gsense4040:P1", m_folder);
    Host host(first.UsbDevices().at(0));
    ASSERT_EQ(host.Device().Open(), kSimUsbOk);
    host.WriteFpga(0x0B, 0);
    // Store writes carry a big-endian offset and length ahead of the data, and the length matches
    // the number of data bytes. The three writes go to three different stores.
    host.Send(Cat({{0x01, 0x11}, BE32(0x320), BE32(2), {0x4D, 0x65}}));
    host.Send(Cat({{0xA0}, BE32(0x38010), BE32(3), {7, 8, 9}}));
    host.Send(Cat({{0xB0}, BE32(0), BE32(8), descriptor}));
  }
  SimBus second;
  second.LoadFromList("usb:gsense4040:P1;usb:gsense4040:P2", m_folder);
  Host again(second.UsbDevices().at(0));
  ASSERT_EQ(again.Device().Open(), kSimUsbOk);
  EXPECT_EQ(again.Exchange(Cat({{0x02, 0x12}, BE32(0x320), BE32(2)}), 2), (Bytes{0x4D, 0x65}));
  EXPECT_EQ(again.Exchange(Cat({{0xA1}, BE32(0x38010), BE32(3)}), 3), (Bytes{7, 8, 9}));
  // The request allows 256 bytes, but the reply ends at the descriptor's own eight.
  EXPECT_EQ(again.GetDescriptor(3, 3, 0, 256), descriptor);
  // Another serial has state of its own.
  Host other(second.UsbDevices().at(1));
  ASSERT_EQ(other.Device().Open(), kSimUsbOk);
  EXPECT_EQ(other.Exchange(Cat({{0x02, 0x12}, BE32(0x320), BE32(2)}), 2), (Bytes{0xFF, 0xFF}));

  // Without a state folder nothing survives.
  {
    SimBus memory;
    memory.LoadFromList("usb:gsense4040:M1", {});
    Host host(memory.UsbDevices().at(0));
    ASSERT_EQ(host.Device().Open(), kSimUsbOk);
    host.WriteFpga(0x0B, 0);
    host.Send(Cat({{0x01, 0x11}, BE32(0x300), BE32(1), {0x11}}));
  }
  // The serial is the same as before, so only the empty state folder explains why the written byte
  // is gone and 0xFF is back.
  SimBus memory2;
  memory2.LoadFromList("usb:gsense4040:M1", {});
  Host fresh(memory2.UsbDevices().at(0));
  ASSERT_EQ(fresh.Device().Open(), kSimUsbOk);
  EXPECT_EQ(fresh.Exchange(Cat({{0x02, 0x12}, BE32(0x300), BE32(1)}), 1), (Bytes{0xFF}));
  EXPECT_FALSE(std::filesystem::exists(m_folder / "M1"));
}

TEST_F(SimBusTest, ShortStateFileIsCompletedNotTrusted) {
  std::filesystem::create_directories(m_folder / "S1");
  {
    std::ofstream out(m_folder / "S1" / "nv.bin", std::ios::binary);
    out.put('\x42');
  }
  SimBus bus;
  // With nvblock=0 no calibration block is placed in the store, so the byte after 0x42 shows the
  // erased fill.
  bus.LoadFromList("usb:gsense2020:S1,nvsize=512,nvblock=0", m_folder);
  auto& core = bus.UsbDevices().at(0)->Core();
  EXPECT_EQ(core.ReadStore(StoreId::NvStorage, 0, 2), (Bytes{0x42, 0xFF}));
  // Loading has grown the file from one byte to the full nvsize and kept the byte already there.
  EXPECT_EQ(std::filesystem::file_size(m_folder / "S1" / "nv.bin"), 512u);
}

TEST_F(SimBusTest, StateEntriesThatAreNoRegularFilesNeitherBlockNorTakeState) {
  // A FIFO would block an open for reading until a writer came; a folder
  // cannot be read at all. The camera keeps its store in memory instead.
  std::filesystem::create_directories(m_folder / "F1");
  ASSERT_EQ(::mkfifo((m_folder / "F1" / "nv.bin").c_str(), 0600), 0);
  std::filesystem::create_directories(m_folder / "F1" / "eeprom.bin");
  SimBus bus;
  // The device must still be plugged, and an open that waited on the FIFO would hang the test
  // here.
  ASSERT_EQ(bus.LoadFromList("usb:gsense2020:F1,nvsize=512", m_folder), 1u);
  Host host(bus.UsbDevices().at(0));
  ASSERT_EQ(host.Device().Open(), kSimUsbOk);
  host.WriteFpga(0x0B, 0);
  host.Send(Cat({{0x01, 0x11}, BE32(0x10), BE32(2), {0x4D, 0x65}}));
  EXPECT_EQ(host.Exchange(Cat({{0x02, 0x12}, BE32(0x10), BE32(2)}), 2), (Bytes{0x4D, 0x65}));
  host.Send(Cat({{0xA0}, BE32(0x38010), BE32(1), {7}}));
  EXPECT_EQ(host.Exchange(Cat({{0xA1}, BE32(0x38010), BE32(1)}), 1), (Bytes{7}));
  // The entries keep their types after the writes, so the bus has not replaced them with files of
  // its own.
  EXPECT_TRUE(std::filesystem::is_fifo(m_folder / "F1" / "nv.bin"));
  EXPECT_TRUE(std::filesystem::is_directory(m_folder / "F1" / "eeprom.bin"));
  // The regular store beside them still persists.
  EXPECT_TRUE(std::filesystem::is_regular_file(m_folder / "F1" / "serial-descriptor.bin"));
}

}  // namespace
