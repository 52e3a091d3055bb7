#include "Frame.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <thread>

#include "CustomMergeAlgo.h"
#include "UnpackedBuffers.h"

IFrame::IFrame() = default;
IFrame::~IFrame() = default;

int IFrame::UnpackAndMerge(unpacked_images_t* pRequest) {
  if (!m_pMetaData || m_pSource == nullptr) return -1;
  if (pRequest == nullptr) return 0;
  m_bMerging = true;
  const int result = Unpack(pRequest);
  m_bMerging = false;
  if (result != 0) return result;
  if (m_Work.pMergedImage != nullptr && m_Work.ulMergedImagePixels >= m_Work.ulHighImagePixels &&
      m_pMetaData->HDRMode && m_pMergeAlgo != nullptr) {
    return MergeImages(m_Work.pLowImage, m_Work.pHighImage, m_Work.pMergedImage, m_Work.ulLowImagePixels);
  }
  return 0;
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

int IFrame::PrepareOutputs(unpacked_images_t* pRequest) {
  const int result = DoPrepareOutputs(pRequest, InternalNeeds{});
  ClearPending(0, 0);
  return result;
}

bool IFrame::GrowInternal(Internal& internal, uint64_t bytes) {
  if (internal.bytes >= bytes) return true;
  internal.image.reset(new (std::nothrow) uint16_t[(bytes + 1) / 2]());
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
  m_PendingLow = m_PendingHigh = PendingClear{};
  if (!m_pMetaData || pRequest == nullptr) return -1;
  kvrx::FrameGeometry g;
  if (!Geometry(&g)) return -1;
  const uint64_t n = g.FramePixels();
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

  // 2. Low and high images: a given buffer is cleared once the unpack knows
  // which of its pixels it overwrites.
  auto prepareImage = [n](bool requested, uint16_t*& image, uint64_t& pixels, uint64_t& bufferSize,
                          PendingClear& pending) {
    if (!requested) return true;
    if (image != nullptr) {
      if (bufferSize < 2 * n) {
        std::memset(image, 0, bufferSize);
        return false;
      }
      pending = PendingClear{image, bufferSize};
    } else {
      image = static_cast<uint16_t*>(kvrx::AllocateUnpackedBuffer(2 * n));
      if (image == nullptr) return false;
      bufferSize = 2 * n;
    }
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
      // The merge algorithm lays out the header, so the whole buffer starts clear.
      std::memset(pRequest->pMergedImage, 0, pRequest->ulMergedBufferSize);
      if (pRequest->ulMergedBufferSize < mergedBytes) return -1;
    } else {
      pRequest->pMergedImage = static_cast<uint16_t*>(kvrx::AllocateUnpackedBuffer(mergedBytes));
      if (pRequest->pMergedImage == nullptr) return -1;
      pRequest->ulMergedBufferSize = mergedBytes;
    }
    pRequest->ulMergedImagePixels = n;
  }

  // 4. Internal images for what the caller did not ask for, made only when
  // the unpack or the merge writes them.
  auto internalFor = [&](bool requested, bool needed, Internal& internal, uint64_t bytes,
                         PendingClear* pending) -> bool {
    if (requested || !needed) return true;
    const bool fresh = internal.bytes < bytes;
    if (!GrowInternal(internal, bytes)) return false;
    if (!fresh && pending != nullptr) *pending = PendingClear{internal.image.get(), bytes};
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

void IFrame::ClearPending(uint64_t lowPixelsKept, uint64_t highPixelsKept) {
  auto clear = [](PendingClear& pending, uint64_t pixelsKept) {
    if (pending.image != nullptr) {
      const uint64_t kept = std::min(pending.bytes, pixelsKept * 2);
      std::memset(reinterpret_cast<uint8_t*>(pending.image) + kept, 0, pending.bytes - kept);
    }
    pending = PendingClear{};
  };
  clear(m_PendingLow, lowPixelsKept);
  clear(m_PendingHigh, highPixelsKept);
}

void IFrame::ResetStatistics() {
  m_LowStats.Reset();
  m_HighStats.Reset();
  m_MergedStats.Reset();
}

int IFrame::RunUnpack(unpacked_images_t* pRequest, const UnpackJob& job) {
  if (!m_pMetaData || m_pSource == nullptr || pRequest == nullptr) return -1;
  const CMetaData& m = *m_pMetaData;
  const bool twoGains = job.layout == Layout::Interleaved12 || job.layout == Layout::Hdr400;
  InternalNeeds needs;
  needs.low = true;
  needs.high = twoGains || (m_bMerging && m.HDRMode);
  needs.merged = m_bMerging && m.HDRMode && m_pMergeAlgo != nullptr;
  if (DoPrepareOutputs(pRequest, needs) != 0) {
    ClearPending(0, 0);
    return -1;
  }
  auto fail = [this] {
    ClearPending(0, 0);
    return -1;
  };
  if (m_Work.ulLowImagePixels < job.imagePixelsNeeded || m_Work.ulHighImagePixels < job.imagePixelsNeeded) {
    return fail();
  }

  kvrx::FrameGeometry g;
  Geometry(&g);
  const kvrx::Quadrants quadrants{m.SensorReadQuadrantUL, m.SensorReadQuadrantUR, m.SensorReadQuadrantLL,
                                  m.SensorReadQuadrantLR};
  kvrx::LayoutNeeds need;
  switch (job.layout) {
    case Layout::Unsupported:
      return fail();
    case Layout::Packed12:
      need = kvrx::Packed12Needs(g);
      break;
    case Layout::Interleaved12:
      need = kvrx::Interleaved12Needs(g);
      break;
    case Layout::Hdr400:
      need = kvrx::Hdr400Needs(g);
      break;
    case Layout::Packed13:
      need = kvrx::Packed13Needs(job.pixels);
      break;
    case Layout::Words16:
      need = kvrx::Words16Needs(job.pixels);
      break;
    case Layout::Umbral:
      if (!quadrants.Any()) {
        ResetStatistics();
        m_LowStats.Finish();
        return fail();
      }
      need = kvrx::UmbralNeeds(g, quadrants);
      break;
  }

  // A frame shorter than its layout, or one that would not fit the images,
  // is refused before any pixel is read or written.
  const uint64_t offset = m.MetadataLength;
  if (offset > m_uiSourceLength || need.sourceBytes > m_uiSourceLength - offset) return fail();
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
  const bool rowStatistics =
      twoGains || job.layout == Layout::Packed12 || job.layout == Layout::Words16 || job.layout == Layout::Packed13;
  // GSENSE400 HDR rows stand alone in the source, so large frames are cut
  // into bands that unpack and count side by side while each row is still
  // in its core's cache.
  const bool bands = m_bStatistics && job.layout == Layout::Hdr400 && kvrx::UseStatisticsThreads(g.ImagePixels());
  if (!bands && m_bStatistics && rowStatistics && kvrx::UseStatisticsThreads(g.ImagePixels())) {
    const uint64_t rows = std::max(g.H, g.H0);
    if (m_LowWorker.Start(m_LowStats, rows)) targets.lowStats = &m_LowWorker;
    if (twoGains && m_HighWorker.Start(m_HighStats, rows)) targets.highStats = &m_HighWorker;
  }
  const uint8_t* src = m_pSource + offset;
  switch (job.layout) {
    case Layout::Unsupported:
      break;
    case Layout::Packed12:
      kvrx::UnpackPacked12(g, src, targets);
      break;
    case Layout::Interleaved12:
      kvrx::UnpackInterleaved12(g, src, targets);
      break;
    case Layout::Hdr400:
      // log: "%s: uiTotalFrameWidth= %d, uiTotalFrameHeight= %d\n" (name "CFrameGSense400::DoUnpackHDR", level 8)
      // log: "%s: uiImageWidth= %d, uiImageHeight= %d\n" (name "CFrameGSense400::DoUnpackHDR", level 8)
      if (bands) {
        UnpackHdr400Bands(g, src, targets);
      } else {
        kvrx::UnpackHdr400(g, src, targets);
      }
      break;
    case Layout::Packed13:
      kvrx::UnpackPacked13(g, src, job.pixels, targets);
      break;
    case Layout::Words16:
      kvrx::UnpackWords16(g, src, job.pixels, job.wholeFrame, targets);
      break;
    case Layout::Umbral:
      kvrx::UnpackUmbral(g, quadrants, src, targets);
      break;
  }
  m_LowWorker.Join();
  m_HighWorker.Join();
  if (m_bStatistics || umbral) m_LowStats.Finish();
  if (m_bStatistics && twoGains) m_HighStats.Finish();

  if (m_pMergeAlgo != nullptr) {
    const auto width = static_cast<uint32_t>(g.W);
    const auto height = static_cast<uint32_t>(g.H);
    if (job.darkLow) m_pMergeAlgo->SubtractOffsetFrame(m_Work.pLowImage, width, height, m_LowStats, false);
    if (job.darkHigh) m_pMergeAlgo->SubtractOffsetFrame(m_Work.pHighImage, width, height, m_HighStats, true);
  }
  return 0;
}

void IFrame::UnpackHdr400Bands(const kvrx::FrameGeometry& g, const uint8_t* src, const kvrx::GainTargets& targets) {
  const uint64_t rows = g.H0;
  const uint64_t wanted = std::min<uint64_t>(kMaxBands, std::max(1u, std::thread::hardware_concurrency()));
  const uint64_t count = std::max<uint64_t>(1, std::min(wanted, rows));
  // Band 0 counts straight into the frame's statistics; the others into
  // their own, added in row order afterwards.
  try {
    while (m_BandStats.size() < 2 * (count - 1)) m_BandStats.push_back(std::make_unique<CImageStatistics>());
  } catch (const std::exception&) {
    kvrx::UnpackHdr400(g, src, targets);
    return;
  }
  std::vector<std::thread> workers;
  workers.reserve(count - 1);
  auto runBand = [&](uint64_t b, CImageStatistics& low, CImageStatistics& high) {
    kvrx::DirectRowSink lowSink(low);
    kvrx::DirectRowSink highSink(high);
    kvrx::GainTargets t = targets;
    t.lowStats = &lowSink;
    t.highStats = &highSink;
    kvrx::UnpackHdr400Rows(g, src, t, rows * b / count, rows * (b + 1) / count);
  };
  uint64_t started = 1;
  for (uint64_t b = 1; b < count; ++b, ++started) {
    CImageStatistics& low = *m_BandStats[2 * (b - 1)];
    CImageStatistics& high = *m_BandStats[2 * (b - 1) + 1];
    low.Reset();
    high.Reset();
    try {
      workers.emplace_back(runBand, b, std::ref(low), std::ref(high));
    } catch (const std::exception&) {
      break;
    }
  }
  runBand(0, m_LowStats, m_HighStats);
  // Bands no thread took are done here, after band 0, in their order.
  for (uint64_t b = started; b < count; ++b) {
    runBand(b, *m_BandStats[2 * (b - 1)], *m_BandStats[2 * (b - 1) + 1]);
  }
  for (std::thread& w : workers) w.join();
  for (uint64_t b = 1; b < count; ++b) {
    m_LowStats.Merge(*m_BandStats[2 * (b - 1)]);
    m_HighStats.Merge(*m_BandStats[2 * (b - 1) + 1]);
  }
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
  // A block shorter than the encoded form (versions 1 and 2) cannot take it:
  // that is a failure, not an empty success.
  return m_pMetaData->Encode(pOut, uiSize) == static_cast<int>(CMetaData::ENCODED_LENGTH) ? 0 : -1;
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
