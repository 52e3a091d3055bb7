// The non-volatile storage a simulated camera leaves the factory with: the
// merge calibration block, read back over the wire and decoded by hand here.
#include <gtest/gtest.h>

#include "SimTestUtil.h"

namespace {

using namespace kvrxsim;
using simtest::BE32;
using simtest::Bytes;
using simtest::Cat;
using simtest::Host;
using simtest::LoadBE32;

// Reads a simulated camera's non-volatile store in bus packets and checks the merge calibration
// block at its start. The cameras come from PlugOpen with a one-entry device list, and the replies
// go through ReadNv and the big-endian loaders. One test compares header fields across models, one
// pins exact bytes for a single model, and one covers stores that hold no block.
class NvContentsTest : public simtest::SimDeviceTest {};

uint16_t LoadBE16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b.at(at) << 8 | b.at(at + 1)); }

// A failed exchange becomes an empty result, so a byte comparison fails and LoadBE16 throws
// through at() instead of reading past the end.
Bytes ReadNv(Host& host, uint32_t offset, uint32_t length) {
  return host.Exchange(Cat({{0x02, 0x12}, BE32(offset), BE32(length)}), length).value_or(Bytes());
}

TEST_F(NvContentsTest, EachModelCarriesItsOwnBlockInItsOwnStoreSize) {
  struct Case {
    const char* list;
    uint32_t size;
    uint16_t version;
    uint32_t defaultRatio1000;
    uint16_t counts[4];  // high-gain and low-gain figures, pair and default records
    uint32_t recordBytes[2];
  };
  constexpr Case kCases[] = {
      {"usb:gsense400", 2048, 1, 38500, {2, 3, 2, 1}, {16, 16}},
      {"usb:gsense2020", 4096, 2, 41250, {2, 3, 1, 1}, {16, 20}},
      {"usb:gsense4040", 8192, 3, 42000, {2, 4, 2, 1}, {24, 24}},
      {"usb:gsense6060", 16384, 4, 14500, {4, 4, 2, 1}, {26, 26}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.list);
    Host host(PlugOpen(c.list));
    // The store size is the second word of the eight-byte reply. Eight zero bytes stand in for a
    // failed exchange, so the size reads as 0 and the check fails without throwing.
    EXPECT_EQ(LoadBE32(host.Exchange({0x02, 0x10}, 8).value_or(Bytes(8, 0)), 4), c.size);
    const Bytes head = ReadNv(host, 0, 256);
    EXPECT_EQ(LoadBE32(head, 0), 0x4D657461u);
    const uint16_t length = LoadBE16(head, 4);
    EXPECT_EQ(LoadBE16(head, 6), c.version);
    EXPECT_EQ(LoadBE32(head, 16), c.defaultRatio1000);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(LoadBE16(head, 24 + 2 * i), c.counts[i]);
    // The block is a 32-byte header, six bytes per figure, then the pair and default records. For
    // gsense4040 that is 32 + 6 * (2 + 4) + 2 * 24 + 1 * 24 = 140.
    const uint32_t expected =
        32 + 6u * (c.counts[0] + c.counts[1]) + c.counts[2] * c.recordBytes[0] + c.counts[3] * c.recordBytes[1];
    EXPECT_EQ(length, expected);
    // Erased behind the block.
    EXPECT_EQ(head.at(length), 0xFF);
  }
}

TEST_F(NvContentsTest, GSense4040BlockBytes) {
  Host host(PlugOpen("usb:gsense4040"));
  const Bytes b = ReadNv(host, 0, 140);
  // Figures: high-gain 62 -> 0.8406, 49 -> 9.875; low-gain 25 -> 19.375 first.
  EXPECT_EQ(Bytes(b.begin() + 32, b.begin() + 50),
            (Bytes{0, 62, 0, 0, 0x20, 0xD6, 0, 49, 0, 0x01, 0x81, 0xBE, 0, 25, 0, 0x02, 0xF4, 0xD6}));
  // First gain-pair record (version 3): aux 15700, 15600, HDR 62, LDR 25,
  // ratio 23.050, -9.00 C / 4820, 7.00 C / 5020, 23.00 C / 5220.
  const size_t pair = 32 + 6 * 6;
  // Temperatures are signed hundredths of a degree: 0xFC7C is -900, or -9.00 C. The ratio is in
  // thousandths: 0x5A0A is 23050.
  EXPECT_EQ(Bytes(b.begin() + static_cast<std::ptrdiff_t>(pair), b.begin() + static_cast<std::ptrdiff_t>(pair + 24)),
            (Bytes{0x3D, 0x54, 0x3C, 0xF0, 0,    62,   0,    25,   0,    0,    0x5A, 0x0A,
                   0xFC, 0x7C, 0x12, 0xD4, 0x02, 0xBC, 0x13, 0x9C, 0x08, 0xFC, 0x14, 0x64}));
}

TEST_F(NvContentsTest, ModelsWithoutCalibrationAndTheErasedOption) {
  for (const char* list : {"usb:imx183", "usb:gsense4040,nvblock=0"}) {
    SCOPED_TRACE(list);
    Host host(PlugOpen(list));
    EXPECT_EQ(ReadNv(host, 0, 8), Bytes(8, 0xFF));
  }
  Host host(PlugOpen("usb:imx183"));
  EXPECT_EQ(LoadBE32(host.Exchange({0x02, 0x10}, 8).value_or(Bytes(8, 0)), 4), 1024u);
}

}  // namespace
