#include "Frame.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <thread>

#include "CustomMergeAlgo.h"
#include "UnpackedBuffers.h"

IFrame::IFrame() = default;
IFrame::~IFrame() = default;

int IFrame::UnpackAndMerge(unpacked_images_t* pRequest) {
  if (!m_pMetaData || m_pSource == nullptr) return -1;
  if (pRequest == nullptr) return 0;
  m_bMerging = true;
  m_MergedInBands.reset();
  const int result = Unpack(pRequest);
  m_bMerging = false;
  if (result != 0) {
    ClearPendingMerged(0);
    return result;
  }
  if (MergeFollows()) {
    int merged = 0;
    if (m_MergedInBands) {
      merged = *m_MergedInBands;
    } else {
      // The merge writes every pixel; its header and padding start clear.
      ClearPendingMerged(m_Work.ulLowImagePixels);
      merged = MergeImages(m_Work.pLowImage, m_Work.pHighImage, m_Work.pMergedImage, m_Work.ulLowImagePixels);
    }
    if (merged != 0 && pRequest->bMergedImageRequest) {
      std::memset(pRequest->pMergedImage, 0, pRequest->ulMergedBufferSize);
    }
    return merged;
  }
  ClearPendingMerged(0);
  return 0;
}

bool IFrame::MergeFollows() const {
  return m_Work.pMergedImage != nullptr && m_Work.pLowImage != nullptr && m_Work.pHighImage != nullptr &&
         m_Work.ulMergedImagePixels >= m_Work.ulHighImagePixels && m_pMetaData && m_pMetaData->HDRMode &&
         m_pMergeAlgo != nullptr;
}

int IFrame::Unpack(unpacked_images_t*) { return -1; }

int IFrame::ExtractROI(const area*, uint8_t*, uint64_t, uint64_t*) { return -1; }

int IFrame::Initialize(const CMetaData& record, const uint8_t* pSource, uint64_t uiLength, CCustomMergeAlgo* pMerge) {
  // log: "%s: Entered\n" (name "IFrame::Initialize", level 8)
  if (SetRecord(record, pMerge) != 0) return -1;
  if (pSource != nullptr) SetSourceImage(pSource, uiLength);
  // log: "%s: Leaving\n" (name "IFrame::Initialize", level 8)
  return 0;
}

int IFrame::InitializeFromFile(const CMetaData& record, std::FILE* pFile, CCustomMergeAlgo* pMerge) {
  if (SetRecord(record, pMerge) != 0) return -1;
  ReleaseSource();
  if (pFile == nullptr) return -1;
  std::rewind(pFile);
  struct stat info {};
  if (fstat(fileno(pFile), &info) != 0 || info.st_size <= 0) return -1;
  const auto size = static_cast<uint64_t>(info.st_size);
  std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size + 1]);
  if (!data) return -1;
  if (std::fread(data.get(), 1, size, pFile) != size) return -1;
  m_OwnedSource = std::move(data);
  m_pSource = m_OwnedSource.get();
  m_uiSourceLength = size;
  return 0;
}

int IFrame::SetSourceImage(const uint8_t* pSource, uint64_t uiLength) {
  // log: "%s: Entered uiSourceImageLength= %d (0x%x)\n" (name "IFrame::SetSourceImage", level 8)
  ReleaseSource();
  m_pSource = pSource;
  m_uiSourceLength = pSource != nullptr ? uiLength : 0;
  // log: "%s: Leaving\n" (name "IFrame::SetSourceImage", level 8)
  return 0;
}

int IFrame::SetRecord(const CMetaData& record, CCustomMergeAlgo* pMerge) {
  if (!m_pMetaData) {
    m_pMetaData.reset(new (std::nothrow) CMetaData);
    if (!m_pMetaData) return -1;
  }
  *m_pMetaData = record;
  m_pMergeAlgo = pMerge;
  m_uiMergeFormat = 0;
  if (pMerge != nullptr) {
    hw_merge_enables_t enables{};
    pMerge->GetHardwareMergeEnables(&enables);
    m_uiMergeFormat = enables.eMergeFormat;
  }
  m_bStatistics = false;
  ResetStatistics();
  return 0;
}

void IFrame::ReleaseSource() {
  m_OwnedSource.reset();
  m_pSource = nullptr;
  m_uiSourceLength = 0;
}

bool IFrame::Geometry(kvrx::FrameGeometry* out) const {
  if (!m_pMetaData) return false;
  const CMetaData& m = *m_pMetaData;
  uint32_t width = 0;
  uint32_t height = 0;
  if (m.GetImageSize(&width, &height) != 0) return false;
  *out = kvrx::FrameGeometry::Make(width, height, m.PreRowRefPixels, m.PostRowRefPixels, m.PreReferenceRows,
                                   m.PostReferenceRows, m.HorizontalBinning, m.VerticalBinning);
  return true;
}

void IFrame::OutputSize(const kvrx::FrameGeometry& g, uint64_t& uiWidth, uint64_t& uiHeight) const {
  uiWidth = g.W;
  uiHeight = g.H;
}

void IFrame::DescribeOutput(CMetaData&) const {}

int IFrame::PrepareOutputs(unpacked_images_t* pRequest) {
  const int result = DoPrepareOutputs(pRequest, InternalNeeds{});
  ClearPending(0, 0);
  ClearPendingMerged(0);
  return result;
}

bool IFrame::GrowInternal(Internal& internal, uint64_t bytes, bool bCleared) {
  if (internal.bytes >= bytes) return true;
  const uint64_t words = (bytes + 1) / 2;
  internal.image.reset(bCleared ? new (std::nothrow) uint16_t[words]() : new (std::nothrow) uint16_t[words]);
  internal.bytes = internal.image ? bytes : 0;
  return internal.image != nullptr;
}

void IFrame::ReleaseAll() {
  m_pMetaData.reset();
  m_Low = Internal{};
  m_High = Internal{};
  m_Merged = Internal{};
}

int IFrame::DoPrepareOutputs(unpacked_images_t* pRequest, const InternalNeeds& needs) {
  m_PendingLow = m_PendingHigh = m_PendingMerged = PendingClear{};
  if (!m_pMetaData || pRequest == nullptr) return -1;
  kvrx::FrameGeometry g;
  if (!Geometry(&g)) return -1;
  uint64_t uiWidth = 0;
  uint64_t uiHeight = 0;
  OutputSize(g, uiWidth, uiHeight);
  // Each count is bounded first, so that the product cannot wrap.
  if (uiWidth > kvrx::kMaxFramePixels || uiHeight > kvrx::kMaxFramePixels) return -1;
  const uint64_t n = uiWidth * uiHeight;
  if (n == 0 || n > kvrx::kMaxFramePixels) return -1;
  const uint32_t metaLength = m_pMetaData->MetadataLength;

  // 1. Meta-data block. The library's own buffer takes a whole version-4
  // block even when the source block is shorter, so that the output record
  // always fits.
  if (pRequest->bMetaDataRequest) {
    if (pRequest->pMetaData != nullptr) {
      if (pRequest->uiMetaDataSize < metaLength) return -1;
    } else {
      const uint32_t size = std::max(metaLength, CMetaData::ENCODED_LENGTH);
      pRequest->pMetaData = static_cast<uint8_t*>(kvrx::AllocateUnpackedBuffer(size));
      if (pRequest->pMetaData == nullptr) return -1;
      pRequest->uiMetaDataSize = size;
    }
  }

  // 2. Low and high images: a given buffer, and one the library allocates,
  // is cleared once the unpack knows which of its pixels it overwrites.
  auto prepareImage = [n](bool requested, uint16_t*& image, uint64_t& pixels, uint64_t& bufferSize,
                          PendingClear& pending) {
    if (!requested) return true;
    if (image != nullptr) {
      if (bufferSize < 2 * n) {
        std::memset(image, 0, bufferSize);
        return false;
      }
    } else {
      image = static_cast<uint16_t*>(kvrx::AllocateUnclearedUnpackedBuffer(2 * n));
      if (image == nullptr) return false;
      bufferSize = 2 * n;
    }
    pending = PendingClear{reinterpret_cast<uint8_t*>(image), bufferSize, 0};
    pixels = n;
    return true;
  };
  if (!prepareImage(pRequest->bLowImageRequest, pRequest->pLowImage, pRequest->ulLowImagePixels,
                    pRequest->ulLowBufferSize, m_PendingLow) ||
      !prepareImage(pRequest->bHighImageRequest, pRequest->pHighImage, pRequest->ulHighImagePixels,
                    pRequest->ulHighBufferSize, m_PendingHigh)) {
    return -1;
  }

  // 3. Merged image with the room of the merge output format.
  int header = 0;
  int padding = 0;
  if (m_pMergeAlgo != nullptr) {
    m_pMergeAlgo->GetOutputOverhead(m_uiMergeFormat, n, 16, &header, &padding);
    m_pMergeAlgo->SetMergeStartRowOffset(m_pMetaData->ImageStartRow);
  } else {
    kvrx::MergeOutputOverhead(m_uiMergeFormat, n, 16, metaLength, &header, &padding);
  }
  if (header < 0 || padding < 0) return -1;
  m_iMergeHeaderBytes = header;
  m_iMergePaddingBytes = padding;
  const uint64_t mergedBytes = 2 * n + static_cast<uint64_t>(header) + static_cast<uint64_t>(padding);
  if (pRequest->bMergedImageRequest) {
    if (pRequest->pMergedImage != nullptr) {
      if (pRequest->ulMergedBufferSize < mergedBytes) {
        std::memset(pRequest->pMergedImage, 0, pRequest->ulMergedBufferSize);
        return -1;
      }
    } else {
      pRequest->pMergedImage = static_cast<uint16_t*>(kvrx::AllocateUnclearedUnpackedBuffer(mergedBytes));
      if (pRequest->pMergedImage == nullptr) return -1;
      pRequest->ulMergedBufferSize = mergedBytes;
    }
    // The merge algorithm lays out the header, so all but the pixels it
    // writes starts clear.
    m_PendingMerged = PendingClear{reinterpret_cast<uint8_t*>(pRequest->pMergedImage), pRequest->ulMergedBufferSize,
                                   static_cast<uint64_t>(header)};
    pRequest->ulMergedImagePixels = n;
  }

  // 4. Internal images for what the caller did not ask for, made only when
  // the unpack or the merge writes them. Like the caller's, the low and high
  // ones are cleared where the unpack does not write (fresh ones as well, so
  // that a dense unpack does not clear what it overwrites).
  auto internalFor = [&](bool requested, bool needed, Internal& internal, uint64_t bytes,
                         PendingClear* pending) -> bool {
    if (requested || !needed) return true;
    if (!GrowInternal(internal, bytes, pending == nullptr)) return false;
    if (pending != nullptr) *pending = PendingClear{reinterpret_cast<uint8_t*>(internal.image.get()), bytes, 0};
    return true;
  };
  if (!internalFor(pRequest->bLowImageRequest, needs.low, m_Low, 2 * n, &m_PendingLow) ||
      !internalFor(pRequest->bHighImageRequest, needs.high, m_High, 2 * n, &m_PendingHigh) ||
      !internalFor(pRequest->bMergedImageRequest, needs.merged, m_Merged, mergedBytes, nullptr)) {
    ReleaseAll();
    return -1;
  }

  // 5. The working copy: every image not requested is the internal one.
  m_Work = *pRequest;
  auto useInternal = [n](bool requested, bool needed, Internal& internal, uint16_t*& image, uint64_t& pixels,
                         uint64_t& bufferSize) {
    if (requested) return;
    image = needed ? internal.image.get() : nullptr;
    pixels = n;
    bufferSize = needed ? internal.bytes : 0;
  };
  useInternal(pRequest->bLowImageRequest, needs.low, m_Low, m_Work.pLowImage, m_Work.ulLowImagePixels,
              m_Work.ulLowBufferSize);
  useInternal(pRequest->bHighImageRequest, needs.high, m_High, m_Work.pHighImage, m_Work.ulHighImagePixels,
              m_Work.ulHighBufferSize);
  useInternal(pRequest->bMergedImageRequest, needs.merged, m_Merged, m_Work.pMergedImage, m_Work.ulMergedImagePixels,
              m_Work.ulMergedBufferSize);
  return 0;
}

namespace {

// Rows unpacked at a time before they are merged: the low and high rows and
// their merge stay within a core's second-level cache.
constexpr uint64_t kMergeRows = 8;

// Clears the buffer but for pixels pixels from its pixel offset on.
void ClearAround(uint8_t* buffer, uint64_t bytes, uint64_t pixelsAt, uint64_t pixels) {
  if (buffer == nullptr) return;
  const uint64_t from = std::min(bytes, pixelsAt);
  const uint64_t to = pixels == 0 ? from : std::min(bytes, from + pixels * 2);
  std::memset(buffer, 0, from);
  std::memset(buffer + to, 0, bytes - to);
}

}  // namespace

void IFrame::ClearPending(uint64_t lowPixelsKept, uint64_t highPixelsKept) {
  for (auto [pending, kept] : {std::pair{&m_PendingLow, lowPixelsKept}, std::pair{&m_PendingHigh, highPixelsKept}}) {
    ClearAround(pending->buffer, pending->bytes, pending->pixelsAt, kept);
    *pending = PendingClear{};
  }
}

void IFrame::ClearPendingMerged(uint64_t pixelsKept) {
  ClearAround(m_PendingMerged.buffer, m_PendingMerged.bytes, m_PendingMerged.pixelsAt, pixelsKept);
  m_PendingMerged = PendingClear{};
}

void IFrame::ResetStatistics() {
  m_LowStats.Reset();
  m_HighStats.Reset();
  m_MergedStats.Reset();
}

bool IFrame::LayoutNeedsOf(const UnpackJob& job, const kvrx::FrameGeometry& g, kvrx::Quadrants quadrants,
                           kvrx::LayoutNeeds* need) {
  switch (job.layout) {
    case Layout::Unsupported:
      return false;
    case Layout::Packed12:
      *need = kvrx::Packed12Needs(g);
      return true;
    case Layout::Interleaved12:
      *need = kvrx::Interleaved12Needs(g);
      return true;
    case Layout::Packed400:
    case Layout::Hdr400:
      *need = kvrx::Lines400Needs(g, job.layout == Layout::Hdr400);
      return true;
    case Layout::Packed13:
      *need = kvrx::Packed13Needs(job.pixels);
      return true;
    case Layout::Words16:
      *need = kvrx::Words16Needs(job.pixels);
      return true;
    case Layout::Words16Dense12:
      *need = kvrx::Words16Dense12Needs(g);
      return true;
    case Layout::Vendor:
      *need = kvrx::VendorNeeds(job.pixels, job.bits, job.pair);
      return need->lowPixels != 0;
    case Layout::Umbral:
      *need = kvrx::UmbralNeeds(job.umbral);
      return quadrants.Any();
  }
  return false;
}

void IFrame::ClearGivenImages(unpacked_images_t& request) {
  if (request.bLowImageRequest && request.pLowImage != nullptr) {
    std::memset(request.pLowImage, 0, request.ulLowBufferSize);
  }
  if (request.bHighImageRequest && request.pHighImage != nullptr) {
    std::memset(request.pHighImage, 0, request.ulHighBufferSize);
  }
  if (request.bMergedImageRequest && request.pMergedImage != nullptr) {
    std::memset(request.pMergedImage, 0, request.ulMergedBufferSize);
  }
}

int IFrame::RunUnpack(unpacked_images_t* pRequest, const UnpackJob& job) {
  if (!m_pMetaData || m_pSource == nullptr || pRequest == nullptr) return -1;
  const CMetaData& m = *m_pMetaData;
  kvrx::FrameGeometry g;
  const bool bGeometry = Geometry(&g);
  const kvrx::Quadrants quadrants{m.SensorReadQuadrantUL, m.SensorReadQuadrantUR, m.SensorReadQuadrantLL,
                                  m.SensorReadQuadrantLR};
  kvrx::LayoutNeeds need;
  const bool bSupported = bGeometry && LayoutNeedsOf(job, g, quadrants, &need);
  // A frame shorter than its layout is refused before any pixel is read or
  // written, and before images are made for it; the caller's are cleared.
  const uint64_t offset = m.GetPixelOffset();
  if (bSupported && (offset > m_uiSourceLength || need.sourceBytes > m_uiSourceLength - offset)) {
    ClearGivenImages(*pRequest);
    return -1;
  }

  const bool twoGains = job.layout == Layout::Interleaved12 || job.layout == Layout::Hdr400;
  // Layouts that fill the high image as well as the low one.
  const bool twoImages = twoGains || (job.layout == Layout::Vendor && job.pair);
  InternalNeeds needs;
  needs.low = true;
  needs.high = twoImages || (m_bMerging && m.HDRMode);
  needs.merged = m_bMerging && m.HDRMode && m_pMergeAlgo != nullptr;
  if (DoPrepareOutputs(pRequest, needs) != 0) {
    ClearPending(0, 0);
    ClearPendingMerged(0);
    return -1;
  }
  auto fail = [this] {
    ClearPending(0, 0);
    ClearPendingMerged(0);
    return -1;
  };
  if (m_Work.ulLowImagePixels < job.imagePixelsNeeded || m_Work.ulHighImagePixels < job.imagePixelsNeeded) {
    return fail();
  }
  if (!bSupported) {
    if (job.layout == Layout::Umbral) {
      ResetStatistics();
      m_LowStats.Finish();
    }
    return fail();
  }

  // A frame that would not fit the images is refused as well.
  auto fits = [](uint64_t pixels, const uint16_t* image, uint64_t imagePixels, uint64_t bufferBytes) {
    return pixels == 0 || (image != nullptr && pixels <= imagePixels && pixels <= bufferBytes / 2);
  };
  if (!fits(need.lowPixels, m_Work.pLowImage, m_Work.ulLowImagePixels, m_Work.ulLowBufferSize) ||
      !fits(need.highPixels, m_Work.pHighImage, m_Work.ulHighImagePixels, m_Work.ulHighBufferSize)) {
    return fail();
  }

  ResetStatistics();
  ClearPending(need.dense ? need.lowPixels : 0, need.dense ? need.highPixels : 0);
  const bool umbral = job.layout == Layout::Umbral;
  kvrx::DirectRowSink lowDirect(m_LowStats);
  kvrx::DirectRowSink highDirect(m_HighStats);
  kvrx::GainTargets targets;
  targets.low = m_Work.pLowImage;
  targets.high = m_Work.pHighImage;
  if (m_bStatistics || umbral) targets.lowStats = &lowDirect;
  if (m_bStatistics) targets.highStats = &highDirect;
  const uint8_t* src = m_pSource + offset;
  // The 12-bit layouts' rows stand alone in the source, so the statistics of
  // large frames are gathered in bands that unpack and count side by side
  // while each row is still in its core's cache.
  // So are the Umbral rows, whose statistics are always gathered.
  const bool banded = job.layout == Layout::Packed12 || job.layout == Layout::Packed400 || twoGains || umbral;
  if (banded) {
    uint8_t* merged = twoGains && m_bMerging ? BeginMergeInBands(g) : nullptr;
    UnpackInBands(job, g, quadrants, src, targets, merged);
    if (merged != nullptr) {
      if (m_bStatistics) m_pMergeAlgo->MergedStatistics().Finish();
      m_pMergeAlgo->EndPieces(reinterpret_cast<uint8_t*>(m_Work.pMergedImage), m_Work.ulLowImagePixels);
      m_MergedInBands = 0;
    }
  } else if (m_bStatistics && kvrx::UseStatisticsThreads(g.ImagePixels())) {
    const uint64_t rows = std::max(g.H, g.H0);
    if (m_LowWorker.Start(m_LowStats, rows)) targets.lowStats = &m_LowWorker;
  }
  switch (job.layout) {
    case Layout::Unsupported:
    case Layout::Packed12:
    case Layout::Interleaved12:
    case Layout::Packed400:
    case Layout::Hdr400:
      break;
    case Layout::Packed13:
      kvrx::UnpackPacked13(g, src, job.pixels, targets);
      break;
    case Layout::Words16:
      kvrx::UnpackWords16(g, src, job.pixels, job.wholeFrame, targets);
      break;
    case Layout::Words16Dense12:
      kvrx::UnpackWords16Dense12(g, src, targets);
      break;
    case Layout::Vendor:
      kvrx::UnpackVendor(g, src, job.pixels, job.bits, job.pair, targets);
      break;
    case Layout::Umbral:
      break;
  }
  m_LowWorker.Join();
  // A merge that follows writes the merged pixels; otherwise nothing does.
  if (!m_bMerging) ClearPendingMerged(0);
  if (m_bStatistics || umbral) m_LowStats.Finish();
  if (m_bStatistics && twoImages) m_HighStats.Finish();

  if (m_pMergeAlgo != nullptr) {
    uint64_t uiWidth = 0;
    uint64_t uiHeight = 0;
    OutputSize(g, uiWidth, uiHeight);
    const auto width = static_cast<uint32_t>(uiWidth);
    const auto height = static_cast<uint32_t>(uiHeight);
    if (job.darkLow) m_pMergeAlgo->SubtractOffsetFrame(m_Work.pLowImage, width, height, m_LowStats, false);
    if (job.darkHigh) m_pMergeAlgo->SubtractOffsetFrame(m_Work.pHighImage, width, height, m_HighStats, true);
  }
  return 0;
}

uint8_t* IFrame::BeginMergeInBands(const kvrx::FrameGeometry& g) {
  // Each row of the images is a row of the merge, and nothing comes between
  // the unpack and the merge.
  if (!MergeFollows() || m_pMergeAlgo->HasOffsetFrames() || g.W == 0 || m_Work.ulLowImagePixels != g.FramePixels() ||
      m_pMergeAlgo->MergedRowPixels() != g.W || !m_pMergeAlgo->MergesInPieces()) {
    return nullptr;
  }
  // As MergeImages starts a merge.
  ClearPendingMerged(m_Work.ulLowImagePixels);
  m_pMergeAlgo->MergedStatistics().Reset();
  m_pMergeAlgo->SetStatisticsEnable(m_bStatistics);
  const int64_t header = m_pMergeAlgo->BeginPieces(m_Work.ulLowImagePixels);
  if (header < 0) {
    // Refused: the unpack goes on alone, and the merge has failed.
    m_MergedInBands = -1;
    return nullptr;
  }
  return reinterpret_cast<uint8_t*>(m_Work.pMergedImage) + header;
}

void IFrame::UnpackInBands(const UnpackJob& job, const kvrx::FrameGeometry& g, kvrx::Quadrants quadrants,
                           const uint8_t* src, const kvrx::GainTargets& targets, uint8_t* merged) {
  const Layout layout = job.layout;
  const bool umbral = layout == Layout::Umbral;
  // GSENSE400 HDR:
  // log: "%s: uiTotalFrameWidth= %d, uiTotalFrameHeight= %d\n" (name "CFrameGSense400::DoUnpackHDR", level 8)
  // log: "%s: uiImageWidth= %d, uiImageHeight= %d\n" (name "CFrameGSense400::DoUnpackHDR", level 8)
  const uint64_t rows = umbral ? job.umbral.height : g.H;
  const uint64_t pixels = umbral ? job.umbral.Pixels() : g.FramePixels();
  const bool oneGain = layout == Layout::Packed12 || layout == Layout::Packed400;
  CImageStatistics* low = targets.lowStats != nullptr ? &m_LowStats : nullptr;
  CImageStatistics* high = targets.highStats != nullptr && !oneGain ? &m_HighStats : nullptr;
  CImageStatistics* mergedStats = merged != nullptr && m_bStatistics ? &m_pMergeAlgo->MergedStatistics() : nullptr;
  // One core's share of the memory bandwidth is below the machine's, so the
  // unpack alone gains from bands too. Counting, or the merge riding on the
  // unpack, makes a band's work bound by its core: more bands still gain.
  const bool coreBound = low != nullptr || high != nullptr || merged != nullptr;
  const uint64_t bands = coreBound ? kvrx::StatisticsBandCount(pixels) : kvrx::BandCount(pixels);
  auto unpackRows = [&](const kvrx::GainTargets& t, uint64_t first, uint64_t end) {
    switch (layout) {
      case Layout::Packed12:
        kvrx::UnpackPacked12Rows(g, src, t, first, end);
        break;
      case Layout::Interleaved12:
        kvrx::UnpackInterleaved12Rows(g, src, t, first, end);
        break;
      case Layout::Packed400:
      case Layout::Hdr400:
        kvrx::UnpackLines400Rows(g, layout == Layout::Hdr400, src, t, first, end);
        break;
      case Layout::Umbral:
        kvrx::UnpackUmbralRows(job.umbral, quadrants, src, t, first, end);
        break;
      default:
        break;
    }
  };
  const uint64_t n = m_Work.ulLowImagePixels;
  m_Bands.Run(rows, bands, low, high, mergedStats,
              [&](uint64_t first, uint64_t end, CImageStatistics* bandLow, CImageStatistics* bandHigh,
                  CImageStatistics* bandMerged) {
                std::optional<kvrx::DirectRowSink> lowSink;
                std::optional<kvrx::DirectRowSink> highSink;
                kvrx::GainTargets t = targets;
                t.lowStats = bandLow != nullptr ? &lowSink.emplace(*bandLow) : nullptr;
                t.highStats = bandHigh != nullptr ? &highSink.emplace(*bandHigh) : nullptr;
                if (merged == nullptr) {
                  unpackRows(t, first, end);
                  return;
                }
                // A few rows at a time, merged (and counted) while they are
                // still in this core's cache.
                for (uint64_t r = first; r < end; r += kMergeRows) {
                  const uint64_t e = std::min(end, r + kMergeRows);
                  unpackRows(t, r, e);
                  m_pMergeAlgo->MergePiece(t.low, t.high, merged, r * g.W, (e - r) * g.W);
                  if (bandMerged != nullptr) m_pMergeAlgo->AddMergedRows(merged, n, r, e, *bandMerged);
                }
              });
}

int IFrame::MergeImages(const uint16_t* pLow, const uint16_t* pHigh, uint16_t* pMerged, uint64_t uiLowPixels) {
  if (pLow == nullptr || pHigh == nullptr || pMerged == nullptr || m_pMergeAlgo == nullptr) return 0;
  m_pMergeAlgo->MergedStatistics().Reset();
  m_pMergeAlgo->SetStatisticsEnable(m_bStatistics);
  return m_pMergeAlgo->MergeFrames(pLow, pHigh, reinterpret_cast<uint8_t*>(pMerged), uiLowPixels);
}

int IFrame::BuildOutputMetaData(uint8_t* pOut, uint32_t uiSize) {
  if (!m_pMetaData || pOut == nullptr || uiSize < m_pMetaData->MetadataLength) return -1;
  m_pMetaData->SetPixelBitDepth(16);
  m_pMetaData->SetHDRMode(false);
  m_pMetaData->SetPixelOrderedImage(true);
  // The record keeps the frame's own geometry for the next unpack.
  std::unique_ptr<CMetaData> pOutput(new (std::nothrow) CMetaData(*m_pMetaData));
  if (!pOutput) return -1;
  DescribeOutput(*pOutput);
  // A block shorter than the encoded form (versions 1 and 2) cannot take it:
  // that is a failure, not an empty success.
  return pOutput->Encode(pOut, uiSize) == static_cast<int>(CMetaData::ENCODED_LENGTH) ? 0 : -1;
}

int IFrame::GetLowStatistics(image_stats_t* pOut) const {
  if (pOut == nullptr) return -1;
  m_LowStats.CopyTo(pOut);
  return 0;
}

int IFrame::GetHighStatistics(image_stats_t* pOut) const {
  if (pOut == nullptr) return -1;
  m_HighStats.CopyTo(pOut);
  return 0;
}

int IFrame::GetMergedStatistics(image_stats_t* pOut) const {
  if (pOut == nullptr) return -1;
  if (m_pMergeAlgo != nullptr) {
    m_pMergeAlgo->GetMergedStatistics(pOut);
  } else {
    m_MergedStats.CopyTo(pOut);
  }
  return 0;
}

IFrame::UnpackJob IFrame::ImageWordsJob() const {
  UnpackJob job;
  kvrx::FrameGeometry g;
  if (!m_pMetaData || !Geometry(&g)) return job;
  job.imagePixelsNeeded = g.ImagePixels();
  if (m_pMetaData->DataPixelBitDepth != 16) return job;
  job.layout = Layout::Words16;
  job.pixels = g.ImagePixels();
  job.darkLow = job.darkHigh = true;
  return job;
}
