/*
 * Holds the fixed table of camera models the simulator can play, and looks one up by name. Each
 * row feeds CameraCore, which takes its power-on registers, store sizes and capability record from
 * it, and SimBus, which takes the serial prefix for default serials. The small binning arrays come
 * before the table because the rows refer to them. Everything is constant and lives as long as the
 * process, so the results can be kept and shared between threads without a lock.
 */
#include "kvrxsim/Models.h"

#include <array>

namespace kvrxsim {
namespace {

// Packs a binning pair into one word, x in the high half and y in the low half: Bin(2, 4) is
// 0x00020004. CameraCore sends these words to the host unchanged, so the layout is part of the
// protocol.
constexpr uint32_t Bin(uint32_t x, uint32_t y) { return x << 16 | y; }
constexpr uint32_t kBinningAll = 0xFFFFFFFFu;
// A depth of n bits is bit n - 1, so 12 bits is 0x0800, 16 bits is 0x8000, and a model with both
// carries 0x8800.
constexpr uint32_t kDepth12 = 1u << 11;
constexpr uint32_t kDepth16 = 1u << 15;

constexpr std::array<uint32_t, 2> kBinG400 = {Bin(1, 1), Bin(2, 2)};
// One entry with all bits set takes the place of a list of pairs, so a reader must test for it
// before splitting a word into x and y.
constexpr std::array<uint32_t, 1> kBinAll = {kBinningAll};
constexpr std::array<uint32_t, 4> kBinG4040 = {Bin(1, 1), Bin(2, 2), Bin(4, 4), Bin(2, 4)};
constexpr std::array<uint32_t, 6> kBinCcd = {Bin(1, 1), Bin(2, 2), Bin(4, 4), Bin(8, 8), Bin(1, 2), Bin(2, 1)};
constexpr std::array<uint32_t, 3> kBinImx183 = {Bin(1, 1), Bin(2, 2), Bin(3, 3)};
// With no entries, the capability record reports a binning table of 0 bytes and the table query
// answers with an empty reply.
constexpr std::array<uint32_t, 0> kBinNone = {};

// One row per model. Fields follow ModelInfo. The black-level, black-sun and
// gain-table words differ from each other and between models, so a host that
// takes one for another reads a wrong number.
constexpr std::array<ModelInfo, 10> kModels = {{
    {"gsense400", "Kavrix GSENSE400", "G400-", 0x0400, 0x0200,
     1, kDeviceTypeGSense400, 2048, 2048, kDepth12 | kDepth16, kBinG400,
     0x3FFF, 63, 8, 4, 10000, 0x00000003, true, true, 0, 0, 0, 156,
     {1, 11, 0, 200}, 0x00000010, 0, ControllerVariant::Talvik, 0x0102, 11, false, 4096},
    {"gsense2020", "Kavrix GSENSE2020", "G2020-", 0x2020, 0x0300,
     2, kDeviceTypeGSense2020, 2048, 2048, kDepth12 | kDepth16, kBinAll,
     0x7FFF, 127, 9, 5, 10000, 0x00000000, true, true, 0, 0, 0, 246,
     {1, 12, 0, 10}, 0x0000000F, 0x00000005, ControllerVariant::Talvik, 0x0103, 11, false, 4096},
    {"gsense4040", "Kavrix GSENSE4040", "G4040-", 0x4040, 0x0300,
     2, kDeviceTypeGSense4040, 4096, 4096, kDepth12 | kDepth16, kBinG4040,
     0x1FFFF, 255, 10, 6, 14000, 0x00000008, true, true, 0, 0, 0, 384,
     {1, 14, 2, 3}, 0x0000002A, 0, ControllerVariant::Talvik, 0x0104, 11, false, 4096},
    {"gsense6060", "Kavrix GSENSE6060", "G6060-", 0x6060, 0x0300,
     2, kDeviceTypeGSense6060, 6144, 6144, kDepth12 | kDepth16, kBinAll,
     0xFFFFF, 31, 11, 7, 20000, 0x00000000, true, true, 0, 0, 0, 384,
     {1, 15, 0, 1}, 0x00000005, 0x00000005, ControllerVariant::Talvik, 0x0104, 11, false, 4096},
    {"ccd230-42", "Kavrix Umbral CCD230-42", "C23042-", kUmbralProductId, 0x0300,
     2, kDeviceTypeCcd230_42, 2048, 2048, kDepth16, kBinCcd,
     0xFFFF, 0, 4, 2, 10000, 0x00000000, true, true, 0, 0, 0, 384,
     {2, 3, 0, 7}, 0x00000021, 0, ControllerVariant::Talvik, 0x0201, 15, false, 4096},
    {"ccd230-84", "Kavrix Umbral CCD230-84", "C23084-", kUmbralProductId, 0x0300,
     2, kDeviceTypeCcd230_84, 4096, 4096, kDepth16, kBinCcd,
     0xFFFE, 0, 5, 3, 10000, 0x00000000, true, true, 0, 0, 0, 384,
     {2, 3, 0, 7}, 0x00000021, 0, ControllerVariant::Talvik, 0x0201, 15, false, 4096},
    {"ccd4320", "Kavrix Umbral CCD4320", "C4320-", kUmbralProductId, 0x0300,
     2, kDeviceTypeCcd4320, 2048, 2048, kDepth16, kBinCcd,
     0xFFFD, 0, 6, 1, 10000, 0x00000000, true, true, 0, 0, 0, 384,
     {2, 3, 0, 7}, 0x00000021, 0, ControllerVariant::Talvik, 0x0201, 15, false, 4096},
    {"imx183", "Kavrix IMX183", "X183-", 0x0183, 0x0300,
     2, kDeviceTypeImx183, 5472, 3648, kDepth12 | kDepth16, kBinImx183,
     0xFF, 15, 12, 3, 10000, 0x00000000, true, false, 0, 0, 0, 384,
     {1, 12, 1, 0}, 0x00000007, 0, ControllerVariant::Talvik, 0x0102, 11, false, 4096},
    // The Umbral camera with its usual sensor.
    {"umbral", "Kavrix Umbral", "UMB-", kUmbralProductId, 0x0300,
     2, kDeviceTypeCcd230_84, 4096, 4096, kDepth16, kBinCcd,
     0xFFFE, 0, 5, 3, 10000, 0x00000000, true, true, 0, 0, 0, 384,
     {2, 3, 0, 7}, 0x00000021, 0, ControllerVariant::Talvik, 0x0201, 15, false, 4096},
    {"xtb", "Kavrix XTB", "XTB-", 0x0F1F, 0x0300,
     1, kDeviceTypeXtb, 1024, 1024, kDepth16, kBinNone,
     0x3FF, 7, 3, 2, 75, 0x00000000, false, false, 0, 0, 0, 156,
     {1, 10, 0, 0}, 0x00000003, 0, ControllerVariant::Talvik, 0x0101, 15, false, 4096},
}};

}  // namespace

// The span points straight into the static table, so it stays valid for the whole run and its
// order is the row order.
std::span<const ModelInfo> AllModels() { return kModels; }

// Matches the whole name, case included, and returns a pointer into the static table that the
// caller must not free. An unknown name gives nullptr. Several rows share one product id, so the
// name is what tells them apart.
const ModelInfo* FindModel(std::string_view name) {
  for (const ModelInfo& m : kModels) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

}  // namespace kvrxsim
