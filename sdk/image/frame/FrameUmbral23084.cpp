/*
 * Unpacks a quadrant-ordered frame by deriving a geometry from the frame's own record and handing
 * it to RunUnpack in a job. The same derivation gives the output size and the record describing
 * the image, so all three agree while the record stays unchanged.
 */
#include "FrameUmbral23084.h"

#include <algorithm>

int CFrameUmbral23084::UnpackAndMerge(unpacked_images_t* pRequest) {
  if (Record() == nullptr || Source() == nullptr) return -1;
  // A null request succeeds here but gets -1 from Unpack, so this test must come before the call.
  if (pRequest == nullptr) return 0;
  return Unpack(pRequest);
}

int CFrameUmbral23084::Unpack(unpacked_images_t* pRequest) {
  if (Record() == nullptr || Source() == nullptr || pRequest == nullptr) return -1;
  UnpackJob job;
  job.layout = Layout::Umbral;
  UmbralGeometry(&job.umbral);
  job.imagePixelsNeeded = job.umbral.Pixels();
  job.darkLow = true;
  return RunUnpack(pRequest, job);
}

bool CFrameUmbral23084::UmbralGeometry(kvrx::UmbralGeometry* out) const {
  *out = kvrx::UmbralGeometry{};
  const CMetaData* m = Record();
  uint32_t uiWidth = 0;
  uint32_t uiHeight = 0;
  if (m == nullptr || m->GetImageSize(&uiWidth, &uiHeight) != 0) return false;
  const kvrx::Quadrants q{m->SensorReadQuadrantUL, m->SensorReadQuadrantUR, m->SensorReadQuadrantLL,
                          m->SensorReadQuadrantLR};
  *out = kvrx::UmbralGeometry::Make(uiWidth, uiHeight, m->PreRowRefPixels, m->PostRowRefPixels, m->HorizontalBinning,
                                    m->VerticalBinning, q);
  return true;
}

void CFrameUmbral23084::OutputSize(const kvrx::FrameGeometry&, uint64_t& uiWidth, uint64_t& uiHeight) const {
  kvrx::UmbralGeometry u;
  // The geometry passed in is ignored; without a valid image area the size is that of a
  // default-constructed geometry.
  UmbralGeometry(&u);
  uiWidth = u.width;
  uiHeight = u.height;
}

void CFrameUmbral23084::DescribeOutput(CMetaData& record) const {
  kvrx::UmbralGeometry u;
  if (!UmbralGeometry(&u)) return;
  // The image has no reference pixels or rows of its own; its area keeps the
  // binning factors, so that its binned size is the unpacked image's.
  const uint32_t x = record.HorizontalBinning == 0 ? 1 : record.HorizontalBinning;
  const uint32_t y = record.VerticalBinning == 0 ? 1 : record.VerticalBinning;
  record.PreRowRefPixels = record.PostRowRefPixels = 0;
  record.PreReferenceRows = record.PostReferenceRows = 0;
  record.HorizontalBinning = x;
  record.VerticalBinning = y;
  // The area is unbinned: an unpacked width of 1024 with x = 2 gives 2048. Taking a zero factor as
  // 1 keeps the product from collapsing to 0.
  record.SetImageArea(static_cast<int>(record.ImageStartColumn), static_cast<int>(record.ImageStartRow),
                      static_cast<int>(u.width * x), static_cast<int>(u.height * y));
}
