// The binary configuration image, built here by hand from its byte layout:
// it reads to the values it holds and writes back byte-identical; the
// simulated camera's own reader agrees on its size.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ConfigImage.h"
#include "kvrxsim/ConfigImage.h"

namespace {

using Bytes = std::vector<uint8_t>;
using namespace qelt::cfg;

void Be(Bytes& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}
void Text(Bytes& out, const std::string& s) { out.insert(out.end(), s.begin(), s.end()); }
void Reg(Bytes& out, uint32_t dev, uint32_t reg, uint32_t value, uint32_t mask) {
  Be(out, dev);
  Be(out, reg);
  Be(out, value);
  Be(out, mask);
}

// Modes: "1x1" with one entry and "2x2 HDR" with two; Startup: two entries;
// DeviceInfo: type, serial, USBP, PRNM, CMPW, two CBIN and an unknown tag.
Bytes HandBuiltImage() {
  Bytes modes;
  modes.push_back(3);
  Be(modes, 1);
  Be(modes, 16);
  Text(modes, "1x1");
  Reg(modes, 0x31, 0x1A, 5, 0xFFFFFFFF);
  modes.push_back(7);
  Be(modes, 2);
  Be(modes, 32);
  Text(modes, "2x2 HDR");
  Reg(modes, 0x31, 0x31, 0x00020002, 0xFFFFFFFF);
  Reg(modes, 0x62, 0x40, 0x80, 0xFF);

  Bytes startup;
  Reg(startup, 0x31, 0x09, 0x12345678, 0x0000FF00);
  Reg(startup, 98, 2, 0xFFFFFFF6, 0xFFFFFFFF);

  Bytes info;
  Be(info, 0x01004040);
  Be(info, 6);
  Text(info, "QX4040");
  Text(info, "USBP"), Be(info, 4), Be(info, 0x1234);
  Text(info, "PRNM"), Be(info, 5), Text(info, "Kelpy");
  Text(info, "CMPW"), Be(info, 4), Be(info, 4096);
  Text(info, "CBIN"), Be(info, 4), Be(info, 0x00010001);
  Text(info, "CBIN"), Be(info, 4), Be(info, 0x00020002);
  Text(info, "ZZZZ"), Be(info, 3), Text(info, "abc");

  Bytes image;
  Text(image, "KVRX");
  Be(image, 3);
  Be(image, static_cast<uint32_t>(3 * 12 + modes.size() + startup.size() + info.size()));
  Be(image, 0), Be(image, 2), Be(image, static_cast<uint32_t>(modes.size()));
  image.insert(image.end(), modes.begin(), modes.end());
  Be(image, 1), Be(image, 2), Be(image, static_cast<uint32_t>(startup.size()));
  image.insert(image.end(), startup.begin(), startup.end());
  Be(image, 2), Be(image, 7), Be(image, static_cast<uint32_t>(info.size()));
  image.insert(image.end(), info.begin(), info.end());
  return image;
}

TEST(ConfigImageTest, HandBuiltImageReadsToItsValuesAndWritesBackIdentically) {
  const Bytes bytes = HandBuiltImage();
  const auto image = ConfigImage::Parse(bytes);
  ASSERT_TRUE(image);
  ASSERT_EQ(image->Sections().size(), 3u);
  EXPECT_EQ(image->Serialize(), bytes);

  const auto modes = DecodeModes(image->Sections()[0]);
  ASSERT_TRUE(modes);
  ASSERT_EQ(modes->size(), 2u);
  EXPECT_EQ((*modes)[0].name, "1x1");
  ASSERT_EQ((*modes)[0].registers.size(), 1u);
  EXPECT_EQ((*modes)[0].registers[0].uiRegister, 0x1Au);
  EXPECT_EQ((*modes)[0].registers[0].uiValue, 5u);
  EXPECT_EQ((*modes)[1].name, "2x2 HDR");
  ASSERT_EQ((*modes)[1].registers.size(), 2u);
  EXPECT_EQ((*modes)[1].registers[1].uiDeviceId, 0x62u);
  EXPECT_EQ((*modes)[1].registers[1].uiMask, 0xFFu);

  const auto startup = DecodeRegisters(image->Sections()[1]);
  ASSERT_TRUE(startup);
  ASSERT_EQ(startup->size(), 2u);
  EXPECT_EQ((*startup)[0].uiValue, 0x12345678u);
  EXPECT_EQ((*startup)[0].uiMask, 0x0000FF00u);
  EXPECT_EQ((*startup)[1].uiDeviceId, 98u);

  const auto info = DecodeDeviceInfo(image->Sections()[2]);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->uiDeviceType, 0x01004040u);
  EXPECT_EQ(info->serial, "QX4040");
  ASSERT_EQ(info->items.size(), 6u);
  EXPECT_EQ(FindTag(info->items[0].uiTag)->eFact, DeviceFact::UsbProductId);
  EXPECT_EQ(ItemNumber(info->items[0]), 0x1234u);
  EXPECT_EQ(std::string(info->items[1].value.begin(), info->items[1].value.end()), "Kelpy");
  EXPECT_EQ(ItemNumber(info->items[2]), 4096u);
  EXPECT_EQ(ItemNumber(info->items[3]), 0x00010001u);
  EXPECT_EQ(ItemNumber(info->items[4]), 0x00020002u);
  EXPECT_EQ(FindTag(info->items[5].uiTag), nullptr);  // kept, skipped by its length

  // Encoding the decoded payloads gives the same sections again.
  ConfigImage rebuilt;
  rebuilt.Sections().push_back(*EncodeModes(*modes));
  rebuilt.Sections().push_back(EncodeRegisters(*startup));
  rebuilt.Sections().push_back(*EncodeDeviceInfo(*info));
  EXPECT_EQ(rebuilt.Serialize(), bytes);

  // The camera's reader of its store agrees.
  Bytes stored = bytes;
  stored.resize(0x8000, 0xFF);
  const auto sections = kvrxsim::config::ReadSections(stored);
  ASSERT_TRUE(sections);
  ASSERT_EQ(sections->size(), 3u);
  EXPECT_EQ((*sections)[2].items, 7u);
  EXPECT_EQ(kvrxsim::config::ImageBytes(stored), bytes.size());
}

TEST(ConfigImageTest, OneStartupSectionOfTwoEntriesIsFiftySixBytes) {
  ConfigImage image;
  image.Sections().push_back(EncodeRegisters({{0x31, 1, 2, 3}, {0x62, 4, 5, 6}}));
  const Bytes bytes = image.Serialize();
  ASSERT_EQ(bytes.size(), 56u);
  const Bytes head{0x4B, 0x56, 0x52, 0x58, 0, 0, 0, 1, 0, 0, 0, 0x2C, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0x20};
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 24), head);
}

TEST(ConfigImageTest, MalformedImagesAndPayloadsAreRefused) {
  const Bytes good = HandBuiltImage();
  auto with = [&](auto edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  const Bytes cases[] = {
      with([](Bytes& b) { b.push_back(0); }),                   // one byte past 12 + total
      with([](Bytes& b) { b.resize(b.size() - 1); }),           // one byte short
      with([](Bytes& b) { b[0] = 'Q'; }),                       // magic
      with([](Bytes& b) { b[7] = 4; }),                         // more sections than bytes
      with([](Bytes& b) { b[7] = 2; }),                         // fewer sections than the total
      with([](Bytes& b) { b[20] = 0xFF; }),                     // payload length past the end
      Bytes{'K', 'V', 'R', 'X', 0, 0, 0x04, 0x01, 0, 0, 0, 0},  // more than 1,024 sections
      Bytes{'K', 'V', 'R'},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_FALSE(ConfigImage::Parse(cases[i])) << i;
    // The camera's store goes on past its image: only the host holds a file to its length.
    if (i != 0) {
      EXPECT_FALSE(kvrxsim::config::ImageBytes(cases[i])) << i;
    }
  }

  auto image = *ConfigImage::Parse(good);
  ConfigSection modes = image.Sections()[0];
  modes.uiItems = 3;  // one mode more than the payload holds
  EXPECT_FALSE(DecodeModes(modes));
  modes = image.Sections()[0];
  modes.payload[0] = 0;  // empty name
  EXPECT_FALSE(DecodeModes(modes));
  modes = image.Sections()[0];
  modes.payload[8] = 0x20;  // register bytes disagree with the count
  EXPECT_FALSE(DecodeModes(modes));
  modes = image.Sections()[0];
  modes.payload[4] = 0x10;  // a huge register count
  modes.payload[8] = 0x00;
  EXPECT_FALSE(DecodeModes(modes));
  ConfigSection startup = image.Sections()[1];
  startup.uiItems = 0x40000000;
  EXPECT_FALSE(DecodeRegisters(startup));
  ConfigSection info = image.Sections()[2];
  info.payload[7] = 25;  // serial longer than 24
  EXPECT_FALSE(DecodeDeviceInfo(info));
  info = image.Sections()[2];
  info.payload.resize(info.payload.size() - 1);  // last item cut
  EXPECT_FALSE(DecodeDeviceInfo(info));
  EXPECT_FALSE(EncodeModes({{std::string(256, 'm'), {}}}));
  EXPECT_FALSE(EncodeDeviceInfo({0, std::string(25, 's'), {}}));
}

TEST(ConfigImageTest, TagTableDrivesBothDirections) {
  for (const TagInfo& tag : kDeviceInfoTags) {
    EXPECT_EQ(FindTag(tag.uiTag), &tag);
    EXPECT_EQ(FindFact(tag.eFact), &tag);
    EXPECT_EQ(tag.key.back(), '=');
  }
  EXPECT_EQ(MakeTag("CBIN"), 0x4342494Eu);
  EXPECT_EQ(FindFact(DeviceFact::RowDummyPixels)->eBase, ValueBase::Hex);
  EXPECT_EQ(FindFact(DeviceFact::BlackLevelMax)->eBase, ValueBase::Decimal);
}

}  // namespace
