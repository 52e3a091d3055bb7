/*
 * Captures frames from simulated VQ cameras and compares each one, header and pixels, with the
 * settings made and with the values the simulator gives for that frame number. A test sets the
 * window, format and, where used, binning and HDR before it starts a capture. Receive then fetches
 * and unpacks a frame and cuts the buffer to the bytes that arrived, a length CheckFrame relies on
 * when it parses the header. The unpacked image stays with the test, which frees it after the
 * check.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ByteOrder.h"
#include "MetaData.h"
#include "VqFixture.h"

namespace {

using vqtest::VqCameraTest;

// A 384-byte metadata block and the 624-byte descriptor behind it, 1008 bytes before the first
// pixel.
constexpr uint32_t kHeader = 384 + 624;

// The bits are those a pixel takes in the received frame, used for the expected size; the unpacked
// pixel may be wider.
struct FormatCase {
  KVRX_PIXEL_FORMAT kvrx;
  uint32_t bits;
};
// Formats 0 and 1 both send 8 bits a pixel, but only 0 is also unpacked to bytes; 1 comes out as
// 16-bit words like the rest.
const std::vector<FormatCase> kFormats = {{static_cast<KVRX_PIXEL_FORMAT>(0), 8},
                                          {static_cast<KVRX_PIXEL_FORMAT>(22), 16},
                                          {static_cast<KVRX_PIXEL_FORMAT>(1), 8},
                                          {static_cast<KVRX_PIXEL_FORMAT>(16), 12},
                                          {static_cast<KVRX_PIXEL_FORMAT>(5), 10}};

// Rounds up, so a partly filled bin at the edge counts: 61 by 2 gives 31, 35 by 3 gives 12. b must
// not be 0.
uint32_t CeilDiv(uint32_t a, uint32_t b) { return (a + b - 1) / b; }

class VqFramesTest : public VqCameraTest {
 protected:
  // Checks one received frame against the settings and the simulator's pixels.
  void CheckFrame(size_t cam, const std::vector<uint8_t>& frame, const unpacked_images_t& images_, uint32_t width,
                  uint32_t height, uint32_t images, const FormatCase& format, uint32_t* pFrameNumber) {
    // An ASSERT in here leaves only this helper, not the test, and may do so before the frame
    // number is stored; callers therefore set theirs to 0 first.
    CMetaData record;
    ASSERT_EQ(record.ParseBuffer(frame.data(), static_cast<uint32_t>(frame.size())), 0);
    EXPECT_EQ(record.MetadataVersion, 4u);
    EXPECT_EQ(record.V4ImageOffset, 624u);
    EXPECT_EQ(record.V4OtherTypeLength, 624u);
    EXPECT_EQ(record.V4PixelFormat, static_cast<uint8_t>(format.kvrx));
    uint32_t w = 0;
    uint32_t hgt = 0;
    ASSERT_EQ(record.GetImageSize(&w, &hgt), 0);
    EXPECT_EQ(w, width);
    EXPECT_EQ(hgt, height);
    // The descriptor travels right after the block.
    EXPECT_EQ(kvrx::LoadLE32(frame.data() + 384), 624u);
    EXPECT_EQ(kvrx::LoadLE32(frame.data() + 384 + PXL_DESC_FRAME_NUMBER), record.FrameNumber);
    *pFrameNumber = record.FrameNumber;

    // Must hold before the loops, which index the merged buffer up to this count.
    ASSERT_EQ(images_.ulMergedImagePixels, uint64_t{width} * height * images);
    const bool bBytes = format.kvrx == 0;
    for (uint32_t image = 0; image < images; ++image) {
      for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
          // With HDR the second image follows the first whole, so its rows start at index height *
          // width.
          const size_t i = (size_t{image} * height + y) * width + x;
          const uint16_t got =
              bBytes ? reinterpret_cast<const uint8_t*>(images_.pMergedImage)[i] : images_.pMergedImage[i];
          const uint16_t want = m_cameras[cam]->PixelValue(record.FrameNumber, image, x, y);
          ASSERT_EQ(got, want) << "format " << format.kvrx << " image " << image << " x " << x << " y " << y;
        }
      }
    }
  }
  // One frame received and converted as it arrives; its byte count, or the failure.
  static int Receive(kvrx_handle_t h, std::vector<uint8_t>& frame, unpacked_images_t* pImages) {
    // Goes in as the room in the buffer and comes back as the frame's own length.
    uint32_t length = static_cast<uint32_t>(frame.size());
    pImages->bMergedImageRequest = true;
    const int iResult = KVRXFrame_GetVideoFrameUnpacked(h, frame.data(), &length, 5000, pImages, nullptr);
    // On a failure the buffer keeps its full size.
    if (iResult < 0) return iResult;
    frame.resize(length);
    return static_cast<int>(length);
  }
};

TEST_F(VqFramesTest, EveryFormatAndBinningStreamsWholeFramesOfThePixelsSent) {
  struct Setting {
    size_t cam;
    uint32_t bx, by;
    KVRXHDR hdr;
  };
  // Camera 0 runs unbinned and at 2x2; camera 1 also with unequal factors and, in the last
  // setting, with two HDR images a frame.
  const std::vector<Setting> settings = {{0, 1, 1, KVRX_HDR_OFF},
                                         {0, 2, 2, KVRX_HDR_OFF},
                                         {1, 1, 1, KVRX_HDR_OFF},
                                         {1, 2, 1, KVRX_HDR_OFF},
                                         {1, 1, 3, KVRX_HDR_ON}};
  const kvrx_handle_t handles[2] = {Open(0), Open(1)};
  ASSERT_GE(handles[0], 0);
  ASSERT_GE(handles[1], 0);
  for (const Setting& s : settings) {
    const kvrx_handle_t h = handles[s.cam];
    ASSERT_EQ(KVRXFrame_SetImageArea(h, 8, 4, 61, 35), 0);
    ASSERT_EQ(KVRXSensor_SetBinning(h, s.bx, s.by), 0);
    ASSERT_EQ(KVRXSensor_SetHDREnable(h, s.hdr), 0);
    // The window is given in unbinned pixels: 61 x 35 at 2x2 arrives as 31 x 18.
    const uint32_t width = CeilDiv(61, s.bx);
    const uint32_t height = CeilDiv(35, s.by);
    const uint32_t images = s.hdr == KVRX_HDR_ON ? 2 : 1;
    for (const FormatCase& format : kFormats) {
      SCOPED_TRACE("camera " + std::to_string(s.cam) + " binning " + std::to_string(s.bx) + "x" + std::to_string(s.by) +
                   " format " + std::to_string(format.kvrx));
      ASSERT_EQ(KVRXFrame_SetPixelFormat(h, format.kvrx, 0), 0);
      const int size = KVRXFrame_ComputeFrameSize(h);
      // The bits of the whole frame are rounded up to a byte once, not row by row: 31 x 18 pixels
      // of 10 bits are 5580 bits, so 698 bytes, and 1706 with the header.
      const uint32_t expected = (width * height * images * format.bits + 7) / 8 + kHeader;
      ASSERT_EQ(size, static_cast<int>(expected));
      ASSERT_EQ(KVRXFrame_CaptureStart(h, 0), 0);
      uint32_t last = 0;
      for (int i = 0; i < 3; ++i) {
        // A larger buffer still reports the frame's own bytes.
        std::vector<uint8_t> frame(expected + 4096);
        unpacked_images_t unpacked{};
        ASSERT_EQ(Receive(h, frame, &unpacked), static_cast<int>(expected));
        uint32_t number = 0;
        CheckFrame(s.cam, frame, unpacked, width, height, images, format, &number);
        KVRXFrame_FreeUnpackedBuffers(&unpacked);
        if (i > 0) {
          // Consecutive numbers show that no frame was lost or handed over twice within one
          // capture.
          EXPECT_EQ(number, last + 1);
        }
        last = number;
      }
      // Ends the running capture before the next format is set.
      ASSERT_EQ(KVRXFrame_CaptureAbort(h), 0);
    }
  }
}

// A capture of one frame, run twice without an abort between, so the second start must work after
// a first that simply finished.
TEST_F(VqFramesTest, SingleFrameCaptureArrivesThroughTheCallback) {
  const kvrx_handle_t h = Open(1);
  ASSERT_GE(h, 0);
  ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 0, 40, 20), 0);
  ASSERT_EQ(KVRXFrame_SetPixelFormat(h, static_cast<KVRX_PIXEL_FORMAT>(16), 0), 0);
  const int size = KVRXFrame_ComputeFrameSize(h);
  // 9600 bits make 1200 bytes, 2208 with the header.
  ASSERT_EQ(size, static_cast<int>(40 * 20 * 12 / 8 + kHeader));
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(KVRXFrame_CaptureStart(h, 1), 0);
    std::vector<uint8_t> frame(size);
    unpacked_images_t unpacked{};
    ASSERT_EQ(Receive(h, frame, &unpacked), size);
    uint32_t number = 0;
    CheckFrame(1, frame, unpacked, 40, 20, 1, {static_cast<KVRX_PIXEL_FORMAT>(16), 12}, &number);
    KVRXFrame_FreeUnpackedBuffers(&unpacked);
  }
}

// The caller may size the buffer itself: a single-frame capture needs no
// ComputeFrameSize first, and follows a change of the window between captures.
TEST_F(VqFramesTest, SingleFrameCaptureWorksWithoutComputingTheFrameSizeFirst) {
  const kvrx_handle_t h = Open(1);
  ASSERT_GE(h, 0);
  ASSERT_EQ(KVRXFrame_SetPixelFormat(h, static_cast<KVRX_PIXEL_FORMAT>(16), 0), 0);
  // The window shrinks and then grows, so a size kept from the capture before would be wrong in
  // either direction.
  for (const uint32_t width : {40u, 24u, 64u}) {
    SCOPED_TRACE("width " + std::to_string(width));
    ASSERT_EQ(KVRXFrame_SetImageArea(h, 0, 0, width, 20), 0);
    // Worked out here rather than asked for, since the missing size call is the point of the test:
    // 1728 bytes for width 24 and 2928 for width 64.
    const int size = static_cast<int>(width * 20 * 12 / 8 + kHeader);
    // Both ways of capture run for each window, the continuous one first.
    for (const uint32_t frames : {0u, 1u}) {
      ASSERT_EQ(KVRXFrame_CaptureStart(h, frames), 0);
      std::vector<uint8_t> frame(static_cast<size_t>(size));
      unpacked_images_t unpacked{};
      ASSERT_EQ(Receive(h, frame, &unpacked), size) << frames;
      uint32_t number = 0;
      CheckFrame(1, frame, unpacked, width, 20, 1, {static_cast<KVRX_PIXEL_FORMAT>(16), 12}, &number);
      KVRXFrame_FreeUnpackedBuffers(&unpacked);
      ASSERT_EQ(KVRXFrame_CaptureAbort(h), 0);
    }
  }
}

}  // namespace
