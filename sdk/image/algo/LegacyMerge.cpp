/*
 * Merges a low-gain and a high-gain frame into 16-bit pixels by table lookup. Initialize of the
 * settings fills one calibration record per pair of gain settings, from the gain tables and, if
 * given, the camera's calibration block. Each MergeFrames call then has BuildMapping turn the
 * record for the frame's gains and temperature into a table, and reads every output pixel at row
 * high, column low. The table belongs to the settings and is reused between merges, so two merges
 * on one object must not overlap.
 */
#include "LegacyMerge.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "Log.h"

namespace {

// Image objects log above every level the API enables.
constexpr int kImageLogLevel = 8;
// Thresholds per unit of gain ratio, one for each temperature point of a record: a ratio of 20
// gives 2400, 2500 and 2600.
constexpr double kThresholdFactors[3] = {120.0, 125.0, 130.0};

// Truncating conversions that saturate instead of overflowing (NaN gives 0).
int32_t TruncToInt32(double d) {
  // NaN is unequal to itself. It has to be caught before the cast, which is undefined for it.
  if (!(d == d)) return 0;
  d = std::trunc(d);
  if (d <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (d >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(d);
}

uint16_t SaturateToUInt16(double d) {
  // Written as "not greater" so that NaN ends here too, along with zero and negative values.
  if (!(d > 0.0)) return 0;
  if (d >= 65535.0) return 0xFFFF;
  return static_cast<uint16_t>(d);
}

// The fields a gain-pair or default record of the block supplies.
void TakeCalibration(merge_calibration_t& to, const merge_calibration_t& from) {
  // The gain indices and uiHighGainLimit are not taken over; the target keeps its own.
  to.dGainRatio = from.dGainRatio;
  for (int i = 0; i < 3; ++i) {
    to.iThreshold[i] = from.iThreshold[i];
    to.dTemperature[i] = from.dTemperature[i];
  }
  to.uiAuxLevel1 = from.uiAuxLevel1;
  to.uiAuxLevel2 = from.uiAuxLevel2;
}

// Default temperatures and aux levels, thresholds from the ratio.
void FromRatio(merge_calibration_t& to, double dRatio) {
  const merge_calibration_t defaults;
  to.dGainRatio = dRatio;
  for (int i = 0; i < 3; ++i) {
    to.dTemperature[i] = defaults.dTemperature[i];
    // Fractions are cut off: a ratio of 20.5 gives 2460, 2562 (from 2562.5) and 2665.
    to.iThreshold[i] = TruncToInt32(dRatio * kThresholdFactors[i]);
  }
  to.uiAuxLevel1 = defaults.uiAuxLevel1;
  to.uiAuxLevel2 = defaults.uiAuxLevel2;
}

// The low-gain index fills the upper 32 bits, so different pairs cannot share a key and sorting
// orders by low gain first.
uint64_t GainPairKey(uint32_t uiLdr, uint32_t uiHdr) { return uint64_t{uiLdr} << 32 | uiHdr; }

// A pixel value outside the table merges to 0 instead of reading past it: with 12-bit pixels that
// is any value from 4096 up.
inline uint16_t Lookup(const CMergeMappingArray& map, uint16_t high, uint16_t low) {
  return high < map.Rows() && low < map.Columns() ? map.At(high, low) : 0;
}

// memcpy because out is a byte pointer that need not be aligned for 16-bit stores. The value is
// stored in the host's byte order.
inline void StorePixel(uint8_t* out, uint64_t i, uint16_t v) { std::memcpy(out + 2 * i, &v, 2); }

}  // namespace

// ---- CMergeMappingArray ------------------------------------------------------

void CMergeMappingArray::Resize(uint32_t uiColumns, uint32_t uiRows) {
  if (m_pValues != nullptr && uiColumns == m_uiColumns && uiRows == m_uiRows) {
    return;
  }
  // The old table is freed before the new one is requested, so both never take memory together.
  // The zeroed dimensions describe the empty state if the request fails.
  m_pValues.reset();
  m_uiColumns = 0;
  m_uiRows = 0;
  const uint64_t count = uint64_t{uiColumns} * uiRows;
  if (count == 0 || count > std::numeric_limits<size_t>::max() / sizeof(uint16_t)) {
    return;
  }
  m_pValues.reset(new (std::nothrow) uint16_t[count]);
  if (m_pValues != nullptr) {
    m_uiColumns = uiColumns;
    m_uiRows = uiRows;
  }
}

// Equal row numbers are left out because memcpy must not be given overlapping ranges.
void CMergeMappingArray::CopyRow(uint32_t uiFrom, uint32_t uiTo) {
  if (uiFrom < m_uiRows && uiTo < m_uiRows && uiFrom != uiTo) {
    std::memcpy(Row(uiTo), Row(uiFrom), sizeof(uint16_t) * m_uiColumns);
  }
}

// ---- legacy_merge_settings_t -------------------------------------------------

legacy_merge_settings_t::~legacy_merge_settings_t() { FreeRecords(); }

// Records and the mapping table are left alone here; AllocateRecords decides whether the records'
// array can be reused.
void legacy_merge_settings_t::Reset() {
  dScale = 1.0;
  dDefaultGainRatio = IDeviceGainTables::DEFAULT_GAIN_RATIO;
  pGainTables.reset();
}

void legacy_merge_settings_t::FreeRecords() {
  pRecords.reset();
  uiLdrCount = 0;
  uiHdrCount = 0;
}

void legacy_merge_settings_t::AllocateRecords(uint32_t uiLdr, uint32_t uiHdr) {
  // An array of the same dimensions is kept with its old contents, not reset to default records.
  if (pRecords != nullptr && uiLdr == uiLdrCount && uiHdr == uiHdrCount) {
    return;
  }
  FreeRecords();
  if (uiLdr == 0 || uiHdr == 0) {
    return;
  }
  // The rows are built in a local and moved to the member once complete, so a failed allocation
  // leaves no records and counts of 0 rather than a partly filled array.
  std::unique_ptr<std::unique_ptr<merge_calibration_t[]>[]> rows(new (std::nothrow)
                                                                     std::unique_ptr<merge_calibration_t[]>[uiLdr]);
  if (rows == nullptr) {
    return;
  }
  for (uint32_t i = 0; i < uiLdr; ++i) {
    rows[i].reset(new (std::nothrow) merge_calibration_t[uiHdr]);
    if (rows[i] == nullptr) {
      return;  // everything allocated so far goes with rows
    }
  }
  pRecords = std::move(rows);
  uiLdrCount = uiLdr;
  uiHdrCount = uiHdr;
}

// Returns 0 on every path, also when gain tables or memory are not to be had, so the result does
// not tell whether records exist. BuildMapping tests pRecords for that.
int legacy_merge_settings_t::Initialize(const gain_tables_key_t& key, const CCameraNVMergeSettings* pNV) {
  Reset();
  if (pNV != nullptr) {
    dDefaultGainRatio = pNV->GetDefaultGainRatio();
  }
  pGainTables.reset(IDeviceGainTables::Create(key, pNV));
  if (pGainTables == nullptr) {
    return 0;
  }
  const uint32_t nL = pGainTables->GetConversionTableSize(0);
  const uint32_t nH = pGainTables->GetConversionTableSize(1);
  if (nL == 0 || nH == 0 || nL == IDeviceGainTables::GAIN_TABLE_INVALID_SIZE ||
      nH == IDeviceGainTables::GAIN_TABLE_INVALID_SIZE) {
    return 0;
  }
  // The block's pair records by gain pair, so that each pair of the tables
  // finds its first record by a search instead of a walk of all of them.
  const merge_calibration_t* pairs = pNV != nullptr ? pNV->GetPairRecords() : nullptr;
  std::vector<std::pair<uint64_t, uint32_t>> pairsByGains;
  std::vector<uint32_t> hdrIndices;
  std::vector<double> ratios;  // without nv, by position as the records are
  try {
    if (pNV == nullptr) ratios = pGainTables->GetGainRatiosByPosition();
    if (pairs != nullptr) {
      pairsByGains.reserve(pNV->GetPairRecordCount());
      for (uint32_t p = 0; p < pNV->GetPairRecordCount(); ++p) {
        pairsByGains.emplace_back(GainPairKey(pairs[p].uiLdrGainIndex, pairs[p].uiHdrGainIndex), p);
      }
      // Pairs compare by key and then by record number, so among records of the same gains the
      // earliest in the block comes first.
      std::sort(pairsByGains.begin(), pairsByGains.end());
    }
    hdrIndices.resize(nH);
  } catch (const std::bad_alloc&) {
    return 0;
  }
  AllocateRecords(nL, nH);
  if (pRecords == nullptr) {
    return 0;
  }
  for (uint32_t j = 0; j < nH; ++j) hdrIndices[j] = pGainTables->GetConversionDeviceIndex(1, j);
  for (uint32_t i = 0; i < nL; ++i) {
    const uint32_t ldr = pGainTables->GetConversionDeviceIndex(0, i);
    for (uint32_t j = 0; j < nH; ++j) {
      const uint32_t hdr = hdrIndices[j];
      merge_calibration_t& rec = pRecords[i][j];
      if (pNV == nullptr) {
        // The ratios lie row by row, one row per low-gain position: with 4 high-gain positions, i
        // = 2 and j = 1 read element 9.
        FromRatio(rec, ratios[size_t{i} * nH + j]);
      } else {
        const merge_calibration_t* match = nullptr;
        const uint64_t gains = GainPairKey(ldr, hdr);
        // Record number 0 in the probe sorts before any other entry of that key, so the search
        // lands on the first record of the pair. If the pair has none, it lands on another key or
        // the end.
        const auto found = std::lower_bound(pairsByGains.begin(), pairsByGains.end(), std::pair{gains, uint32_t{0}});
        if (found != pairsByGains.end() && found->first == gains) match = &pairs[found->second];
        // Order of preference: the pair's own record, then the first default record, then
        // thresholds computed from the fallback ratio.
        if (match == nullptr && !pNV->GetDefaultRecords().empty()) {
          match = &pNV->GetDefaultRecords().front();
        }
        if (match != nullptr) {
          TakeCalibration(rec, *match);
        } else {
          FromRatio(rec, pNV->GetFallbackGainRatio());
        }
      }
      // These are positions in the conversion tables, not the device indices used for the search
      // above.
      rec.uiLdrGainIndex = i;
      rec.uiHdrGainIndex = j;
    }
  }
  return 0;
}

double legacy_merge_settings_t::GetGainRatio(uint32_t uiLdrDeviceIndex, uint32_t uiHdrDeviceIndex) {
  return pGainTables != nullptr ? pGainTables->GetGainRatio(uiLdrDeviceIndex, uiHdrDeviceIndex) : dDefaultGainRatio;
}

// With thresholds 2400, 2500, 2600 at -20, 0, 20 degrees, T = 10 falls in the second segment and
// gives 2500 + 100 / 20 * 10 = 2550.
double legacy_merge_settings_t::ThresholdAt(const merge_calibration_t& rec, double T) {
  const double t0 = rec.dTemperature[0];
  const double t1 = rec.dTemperature[1];
  const double t2 = rec.dTemperature[2];
  const double h0 = rec.iThreshold[0];
  const double h1 = rec.iThreshold[1];
  const double h2 = rec.iThreshold[2];
  // The temperatures may rise or fall along the record, so the side of t1 that belongs to the
  // first segment depends on their direction.
  const bool first = t2 > t1 ? T <= t1 : T > t1;
  // A segment whose ends share one temperature has no slope: its start
  // threshold holds all along it.
  if (first) {
    return t1 == t0 ? h0 : h0 + (h1 - h0) / (t1 - t0) * (T - t0);
  }
  return t2 == t1 ? h1 : h1 + (h2 - h1) / (t2 - t1) * (T - t1);
}

// Rows up to the record's high-gain limit depend on the high-gain value alone, later rows on the
// low-gain value alone. The result points to the Mapping member and is overwritten by the next
// call.
CMergeMappingArray* legacy_merge_settings_t::BuildMapping(uint32_t uiBits, uint32_t uiLdrDeviceIndex,
                                                          uint32_t uiHdrDeviceIndex, double dTemperature) {
  if (pRecords == nullptr || uiBits > MAX_MAPPING_BITS) {
    return nullptr;
  }
  const uint32_t n = uint32_t{1} << uiBits;
  Mapping.Resize(n, n);
  if (!Mapping.HasValues()) {
    return nullptr;
  }
  // Both indices are looked up in the low-gain table, whose device indices
  // every built-in sensor shares with the high-gain one; a position past a
  // dimension takes that dimension's last record.
  uint32_t i = uiLdrDeviceIndex;
  uint32_t j = uiHdrDeviceIndex;
  if (pGainTables != nullptr) {
    i = pGainTables->GetPositionOfDeviceIndex(0, uiLdrDeviceIndex);
    j = pGainTables->GetPositionOfDeviceIndex(0, uiHdrDeviceIndex);
  }
  // Records exist here, and AllocateRecords makes none with a zero dimension, so the subtraction
  // cannot wrap.
  i = std::min(i, uiLdrCount - 1);
  j = std::min(j, uiHdrCount - 1);
  const merge_calibration_t& rec = pRecords[i][j];
  const uint32_t H = rec.uiHighGainLimit;
  const double ratio = rec.dGainRatio;
  const double thr = std::trunc(ThresholdAt(rec, dTemperature));
  const double s = pGainTables != nullptr ? pGainTables->GetConversionValue(1, uiHdrDeviceIndex) * dScale : 1.0;

  std::memset(Mapping.Row(0), 0, sizeof(uint16_t) * n);
  // One value fills the whole row, as the low-gain pixel has no say here: with s = 1.5, row 3
  // holds 4 (from 4.5).
  for (uint32_t r = 1; r <= H && r < n; ++r) {
    std::fill_n(Mapping.Row(r), n, SaturateToUInt16(static_cast<double>(TruncToInt32(r * s))));
  }
  const uint16_t last = H == 0 ? uint16_t{0xFFFF} : SaturateToUInt16(static_cast<double>(TruncToInt32(H * s)));
  // Widened to 64 bits so that the largest 32-bit limit does not wrap to 0 and pass the test.
  if (uint64_t{H} + 1 < n) {
    const uint32_t R = H + 1;
    uint16_t* row = Mapping.Row(R);
    for (uint32_t k = 0; k < n; ++k) {
      // With a ratio of 20 and a threshold of 2500, a low-gain value of 200 gives 4000 - 2500 =
      // 1500, which is then scaled by s and kept at or above last.
      const double u = std::trunc(std::fabs(k * ratio - thr));
      row[k] = SaturateToUInt16(std::min(65535.0, std::max(static_cast<double>(last), u * s)));
    }
    // The remaining rows equal this one, so they are copied instead of computed again.
    for (uint32_t r = R + 1; r < n; ++r) {
      Mapping.CopyRow(r - 1, r);
    }
  }
  return &Mapping;
}

// ---- CMergeAlgoLegacy --------------------------------------------------------

CMergeAlgoLegacy::CMergeAlgoLegacy() { m_Settings.Initialize({0, false}, nullptr); }

CMergeAlgoLegacy::~CMergeAlgoLegacy() = default;

int CMergeAlgoLegacy::MergeFrames(const uint16_t* low, const uint16_t* high, uint8_t* out, uint64_t pixelCount) {
  static constexpr const char* kName = "CMergeAlgoLegacy::MergeFrames";
  if (low == nullptr || high == nullptr || out == nullptr) {
    return -1;
  }
  int headerBytes = 0;
  GetOutputOverhead(m_MergeEnables.eMergeFormat, pixelCount, 16, &headerBytes, nullptr);
  // The metadata holds tenths of a degree: 253 means 25.3.
  const double T = m_MetaData.SensorColdTemp / 10.0;
  const CMergeMappingArray* map =
      m_Settings.BuildMapping(m_MetaData.SensorPixelBitDepth, m_MetaData.LDRGain, m_MetaData.HDRGain, T);
  if (map == nullptr) {
    CLog::GetInstance()->log(LOG_ERROR, "%s: No Mapping array- unable to merge!\n", kName);
    return -1;
  }
  const bool bTiff = m_MergeEnables.eMergeFormat == kvrx::kMergeFormatTiff;
  uint8_t* pixels = bTiff ? out + headerBytes : out;
  if (m_bStatistics) {
    DoMergeWithStats(*map, low, high, pixels, pixelCount);
  } else {
    for (uint64_t i = 0; i < pixelCount; ++i) {
      StorePixel(pixels, i, Lookup(*map, high[i], low[i]));
    }
  }
  if (bTiff) {
    // The header must describe the merged image, 16 bits deep and no longer HDR, so a copy is
    // changed and the frame's own metadata stays as it was.
    CMetaData copy = m_MetaData;
    copy.SetPixelBitDepth(16);
    copy.SetHDRMode(false);
    copy.SetPixelOrderedImage(!m_bBigEndian);
    m_TiffMaker.BuildHeader(out, copy.MetadataLength + kvrx::kTiffHeaderArea, copy, m_bBigEndian);
  }
  return 0;
}

void CMergeAlgoLegacy::DoMergeWithStats(const CMergeMappingArray& map, const uint16_t* low, const uint16_t* high,
                                        uint8_t* out, uint64_t pixelCount) {
  static constexpr const char* kName = "CMergeAlgoLegacy::DoMergeWithStats";
  uint32_t W = 0, H = 0, w = 0, h = 0, pre = 0, post = 0, preRows = 0, postRows = 0;
  m_MetaData.GetFrameSizeBinned(&W, &H);
  m_MetaData.GetImageSizeBinned(&w, &h);
  m_MetaData.GetRowReferencePixelsBinned(&pre, &post);
  m_MetaData.GetReferenceRowsBinned(&preRows, &postRows);
  CLog* log = CLog::GetInstance();
  log->log(kImageLogLevel, "%s: uiTotalFrameWidth= %d, uiTotalFrameHeight= %d\n", kName, W, H);
  log->log(kImageLogLevel, "%s: uiImageWidth= %d, uiImageHeight= %d\n", kName, w, h);
  log->log(kImageLogLevel, "%s: uiPreRefPixels= %d, uiPostRefPixels= %d\n", kName, pre, post);
  log->log(kImageLogLevel, "%s: uiPreRefRows= %d, uiPostRefRows= %d\n", kName, preRows, postRows);
  m_MergedStats.Reset();
  for (uint64_t i = 0; i < pixelCount; ++i) {
    StorePixel(out, i, Lookup(map, high[i], low[i]));
  }
  // Reads the merged pixels back from out, so it has to follow the loop, and Finish has to follow
  // it.
  AddImagePixelStatistics(out, pixelCount, W, w, h, pre, preRows);
  m_MergedStats.Finish();
}
