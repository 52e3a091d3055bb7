/*
 * Builds the gain tables, conversion figures and register fields of each supported sensor family
 * and answers lookups on them. Create picks a subclass, whose constructor copies constant tables
 * into the base class; for the GSENSE2020, 4040 and 6060 families the conversion figures are then
 * replaced from the calibration block and built-in lists. Lookups use two different keys, a
 * position in stored order and a device index, and the two differ wherever a table skips indices.
 * Gain tables must be installed before conversion figures are derived, because both derivations
 * read the device indices from them.
 */
#include "DeviceGainTables.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <new>
#include <utility>

#include "CameraNVMergeSettings.h"
#include "SensorTraits.h"

namespace {

// Register fields on the camera FPGA.
constexpr uint32_t kGenericLowReg = 0x07, kGenericLowShift = 18, kGenericLowMask = 0x1C0000;
// The two generic fields share register 0x07, at bits 18 to 20 and 15 to 17, so setting one
// channel must preserve the other's bits. Three bits hold device indices 0 to 7, exactly the range
// of the GSENSE400 table.
constexpr uint32_t kGenericHighReg = 0x07, kGenericHighShift = 15, kGenericHighMask = 0x38000;
// Masks are given in place, already shifted. This field is six bits wide: device index 25 becomes
// 25 << 14 = 0x64000, and the largest, 63, fills the mask 0xFC000.
constexpr uint32_t kGSenseLowReg = 0x03, kGSenseLowShift = 14, kGSenseLowMask = 0xFC000;
constexpr uint32_t kGSenseHighReg = 0xA3, kGSenseHighShift = 19, kGSenseHighMask = 0x1F80000;
// Two bits, enough for the four device indices of the IMX183 table.
constexpr uint32_t kIMX183Reg = 0x11, kIMX183Shift = 24, kIMX183Mask = 0x3000000;

constexpr gain_value_t kUnityTable[] = {{1000, 0}};
constexpr gain_value_t kIMX183Table[] = {{0, 0}, {6000, 1}, {12000, 2}, {18000, 3}};
// The gains do not rise with the index: 1290 at index 4 lies between 660 and 1850. Stored order
// therefore differs from the sorted copy, which runs through indices 0, 4, 1, 2, 3, 5, 6, 7.
constexpr gain_value_t kGSense400Table[] = {{660, 0},  {1850, 1}, {2490, 2}, {3680, 3},
                                            {1290, 4}, {3700, 5}, {4950, 6}, {7250, 7}};
// Low-gain figures are divided by high-gain ones to get a merge ratio: low index 0 with high index
// 3 gives 47.8469 / 1.0896, about 43.9.
constexpr gain_conversion_t kGSense400LdrConversions[] = {{47.8469, 0}, {17.3611, 1}, {12.6904, 2}, {8.6059, 3},
                                                          {24.9377, 4}, {8.8652, 5},  {6.5789, 6},  {4.8544, 7}};
constexpr gain_conversion_t kGSense400HdrConversions[] = {{7.5988, 0}, {2.5661, 1}, {1.7492, 2}, {1.0896, 3},
                                                          {3.7979, 4}, {1.1004, 5}, {0.8109, 6}, {0.5549, 7}};

// GSENSE4040: device indices 0 to 63 without 7, 17, 27, 37, 47 and 57.
constexpr uint32_t kGSense4040Entries = 58;
// Evaluated at compile time, so an entry count too small for the loop fails to build, while one
// too large would leave {0, 0} entries at the end.
constexpr auto kGSense4040Table = [] {
  std::array<gain_value_t, kGSense4040Entries> table{};
  uint32_t uiAt = 0;
  for (uint32_t n = 0; n < 64; ++n) {
    if (n % 10 == 7) continue;
    // Even and odd indices follow separate gain lines: index 2 gives 1500, index 3 gives 600,
    // index 62 gives 16500 and index 63 gives 6600. After the first skipped index, position and
    // index part: index 8 sits at position 7, and index 63 at position 57.
    table[uiAt++] = {n % 2 == 0 ? 1000 + 250 * n : 300 + 100 * n, n};
  }
  return table;
}();

// GSENSE2020 back-side illuminated: 1.0 to 13.5 in steps of 0.5.
constexpr uint32_t kGSense2020BsiEntries = 26;
constexpr auto kGSense2020BsiTable = [] {
  std::array<gain_value_t, kGSense2020BsiEntries> table{};
  for (uint32_t n = 0; n < kGSense2020BsiEntries; ++n) table[n] = {1000 + 500 * n, n};
  return table;
}();

// GSENSE6060: 0.4 to 6.6 in steps of 0.2, the six odd halves 1.5 to 6.5,
// and 7.0 to 16.5 in steps of 0.5, ascending; device index = position.
constexpr uint32_t kGSense6060Entries = 58;
constexpr auto kGSense6060Table = [] {
  std::array<gain_value_t, kGSense6060Entries> table{};
  uint32_t uiAt = 0;
  for (uint32_t v = 400; v <= 6600; v += 100) {
    // The 1500 bound keeps 500 out, which the remainder test alone would let in. The comma puts
    // the increment after the assignment, so the stored device index is the position just filled.
    // This loop yields 38 entries, positions 0 to 37.
    if (v % 200 == 0 || (v >= 1500 && v % 1000 == 500)) table[uiAt] = {v, uiAt}, ++uiAt;
  }
  // Adds the last 20 entries, positions 38 to 57.
  for (uint32_t v = 7000; v <= 16500; v += 500) table[uiAt] = {v, uiAt}, ++uiAt;
  return table;
}();
// Pins the positions around the changes of step. The built-in calibration lists refer to device
// indices, so a shifted entry would silently attach their figures to other gains.
static_assert(kGSense6060Table[6].uiGainValue == 1500 && kGSense6060Table[36].uiGainValue == 6500 &&
              kGSense6060Table[37].uiGainValue == 6600 && kGSense6060Table[38].uiGainValue == 7000 &&
              kGSense6060Table[57].uiGainValue == 16500);

// GSENSE2020 front-side illuminated: device index = position; the gains are
// not monotonic in the index.
constexpr uint32_t kGSense2020FsiValues[] = {
    316,  458,   501,   684,   862,   985,   990,   1083,  1228,  127,   1364,  1777,  1943,  2126,  2454,  2676,
    1818, 2990,  3352,  3548,  3806,  3878,  4068,  4320,  4442,  4446,  4724,  4802,  4842,  4976,  5292,  5334,
    6408, 6536,  6892,  6924,  7002,  7060,  7174,  7418,  7564,  7564,  7686,  7836,  8394,  8662,  9208,  9404,
    9910, 10154, 10260, 10300, 10658, 10816, 11082, 11630, 13558, 14620, 15132, 16180, 19674, 20680, 21180, 22180};
constexpr uint32_t kGSense2020FsiEntries = std::size(kGSense2020FsiValues);
// The high-gain table differs at one position.
constexpr uint32_t kGSense2020FsiHdrPosition = 41;
// The value list holds 7564 at positions 40 and 41. Raising the second to 7565 makes it distinct
// in the high-gain table, so a search by value can reach position 41 there; in the low-gain table
// 7564 always finds position 40.
constexpr uint32_t kGSense2020FsiHdrValue = 7565;
template <bool bHdr>
constexpr auto MakeGSense2020FsiTable() {
  std::array<gain_value_t, kGSense2020FsiEntries> table{};
  for (uint32_t n = 0; n < kGSense2020FsiEntries; ++n) table[n] = {kGSense2020FsiValues[n], n};
  if (bHdr) table[kGSense2020FsiHdrPosition].uiGainValue = kGSense2020FsiHdrValue;
  return table;
}
constexpr auto kGSense2020FsiLdrTable = MakeGSense2020FsiTable<false>();
constexpr auto kGSense2020FsiHdrTable = MakeGSense2020FsiTable<true>();

// Built-in calibration lists, searched in order.
constexpr IDeviceGainTables::Calibration kGSense4040List[] = {{25, 18.6916}, {49, 10.0}, {63, 8.0},
                                                              {50, 1.0},     {52, 4.0},  {62, 0.8194}};
// The low-gain and high-gain lists differ only at index 37. Its two figures give 35.714 / 2.494 =
// 14.32, the default ratio the GSENSE6060 constructor sets.
constexpr IDeviceGainTables::Calibration kGSense6060LdrList[] = {{3, 12.5}, {21, 3.226}, {33, 2.174}, {37, 35.714}};
constexpr IDeviceGainTables::Calibration kGSense6060HdrList[] = {{3, 12.5}, {21, 3.226}, {33, 2.174}, {37, 2.494}};

}  // namespace

// ---- IDeviceGainTables -------------------------------------------------------

IDeviceGainTables::~IDeviceGainTables() = default;

// Refused arguments return before anything changes, so a table installed earlier stays. Conversion
// figures are not touched here and must be rebuilt or set separately if the device indices change.
int IDeviceGainTables::InitGainTable(uint32_t uiTable, const gain_value_t* pEntries, uint32_t uiCount) {
  if (pEntries == nullptr || !IsTable(uiTable) || uiCount > GAIN_TABLE_MAX_ENTRIES) return -1;
  try {
    // Both copies are complete before either member is replaced, so the stored and sorted tables
    // change together.
    std::vector<gain_value_t> stored(pEntries, pEntries + uiCount);
    std::vector<gain_value_t> sorted = stored;
    // Equal gains keep their stored order.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const gain_value_t& a, const gain_value_t& b) { return a.uiGainValue < b.uiGainValue; });
    m_Tables[uiTable] = std::move(stored);
    m_SortedTables[uiTable] = std::move(sorted);
  } catch (const std::bad_alloc&) {
    // Memory ran out while copying or sorting: both forms are emptied so that they still agree.
    m_Tables[uiTable].clear();
    m_SortedTables[uiTable].clear();
    return -1;
  }
  return 0;
}

int IDeviceGainTables::SetGainTable(uint32_t uiTable, const gain_value_t* pEntries, uint32_t uiCount) {
  if (IsTable(uiTable)) {
    // Clearing first means a refused call leaves the table empty, where InitGainTable alone would
    // keep the old entries. A bad table number is skipped here and then refused by InitGainTable.
    m_Tables[uiTable].clear();
    m_SortedTables[uiTable].clear();
  }
  return InitGainTable(uiTable, pEntries, uiCount);
}

// As in InitGainTable, refused arguments keep the old figures and only a failed allocation empties
// them. Entries may repeat a device index; lookups by index then use the first.
int IDeviceGainTables::SetConversionTable(uint32_t uiTable, const gain_conversion_t* pEntries, uint32_t uiCount) {
  if (pEntries == nullptr || !IsTable(uiTable) || uiCount > GAIN_TABLE_MAX_ENTRIES) return -1;
  try {
    m_Conversions[uiTable].assign(pEntries, pEntries + uiCount);
  } catch (const std::bad_alloc&) {
    m_Conversions[uiTable].clear();
    return -1;
  }
  return 0;
}

// Entries keep the stored order, so a position means the same setting in the gain and conversion
// tables. A gain of 2500 becomes 2.5. An allocation failure is not caught here; in a constructor
// it reaches the handler in Create.
void IDeviceGainTables::BuildConversionTablesFromGains() {
  for (uint32_t t = 0; t < GAIN_TABLE_COUNT; ++t) {
    std::vector<gain_conversion_t> conversions;
    conversions.reserve(m_Tables[t].size());
    for (const gain_value_t& entry : m_Tables[t]) {
      conversions.push_back({entry.uiGainValue / 1000.0, static_cast<int32_t>(entry.uiDeviceIndex)});
    }
    m_Conversions[t] = std::move(conversions);
  }
}

// Takes a position, not a device index: in the GSENSE4040 table position 7 holds device index 8
// and gives 3000.
uint32_t IDeviceGainTables::GetGainValue(uint32_t uiTable, uint32_t uiPosition) {
  if (!IsTable(uiTable) || uiPosition >= m_Tables[uiTable].size()) return GAIN_VALUE_UNITY;
  return m_Tables[uiTable][uiPosition].uiGainValue;
}

uint32_t IDeviceGainTables::GetGainTableSize(uint32_t uiTable) {
  if (!IsTable(uiTable)) return GAIN_TABLE_INVALID_SIZE;
  return static_cast<uint32_t>(m_Tables[uiTable].size());
}

// Nothing is written when the capacity is too small, so a caller sizes the buffer with
// GetGainTableSize first. Positions in a sorted copy do not fit the other methods, which count in
// stored order.
int IDeviceGainTables::CopyGainTable(uint32_t uiTable, gain_value_t* pDest, uint32_t uiCapacity, bool bSorted) {
  if (!IsTable(uiTable) || pDest == nullptr) return -1;
  const auto& table = bSorted ? m_SortedTables[uiTable] : m_Tables[uiTable];
  if (uiCapacity < table.size()) return -1;
  std::copy(table.begin(), table.end(), pDest);
  return 0;
}

// Finds the index by search, since position and index may differ. A missing index is taken as a
// position if it lies in range, otherwise the last position is given. For GSENSE4040, index 63
// gives 57, the skipped index 7 gives 7 (which holds index 8), and 100 gives 57.
uint32_t IDeviceGainTables::GetPositionOfDeviceIndex(uint32_t uiTable, uint32_t uiDeviceIndex) {
  if (!IsTable(uiTable)) return uiDeviceIndex;
  const auto& table = m_Tables[uiTable];
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].uiDeviceIndex == uiDeviceIndex) return static_cast<uint32_t>(i);
  }
  if (uiDeviceIndex < table.size()) return uiDeviceIndex;
  // An empty table has no last position: 0 keeps a caller that indexes with
  // the answer at the start instead of 4 GiB past it.
  return table.empty() ? 0 : static_cast<uint32_t>(table.size() - 1);
}

// Matches the exact value only, with no rounding to a near gain. The answer 0 means either a match
// at the first position or no match, so a caller that must know has to compare with GetGainValue.
uint32_t IDeviceGainTables::GetPositionOfValue(uint32_t uiTable, uint32_t uiValue) {
  if (!IsTable(uiTable)) return 0;
  const auto& table = m_Tables[uiTable];
  for (size_t i = 0; i < table.size(); ++i) {
    if (table[i].uiGainValue == uiValue) return static_cast<uint32_t>(i);
  }
  return 0;
}

namespace {

// The first match wins when an index repeats. The pointer refers into the list and lasts only
// until the list is changed.
const gain_conversion_t* FindConversion(const std::vector<gain_conversion_t>& list, uint32_t uiDeviceIndex) {
  for (const gain_conversion_t& entry : list) {
    if (static_cast<uint32_t>(entry.iDeviceIndex) == uiDeviceIndex) return &entry;
  }
  return nullptr;
}

// For each entry of the list, the first entry of its device index: the one
// FindConversion gives for that index.
std::vector<const gain_conversion_t*> FirstOfEachIndex(const std::vector<gain_conversion_t>& list) {
  std::vector<std::pair<uint32_t, uint32_t>> byIndex;  // device index, position
  byIndex.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    byIndex.emplace_back(static_cast<uint32_t>(list[i].iDeviceIndex), static_cast<uint32_t>(i));
  }
  // Pairs sort by device index, then by position, so each run of equal indices begins with its
  // earliest entry. Indices 5, 2, 5 sort to (2,1), (5,0), (5,2), and positions 0 and 2 both get
  // entry 0. This avoids a full scan of the list for each entry.
  std::sort(byIndex.begin(), byIndex.end());
  std::vector<const gain_conversion_t*> first(list.size());
  for (size_t k = 0, start = 0; k < byIndex.size(); ++k) {
    // A new device index begins a new run; start stays on the run's first pair until then.
    if (byIndex[k].first != byIndex[start].first) start = k;
    first[byIndex[k].second] = &list[byIndex[start].second];
  }
  return first;
}

// A low-gain figure of zero is accepted and gives ratio 0, but a high-gain figure must be above
// zero because it divides. The negated comparison also turns away NaN, which a test for <= 0 would
// let through.
double RatioOf(const gain_conversion_t* pLdr, const gain_conversion_t* pHdr, double dDefault) {
  if (pLdr == nullptr || pLdr->dValue < 0.0) return dDefault;
  if (pHdr == nullptr || !(pHdr->dValue > 0.0)) return dDefault;
  return pLdr->dValue / pHdr->dValue;
}

}  // namespace

// For GSENSE4040 without stored calibration figures, low index 25 and high index 62 give 18.6916 /
// 0.8194, about 22.81. If either index has no entry, the sensor's default ratio is returned.
double IDeviceGainTables::GetGainRatio(uint32_t uiLdrDeviceIndex, uint32_t uiHdrDeviceIndex) {
  return RatioOf(FindConversion(m_Conversions[0], uiLdrDeviceIndex), FindConversion(m_Conversions[1], uiHdrDeviceIndex),
                 m_dDefaultGainRatio);
}

std::vector<double> IDeviceGainTables::GetGainRatiosByPosition() const {
  // Resolving repeated indices once up front gives the same entries GetGainRatio would find,
  // without searching for every pair.
  const std::vector<const gain_conversion_t*> ldr = FirstOfEachIndex(m_Conversions[0]);
  const std::vector<const gain_conversion_t*> hdr = FirstOfEachIndex(m_Conversions[1]);
  std::vector<double> ratios;
  // The result grows with the product of both counts: two full tables of 4096 entries make
  // 16,777,216 doubles, 128 MiB.
  ratios.reserve(ldr.size() * hdr.size());
  for (const gain_conversion_t* pLdr : ldr) {
    for (const gain_conversion_t* pHdr : hdr) ratios.push_back(RatioOf(pLdr, pHdr, m_dDefaultGainRatio));
  }
  return ratios;
}

// A missing entry reads as 1.0, which cannot be told from a stored 1.0. GetGainRatio does not go
// through this method and uses the default ratio instead.
double IDeviceGainTables::GetConversionValue(uint32_t uiTable, uint32_t uiDeviceIndex) {
  if (!IsTable(uiTable)) return 1.0;
  const gain_conversion_t* pEntry = FindConversion(m_Conversions[uiTable], uiDeviceIndex);
  return pEntry != nullptr ? pEntry->dValue : 1.0;
}

// Past the end the position itself is returned, as if index and position were equal.
uint32_t IDeviceGainTables::GetConversionDeviceIndex(uint32_t uiTable, uint32_t uiPosition) {
  if (!IsTable(uiTable) || uiPosition >= m_Conversions[uiTable].size()) return uiPosition;
  return static_cast<uint32_t>(m_Conversions[uiTable][uiPosition].iDeviceIndex);
}

uint32_t IDeviceGainTables::GetConversionTableSize(uint32_t uiTable) {
  if (!IsTable(uiTable)) return GAIN_TABLE_INVALID_SIZE;
  return static_cast<uint32_t>(m_Conversions[uiTable].size());
}

int IDeviceGainTables::UpdateConversionTables(const CCameraNVMergeSettings*) { return 0; }

// Rebuilds both conversion tables from the device indices of the gain tables, overwriting whatever
// they held, including figures from SetConversionTable. Calling it again with a null pNV returns
// to the built-in figures.
int IDeviceGainTables::DoUpdateConversionTables(const CCameraNVMergeSettings* pNV, const CalibrationSet& set) {
  auto figure = [&](uint32_t uiDeviceIndex, bool bHighGain) {
    // Order of choice: the calibration block, then the built-in list, then the default. The
    // default is loaded first because GetGainConversion leaves the value alone when it finds
    // nothing. Without a block, GSENSE6060 low index 37 gets 35.714 from the list, while low index
    // 4 gets the default 12.5.
    double dValue = bHighGain ? set.dHdrDefault : set.dLdrDefault;
    if (pNV != nullptr && pNV->GetGainConversion(uiDeviceIndex, bHighGain, &dValue)) return dValue;
    const Calibration* pList = bHighGain ? set.pHdrList : set.pLdrList;
    const uint32_t uiCount = bHighGain ? set.uiHdrCount : set.uiLdrCount;
    for (uint32_t i = 0; i < uiCount; ++i) {
      if (pList[i].uiDeviceIndex == uiDeviceIndex) return pList[i].dValue;
    }
    return dValue;
  };
  // Both tables of these sensors have the same count; one pass covers both.
  const size_t uiCount = std::min(m_Tables[0].size(), m_Tables[1].size());
  // Cuts both tables to the shorter count, so if one gain table is empty both conversion tables
  // become empty and GetGainRatio falls back to the default ratio.
  for (uint32_t t = 0; t < GAIN_TABLE_COUNT; ++t) m_Conversions[t].resize(uiCount);
  for (size_t j = 0; j < uiCount; ++j) {
    const uint32_t uiLdr = m_Tables[0][j].uiDeviceIndex;
    const uint32_t uiHdr = m_Tables[1][j].uiDeviceIndex;
    m_Conversions[0][j] = {figure(uiLdr, false), static_cast<int32_t>(uiLdr)};
    m_Conversions[1][j] = {figure(uiHdr, true), static_cast<int32_t>(uiHdr)};
  }
  return 0;
}

namespace {

int WriteRegs(uint32_t uiReg, uint32_t uiShift, uint32_t uiMask, uint32_t* pReg, uint32_t* pShift, uint32_t* pMask) {
  if (pReg != nullptr) *pReg = uiReg;
  if (pShift != nullptr) *pShift = uiShift;
  if (pMask != nullptr) *pMask = uiMask;
  return 0;
}

// Used by GSENSE4040 and both GSENSE2020 variants, so a change here reaches all three. One list
// serves both channels; only the defaults differ between low and high gain.
constexpr IDeviceGainTables::CalibrationSet kGSense4040Set = {
    18.6916, 0.8194, kGSense4040List, std::size(kGSense4040List), kGSense4040List, std::size(kGSense4040List)};
constexpr IDeviceGainTables::CalibrationSet kGSense6060Set = {
    12.5, 2.494, kGSense6060LdrList, std::size(kGSense6060LdrList), kGSense6060HdrList, std::size(kGSense6060HdrList)};

}  // namespace

// A bad table returns before WriteRegs, which is what keeps the outputs untouched.
int IDeviceGainTables::DoMapGSENSEGainRegs(uint32_t uiTable, uint32_t* pReg, uint32_t* pShift, uint32_t* pMask) {
  if (uiTable == 0) return WriteRegs(kGSenseLowReg, kGSenseLowShift, kGSenseLowMask, pReg, pShift, pMask);
  if (uiTable == 1) return WriteRegs(kGSenseHighReg, kGSenseHighShift, kGSenseHighMask, pReg, pShift, pMask);
  return -1;
}

// ---- The sensors -------------------------------------------------------------

namespace {

int MapGenericGainRegs(uint32_t uiTable, uint32_t* pReg, uint32_t* pShift, uint32_t* pMask) {
  if (uiTable == 0) return WriteRegs(kGenericLowReg, kGenericLowShift, kGenericLowMask, pReg, pShift, pMask);
  if (uiTable == 1) return WriteRegs(kGenericHighReg, kGenericHighShift, kGenericHighMask, pReg, pShift, pMask);
  return -1;
}

}  // namespace

CGainTablesGeneric::CGainTablesGeneric() {
  InitGainTable(0, kUnityTable, std::size(kUnityTable));
  InitGainTable(1, kUnityTable, std::size(kUnityTable));
  // No conversion entries are installed here, so GetGainRatio returns this value for every pair
  // until a caller sets both conversion tables.
  m_dDefaultGainRatio = 1.0;
}
int CGainTablesGeneric::MapGainRegs(uint32_t uiTable, uint32_t* pReg, uint32_t* pShift, uint32_t* pMask) {
  return MapGenericGainRegs(uiTable, pReg, pShift, pMask);
}

CGainTablesGSENSE400::CGainTablesGSENSE400() {
  InitGainTable(0, kGSense400Table, std::size(kGSense400Table));
  InitGainTable(1, kGSense400Table, std::size(kGSense400Table));
  SetConversionTable(0, kGSense400LdrConversions, std::size(kGSense400LdrConversions));
  // This sensor does not override UpdateConversionTables, so these figures stay in force whatever
  // the calibration block holds.
  SetConversionTable(1, kGSense400HdrConversions, std::size(kGSense400HdrConversions));
}
int CGainTablesGSENSE400::MapGainRegs(uint32_t uiTable, uint32_t* pReg, uint32_t* pShift, uint32_t* pMask) {
  return MapGenericGainRegs(uiTable, pReg, pShift, pMask);
}

CGainTablesGSENSE2020_FSI::CGainTablesGSENSE2020_FSI() {
  InitGainTable(0, kGSense2020FsiLdrTable.data(), kGSense2020FsiEntries);
  InitGainTable(1, kGSense2020FsiHdrTable.data(), kGSense2020FsiEntries);
  // Must follow both InitGainTable calls, whose entries it reads. It also sizes the conversion
  // tables before Create triggers the update.
  BuildConversionTablesFromGains();
}
int CGainTablesGSENSE2020_FSI::MapGainRegs(uint32_t uiTable, uint32_t* pReg, uint32_t* pShift, uint32_t* pMask) {
  return DoMapGSENSEGainRegs(uiTable, pReg, pShift, pMask);
}
int CGainTablesGSENSE2020_FSI::UpdateConversionTables(const CCameraNVMergeSettings* pNV) {
  return DoUpdateConversionTables(pNV, kGSense4040Set);
}

CGainTablesGSENSE2020_BSI::CGainTablesGSENSE2020_BSI() {
  InitGainTable(0, kGSense2020BsiTable.data(), kGSense2020BsiEntries);
  InitGainTable(1, kGSense2020BsiTable.data(), kGSense2020BsiEntries);
  BuildConversionTablesFromGains();
}
int CGainTablesGSENSE2020_BSI::MapGainRegs(uint32_t uiTable, uint32_t* pReg, uint32_t* pShift, uint32_t* pMask) {
  return DoMapGSENSEGainRegs(uiTable, pReg, pShift, pMask);
}
int CGainTablesGSENSE2020_BSI::UpdateConversionTables(const CCameraNVMergeSettings* pNV) {
  return DoUpdateConversionTables(pNV, kGSense4040Set);
}

CGainTablesGSENSE4040::CGainTablesGSENSE4040() {
  InitGainTable(0, kGSense4040Table.data(), kGSense4040Entries);
  InitGainTable(1, kGSense4040Table.data(), kGSense4040Entries);
  BuildConversionTablesFromGains();
}
int CGainTablesGSENSE4040::MapGainRegs(uint32_t uiTable, uint32_t* pReg, uint32_t* pShift, uint32_t* pMask) {
  return DoMapGSENSEGainRegs(uiTable, pReg, pShift, pMask);
}
int CGainTablesGSENSE4040::UpdateConversionTables(const CCameraNVMergeSettings* pNV) {
  return DoUpdateConversionTables(pNV, kGSense4040Set);
}

CGainTablesGSENSE6060::CGainTablesGSENSE6060() {
  InitGainTable(0, kGSense6060Table.data(), kGSense6060Entries);
  InitGainTable(1, kGSense6060Table.data(), kGSense6060Entries);
  BuildConversionTablesFromGains();
  m_dDefaultGainRatio = 14.32;
}
int CGainTablesGSENSE6060::MapGainRegs(uint32_t uiTable, uint32_t* pReg, uint32_t* pShift, uint32_t* pMask) {
  return DoMapGSENSEGainRegs(uiTable, pReg, pShift, pMask);
}
int CGainTablesGSENSE6060::UpdateConversionTables(const CCameraNVMergeSettings* pNV) {
  return DoUpdateConversionTables(pNV, kGSense6060Set);
}

CGainTablesIMX183::CGainTablesIMX183() {
  InitGainTable(0, kIMX183Table, std::size(kIMX183Table));
  InitGainTable(1, kIMX183Table, std::size(kIMX183Table));
  m_dDefaultGainRatio = 1.0;
}
int CGainTablesIMX183::MapGainRegs(uint32_t uiTable, uint32_t* pReg, uint32_t* pShift, uint32_t* pMask) {
  // Both tables map to the same field, so the sensor has one gain setting for both channels and
  // writing one table's gain replaces the other's. The check is needed because the field does not
  // depend on the table.
  if (!IsTable(uiTable)) return -1;
  return WriteRegs(kIMX183Reg, kIMX183Shift, kIMX183Mask, pReg, pShift, pMask);
}

CGainTablesVQGEN::CGainTablesVQGEN() {
  InitGainTable(0, kUnityTable, std::size(kUnityTable));
  InitGainTable(1, kUnityTable, std::size(kUnityTable));
  m_dDefaultGainRatio = 1.0;
}
// The camera of this line sets its gains itself: no register field.
int CGainTablesVQGEN::MapGainRegs(uint32_t, uint32_t*, uint32_t*, uint32_t*) { return 0; }

// ---- Factory -------------------------------------------------------------------

IDeviceGainTables* IDeviceGainTables::Create(const gain_tables_key_t& key, const CCameraNVMergeSettings* pNV) {
  IDeviceGainTables* pTables = nullptr;
  try {
    using kvrx::GainTableClass;
    switch (kvrx::TraitsOf(key.uiDeviceType).eGainTables) {
      case GainTableClass::kGSense400:
        // Classes without an UpdateConversionTables override return directly, as the base version
        // would do nothing. A sensor that takes calibration figures must instead set pTables and
        // break to reach the update below.
        return new CGainTablesGSENSE400();
      case GainTableClass::kGSense2020:
        if (key.bBackSideIlluminated) {
          pTables = new CGainTablesGSENSE2020_BSI();
        } else {
          pTables = new CGainTablesGSENSE2020_FSI();
        }
        break;
      case GainTableClass::kGSense4040:
        pTables = new CGainTablesGSENSE4040();
        break;
      case GainTableClass::kGSense6060:
        pTables = new CGainTablesGSENSE6060();
        break;
      case GainTableClass::kIMX183:
        return new CGainTablesIMX183();
      case GainTableClass::kVQGen:
        return new CGainTablesVQGEN();
      case GainTableClass::kGeneric:
      default:
        return new CGainTablesGeneric();
    }
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  // pTables is set on every path that gets here. A null pNV is allowed and selects the built-in
  // figures. The resize inside needs no new memory, since the constructor already built conversion
  // tables at least as long as the shorter gain table.
  pTables->UpdateConversionTables(pNV);
  return pTables;
}
