// Camera gain, HDR and black level at the register level: the packets the
// camera object sends, the sensors' black-level encodings and the cases
// without gain tables.
#include <cstdint>
#include <vector>

#include "CFPGADevice.h"
#include "DeviceTestSupport.h"
#include "kavrixcore.h"

namespace {

FakeEvent Send(Bytes b) { return {FakeEvent::Send, std::move(b), 0}; }
FakeEvent Recv() { return {FakeEvent::Recv, {}, 4}; }
Bytes Write(uint8_t uiReg, uint32_t uiValue) {
  Bytes b{0x62, uiReg};
  const Bytes v = BE32(uiValue);
  b.insert(b.end(), v.begin(), v.end());
  return b;
}
std::vector<FakeEvent> Read(uint8_t uiReg) { return {Send({0x63, uiReg}), Recv()}; }

std::vector<FakeEvent> Join(std::initializer_list<std::vector<FakeEvent>> parts) {
  std::vector<FakeEvent> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The converters with the values worked by hand from their formulas.
TEST(BlackLevelConverters, EncodeAndDecode) {
  using F = CFPGADevice;
  struct Case {
    const char* pName;
    uint32_t (*pEncode)(uint32_t);
    uint32_t (*pDecode)(uint32_t);
    uint32_t uiValue, uiRegister;
  };
  const Case cases[] = {
      {"4040 1000", F::BlackLevelValueToRegister4040, F::BlackLevelRegisterToValue4040, 1000, 0x0DA8},
      {"4040 0 wraps", F::BlackLevelValueToRegister4040, F::BlackLevelRegisterToValue4040, 0, 0xFE80},
      {"4040 max", F::BlackLevelValueToRegister4040, F::BlackLevelRegisterToValue4040, 0x3FFF, 0xFDBF},
      {"2020FSI 1000", F::BlackLevelValueToRegister2020FSI, F::BlackLevelRegisterToValue2020FSI, 1000, 0x0DA8},
      {"2020BSI 1000", F::BlackLevelValueToRegister2020BSI, F::BlackLevelRegisterToValue2020BSI, 1000, 0x0F28},
      {"2020BSI 0 wraps", F::BlackLevelValueToRegister2020BSI, F::BlackLevelRegisterToValue2020BSI, 0, 0xFFA0},
      {"6060 identity", F::BlackLevelValueToRegister6060, F::BlackLevelRegisterToValue6060, 0x2345, 0x2345},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pName);
    EXPECT_EQ(c.pEncode(c.uiValue), c.uiRegister);
    EXPECT_EQ(c.pDecode(c.uiRegister), c.uiValue);
  }
  // Every 14-bit value survives the round trip of each encoding.
  for (uint32_t v = 0; v <= 0x3FFF; ++v) {
    ASSERT_EQ(F::BlackLevelRegisterToValue4040(F::BlackLevelValueToRegister4040(v) & 0xFFFF), v);
    ASSERT_EQ(F::BlackLevelRegisterToValue2020BSI(F::BlackLevelValueToRegister2020BSI(v) & 0xFFFF), v);
    uint32_t uiLow = 0, uiHigh = 0, uiBack = 0;
    F::BlackLevelValueToRegister400(v, uiLow, uiHigh);
    F::BlackLevelRegisterToValue400(uiLow, uiHigh, uiBack);
    ASSERT_EQ(uiBack, v);
  }
  uint32_t uiLow = 0, uiHigh = 0;
  F::BlackLevelValueToRegister400(0x1234, uiLow, uiHigh);
  EXPECT_EQ(uiLow, 0x34000000u);
  EXPECT_EQ(uiHigh, 0x12u);
}

class GainTest : public DeviceTest {
 protected:
  FakeCamDriver& Open(CQORCamDevice& cam, uint32_t uiType, bool bEngineering = false) {
    FakeCamDriver& fake = Next();
    CapRecord record;
    record.uiDeviceType = uiType;
    ScriptCamera(fake, record, 40);
    device_info_t info = UsbRecord();
    EXPECT_TRUE(bEngineering ? cam.OpenNewDeviceENG(&info, 0x101) : cam.OpenNewDevice(&info, 0x101));
    m_pLast->events.clear();
    return *m_pLast;
  }
};

// Outside HDR mode a low-gain index goes to both fields and is announced to
// the camera; the high-gain table alone is refused after one CONFIG read.
TEST_F(GainTest, SetGainIndexOnTheWire) {
  CQORCamDevice cam;
  FakeCamDriver& fake = Open(cam, 0x01004040);
  fake.regs[0x03] = 0xFFF03FFF;  // bits outside the field stay
  EXPECT_EQ(cam.SetGainIndex(KVRX_GAINTABLE_LOW, 25), 0);
  const auto expected = Join({Read(0x0A),
                              Read(0x03),
                              {Send(Write(0x03, 0xFFF03FFF | 0x64000))},
                              Read(0xA3),
                              {Send(Write(0xA3, 25u << 19))},
                              {Send({0x01, 0x19, 0x00, 0x00, 0x00, 0x19})}});
  EXPECT_EQ(fake.events, expected);

  fake.events.clear();
  EXPECT_EQ(cam.SetGainIndex(KVRX_GAINTABLE_HIGH, 3), -1);
  EXPECT_EQ(fake.events, Read(0x0A));

  // HDR on: the high-gain field alone, no announcement; an index of 64 or
  // more loses its high bits to the field.
  fake.regs[0x0A] = 0x8000000;
  fake.events.clear();
  EXPECT_EQ(cam.SetGainIndex(KVRX_GAINTABLE_HIGH, 64 + 5), 0);
  EXPECT_EQ(fake.events, Join({Read(0x0A), Read(0xA3), {Send(Write(0xA3, 5u << 19))}}));
  uint32_t uiIndex = 0;
  EXPECT_EQ(cam.GetGainIndex(KVRX_GAINTABLE_HIGH, &uiIndex), 0);
  EXPECT_EQ(uiIndex, 5u);
  EXPECT_EQ(cam.GetGainIndex(KVRX_GAINTABLE_LOW, &uiIndex), 0);
  EXPECT_EQ(uiIndex, 25u);

  // A failed CONFIG read is returned and nothing is written.
  fake.regSilent[0x0A] = true;
  const size_t uiWrites = fake.CountWrites();
  EXPECT_LT(cam.SetGainIndex(KVRX_GAINTABLE_LOW, 1), 0);
  EXPECT_EQ(fake.CountWrites(), uiWrites);
}

// An engineering connection makes no gain tables: no table to copy, and
// the index operations find no field.
TEST_F(GainTest, WithoutGainTables) {
  CQORCamDevice cam;
  FakeCamDriver& fake = Open(cam, 0x01004040, true);
  EXPECT_EQ(cam.GetGainSettingsNum(KVRX_GAINTABLE_LOW), 0u);
  EXPECT_EQ(cam.GetGainSettingsNum(static_cast<KVRXGAINTABLE>(2)), 0xFFFFFFFFu);
  gain_value_t table[4] = {};
  uint32_t uiCount = 4;
  EXPECT_EQ(cam.GetGainTable(KVRX_GAINTABLE_LOW, table, &uiCount), -1);
  EXPECT_EQ(uiCount, 4u);
  uiCount = 0;
  EXPECT_EQ(cam.GetGainTable(KVRX_GAINTABLE_LOW, table, &uiCount), -1);
  fake.regs[0x00] = 0xFFFFFFFF;
  uint32_t uiIndex = 7;
  EXPECT_EQ(cam.GetGainIndex(KVRX_GAINTABLE_LOW, &uiIndex), 0);
  EXPECT_EQ(uiIndex, 0u);
  const size_t uiWrites = fake.CountWrites();
  EXPECT_EQ(cam.SetGainIndex(KVRX_GAINTABLE_LOW, 3), 0);
  // Only the announcement goes out: the mask-0 update writes nothing.
  EXPECT_EQ(fake.CountWrites(), uiWrites);
}

TEST_F(GainTest, SamplesPerPixelOnlyTakesItsThreeValues) {
  CQORCamDevice cam;
  FakeCamDriver& fake = Open(cam, 0x01006060);
  // Negative values, which only a C caller can pass, are in the C program.
  for (const int iValue : {3, 4, 0x7FFFFFFF}) {
    EXPECT_EQ(cam.SetSamplesPerPixel(static_cast<KVRXCMS>(iValue)), -1) << iValue;
  }
  EXPECT_TRUE(fake.events.empty());
  fake.regs[0x3D] = 0xFFFFFFFC;
  EXPECT_EQ(cam.SetSamplesPerPixel(KVRX_CMS_1), 0);
  EXPECT_EQ(fake.regs[0x3D], 0xFFFFFFFDu);
}

// The GSENSE2020 encodes its black level by illumination side, read from
// CONFIG on every call.
TEST_F(GainTest, GSense2020BlackLevelFollowsTheIlluminationSide) {
  CQORCamDevice cam;
  FakeCamDriver& fake = Open(cam, 0x01002020);
  EXPECT_EQ(cam.SetBlackLevelAdjust(KVRX_BLACKADJUST_CHAN_LOW, 1000), 0);
  EXPECT_EQ((fake.regs[0x05] >> 5) & 0xFFFF, 0x0DA8u);
  fake.regs[0x0A] |= 0x20000000;
  EXPECT_EQ(cam.SetBlackLevelAdjust(KVRX_BLACKADJUST_CHAN_HIGH, 1000), 0);
  EXPECT_EQ((fake.regs[0x06] >> 3) & 0xFFFF, 0x0F28u);
  uint32_t uiValue = 0;
  EXPECT_EQ(cam.GetBlackLevelAdjust(KVRX_BLACKADJUST_CHAN_HIGH, &uiValue), 0);
  EXPECT_EQ(uiValue, 1000u);
  EXPECT_EQ(cam.SetBlackSunAdjust(KVRX_BLACKADJUST_CHAN_LOW, 3), -1);
}

}  // namespace
