// How the ROI processor splits a requested image area into the area the
// camera reads and the area cut out in software.
#include <gtest/gtest.h>

#include "CROIProcessor.h"

namespace {

using Area = CROIProcessor::Area;

// In the cases below the low half selects the column handling: 0 reads whole rows, 1 lets the
// camera cut columns, 2 cuts them in software. The bit 0x10000 lets the camera choose rows;
// without it the full height is read.
constexpr uint32_t kColumnsFullRowsAny = 0x10000;
constexpr uint32_t kColumnsSoftwareRowsAny = 0x10002;
constexpr uint32_t kFullFrameOnly = 0;
constexpr uint32_t kMax = 2048;

TEST(ROIProcessor, SplitsRequestsByTheCamerasCapability) {
  struct Case {
    uint32_t type;
    Area request;  // column, row, width, height
    Area camera;
    Area requested;
    bool active;
  };
  // When nothing is cut in software, the requested area is replaced by what the camera reads, so
  // both areas are equal. They differ just in the active cases: columns 100 to 299 are asked for,
  // but all 2048 are read.
  const Case cases[] = {
      {kColumnsFullRowsAny, {100, 300, 200, 400}, {0, 300, kMax, 400}, {0, 300, kMax, 400}, false},
      {kColumnsSoftwareRowsAny, {100, 0, 200, kMax}, {0, 0, kMax, kMax}, {100, 0, 200, kMax}, true},
      {kColumnsSoftwareRowsAny, {100, 8, 200, 16}, {0, 8, kMax, 16}, {100, 8, 200, 16}, true},
      {kColumnsSoftwareRowsAny, {0, 8, kMax, 16}, {0, 8, kMax, 16}, {0, 8, kMax, 16}, false},
      {kFullFrameOnly, {100, 300, 200, 400}, {0, 0, kMax, kMax}, {0, 0, kMax, kMax}, false},
      {0x10001, {100, 300, 200, 400}, {100, 300, 200, 400}, {100, 300, 200, 400}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    CROIProcessor roi;
    roi.Initialize(0x01004040, c.type, kMax, kMax);
    // The arguments run column, width, row, height, whereas Area lists column, row, width, height;
    // swapping them would still compile.
    ASSERT_TRUE(roi.CheckROIArea(c.request.uiColOffset, c.request.uiWidth, c.request.uiRowOffset, c.request.uiHeight,
                                 !c.active));
    EXPECT_EQ(roi.CameraArea(), c.camera);
    EXPECT_EQ(roi.RequestedArea(), c.requested);
    EXPECT_EQ(roi.IsSoftwareROIActive(), c.active);
    uint32_t col = 1, row = 1, w = 1, h = 1;
    // Reports the software area while one is active and the camera's area otherwise, so the caller
    // sees the shape of the delivered image.
    roi.GetImageArea(&col, &row, &w, &h);
    const Area& shown = c.active ? c.requested : c.camera;
    EXPECT_EQ((Area{col, row, w, h}), shown);
  }
}

TEST(ROIProcessor, OddColumnsAreRefusedAndTheAreasKept) {
  CROIProcessor roi;
  roi.Initialize(0x01004040, kColumnsSoftwareRowsAny, kMax, kMax);
  ASSERT_TRUE(roi.CheckROIArea(100, 200, 0, kMax, false));
  // Rows 10 to 29 would be valid and would move the camera's area, so the unchanged areas below
  // prove that nothing is stored before the column check. The next call has an even column but an
  // odd width.
  EXPECT_FALSE(roi.CheckROIArea(101, 200, 10, 20, false));
  EXPECT_FALSE(roi.CheckROIArea(100, 201, 10, 20, false));
  EXPECT_EQ(roi.CameraArea(), (Area{0, 0, kMax, kMax}));
  EXPECT_EQ(roi.RequestedArea(), (Area{100, 0, 200, kMax}));
  EXPECT_TRUE(roi.IsSoftwareROIActive());

  // Drops the software cut by making the requested area equal to the camera's, which itself stays
  // as it was.
  roi.ResetROIArea();
  EXPECT_EQ(roi.RequestedArea(), roi.CameraArea());
  EXPECT_FALSE(roi.IsSoftwareROIActive());
}

TEST(ROIProcessor, ImageAreaNeedsEveryPointer) {
  CROIProcessor roi;
  roi.Initialize(0, kFullFrameOnly, kMax, kMax);
  ASSERT_TRUE(roi.CheckROIArea(0, kMax, 0, kMax, false));
  uint32_t v = 7;
  // One missing pointer stops the whole call, so the three valid ones are not written either.
  roi.GetImageArea(&v, &v, &v, nullptr);
  EXPECT_EQ(v, 7u);
}

TEST(ROIProcessor, FrameBuffer) {
  CROIProcessor roi;
  roi.Initialize(0, kFullFrameOnly, kMax, kMax);
  roi.SetFrameBufferSize(4096);
  ASSERT_NE(roi.FrameBuffer(), nullptr);
  EXPECT_EQ(roi.FrameBufferCapacity(), 4096u);
  // A non-zero length shows whether the buffer was replaced: an ignored size keeps 100, a real
  // change resets it to 0.
  roi.SetReceivedLength(100);
  // Negative as a signed size: ignored.
  roi.SetFrameBufferSize(0x80000000u);
  EXPECT_EQ(roi.FrameBufferCapacity(), 4096u);
  EXPECT_EQ(roi.ReceivedLength(), 100u);
  roi.SetFrameBufferSize(8192);
  EXPECT_EQ(roi.FrameBufferCapacity(), 8192u);
  EXPECT_EQ(roi.ReceivedLength(), 0u);
  // Size 0 releases the buffer, unlike the negative size above, which changes nothing.
  roi.SetFrameBufferSize(0);
  EXPECT_EQ(roi.FrameBuffer(), nullptr);
  EXPECT_EQ(roi.FrameBufferCapacity(), 0u);
  // Initialize drops the buffer and both areas.
  roi.SetFrameBufferSize(16);
  ASSERT_TRUE(roi.CheckROIArea(0, kMax, 0, kMax, false));
  // The new limits take effect at once, but the camera area stays empty until the next
  // CheckROIArea().
  roi.Initialize(0, kColumnsFullRowsAny, 1024, 512);
  EXPECT_EQ(roi.FrameBuffer(), nullptr);
  EXPECT_EQ(roi.CameraArea(), Area{});
  EXPECT_EQ(roi.MaxWidth(), 1024u);
  EXPECT_EQ(roi.MaxHeight(), 512u);
}

}  // namespace
