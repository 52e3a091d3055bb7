// The vendor library layer through its fifteen calls, against simulated VQ
// cameras on the bus.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "Clock.h"
#include "kvrxsim/SimBus.h"
#include "kvrxsim/SimVqCamera.h"
#include "pxl/PxLAPI40.h"

namespace {

using Bytes = std::vector<uint8_t>;
using kvrxsim::VqCall;

// The top byte is widened to uint32_t before its shift: as a plain int, a byte of 0x80 or more
// shifted by 24 would reach the sign bit. The lower three bytes fit in an int as they are.
uint32_t LE32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (uint32_t{p[3]} << 24); }
float F32(const uint8_t* p) {
  const uint32_t u = LE32(p);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
// Low byte first whatever the host's byte order, so 0x8005 becomes 05 80 00 00. p needs room for
// four bytes.
void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void PutF32(uint8_t* p, float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  PutLE32(p, u);
}
// Builds a packet from 32-bit little-endian words. A payload of another size is appended by the
// caller, which then pads the packet to a multiple of four bytes.
Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes b(words.size() * 4);
  size_t i = 0;
  for (uint32_t w : words) PutLE32(b.data() + 4 * i++, w);
  return b;
}
// Controller register numbers and values travel high byte first inside packets whose header words
// are little-endian, so they are built here and not with Words. Register 14 becomes 00 00 00 0E.
Bytes BE32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
// strnlen stops at the field's size, so a field filled to its last byte with no terminator is
// still read within bounds.
std::string Text(const uint8_t* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), n));
}

// Unpacks a frame as the VQ converters' formulas read it, independently of the
// camera's packer: 5 bytes give 4 10-bit pixels, 3 bytes 2 12-bit pixels.
std::vector<uint16_t> Unpack(const Bytes& src, uint32_t bits, size_t pixels) {
  // The pixel count ends the loop, not the end of src. In the 8-bit and 16-bit branches a short
  // source throws through at(), which fails the test.
  std::vector<uint16_t> out;
  size_t i = 0;
  while (out.size() < pixels) {
    if (bits == 8) {
      out.push_back(src.at(i++));
    } else if (bits == 16) {
      out.push_back(static_cast<uint16_t>(src.at(i) | (src.at(i + 1) << 8)));
      i += 2;
    } else if (bits == 12) {
      // An odd count leaves one pixel in the last group, which needs two bytes and not three: 15
      // pixels are 180 bits, or 23 bytes, so seven full groups take 21 and the last has 2. The
      // absent third byte then reads as 0, and the check on out.size() drops the second pixel it
      // would have belonged to.
      const uint8_t b0 = src.at(i), b1 = src.at(i + 1), b2 = i + 2 < src.size() ? src[i + 2] : 0;
      out.push_back(static_cast<uint16_t>((b0 << 4) | (b1 >> 4)));
      if (out.size() < pixels) out.push_back(static_cast<uint16_t>(((b1 & 0x0F) << 8) | b2));
      i += 3;
    } else {
      // Bytes past the end read as 0, since the last group may be cut short. With 15 pixels in 19
      // bytes, three groups use 15 bytes and 12 pixels; the remaining 4 bytes hold the last 3
      // pixels, and the push loop stops before the fourth.
      uint8_t b[5] = {};
      for (int k = 0; k < 5; ++k) b[k] = i + k < src.size() ? src[i + k] : 0;
      // Pixels are packed high bits first, each taking two bits more from its second byte than the
      // one before: 8+2, 6+4, 4+6, then 2+8. Bytes FF C0 therefore start with pixel 0x3FF.
      const uint16_t p[4] = {static_cast<uint16_t>((b[0] << 2) | (b[1] >> 6)),
                             static_cast<uint16_t>(((b[1] & 0x3F) << 4) | (b[2] >> 4)),
                             static_cast<uint16_t>(((b[2] & 0x0F) << 6) | (b[3] >> 2)),
                             static_cast<uint16_t>(((b[3] & 0x03) << 8) | b[4])};
      for (int k = 0; k < 4 && out.size() < pixels; ++k) out.push_back(p[k]);
      i += 5;
    }
  }
  return out;
}

// Gives each test a virtual clock and a bus holding two simulated cameras, serial 1234 (imx183)
// and 5678 (imx420). Tests act through the PxL calls and check the outcome on the simulator
// objects behind them. Handles from Open are collected so that TearDown can close them before the
// cameras leave the bus.
class PxlApi : public ::testing::Test {
 protected:
  // Two tests also call this by hand for each round of a loop, after googletest has already run it
  // once. Clearing the bus before loading makes that work: the earlier cameras go, and both
  // pointers are taken again from the new list.
  void SetUp() override {
    m_clock.SetRealWaitSlice(std::chrono::milliseconds(2));
    uint32_t n = 0;
    PxLGetNumberCamerasEx(&n);  // the layer's bus comes up with its clock hooks
    Bus().Clear();
    Bus().SetLogHook([](const std::string&) {});
    ASSERT_EQ(2u, Bus().LoadFromList("vq:imx183:SB183A,module=1234;vq:imx420:SB420B,module=5678", {}));
    // The cameras come in the order of the list string, so index 0 is the 183 and index 1 the 420.
    m_cam183 = Bus().VqCameras().at(0);
    m_cam420 = Bus().VqCameras().at(1);
  }
  // Results are ignored because a test may already have closed a handle, in which case the call
  // just returns an error. Handles are closed first, while their cameras are still on the bus.
  void TearDown() override {
    for (PXL_HANDLE h : m_handles) PxLUninitialize(h);
    Bus().Clear();
    Bus().SetLogHook({});
  }
  static kvrxsim::SimBus& Bus() { return kvrxsim::SimBus::Instance(); }

  // Uses EXPECT since an ASSERT cannot return from a function that gives back a value. After a
  // failed open the caller therefore goes on with whatever handle was left, and the calls that
  // follow fail too.
  PXL_HANDLE Open(uint32_t serial) {
    PXL_HANDLE h = PXL_INVALID_HANDLE;
    EXPECT_EQ(PXL_OK, PxLInitialize(serial, &h));
    m_handles.push_back(h);
    return h;
  }
  // The value count sent to the camera is the length of the braced list, so a call with too few or
  // too many values is written just by changing the list.
  static int32_t Set(PXL_HANDLE h, uint32_t id, std::vector<float> v, uint32_t flags = FEATURE_FLAG_MANUAL) {
    return PxLSetFeature(h, id, flags, static_cast<uint32_t>(v.size()), v.data());
  }
  // select fills the front of the buffer before the call, which is how a GPIO read names its pin;
  // it may hold at most eight values. The call turns count from the room offered into the number
  // of values, and the result is cut to that. A failed read gives an empty vector, which callers
  // test for.
  static std::vector<float> Get(PXL_HANDLE h, uint32_t id, std::vector<float> select = {}) {
    uint32_t flags = 0;
    std::vector<float> v(8, 0.0f);
    std::copy(select.begin(), select.end(), v.begin());
    uint32_t count = 8;
    if (PxLGetFeature(h, id, &flags, &count, v.data()) != PXL_OK) return {};
    v.resize(count);
    return v;
  }
  // Writes the size word before each call, because the call checks it. A room of 0 stands for the
  // whole vector, so a buffer of zero bytes cannot be requested here; tests that want one call
  // PxLGetNextFrame directly. desc must have PXL_FRAME_DESC_SIZE bytes.
  static int32_t NextFrame(PXL_HANDLE h, Bytes* frame, uint8_t* desc, uint32_t room = 0) {
    PutLE32(desc, PXL_FRAME_DESC_SIZE);
    if (room == 0) room = static_cast<uint32_t>(frame->size());
    return PxLGetNextFrame(h, room, frame->data(), desc);
  }

  // Must stay above m_scoped, which is built from it: members are constructed in declaration order
  // and destroyed in reverse, so the clock outlives the scope that refers to it.
  kvrx::VirtualClock m_clock;
  kvrx::ScopedClock m_scoped{m_clock};
  // Shared ownership keeps a camera object readable after it is unplugged or closed, so tests can
  // still look at its trace and registers.
  std::shared_ptr<kvrxsim::SimVqCamera> m_cam183, m_cam420;
  std::vector<PXL_HANDLE> m_handles;
};

TEST_F(PxlApi, ListsAndDescribesEachCamera) {
  uint32_t count = 0;
  ASSERT_EQ(PXL_OK, PxLGetNumberCamerasEx(&count));
  EXPECT_EQ(2u, count);
  uint32_t serials[4] = {};
  count = 1;  // room for one: only one written
  ASSERT_EQ(PXL_OK, PxLGetNumberCameras(serials, &count));
  EXPECT_EQ(1u, count);
  EXPECT_EQ(1234u, serials[0]);
  count = 4;
  ASSERT_EQ(PXL_OK, PxLGetNumberCameras(serials, &count));
  ASSERT_EQ(2u, count);
  EXPECT_EQ(5678u, serials[1]);

  PXL_HANDLE h = PXL_INVALID_HANDLE;
  // A serial that is not on the bus must leave the caller's handle as it was, not merely return an
  // error.
  EXPECT_EQ(PXL_ERR_NO_CAMERA, PxLInitialize(999, &h));
  EXPECT_EQ(PXL_INVALID_HANDLE, h);
  struct Row {
    uint32_t serial;
    const char* name;
    const char* serialText;
    const char* firmware;
  };
  // The second row opens with serial 0 and must get camera 1234, at a time when 5678 is already
  // open from the first row.
  for (const Row& row : {Row{5678, "ZUTE VQ 420", "5678", "2.3.1.4"}, Row{0, "ZUTE VQ 183", "1234", "2.1.0.7"}}) {
    SCOPED_TRACE(row.name);
    h = Open(row.serial);
    uint8_t info[PXL_CAMERA_INFO_SIZE];
    // The 0xEE fill makes the check on the last byte meaningful: it can be zero only if the call
    // wrote the block to its end.
    std::memset(info, 0xEE, sizeof info);
    ASSERT_EQ(PXL_OK, PxLGetCameraInfo(h, info));
    EXPECT_EQ(row.name, Text(info + PXL_INFO_CAMERA_NAME, PXL_INFO_CAMERA_NAME_SIZE));
    EXPECT_EQ(row.serialText, Text(info + PXL_INFO_SERIAL, PXL_INFO_SERIAL_SIZE));
    EXPECT_EQ(row.firmware, Text(info + PXL_INFO_FIRMWARE, PXL_INFO_FIRMWARE_SIZE));
    EXPECT_EQ(0, info[PXL_CAMERA_INFO_SIZE - 1]);
  }
  EXPECT_EQ(PXL_ERR_INVALID_ARGUMENT, PxLGetCameraInfo(h, nullptr));
  EXPECT_EQ(PXL_ERR_INVALID_HANDLE, PxLGetCameraInfo(987654, std::vector<uint8_t>(723).data()));
}

TEST_F(PxlApi, FeatureDescriptionsGiveEachModelsLimits) {
  struct Row {
    std::shared_ptr<kvrxsim::SimVqCamera>* camera;
    uint32_t serial;
    float width, height;
    uint32_t bin_params;
  };
  for (const Row& row : {Row{&m_cam183, 1234, 5472, 3648, 2}, Row{&m_cam420, 5678, 3208, 2200, 4}}) {
    const PXL_HANDLE h = Open(row.serial);
    uint32_t size = 0;
    // A null buffer asks for the size alone. The size one byte short is then refused, with the
    // full size handed back in the same variable, so a caller can allocate and retry.
    ASSERT_EQ(PXL_OK, PxLGetCameraFeatures(h, FEATURE_ALL, nullptr, &size));
    Bytes block(size);
    uint32_t small = size - 1;
    EXPECT_EQ(PXL_ERR_BUFFER_TOO_SMALL, PxLGetCameraFeatures(h, FEATURE_ALL, block.data(), &small));
    EXPECT_EQ(size, small);
    ASSERT_EQ(PXL_OK, PxLGetCameraFeatures(h, FEATURE_ALL, block.data(), &size));
    // Collects the minimum and maximum of each parameter under its feature id. The walk steps by
    // each description's own length: length at 0, id at 4, flags at 8, parameter count at 12, then
    // pairs of floats from 16. A two-parameter feature thus covers 32 bytes.
    std::map<uint32_t, std::vector<std::pair<float, float>>> limits;
    const uint32_t n = LE32(block.data());
    size_t at = PXL_FEATURE_BLOCK_HEADER;
    for (uint32_t i = 0; i < n; ++i) {
      const uint32_t len = LE32(&block.at(at));
      const uint32_t params = LE32(&block.at(at + 12));
      ASSERT_EQ(PXL_FEATURE_DESC_HEADER + PXL_FEATURE_PARAM_SIZE * params, len);
      ASSERT_NE(0u, LE32(&block.at(at + 8)) & FEATURE_FLAG_PRESENCE);
      auto& l = limits[LE32(&block.at(at + 4))];
      for (uint32_t p = 0; p < params; ++p)
        l.emplace_back(F32(&block.at(at + 16 + 8 * p)), F32(&block.at(at + 20 + 8 * p)));
      at += len;
    }
    // The walk must end exactly on the reported size, which rules out trailing bytes and a wrong
    // length in any description.
    EXPECT_EQ(size, at);
    // The map iterates in ascending order, so the expected ids must be listed sorted. The
    // comparison is exact: a new feature in the simulated camera has to be added here.
    EXPECT_EQ((std::vector<uint32_t>{7, 8, 11, 12, 17, 18, 19, 20, 21, 22, 35, 38}), [&] {
      std::vector<uint32_t> ids;
      for (const auto& [id, l] : limits) ids.push_back(id);
      return ids;
    }());
    EXPECT_FLOAT_EQ(10e-6f, limits[FEATURE_EXPOSURE][0].first);
    EXPECT_FLOAT_EQ(60.0f, limits[FEATURE_EXPOSURE][0].second);
    EXPECT_FLOAT_EQ(24.0f, limits[FEATURE_GAIN][0].second);
    EXPECT_FLOAT_EQ(row.width, limits[FEATURE_ROI][2].second);
    EXPECT_FLOAT_EQ(row.height, limits[FEATURE_ROI][3].second);
    // The 183 takes two addressing values, one factor for both directions, while the 420 takes
    // four, with separate horizontal and vertical factors in the third and fourth.
    EXPECT_EQ(row.bin_params, limits[FEATURE_PIXEL_ADDRESSING].size());
    // Only the range that must be covered is fixed here, from one frame a minute to 1000 a second;
    // the camera may offer more at either end.
    EXPECT_LE(limits[FEATURE_FRAME_RATE][0].first, 1.0f / 60.0f);
    EXPECT_GE(limits[FEATURE_FRAME_RATE][0].second, 1000.0f);

    // One feature: its description alone; an id the camera lacks: no parameters.
    Bytes one(64);
    size = 64;
    ASSERT_EQ(PXL_OK, PxLGetCameraFeatures(h, FEATURE_GAIN, one.data(), &size));
    EXPECT_EQ(1u, LE32(one.data()));
    EXPECT_EQ(FEATURE_GAIN, LE32(one.data() + 8));
    size = 64;
    ASSERT_EQ(PXL_OK, PxLGetCameraFeatures(h, 40, one.data(), &size));
    // Offset 12 is the flags word: 4 bytes of block header, then 8 into the description. Zero
    // means that not even the presence flag is set. An id the camera lacks is thus described as
    // absent, while 64, checked next, is refused as an argument.
    EXPECT_EQ(0u, LE32(one.data() + 12));
    EXPECT_EQ(PXL_ERR_INVALID_ARGUMENT, PxLGetCameraFeatures(h, 64, one.data(), &size));
  }
}

TEST_F(PxlApi, FeaturesTakeWhatTheCameraOffersAndRefuseTheRestUnchanged) {
  const PXL_HANDLE h183 = Open(1234);
  const PXL_HANDLE h420 = Open(5678);
  // Gain in 0.1 dB steps reads back as its nearest step; the open's five-value write is taken.
  ASSERT_EQ(PXL_OK, Set(h183, FEATURE_GAIN, {7.04f}));
  EXPECT_FLOAT_EQ(7.0f, Get(h183, FEATURE_GAIN).at(0));
  ASSERT_EQ(PXL_OK, Set(h183, FEATURE_GAIN, {14.0f, 3.0f, 0.0f, 0.0f, 1.0f}));
  EXPECT_EQ((std::vector<float>{14, 3, 0, 0, 1}), Get(h183, FEATURE_GAIN));
  struct Refused {
    PXL_HANDLE* h;
    uint32_t id;
    std::vector<float> values;
  };
  // The table holds pointers to non-const handles, so it needs these copies of the const ones.
  PXL_HANDLE a = h183, b = h420;
  const std::vector<Refused> refused = {
      {&a, FEATURE_EXPOSURE, {5e-6f}},
      {&a, FEATURE_EXPOSURE, {61.0f}},
      {&a, FEATURE_GAIN, {24.5f}},
      {&a, FEATURE_GAIN, {NAN}},
      {&a, FEATURE_PIXEL_FORMAT, {2}},
      {&a, FEATURE_PIXEL_FORMAT, {26}},
      {&a, FEATURE_PIXEL_ADDRESSING, {5, 2}},
      {&a, FEATURE_PIXEL_ADDRESSING, {2, 2, 2, 2}},
      {&b, FEATURE_PIXEL_ADDRESSING, {1, 2, 5, 1}},
      {&a, FEATURE_ROI, {8, 0, 5472, 3648}},
      {&a, FEATURE_SENSOR_TEMPERATURE, {20}},
      {&a, FEATURE_ACTUAL_FRAME_RATE, {5}},
      {&a, 40, {1}},
      {&a, FEATURE_HDR_MODE, {3}},
  };
  // Any negative code counts as a refusal; the point is that the value read before and after is
  // the same. For id 40 both reads fail and give empty vectors, which also compare equal. The ROI
  // row fails on its sum, not on a single value: 8 + 5472 goes past the sensor's width of 5472.
  for (const auto& r : refused) {
    SCOPED_TRACE(r.id);
    const auto before = Get(*r.h, r.id);
    EXPECT_GT(0, Set(*r.h, r.id, r.values));
    EXPECT_EQ(before, Get(*r.h, r.id));
  }
  for (float format : {0.0f, 1.0f, 3.0f, 20.0f, 25.0f}) {
    EXPECT_EQ(PXL_OK, Set(h183, FEATURE_PIXEL_FORMAT, {format}));
    EXPECT_EQ(format, Get(h183, FEATURE_PIXEL_FORMAT).at(0));
  }
  ASSERT_EQ(PXL_OK, Set(h420, FEATURE_PIXEL_ADDRESSING, {1, 2, 2, 3}));
  EXPECT_EQ((std::vector<float>{1, 2, 2, 3}), Get(h420, FEATURE_PIXEL_ADDRESSING));

  // Frame rate off (flag 16, value 1000): the exposure alone sets the pace;
  // manual: the slower of the two. A 60 s exposure at 1/60 frames per second.
  ASSERT_EQ(PXL_OK, Set(h183, FEATURE_FRAME_RATE, {1000.0f}, FEATURE_FLAG_OFF));
  ASSERT_EQ(PXL_OK, Set(h183, FEATURE_EXPOSURE, {0.1f}));
  EXPECT_NEAR(10.0f, Get(h183, FEATURE_ACTUAL_FRAME_RATE).at(0), 1e-3);
  ASSERT_EQ(PXL_OK, Set(h183, FEATURE_FRAME_RATE, {5.0f}));
  EXPECT_NEAR(5.0f, Get(h183, FEATURE_ACTUAL_FRAME_RATE).at(0), 1e-3);
  ASSERT_EQ(PXL_OK, Set(h183, FEATURE_FRAME_RATE, {1.0f / 60.0f}));
  ASSERT_EQ(PXL_OK, Set(h183, FEATURE_EXPOSURE, {60.0f}));
  // The tolerance is tighter than above because the rate is only about 0.0167; 1e-3 would let it
  // be off by some six percent.
  EXPECT_NEAR(1.0f / 60.0f, Get(h183, FEATURE_ACTUAL_FRAME_RATE).at(0), 1e-5);

  // The pin passed in selects the one read; an input pin mirrors its level,
  // an output the level it drives.
  ASSERT_EQ(PXL_OK, Set(h183, FEATURE_GPIO, {2, 5, 0, 0, 0, 0}));
  ASSERT_EQ(PXL_OK, Set(h183, FEATURE_GPIO, {3, 1, 1, 0, 0, 0}));
  // The level is set from outside after the pin became an input. It shows up in the fourth value,
  // which was written as 0 and reads as 1. For the output pin the fourth value repeats the third,
  // the level driven. Pin 9 is refused, so Get returns an empty vector.
  m_cam183->SetGpioInput(2, true);
  EXPECT_EQ((std::vector<float>{2, 5, 0, 1, 0, 0}), Get(h183, FEATURE_GPIO, {2}));
  EXPECT_EQ((std::vector<float>{3, 1, 1, 1, 0, 0}), Get(h183, FEATURE_GPIO, {3}));
  EXPECT_TRUE(Get(h183, FEATURE_GPIO, {9}).empty());

  // Counts and null pointers.
  uint32_t flags = 0, count = 0;
  ASSERT_EQ(PXL_OK, PxLGetFeature(h420, FEATURE_PIXEL_ADDRESSING, &flags, &count, nullptr));
  EXPECT_EQ(4u, count);
  float one[1];
  count = 1;
  EXPECT_EQ(PXL_ERR_BUFFER_TOO_SMALL, PxLGetFeature(h420, FEATURE_ROI, &flags, &count, one));
  EXPECT_EQ(4u, count);
  EXPECT_EQ(PXL_ERR_INVALID_ARGUMENT, PxLGetFeature(h420, FEATURE_ROI, nullptr, &count, one));
  EXPECT_EQ(PXL_ERR_INVALID_ARGUMENT, PxLSetFeature(h420, FEATURE_ROI, FEATURE_FLAG_MANUAL, 4, nullptr));
  EXPECT_EQ(PXL_ERR_INVALID_ARGUMENT, PxLSetFeature(h420, FEATURE_ROI, FEATURE_FLAG_MANUAL, 100000, one));
}

// Polling frames for every format, a binning and HDR 2: the size, the
// descriptor, the pixels and the frame numbers.
TEST_F(PxlApi, PolledFramesCarryTheSettingsPixels) {
  // bits is the pixel width the format should give, and bx and by are the bin sizes the binning
  // values should give; they are written out so that the test does not derive them by the same
  // rule as the camera. For serial 1234 the factor is the first value, for 5678 the third and
  // fourth.
  struct Row {
    uint32_t serial;
    float format;
    uint32_t bits;
    std::vector<float> binning;
    float hdr;
    uint32_t bx, by;
  };
  const std::vector<Row> rows = {
      {1234, 0, 8, {1, 2}, 0, 1, 1},         {1234, 1, 16, {2, 2}, 0, 2, 2},
      {1234, 3, 8, {3, 2}, 0, 3, 3},         {1234, 20, 12, {1, 2}, 2, 1, 1},
      {1234, 25, 10, {4, 0}, 0, 4, 4},       {5678, 25, 10, {1, 2, 3, 2}, 2, 3, 2},
      {5678, 20, 12, {1, 2, 1, 3}, 0, 1, 3}, {5678, 1, 16, {1, 2, 2, 1}, 2, 2, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.serial << " format " << row.format << " bin " << row.bx << "x" << row.by);
    const PXL_HANDLE h = Open(row.serial);
    auto sim = row.serial == 1234 ? m_cam183 : m_cam420;
    ASSERT_EQ(PXL_OK, Set(h, FEATURE_ROI, {16, 8, 37, 23}));  // odd sizes: partial bins and pixel groups
    ASSERT_EQ(PXL_OK, Set(h, FEATURE_PIXEL_FORMAT, {row.format}));
    ASSERT_EQ(PXL_OK, Set(h, FEATURE_PIXEL_ADDRESSING, row.binning));
    ASSERT_EQ(PXL_OK, Set(h, FEATURE_HDR_MODE, {row.hdr}));
    ASSERT_EQ(PXL_OK, Set(h, FEATURE_EXPOSURE, {0.002f}));
    // Partial bins at the edge still give a pixel, so both sizes round up. Binning 3x2 gives
    // (37+2)/3 = 13 by (23+1)/2 = 12. HDR mode 2 doubles that to 312 pixels, since two images are
    // sent, and at 10 bits each they take 390 bytes.
    const uint32_t w = (37 + row.bx - 1) / row.bx, ht = (23 + row.by - 1) / row.by;
    const size_t pixels = size_t{w} * ht * (row.hdr == 2 ? 2 : 1);
    const size_t bytes = (pixels * row.bits + 7) / 8;
    ASSERT_EQ(bytes, sim->Shape().bytes);
    ASSERT_EQ(PXL_OK, PxLSetStreamState(h, STREAM_START));
    // The buffer is larger than the frame and filled with a marker, so the call is offered the
    // extra room and must still leave it untouched.
    Bytes frame(bytes + 64, 0xCD);
    uint8_t desc[PXL_FRAME_DESC_SIZE];
    uint32_t last = 0;
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(PXL_OK, NextFrame(h, &frame, desc));
      const uint32_t number = LE32(desc + PXL_DESC_FRAME_NUMBER);
      if (i > 0) {
        EXPECT_EQ(last + 1, number);
      }
      last = number;
      EXPECT_EQ(w, F32(desc + PXL_DESC_WIDTH));
      EXPECT_EQ(ht, F32(desc + PXL_DESC_HEIGHT));
      EXPECT_EQ(16.0f, F32(desc + PXL_DESC_START_COLUMN));
      EXPECT_EQ(8.0f, F32(desc + PXL_DESC_START_ROW));
      EXPECT_EQ(row.format, F32(desc + PXL_DESC_PIXEL_FORMAT));
      EXPECT_EQ(bytes, LE32(desc + PXL_DESC_PIXEL_BYTES));
      EXPECT_EQ(0xCD, frame[bytes]);  // nothing past the pixels
      const auto values = Unpack(Bytes(frame.begin(), frame.begin() + bytes), row.bits, pixels);
      // k runs on across both HDR images: the second follows the first directly in the buffer,
      // with no header or padding between them.
      size_t k = 0;
      for (uint32_t img = 0; img < (row.hdr == 2 ? 2u : 1u); ++img) {
        for (uint32_t y = 0; y < ht; ++y) {
          for (uint32_t x = 0; x < w; ++x, ++k)
            ASSERT_EQ(sim->PixelValue(number, img, x, y), values[k]) << x << "," << y;
        }
      }
      // The generic path: 16-bit words of the same values.
      uint32_t size = 0;
      ASSERT_EQ(PXL_OK, PxLFormatImage(frame.data(), desc, IMAGE_FORMAT_RAW_MONO16, nullptr, &size));
      ASSERT_EQ(pixels * 2, size);
      Bytes mono(size);
      ASSERT_EQ(PXL_OK, PxLFormatImage(frame.data(), desc, IMAGE_FORMAT_RAW_MONO16, mono.data(), &size));
      EXPECT_EQ(values, Unpack(mono, 16, pixels));
    }
    // Too small a buffer fails and loses no frame.
    EXPECT_EQ(PXL_ERR_BUFFER_TOO_SMALL, NextFrame(h, &frame, desc, static_cast<uint32_t>(bytes - 1)));
    ASSERT_EQ(PXL_OK, NextFrame(h, &frame, desc));
    EXPECT_EQ(last + 1, LE32(desc + PXL_DESC_FRAME_NUMBER));
    ASSERT_EQ(PXL_OK, PxLSetStreamState(h, STREAM_STOP));
    EXPECT_EQ(PXL_ERR_NOT_STREAMING, NextFrame(h, &frame, desc));
    // Each row opens its camera anew, so the handle is closed here and taken off the list, which
    // keeps TearDown from closing it a second time.
    PxLUninitialize(h);
    m_handles.pop_back();
  }
}

TEST_F(PxlApi, FormatImageRefusesMalformedDescriptors) {
  // A valid descriptor that each bad case below changes in one field. The fields left at zero
  // include the HDR mode, so it describes a single image of 5x3 pixels.
  uint8_t good[PXL_FRAME_DESC_SIZE] = {};
  PutLE32(good, PXL_FRAME_DESC_SIZE);
  PutF32(good + PXL_DESC_WIDTH, 5);
  PutF32(good + PXL_DESC_HEIGHT, 3);
  PutF32(good + PXL_DESC_PIXEL_FORMAT, PIXEL_FORMAT_MONO10_PACKED);
  PutLE32(good + PXL_DESC_PIXEL_BYTES, 19);  // 15 pixels of 10 bits
  uint32_t size = 0;
  // Asking for the size needs only the descriptor, so the source may be null. 15 pixels of two
  // bytes make 30, which is why the 29-byte buffer below is one short.
  ASSERT_EQ(PXL_OK, PxLFormatImage(nullptr, good, IMAGE_FORMAT_RAW_MONO16, nullptr, &size));
  EXPECT_EQ(30u, size);
  Bytes src(19, 0xA5), out(29);
  size = 29;
  EXPECT_EQ(PXL_ERR_BUFFER_TOO_SMALL, PxLFormatImage(src.data(), good, IMAGE_FORMAT_RAW_MONO16, out.data(), &size));
  EXPECT_EQ(30u, size);
  EXPECT_EQ(PXL_ERR_INVALID_ARGUMENT, PxLFormatImage(src.data(), good, 2, nullptr, &size));
  EXPECT_EQ(PXL_ERR_INVALID_ARGUMENT, PxLFormatImage(src.data(), nullptr, 1, nullptr, &size));
  // word chooses how the value is stored: as a 32-bit integer for the size and byte-count fields,
  // as a float for the rest.
  struct Bad {
    uint32_t offset;
    float value;
    bool word;
  };
  // Some values are wrong by themselves, such as a height of 2.5 or a NaN width; others only
  // disagree with the rest. HDR mode 2 is a real mode, but it makes 30 pixels, or 38 bytes at 10
  // bits, where the descriptor still says 19.
  for (const Bad& bad :
       {Bad{PXL_DESC_SIZE, 600, true}, Bad{PXL_DESC_WIDTH, 0, false}, Bad{PXL_DESC_WIDTH, NAN, false},
        Bad{PXL_DESC_HEIGHT, 2.5f, false}, Bad{PXL_DESC_HEIGHT, 1e9f, false}, Bad{PXL_DESC_PIXEL_FORMAT, 7, false},
        Bad{PXL_DESC_HDR_MODE, 3, false}, Bad{PXL_DESC_HDR_MODE, 2, false}, Bad{PXL_DESC_PIXEL_BYTES, 4000000, true}}) {
    SCOPED_TRACE(bad.offset);
    uint8_t d[PXL_FRAME_DESC_SIZE];
    std::memcpy(d, good, sizeof d);
    if (bad.word) {
      PutLE32(d + bad.offset, static_cast<uint32_t>(bad.value));
    } else {
      PutF32(d + bad.offset, bad.value);
    }
    // More than the 30 bytes needed, so a refusal cannot come from the size passed in.
    size = 64;
    EXPECT_EQ(PXL_ERR_BAD_DESCRIPTOR, PxLFormatImage(src.data(), d, IMAGE_FORMAT_RAW_MONO16, out.data(), &size));
  }
}

TEST_F(PxlApi, SoftwareTriggerSendsOneFrameToTheCallback) {
  const PXL_HANDLE h = Open(1234);
  ASSERT_EQ(PXL_OK, Set(h, FEATURE_ROI, {0, 0, 64, 48}));
  ASSERT_EQ(PXL_OK, Set(h, FEATURE_TRIGGER, {0, TRIGGER_TYPE_SOFTWARE, 0, 0, 0}));
  struct Seen {
    std::mutex m;
    std::condition_variable cv;
    std::vector<uint32_t> numbers;
    std::vector<uint32_t> formats;
  } seen;
  // The library takes a plain function pointer, so the lambda captures nothing and reaches the
  // test's state through ctx. It runs while the test thread waits, hence the lock around both
  // vectors.
  auto callback = [](PXL_HANDLE, const void*, uint32_t format, const uint8_t* desc, void* ctx) -> uint32_t {
    auto* s = static_cast<Seen*>(ctx);
    std::lock_guard<std::mutex> lock(s->m);
    s->numbers.push_back(LE32(desc + PXL_DESC_FRAME_NUMBER));
    s->formats.push_back(format);
    s->cv.notify_all();
    return 0;
  };
  ASSERT_EQ(PXL_OK, PxLSetCallback(h, CALLBACK_FRAME, &seen, callback));
  ASSERT_EQ(PXL_OK, PxLSetStreamState(h, STREAM_START));
  uint8_t desc[PXL_FRAME_DESC_SIZE] = {};
  PutLE32(desc, PXL_FRAME_DESC_SIZE);
  for (size_t n = 1; n <= 2; ++n) {
    // With a software trigger and a callback set, this call fires the trigger and needs no pixel
    // buffer; the frame arrives through the callback. The wait tests the count and not just the
    // signal, so a callback that ran before the lock was taken is not missed.
    ASSERT_EQ(PXL_OK, PxLGetNextFrame(h, 0, nullptr, desc));
    std::unique_lock<std::mutex> lock(seen.m);
    ASSERT_TRUE(seen.cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen.numbers.size() >= n; }));
  }
  m_clock.Advance(5000);  // no trigger, no frame
  // Removing the callback comes before the checks for two reasons: no call is still running when
  // it returns, so seen can be read without the lock, and the library no longer holds a pointer to
  // a local that is about to go away.
  ASSERT_EQ(PXL_OK, PxLSetCallback(h, CALLBACK_FRAME, nullptr, nullptr));
  EXPECT_EQ(2u, seen.numbers.size());
  EXPECT_EQ(seen.numbers[0] + 1, seen.numbers[1]);
  EXPECT_EQ(0u, seen.formats[0]);
  // The descriptor check: a size word other than 624 is refused.
  PutLE32(desc, 600);
  EXPECT_EQ(PXL_ERR_INVALID_ARGUMENT, PxLGetNextFrame(h, 0, nullptr, desc));
}

TEST_F(PxlApi, HardwareTriggerHookFiresOneFrame) {
  const PXL_HANDLE h = Open(5678);
  ASSERT_EQ(PXL_OK, Set(h, FEATURE_ROI, {0, 0, 32, 16}));
  ASSERT_EQ(PXL_OK, Set(h, FEATURE_TRIGGER, {1, TRIGGER_TYPE_HARDWARE, 1, 0, 0}));
  ASSERT_EQ(PXL_OK, PxLSetStreamState(h, STREAM_START));
  Bytes frame(32 * 16);
  uint8_t desc[PXL_FRAME_DESC_SIZE];
  EXPECT_EQ(PXL_ERR_TIMEOUT, NextFrame(h, &frame, desc));  // retryable: no edge yet
  // One edge must give exactly one frame: the poll before it and the poll after the frame both
  // time out, and neither stops the stream.
  m_cam420->FireHardwareTrigger();
  EXPECT_EQ(PXL_OK, NextFrame(h, &frame, desc));
  EXPECT_EQ(PXL_ERR_TIMEOUT, NextFrame(h, &frame, desc));
}

// Frames that stop coming time out on the test clock, retryably; each
// software-triggered poll then takes exactly one frame.
TEST_F(PxlApi, StoppedFramesTimeOutAndSoftwareTriggerPollsTakeOneFrameEach) {
  const PXL_HANDLE h = Open(1234);
  ASSERT_EQ(PXL_OK, Set(h, FEATURE_ROI, {0, 0, 32, 16}));
  ASSERT_EQ(PXL_OK, Set(h, FEATURE_PIXEL_FORMAT, {PIXEL_FORMAT_MONO16}));
  ASSERT_EQ(PXL_OK, Set(h, FEATURE_TRIGGER, {0, TRIGGER_TYPE_SOFTWARE, 0, 0, 0}));
  ASSERT_EQ(PXL_OK, PxLSetStreamState(h, STREAM_START));
  Bytes frame(32 * 16 * 2);
  uint8_t desc[PXL_FRAME_DESC_SIZE];
  m_cam183->StopFrames(true);
  // Time is measured on the virtual clock, so the timeout of at least 1000 ms is checked without
  // depending on how long the test really takes.
  const uint64_t before = m_clock.NowMs();
  EXPECT_EQ(PXL_ERR_TIMEOUT, NextFrame(h, &frame, desc));
  EXPECT_GE(m_clock.NowMs() - before, 1000u);
  m_cam183->StopFrames(false);
  // Read after the poll that timed out, so whatever that poll did to the counter stays out of the
  // difference. Three polls must then add exactly three, with no frame made beyond those asked
  // for.
  const uint64_t produced = m_cam183->FramesProduced();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(PXL_OK, NextFrame(h, &frame, desc));
  EXPECT_EQ(produced + 3, m_cam183->FramesProduced());
}

// A stop, an uninitialise and a removal each end a blocked wait at once.
TEST_F(PxlApi, BlockedGetNextFrameWakesOnStopUninitialiseAndRemoval) {
  enum class How { Stop, Uninitialize, Remove };
  for (How how : {How::Stop, How::Uninitialize, How::Remove}) {
    SCOPED_TRACE(static_cast<int>(how));
    // Each way of ending the wait gets a fresh pair of cameras. Googletest's own SetUp has already
    // run, and its TearDown runs once more after the loop, so the handles are cleared at the end
    // of each round.
    SetUp();
    const PXL_HANDLE h = Open(1234);
    ASSERT_EQ(PXL_OK, Set(h, FEATURE_ROI, {0, 0, 16, 16}));
    // A hardware trigger that never fires leaves the waiter with no frame to return with, so only
    // the stop, the close or the removal can give it its result.
    ASSERT_EQ(PXL_OK, Set(h, FEATURE_TRIGGER, {1, TRIGGER_TYPE_HARDWARE, 1, 0, 0}));
    ASSERT_EQ(PXL_OK, PxLSetStreamState(h, STREAM_START));
    m_clock.SetRealWaitSlice(std::chrono::seconds(30));  // only the signal ends the wait
    std::atomic<int32_t> result{1};
    std::thread waiter([&] {
      Bytes frame(512);
      uint8_t desc[PXL_FRAME_DESC_SIZE];
      result = NextFrame(h, &frame, desc);
    });
    // Most runs stop a wait already blocked; a stop that comes first ends the call as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // These checks are EXPECT and not ASSERT: an ASSERT would leave the function while waiter is
    // still joinable, and destroying a joinable std::thread ends the process.
    if (how == How::Stop) {
      EXPECT_EQ(PXL_OK, PxLSetStreamState(h, STREAM_STOP));
    }
    if (how == How::Uninitialize) {
      EXPECT_EQ(PXL_OK, PxLUninitialize(h));
    }
    if (how == How::Remove) {
      EXPECT_TRUE(Bus().Unplug(m_cam183->Id()));
    }
    waiter.join();
    // A removal says so; the other ends say no frame will come.
    EXPECT_EQ(how == How::Remove ? PXL_ERR_CAMERA_GONE : PXL_ERR_NOT_STREAMING, result.load());
    m_clock.SetRealWaitSlice(std::chrono::milliseconds(2));
    TearDown();
    m_handles.clear();
  }
}

// No callback runs once a stop, a removal of the callback or an uninitialise
// has returned, with frames arriving as fast as the camera makes them.
TEST_F(PxlApi, NoCallbackAfterStopRemovalOrUninitialise) {
  enum class How { Stop, RemoveCallback, Uninitialize, Unplug };
  for (How how : {How::Stop, How::RemoveCallback, How::Uninitialize, How::Unplug}) {
    // Whether a callback is in progress when the stream ends is a matter of timing, so each way of
    // ending is tried three times, twelve rounds in all.
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(static_cast<int>(how));
      SetUp();
      const PXL_HANDLE h = Open(5678);
      ASSERT_EQ(PXL_OK, Set(h, FEATURE_ROI, {0, 0, 16, 8}));
      // The shortest exposure the camera accepts, so that frames follow each other closely and a
      // late callback is more likely to be caught.
      ASSERT_EQ(PXL_OK, Set(h, FEATURE_EXPOSURE, {10e-6f}));
      // closed is set only after the ending call has returned, so any callback that sees it counts
      // in after. The struct lives on the stack of the round and must outlast TearDown, which
      // closes whatever handle is still open.
      struct Flags {
        std::atomic<bool> closed{false};
        std::atomic<int> after{0};
        std::atomic<int> calls{0};
      } flags;
      auto callback = [](PXL_HANDLE, const void*, uint32_t, const uint8_t*, void* ctx) -> uint32_t {
        auto* f = static_cast<Flags*>(ctx);
        if (f->closed) ++f->after;
        ++f->calls;
        return 0;
      };
      ASSERT_EQ(PXL_OK, PxLSetCallback(h, CALLBACK_FRAME, &flags, callback));
      ASSERT_EQ(PXL_OK, PxLSetStreamState(h, STREAM_START));
      while (flags.calls < 5) std::this_thread::yield();
      if (how == How::Stop) {
        EXPECT_EQ(PXL_OK, PxLSetStreamState(h, STREAM_STOP));
      }
      if (how == How::RemoveCallback) {
        EXPECT_EQ(PXL_OK, PxLSetCallback(h, CALLBACK_FRAME, nullptr, nullptr));
      }
      if (how == How::Uninitialize) {
        EXPECT_EQ(PXL_OK, PxLUninitialize(h));
      }
      if (how == How::Unplug) {
        // The removal alone is not what is tested: closed is set after the uninitialise that
        // follows, and that call must succeed although the camera is gone.
        Bus().Unplug(m_cam420->Id());
        EXPECT_EQ(PXL_OK, PxLUninitialize(h));
      }
      flags.closed = true;
      // Gives a stray callback time to show itself before the count is read.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(0, flags.after.load());
      TearDown();
      m_handles.clear();
    }
  }
}

// One handle shared by a streaming thread and a command thread: every frame
// arrives whole and in order while features and packets go through.
TEST_F(PxlApi, StreamingAndCommandThreadsShareAHandle) {
  const PXL_HANDLE h = Open(5678);
  ASSERT_EQ(PXL_OK, Set(h, FEATURE_ROI, {0, 0, 64, 32}));
  ASSERT_EQ(PXL_OK, Set(h, FEATURE_PIXEL_FORMAT, {PIXEL_FORMAT_MONO12_PACKED}));
  ASSERT_EQ(PXL_OK, Set(h, FEATURE_EXPOSURE, {0.001f}));
  ASSERT_EQ(PXL_OK, PxLSetStreamState(h, STREAM_START));
  std::atomic<bool> done{false};
  std::atomic<int> commandFailures{0};
  // Runs until the frame loop is done, mixing a feature write, a feature read and a packet in each
  // pass. Failures are only counted here and checked after the join.
  std::thread command([&] {
    const Bytes query = Words({0x8001, 0, 0});
    for (int i = 0; !done; ++i) {
      // i % 240 gives gains from 0.0 to 23.9 in whole 0.1 dB steps, all below the 24 dB limit, so
      // a refusal can only come from the sharing.
      if (Set(h, FEATURE_GAIN, {static_cast<float>(i % 240) / 10.0f}) != PXL_OK) ++commandFailures;
      if (Get(h, FEATURE_SENSOR_TEMPERATURE).empty()) ++commandFailures;
      if (PxLCameraWrite(h, 12, query.data()) != PXL_OK) ++commandFailures;
    }
  });
  // 12-bit packing puts two pixels in three bytes: 64 x 32 x 3 / 2 = 3072.
  Bytes frame(64 * 32 * 3 / 2);
  uint8_t desc[PXL_FRAME_DESC_SIZE];
  uint32_t last = 0;
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(PXL_OK, NextFrame(h, &frame, desc));
    const uint32_t number = LE32(desc + PXL_DESC_FRAME_NUMBER);
    if (i > 0) {
      ASSERT_EQ(last + 1, number);
    }
    last = number;
    // Comparing the last pixel, at 63,31, is enough to notice a frame that was cut short or mixed
    // with another, since the expected value is computed for this frame's number.
    ASSERT_EQ(m_cam420->PixelValue(number, 0, 63, 31), Unpack(frame, 12, 64 * 32).back());
  }
  done = true;
  command.join();
  EXPECT_EQ(0, commandFailures.load());
}

// The packets of the camera module, as the accessors send them.
TEST_F(PxlApi, PacketsReachControllerSensorWindowFpgaAndFlatField) {
  const PXL_HANDLE h183 = Open(1234);
  const PXL_HANDLE h420 = Open(5678);
  // Sends a packet and, unless readBack is 0, collects its reply at once. Tests that write without
  // expecting an answer pass 0, so no read is attempted that would fail for want of a reply.
  auto exchange = [](PXL_HANDLE h, const Bytes& packet, uint32_t readBack) {
    EXPECT_EQ(PXL_OK, PxLCameraWrite(h, static_cast<uint32_t>(packet.size()), packet.data()));
    Bytes reply(readBack);
    if (readBack > 0) {
      EXPECT_EQ(PXL_OK, PxLCameraRead(h, readBack, reply.data()));
    }
    return reply;
  };
  // Four header words, then the register number in big-endian, then room for r bytes, padded to a
  // multiple of four. The reply has the packet's length and carries the data from byte 20. For r =
  // 6 that is 26 bytes padded to 28, and padding is left out of the result.
  auto controllerRead = [&](PXL_HANDLE h, uint32_t reg, uint32_t r) {
    Bytes p = Words({0x8005, 98 * 2, 4, r});
    const Bytes be = BE32(reg);
    p.insert(p.end(), be.begin(), be.end());
    p.resize((16 + 4 + r + 3) & ~3u, 0);
    const Bytes reply = exchange(h, p, static_cast<uint32_t>(p.size()));
    return Bytes(reply.begin() + 20, reply.begin() + 20 + r);
  };
  // The 8 in the header counts the payload: four bytes of register number and four of value. The
  // packet has no reply.
  auto controllerWrite = [&](PXL_HANDLE h, uint32_t reg, uint32_t value) {
    Bytes p = Words({0x8006, 98 * 2, 8, 0});
    for (const Bytes& be : {BE32(reg), BE32(value)}) p.insert(p.end(), be.begin(), be.end());
    exchange(h, p, 0);
  };
  // Version, each model its own; the set point written (2) is the one reported (18).
  EXPECT_EQ(BE32(0x00020005), controllerRead(h183, 0, 4));
  EXPECT_EQ(BE32(0x00020007), controllerRead(h420, 0, 4));
  // Signed values go out as two's complement, here -12500 thousandths, or -12.5 degrees. What is
  // written to register 2 must read back from 2 and from 18 alike.
  controllerWrite(h183, 2, static_cast<uint32_t>(-12500));
  EXPECT_EQ(BE32(static_cast<uint32_t>(-12500)), controllerRead(h183, 2, 4));
  EXPECT_EQ(controllerRead(h183, 2, 4), controllerRead(h183, 18, 4));
  EXPECT_EQ(BE32(21500), controllerRead(h183, 3, 4));  // thousandths of a degree
  EXPECT_EQ(BE32(static_cast<uint32_t>(-5250)), controllerRead(h183, 4, 4));
  controllerWrite(h183, 4, 0);  // measured: a write does not change it
  EXPECT_EQ(BE32(static_cast<uint32_t>(-5250)), controllerRead(h183, 4, 4));
  // The sensor-board serial through the command port.
  controllerWrite(h183, 24, kvrxsim::kVqItemSensorBoardSerialLength);
  controllerWrite(h183, 25, 4);
  EXPECT_EQ(BE32(6), controllerRead(h183, kvrxsim::kVqCommandPort, 4));
  controllerWrite(h183, 24, kvrxsim::kVqItemSensorBoardSerial);
  controllerWrite(h183, 25, 6);
  const Bytes sb = controllerRead(h183, kvrxsim::kVqCommandPort, 6);
  EXPECT_EQ("SB183A", std::string(sb.begin(), sb.end()));

  // Sensor window: 16-bit addressing on the 183, 8-bit on device 7 of the 420.
  auto block = [&](PXL_HANDLE h, uint32_t address, uint16_t value) {
    Bytes p = Words({0x7007, 26, 1, 0xFFFFFFFF, address, 2});
    p.push_back(static_cast<uint8_t>(value));
    p.push_back(static_cast<uint8_t>(value >> 8));
    p.resize(28, 0);
    const Bytes reply = exchange(h, p, 384);
    EXPECT_EQ(0u, LE32(reply.data() + 12));
  };
  auto blockRead = [&](PXL_HANDLE h, uint32_t address) {
    const Bytes reply = exchange(h, Words({0x7003, 28, 1, 0xFFFFFFFF, address, 2, 0}), 384);
    EXPECT_EQ(0u, LE32(reply.data() + 12));
    return static_cast<uint16_t>(reply[24] | (reply[25] << 8));
  };
  // Register number and data are written before the control word at 0xD0000240, and the sensor is
  // checked only after it. On the 183 number and data have a word each and a read returns at
  // 0xD0000246; on the 420 one word holds both, number in the high byte, and a read returns in the
  // low byte at 0xD0000244.
  block(h183, 0xD0000242, 0x3A1);
  block(h183, 0xD0000244, 0xBEEF);
  block(h183, 0xD0000240, 0x0181);
  EXPECT_EQ(0xBEEF, m_cam183->SensorRegister(0x3A1));
  m_cam183->SetSensorRegister(0x230, 0x1234);
  block(h183, 0xD0000242, 0x230);
  block(h183, 0xD0000240, 0x0280);
  EXPECT_EQ(0x1234, blockRead(h183, 0xD0000246));
  block(h420, 0xD0000242, (0x4C << 8) | 0x5D);
  block(h420, 0xD0000240, 7 | 0x1000);
  EXPECT_EQ(0x5D, m_cam420->SensorRegister(0x4C));
  m_cam420->SetSensorRegister(0x31, 0x9A);
  block(h420, 0xD0000242, 0x31 << 8);
  block(h420, 0xD0000240, 7 | 0x2080);
  EXPECT_EQ(0x9A, blockRead(h420, 0xD0000244) & 0xFF);

  // A 1,000-byte block in chunks of at most 356, read back.
  Bytes data(1000);
  // The pattern repeats every 256 bytes, which does not match the chunk size of 356, so a chunk
  // stored at the wrong chunk's address would show. The loop sends 356, 356 and 288 bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + 1);
  for (uint32_t done = 0; done < 1000;) {
    const uint32_t n = std::min(356u, 1000 - done);
    Bytes p = Words({0x7006, 24 + n, 1, 0xFFFFFFFF, 0x10000 + done, n});
    p.insert(p.end(), data.begin() + done, data.begin() + done + n);
    p.resize((p.size() + 3) & ~size_t{3}, 0);
    exchange(h420, p, 384);
    done += n;
  }
  EXPECT_EQ(data, m_cam420->BlockMemory(0x10000, 1000));
  // A nonzero status leaves the chunk undone.
  m_cam420->SetBlockStatus(5);
  Bytes p = Words({0x7006, 28, 1, 0xFFFFFFFF, 0x20000, 4, 0x11111111});
  EXPECT_EQ(5u, LE32(exchange(h420, p, 384).data() + 12));
  EXPECT_EQ(Bytes(4, 0), m_cam420->BlockMemory(0x20000, 4));

  // Private commands over the FPGA registers.
  uint8_t rec[12];
  std::memcpy(rec, Words({44, 0x604B0, 33088}).data(), 12);
  ASSERT_EQ(PXL_OK, PxLPrivateCmd(h183, 12, rec));
  EXPECT_EQ(33088u, m_cam183->FpgaRegister(0x604B0));
  std::memcpy(rec, Words({43, 0x6048C, 0}).data(), 12);
  ASSERT_EQ(PXL_OK, PxLPrivateCmd(h183, 12, rec));
  EXPECT_EQ(11u, LE32(rec + 8));
  EXPECT_EQ(PXL_ERR_INVALID_ARGUMENT, PxLPrivateCmd(h183, 8, rec));
  std::memcpy(rec, Words({45, 0, 0}).data(), 12);
  EXPECT_EQ(PXL_ERR_VALUE_REFUSED, PxLPrivateCmd(h183, 12, rec));

  // Flat field: the query says off and settable; a set switches it on.
  EXPECT_EQ(Words({0x8001, 0x20, 0}), exchange(h183, Words({0x8001, 0, 0}), 12));
  exchange(h183, Words({0x8002, 1, 0}), 0);
  EXPECT_EQ(Words({0x8001, 0x21, 0}), exchange(h183, Words({0x8001, 0, 0}), 12));

  // The boot-loader channel answers 0x1F until a boot loader is there.
  Bytes bl = Words({0x8005, 86 * 2, 0, 1});
  bl.resize(20, 0);
  EXPECT_EQ(0x1F, exchange(h183, bl, 20)[16]);

  // Nothing pending, malformed packets, bad lengths.
  uint8_t buf[16];
  // Every earlier exchange has collected its reply, so none is pending at this point. An added
  // exchange with a reply left unread would break this check.
  EXPECT_EQ(PXL_ERR_NO_REPLY, PxLCameraRead(h183, 16, buf));
  // The header announces 4 bytes of register number and 4 of data, which needs 24 bytes, but the
  // packet has only 20.
  const Bytes wrongSize = Words({0x8005, 98 * 2, 4, 4, 0});
  EXPECT_EQ(PXL_ERR_VALUE_REFUSED, PxLCameraWrite(h183, 20, wrongSize.data()));
  EXPECT_EQ(PXL_ERR_INVALID_ARGUMENT, PxLCameraWrite(h183, 0, wrongSize.data()));
  // The array holds 20 bytes, so the call must refuse the length before it reads any of the
  // packet.
  EXPECT_EQ(PXL_ERR_INVALID_ARGUMENT, PxLCameraWrite(h183, 8192, wrongSize.data()));
  EXPECT_EQ(PXL_ERR_INVALID_ARGUMENT, PxLCameraRead(h183, 16, nullptr));
}

// Each call with a fault armed fails once, cleanly, and works again after.
TEST_F(PxlApi, ArmedFaultFailsEachCallOnce) {
  const PXL_HANDLE h = Open(1234);
  uint8_t info[PXL_CAMERA_INFO_SIZE];
  uint8_t desc[PXL_FRAME_DESC_SIZE] = {};
  uint32_t size = 0, flags = 0, count = 0;
  float v[8] = {0.01f};
  const Bytes packet = Words({0x8001, 0, 0});
  uint8_t rec[12] = {43};
  struct Row {
    VqCall call;
    std::function<int32_t()> run;
  };
  // The order matters: the stream is started before a frame is asked for, and a packet is written
  // before its reply is read. Each row runs twice, first with the fault armed and then without it.
  const std::vector<Row> rows = {
      {VqCall::GetCameraInfo, [&] { return PxLGetCameraInfo(h, info); }},
      {VqCall::GetCameraFeatures, [&] { return PxLGetCameraFeatures(h, FEATURE_ALL, nullptr, &size); }},
      {VqCall::GetFeature, [&] { return PxLGetFeature(h, FEATURE_EXPOSURE, &flags, &count, nullptr); }},
      {VqCall::SetFeature, [&] { return PxLSetFeature(h, FEATURE_EXPOSURE, FEATURE_FLAG_MANUAL, 1, v); }},
      {VqCall::SetStreamState, [&] { return PxLSetStreamState(h, STREAM_START); }},
      {VqCall::SetCallback, [&] { return PxLSetCallback(h, CALLBACK_FRAME, nullptr, nullptr); }},
      {VqCall::GetNextFrame,
       [&] {
         PutLE32(desc, PXL_FRAME_DESC_SIZE);
         return PxLGetNextFrame(h, 0, nullptr, desc);
       }},
      {VqCall::CameraWrite, [&] { return PxLCameraWrite(h, 12, packet.data()); }},
      {VqCall::CameraRead, [&] { return PxLCameraRead(h, 12, info); }},
      {VqCall::PrivateCmd, [&] { return PxLPrivateCmd(h, 12, rec); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(static_cast<int>(row.call));
    m_cam183->FailCall(row.call);
    EXPECT_EQ(PXL_ERR_TRANSFER, row.run());
    // The read needs a pending reply to succeed, so another query is sent before the second run
    // and the outcome does not depend on what the failed read did with the first reply.
    if (row.call == VqCall::CameraRead) PxLCameraWrite(h, 12, packet.data());
    EXPECT_EQ(PXL_OK, row.run());
  }
  // The formatting call has no handle: a fault armed on any camera takes it.
  uint8_t fdesc[PXL_FRAME_DESC_SIZE] = {};
  PutLE32(fdesc, PXL_FRAME_DESC_SIZE);
  PutF32(fdesc + PXL_DESC_WIDTH, 2);
  PutF32(fdesc + PXL_DESC_HEIGHT, 1);
  PutLE32(fdesc + PXL_DESC_PIXEL_BYTES, 2);
  m_cam420->FailCall(VqCall::FormatImage);
  EXPECT_EQ(PXL_ERR_TRANSFER, PxLFormatImage(nullptr, fdesc, IMAGE_FORMAT_RAW_MONO16, nullptr, &size));
  EXPECT_EQ(PXL_OK, PxLFormatImage(nullptr, fdesc, IMAGE_FORMAT_RAW_MONO16, nullptr, &size));
  EXPECT_EQ(4u, size);
  m_cam183->FailCall(VqCall::Initialize);
  PXL_HANDLE other = PXL_INVALID_HANDLE;
  EXPECT_EQ(PXL_ERR_TRANSFER, PxLInitialize(1234, &other));
  EXPECT_EQ(PXL_INVALID_HANDLE, other);
  // A removed camera: every call fails, the handle is still given back.
  Bus().Unplug(m_cam183->Id());
  EXPECT_EQ(PXL_ERR_CAMERA_GONE, PxLGetCameraInfo(h, info));
  EXPECT_EQ(PXL_ERR_CAMERA_GONE, PxLGetNextFrame(h, 0, nullptr, desc));
  // Closing succeeds even with the camera gone, and only once; the second close finds no such
  // handle. The list is then cleared because h is already closed.
  EXPECT_EQ(PXL_OK, PxLUninitialize(h));
  EXPECT_EQ(PXL_ERR_INVALID_HANDLE, PxLUninitialize(h));
  m_handles.clear();
}

TEST_F(PxlApi, PacketAndFeatureTraceIsGolden) {
  const PXL_HANDLE h = Open(5678);
  ASSERT_EQ(PXL_OK, Set(h, FEATURE_ROI, {0, 0, 64, 32}));
  // Drops the open and the ROI write from the trace, so the expected lines begin with the gain.
  m_cam420->ClearVqTrace();
  ASSERT_EQ(PXL_OK, Set(h, FEATURE_GAIN, {6.0f}));
  // The last two words are big-endian values written through a little-endian helper: 0x0E000000
  // becomes 00 00 00 0E, register 14, and the value is 0. The final check of the test reads that
  // register back.
  const Bytes p = Words({0x8006, 98 * 2, 8, 0, 0x0E000000, 0x00000000});
  ASSERT_EQ(PXL_OK, PxLCameraWrite(h, static_cast<uint32_t>(p.size()), p.data()));
  uint8_t rec[12];
  std::memcpy(rec, Words({43, 0x60490, 0}).data(), 12);
  ASSERT_EQ(PXL_OK, PxLPrivateCmd(h, 12, rec));
  ASSERT_EQ(PXL_OK, PxLSetStreamState(h, STREAM_STOP));
  ASSERT_EQ(PXL_OK, Set(h, FEATURE_TRIGGER, {0, TRIGGER_TYPE_SOFTWARE, 0, 0, 0}));
  auto none = [](PXL_HANDLE, const void*, uint32_t, const uint8_t*, void*) -> uint32_t { return 0; };
  ASSERT_EQ(PXL_OK, PxLSetCallback(h, CALLBACK_FRAME, nullptr, none));
  ASSERT_EQ(PXL_OK, PxLSetStreamState(h, STREAM_START));
  uint8_t desc[PXL_FRAME_DESC_SIZE] = {};
  PutLE32(desc, PXL_FRAME_DESC_SIZE);
  ASSERT_EQ(PXL_OK, PxLGetNextFrame(h, 0, nullptr, desc));
  while (m_cam420->FramesProduced() == 0) std::this_thread::yield();
  ASSERT_EQ(PXL_OK, PxLSetStreamState(h, STREAM_STOP));
  ASSERT_EQ(PXL_OK, PxLSetCallback(h, CALLBACK_FRAME, nullptr, nullptr));
  ASSERT_EQ(PXL_OK, PxLUninitialize(h));
  m_handles.clear();
  std::vector<std::string> lines;
  // The trace is read after the close so that its last line can be checked too; m_cam420 keeps the
  // camera object alive.
  for (const auto& e : m_cam420->VqTrace()) lines.push_back(kvrxsim::SimVqCamera::Format(e));
  // Text and order must match exactly. The register address of the private command appears in
  // decimal, 0x60490 as 394384, and the stop sent before any start is recorded like the later one.
  EXPECT_EQ((std::vector<std::string>{
                "set 8 flags=0x2 6",
                "write 0 [06 80 00 00 c4 00 00 00 08 00 00 00 00 00 00 00 00 00 00 0e 00 00 00 00]",
                "private 43 394384 12",
                "stream 2",
                "set 12 flags=0x2 0 1 0 0 0",
                "callback 1",
                "stream 0",
                "trigger 1",
                "frame 1 flags=0x800",
                "stream 2",
                "callback 0",
                "close 0",
            }),
            lines);
  EXPECT_EQ(0u, m_cam420->Controller().Read(14).value());  // the fan, on until then
}

}  // namespace
