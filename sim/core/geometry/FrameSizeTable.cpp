// Bytes per frame the simulated cameras send for a set of worked set-ups.
// Each value is worked out by hand from the readout rules of the sensors, with
// the models' facts: GSENSE400 2048 x 2048, 3 dummy pixels after each row,
// 156-byte meta-data block; GSENSE2020 2048 x 2048, 246 bytes; GSENSE4040
// 4096 x 4096, 8 dummy pixels, 384 bytes; GSENSE6060 6144 x 6144, 384 bytes;
// IMX183 5472 x 3648, 384 bytes; XTB 1024 x 1024, 156 bytes; Medvale MV3
// 1600 x 1200, 384 bytes.
#include <array>

#include "kvrxsim/Geometry.h"

namespace kvrxsim::geometry {
namespace {

// model, bits, x bin, y bin, HDR, high gain only, dummy pixels, pre and post
// reference rows, row offset, height (0: full), bytes.
constexpr std::array<FrameSizeCase, 39> kCases = {{
    // 12 x 2048 x 2048 / 8 = 6,291,456; dummy block 5 bytes (3 pixels at 12
    // bits) on 1,024 of the rows = 5,120.
    {"gsense400", 12, 1, 1, false, false, true, 0, 0, 0, 0, 6291456 + 5120 + 156},
    {"gsense400", 12, 1, 1, false, false, false, 0, 0, 0, 0, 6291456 + 156},
    {"gsense400", 12, 2, 2, false, false, true, 0, 0, 0, 0, (6291456 + 5120) / 4 + 156},
    {"gsense400", 12, 1, 1, true, false, true, 0, 0, 0, 0, (6291456 + 5120) * 2 + 156},
    {"gsense400", 12, 1, 1, true, true, true, 0, 0, 0, 0, 6291456 + 5120 + 156},
    {"gsense400", 16, 1, 1, false, false, false, 0, 0, 0, 0, 8388608 + 156},
    {"gsense400", 12, 2, 2, true, false, true, 0, 0, 0, 0, (6291456 + 5120) * 2 / 4 + 156},
    // 2,052 rows: 12 x 2048 x 2052 / 8 = 6,303,744; 5 x 1,026 = 5,130.
    {"gsense400", 12, 1, 1, false, false, true, 2, 2, 0, 0, 6303744 + 5130 + 156},
    // Rows 300 to 699: 12 x 2048 x 400 / 8 = 1,228,800; 5 x 200 = 1,000.
    {"gsense400", 12, 1, 1, false, false, true, 0, 0, 300, 400, 1228800 + 1000 + 156},

    {"gsense2020", 12, 1, 1, false, false, false, 0, 0, 0, 0, 6291456 + 246},
    {"gsense2020", 12, 1, 1, true, false, false, 0, 0, 0, 0, 6291456 * 2 + 246},
    {"gsense2020", 12, 1, 1, true, true, false, 0, 0, 0, 0, 6291456 + 246},
    {"gsense2020", 12, 2, 2, false, false, false, 0, 0, 0, 0, 6291456 / 4 + 246},
    {"gsense2020", 12, 2, 2, true, false, false, 0, 0, 0, 0, 6291456 / 4 * 2 + 246},
    {"gsense2020", 16, 1, 1, true, false, false, 0, 0, 0, 0, 8388608 * 2 + 246},
    // 6,291,456 / 9 = 699,050 (truncated).
    {"gsense2020", 12, 3, 3, false, false, false, 0, 0, 0, 0, 699050 + 246},
    // 2,054 rows: 12 x 2048 x 2054 / 8 = 6,309,888.
    {"gsense2020", 12, 1, 1, false, false, false, 2, 4, 0, 0, 6309888 + 246},

    // 12 x 4096 x 4096 / 8 = 25,165,824, sent twice unless high gain only.
    {"gsense4040", 12, 1, 1, false, false, false, 0, 0, 0, 0, 25165824 * 2 + 384},
    {"gsense4040", 12, 1, 1, false, true, false, 0, 0, 0, 0, 25165824 + 384},
    {"gsense4040", 12, 1, 1, true, false, false, 0, 0, 0, 0, 25165824 * 2 + 384},
    {"gsense4040", 12, 2, 2, false, false, false, 0, 0, 0, 0, 25165824 * 2 / 4 + 384},
    {"gsense4040", 12, 2, 4, false, false, false, 0, 0, 0, 0, 25165824 * 2 / 8 + 384},
    {"gsense4040", 12, 4, 4, false, false, false, 0, 0, 0, 0, 25165824 * 2 / 16 + 384},
    // Dummy block 12 bytes (8 pixels) on each of the 4,096 rows = 49,152.
    {"gsense4040", 12, 1, 1, false, false, true, 0, 0, 0, 0, (25165824 + 49152) * 2 + 384},
    {"gsense4040", 16, 1, 1, false, false, false, 0, 0, 0, 0, 33554432 * 2 + 384},

    // 16 x 6144 x 6144 / 8 = 75,497,472; at 12 bits 56,623,104.
    {"gsense6060", 16, 1, 1, false, false, false, 0, 0, 0, 0, 75497472 + 384},
    {"gsense6060", 16, 1, 1, true, false, false, 0, 0, 0, 0, 75497472 * 2 + 384},
    {"gsense6060", 16, 1, 1, true, true, false, 0, 0, 0, 0, 75497472 + 384},
    {"gsense6060", 12, 1, 1, false, false, false, 0, 0, 0, 0, 56623104 + 384},
    {"gsense6060", 16, 2, 2, true, false, false, 0, 0, 0, 0, 75497472 / 4 * 2 + 384},
    {"gsense6060", 16, 3, 3, false, false, false, 0, 0, 0, 0, 75497472 / 9 + 384},
    {"gsense6060", 12, 2, 2, false, false, false, 0, 0, 0, 0, 56623104 / 4 + 384},

    // 12 x 5472 x 3648 / 8 = 29,942,784; the HDR bit means nothing here.
    {"imx183", 12, 1, 1, false, false, false, 0, 0, 0, 0, 29942784 + 384},
    {"imx183", 12, 2, 2, false, false, false, 0, 0, 0, 0, 29942784 / 4 + 384},
    {"imx183", 12, 3, 3, false, false, false, 0, 0, 0, 0, 29942784 / 9 + 384},
    {"imx183", 12, 1, 1, true, false, false, 0, 0, 0, 0, 29942784 + 384},
    {"imx183", 16, 1, 1, false, false, false, 0, 0, 0, 0, 39923712 + 384},

    {"xtb", 16, 1, 1, false, false, false, 0, 0, 0, 0, 2097152 + 156},
    // 16 x 1600 x 1200 / 8 = 3,840,000.
    {"medvale", 16, 1, 1, false, false, false, 0, 0, 0, 0, 3840000 + 384},
}};

}  // namespace

std::span<const FrameSizeCase> FrameSizeTable() { return kCases; }

}  // namespace kvrxsim::geometry
