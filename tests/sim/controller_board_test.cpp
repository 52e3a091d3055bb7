// The simulated controller boards through their own interface: packets, the
// registers a host may not write, and temperatures that follow the set point
// on the board's clock.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "kvrxsim/ControllerBoard.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Both makers hand the board a callback that reads m_now through the fixture, so a test moves a
// board's time by adding to m_now and then reading the board. Boards made in one test share that
// clock.
class ControllerBoardTest : public ::testing::Test {
 protected:
  std::unique_ptr<kvrxsim::ControllerBoard> Talvik() {
    return kvrxsim::MakeTalvikBoard(0x0104, [this] { return m_now; });
  }
  std::unique_ptr<kvrxsim::ControllerBoard> Medvale() {
    return kvrxsim::MakeMedvaleBoard(0x00020003, [this] { return m_now; });
  }
  // An accepted write and an unrecognised packet both give nullopt, so pRecognised is the only way
  // to tell them apart here.
  static std::optional<Bytes> Send(kvrxsim::ControllerBoard& board, const Bytes& packet, bool* pRecognised = nullptr) {
    bool recognised = false;
    auto reply = board.ProcessPacket(packet.data(), packet.size(), recognised);
    if (pRecognised != nullptr) *pRecognised = recognised;
    return reply;
  }
  uint64_t m_now = 5000;
};

TEST_F(ControllerBoardTest, ReadsAreAnsweredWithTheRegisterWidthAndWritesNever) {
  auto talvik = Talvik();
  // A Talvik read is 0xC5 and a 16-bit address, high byte first, answered with one byte. Registers
  // 14 and 15 split the version 0x0104 into 0x01 and 0x04.
  EXPECT_EQ(Send(*talvik, {0xC5, 0x00, 14}), (Bytes{0x01}));
  EXPECT_EQ(Send(*talvik, {0xC5, 0x00, 15}), (Bytes{0x04}));
  EXPECT_EQ(Send(*talvik, {0xC4, 0x00, 67, 0x80}), std::nullopt);
  EXPECT_EQ(Send(*talvik, {0xC5, 0x00, 67}), (Bytes{0x80}));
  auto medvale = Medvale();
  // Medvale addresses and values are four bytes, high byte first, so the version 0x00020003 fits
  // in register 0 alone.
  EXPECT_EQ(Send(*medvale, {0xC5, 0, 0, 0, 0}), (Bytes{0x00, 0x02, 0x00, 0x03}));
  EXPECT_EQ(Send(*medvale, {0xC4, 0, 0, 0, 13, 0, 0, 0x01, 0xF4}), std::nullopt);
  EXPECT_EQ(Send(*medvale, {0xC5, 0, 0, 0, 13}), (Bytes{0, 0, 0x01, 0xF4}));
  // Three reads (14, 15, 67) and one write (67) have reached this board so far.
  EXPECT_EQ(talvik->ReadPackets(), 3u);
  EXPECT_EQ(talvik->WritePackets(), 1u);

  // Packets of the other variant's form are not recognised and get no reply.
  for (const Bytes& wrong : {Bytes{0xC5, 0, 0, 0, 0}, Bytes{0xC4, 0, 67}, Bytes{0xC5}}) {
    // Starts true so that the false checked below must have been stored by Send.
    bool recognised = true;
    EXPECT_EQ(Send(*talvik, wrong, &recognised), std::nullopt);
    EXPECT_FALSE(recognised);
  }
  bool recognised = true;
  EXPECT_EQ(Send(*medvale, {0xC5, 0x00, 14}, &recognised), std::nullopt);
  EXPECT_FALSE(recognised);
}

TEST_F(ControllerBoardTest, TalvikPlainRegistersHoldWhatIsWrittenAcrossTheAddressRange) {
  auto talvik = Talvik();
  // Each side of the first 256 addresses, and the last one.
  for (const uint16_t reg : {uint16_t{0xFF}, uint16_t{0x100}, uint16_t{0x1234}, uint16_t{0xFFFF}}) {
    const auto hi = static_cast<uint8_t>(reg >> 8);
    const auto lo = static_cast<uint8_t>(reg);
    // Each address must still read zero after the earlier passes wrote theirs. 0xFF and 0xFFFF
    // share a low byte, so a board that dropped the high byte would return 0xA5 for 0xFFFF.
    EXPECT_EQ(Send(*talvik, {0xC5, hi, lo}), (Bytes{0x00})) << reg;
    Send(*talvik, {0xC4, hi, lo, 0x5A});
    EXPECT_EQ(Send(*talvik, {0xC5, hi, lo}), (Bytes{0x5A})) << reg;
    talvik->SetRegister(reg, 0xA5);
    EXPECT_EQ(talvik->Register(reg), 0xA5u) << reg;
  }
  // The neighbour of 0x1234 stays untouched by the writes to it.
  EXPECT_EQ(Send(*talvik, {0xC5, 0x12, 0x35}), (Bytes{0x00}));
}

TEST_F(ControllerBoardTest, MeasuredValuesAndTheVersionIgnoreHostWrites) {
  auto talvik = Talvik();
  // Hold stops the simulation from moving the measured values, so a difference could only come
  // from the write.
  talvik->SetHold(true);
  const uint32_t coolerHigh = talvik->Register(1);
  Send(*talvik, {0xC4, 0x00, 1, 0x7F});
  Send(*talvik, {0xC4, 0x00, 14, 0x99});
  EXPECT_EQ(talvik->Register(1), coolerHigh);
  EXPECT_EQ(talvik->Register(14), 0x01u);
  auto medvale = Medvale();
  medvale->SetHold(true);
  const uint32_t base = medvale->Register(3);
  Send(*medvale, {0xC4, 0, 0, 0, 3, 0, 0, 0, 1});
  EXPECT_EQ(medvale->Register(3), base);
}

TEST_F(ControllerBoardTest, TheCoolerSettlesAtAReachableSetPoint) {
  for (bool medvale : {false, true}) {
    auto board = medvale ? Medvale() : Talvik();
    if (medvale) {
      // The set point is in thousandths of a degree, stored as a two's complement 32-bit value:
      // -15000 is -15.0.
      board->SetRegister(2, static_cast<uint32_t>(-15000));
    } else {
      // As a signed byte 0xF1 is 241 - 256 = -15.
      board->SetRegister(65, 0xF1);  // -15.0
      board->SetRegister(64, 0x00);
    }
    // On the second pass m_now is already 630000 further on, yet a new board must still start at
    // ambient.
    const double start = board->Reading().coolerC;
    EXPECT_NEAR(start, kvrxsim::ControllerBoard::kDefaultAmbientC, 0.01);
    m_now += 30000;
    const double halfway = board->Reading().coolerC;
    EXPECT_LT(halfway, start);
    EXPECT_GT(halfway, -15.0);
    m_now += 600000;
    const kvrxsim::ThermalReading r = board->Reading();
    EXPECT_NEAR(r.coolerC, -15.0, 0.01) << (medvale ? "Medvale" : "Talvik");
    EXPECT_GT(r.baseC, kvrxsim::ControllerBoard::kDefaultAmbientC);
    // A duty strictly between the limits shows the board is regulating, not running flat out.
    EXPECT_GT(r.dutyPercent, 0.0);
    EXPECT_LT(r.dutyPercent, 100.0);
  }
}

TEST_F(ControllerBoardTest, AnUnreachableSetPointRunsFullDutyAndTheFanMatters) {
  auto board = Talvik();
  // 0x9C is 156 - 256 = -100 as a signed byte.
  board->SetRegister(65, 0x9C);  // -100
  m_now += 600000;
  const kvrxsim::ThermalReading fanOn = board->Reading();
  EXPECT_EQ(fanOn.dutyPercent, 100.0);
  EXPECT_GT(fanOn.coolerC, -100.0);
  Send(*board, {0xC4, 0x00, 66, 0x00});  // fan off
  m_now += 600000;
  const kvrxsim::ThermalReading fanOff = board->Reading();
  // The set point is unchanged, so the warmer cooler comes from the fan alone.
  EXPECT_GT(fanOff.coolerC, fanOn.coolerC + 5.0);
  EXPECT_FALSE(fanOff.fanOn);
}

TEST_F(ControllerBoardTest, TheDutyOverrideReplacesTheRegulation) {
  auto board = Medvale();
  Send(*board, {0xC4, 0, 0, 0, 5, 0, 0, 0, 1});
  // Register 6 takes tenths of a percent, so 0xC8 = 200 is 20.0 %; the 1 in register 5 switches
  // the override on.
  Send(*board, {0xC4, 0, 0, 0, 6, 0, 0, 0x00, 0xC8});  // 20.0 %
  m_now += 600000;
  EXPECT_EQ(board->Register(15), 200u);
  const kvrxsim::ThermalReading r = board->Reading();
  EXPECT_TRUE(r.overrideOn);
  EXPECT_GT(r.coolerC, -10.0);  // 20 % does not reach the -10 set point
}

TEST_F(ControllerBoardTest, HeldValuesStayExactlyAsSet) {
  auto board = Talvik();
  board->SetHold(true);
  // Registers 3 and 2 form one signed value in 1/256 degree: 0xF6 is -10 and 0x80 adds 128/256,
  // giving -9.5.
  board->SetRegister(2, 0x80);
  board->SetRegister(3, 0xF6);
  m_now += 600000;
  EXPECT_EQ(board->Register(2), 0x80u);
  EXPECT_EQ(board->Register(3), 0xF6u);
  // -9.5 is exact in binary, so plain equality holds.
  EXPECT_EQ(board->Reading().baseC, -9.5);
}

}  // namespace
