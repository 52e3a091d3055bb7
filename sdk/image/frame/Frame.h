// A raw frame and its unpacking: holds a copy of the frame's meta-data record
// and the packed source, prepares the caller's output images, unpacks them in
// the layout of the sensor, gathers their statistics and hands HDR pairs to
// the merge algorithm. One subclass per sensor family; every operation returns
// 0 on success and -1 on failure.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

#include "FrameLayouts.h"
#include "ImageStatistics.h"
#include "MetaData.h"
#include "StatisticsPipeline.h"
#include "kavrixcore.h"

class CCustomMergeAlgo;

// A rectangle of the image: first column and row, width and height.
struct area {
  uint32_t column;
  uint32_t row;
  uint32_t width;
  uint32_t height;
};

namespace kvrx {
// Frames above this many pixels (per image) are refused: no sensor comes near
// it, and it keeps every byte count far from overflow.
inline constexpr uint64_t kMaxFramePixels = uint64_t{1} << 28;
}  // namespace kvrx

class IFrame {
 public:
  // A frame object of the class for the device type, or null when memory is short.
  static IFrame* CreateByDeviceType(uint32_t uiDeviceType);
  // The class for the record's model (Generic when the model names none),
  // holding a copy of the record and no source.
  static IFrame* CreateFromMetaData(const CMetaData& record);
  // True when CreateFromMetaData would make a frame of this one's class for
  // the record, so that this one may unpack it instead.
  bool IsMadeFor(const CMetaData& record) const;

  IFrame(const IFrame&) = delete;
  IFrame& operator=(const IFrame&) = delete;
  virtual ~IFrame();

  virtual int UnpackAndMerge(unpacked_images_t* pRequest);
  virtual int Unpack(unpacked_images_t* pRequest);
  // Copies the rectangle out of the packed frame, keeping its packing; the
  // pixels start MetadataLength bytes into out, which holds room bytes.
  // *pWritten (when given): where the pixels written end.
  virtual int ExtractROI(const area* pArea, uint8_t* pOut, uint64_t uiRoom, uint64_t* pWritten = nullptr);

  // Copies the record and keeps the merge algorithm; with a source, keeps it
  // (not owned) as the frame to unpack.
  int Initialize(const CMetaData& record, const uint8_t* pSource, uint64_t uiLength, CCustomMergeAlgo* pMerge);
  // As Initialize, with the whole file read as the (owned) source.
  int InitializeFromFile(const CMetaData& record, std::FILE* pFile, CCustomMergeAlgo* pMerge);
  int SetSourceImage(const uint8_t* pSource, uint64_t uiLength);
  void SetStatisticsEnable(bool bEnable) { m_bStatistics = bEnable; }

  int PrepareOutputs(unpacked_images_t* pRequest);
  // Writes the output record (16-bit, no HDR, pixel-ordered) as a version-4 block.
  int BuildOutputMetaData(uint8_t* pOut, uint32_t uiSize);

  int GetLowStatistics(image_stats_t* pOut) const;
  int GetHighStatistics(image_stats_t* pOut) const;
  int GetMergedStatistics(image_stats_t* pOut) const;

 protected:
  IFrame();

  // The pixel layouts a subclass asks the common unpack for.
  enum class Layout {
    Unsupported,
    Packed12,
    Interleaved12,
    Packed400,
    Hdr400,
    Packed13,
    Words16,
    Words16Dense12,
    Umbral,
    Vendor
  };
  struct UnpackJob {
    Layout layout = Layout::Unsupported;
    uint64_t pixels = 0;             // Packed13, Words16, Vendor: pixels to take
    uint32_t bits = 0;               // Vendor: bits of each packed pixel
    bool pair = false;               // Vendor: the high image follows the low one (HDR)
    bool wholeFrame = false;         // Words16: the frame's reference rows and pixels are sent too
    uint64_t imagePixelsNeeded = 0;  // least pixel count each output image must hold
    bool darkLow = false;            // hand the low image to the offset subtraction
    bool darkHigh = false;
    kvrx::UmbralGeometry umbral;  // Umbral: the unpacked image
  };

  // The width and height of the images the frame unpacks into: the binned
  // frame with its reference pixels and rows, unless the family lays its
  // frames out otherwise.
  virtual void OutputSize(const kvrx::FrameGeometry& g, uint64_t& uiWidth, uint64_t& uiHeight) const;
  // Makes the output record describe the unpacked image, for a family whose
  // image is not the record's binned frame.
  virtual void DescribeOutput(CMetaData& record) const;

  // The steps every Unpack shares: prepare the outputs, check the source and
  // the output room against the layout, unpack, finish the statistics and
  // run the dark step.
  int RunUnpack(unpacked_images_t* pRequest, const UnpackJob& job);
  // The merged image of an HDR pair, through the merge algorithm.
  int MergeImages(const uint16_t* pLow, const uint16_t* pHigh, uint16_t* pMerged, uint64_t uiLowPixels);

  // The 16-bit copy of the families that send the image alone.
  UnpackJob ImageWordsJob() const;

  // The images of the last unpack: the caller's, or the internal ones it was
  // not asked for.
  const unpacked_images_t& WorkImages() const { return m_Work; }
  const CMetaData* Record() const { return m_pMetaData.get(); }
  const uint8_t* Source() const { return m_pSource; }
  uint64_t SourceLength() const { return m_uiSourceLength; }
  // The record's geometry; false when its image area is not valid.
  bool Geometry(kvrx::FrameGeometry* out) const;

 private:
  struct Internal {
    std::unique_ptr<uint16_t[]> image;
    uint64_t bytes = 0;
  };
  // Clearing an output buffer (the caller's, or one the library hands out,
  // which may come back from an earlier frame) waits until the unpack and
  // the merge know which pixels they overwrite.
  struct PendingClear {
    uint8_t* buffer = nullptr;
    uint64_t bytes = 0;
    uint64_t pixelsAt = 0;  // the pixels' offset (the merged image's header comes first)
  };
  struct InternalNeeds {
    bool low = true;
    bool high = true;
    bool merged = true;
  };

  int SetRecord(const CMetaData& record, CCustomMergeAlgo* pMerge);
  // What the job's layout needs of the source and the images; false for a
  // layout the frame cannot take.
  static bool LayoutNeedsOf(const UnpackJob& job, const kvrx::FrameGeometry& g, kvrx::Quadrants quadrants,
                            kvrx::LayoutNeeds* need);
  // Clears the images of the request that the caller gave.
  static void ClearGivenImages(unpacked_images_t& request);
  void ReleaseSource();
  int DoPrepareOutputs(unpacked_images_t* pRequest, const InternalNeeds& needs);
  // Makes the image hold at least bytes (uncleared unless bCleared).
  bool GrowInternal(Internal& internal, uint64_t bytes, bool bCleared);
  void ReleaseAll();
  void ClearPending(uint64_t lowPixelsKept, uint64_t highPixelsKept);
  // Clears the requested merged image but for the first pixelsKept pixels.
  void ClearPendingMerged(uint64_t pixelsKept);
  void ResetStatistics();
  // True when the working images are merged after the unpack.
  bool MergeFollows() const;
  // Starts the merge that follows the unpack of a two-gain layout in its
  // bands, when the merge algorithm merges in pieces: the merged pixels, or
  // null when the merge runs after the unpack (or has failed:
  // m_MergedInBands holds that).
  uint8_t* BeginMergeInBands(const kvrx::FrameGeometry& g);
  // The layouts whose rows stand alone, in bands of rows side by side; with
  // merged pixels, each band merges the rows it unpacked.
  void UnpackInBands(const UnpackJob& job, const kvrx::FrameGeometry& g, kvrx::Quadrants quadrants, const uint8_t* src,
                     const kvrx::GainTargets& targets, uint8_t* merged);

  std::unique_ptr<CMetaData> m_pMetaData;
  const uint8_t* m_pSource = nullptr;
  uint64_t m_uiSourceLength = 0;
  std::unique_ptr<uint8_t[]> m_OwnedSource;
  Internal m_Low;
  Internal m_High;
  Internal m_Merged;
  int m_iMergeHeaderBytes = 0;
  int m_iMergePaddingBytes = 0;
  bool m_bStatistics = false;
  CImageStatistics m_LowStats;
  CImageStatistics m_HighStats;
  CImageStatistics m_MergedStats;
  kvrx::ThreadedRowSink m_LowWorker;  // statistics of large images beside an unpack not in bands
  kvrx::BandedStatistics m_Bands;
  uint32_t m_uiMergeFormat = 0;
  int m_iFrameClass = -1;  // the factory's class of the frame
  CCustomMergeAlgo* m_pMergeAlgo = nullptr;
  bool m_bMerging = false;             // the unpack feeds a merge: its inputs must exist
  std::optional<int> m_MergedInBands;  // the merge's result, when the unpack's bands merged
  unpacked_images_t m_Work{};
  PendingClear m_PendingLow;
  PendingClear m_PendingHigh;
  PendingClear m_PendingMerged;
};
