// Drives the merge calibration block parser with arbitrary bytes, handed over
// exactly as long as they are (so a read past them is caught), then feeds the
// result to the gain tables of every sensor that takes calibration figures.
// Parsing must never fail, lists and the pair array never outgrow the block,
// and a second parse of the same bytes must give the same state.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "CameraNVMergeSettings.h"
#include "DeviceGainTables.h"

namespace {

void Check(bool condition) {
  if (!condition) __builtin_trap();
}

// The tables of every sensor that takes calibration figures. Their built-in
// gains do not depend on the input, so they are built once; each run replaces
// all conversion figures from its block, leaving nothing of the run before.
const std::vector<std::unique_ptr<IDeviceGainTables>>& Sensors() {
  static const std::vector<std::unique_ptr<IDeviceGainTables>> sensors = [] {
    std::vector<std::unique_ptr<IDeviceGainTables>> made;
    for (const gain_tables_key_t key : {gain_tables_key_t{0x01002020, false}, gain_tables_key_t{0x01002020, true},
                                        gain_tables_key_t{0x01004040, false}, gain_tables_key_t{0x01006060, false}}) {
      made.emplace_back(IDeviceGainTables::Create(key, nullptr));
      Check(made.back() != nullptr);
    }
    return made;
  }();
  return sensors;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(exact.get(), data, size);
  const int iLength = static_cast<int>(size);

  CCameraNVMergeSettings nv;
  Check(nv.ParseSettings(exact.get(), iLength) == 0);
  const size_t uiBody = nv.GetLength() > 8 ? nv.GetLength() - 8 : 0;
  Check(nv.GetHdrConversions().size() * 6 + nv.GetLdrConversions().size() * 6 <= uiBody);
  Check(nv.GetDefaultRecords().size() * 16 <= uiBody);
  Check(nv.GetDefaultRecords().size() <= nv.GetDefaultCount());
  Check((nv.GetPairRecords() == nullptr) == (nv.GetPairRecordCount() == 0));
  Check(nv.GetPairRecordCount() <= nv.GetPairCount());
  Check(nv.GetPairRecordCount() <= uiBody / 16 + 1);

  const size_t uiHdr = nv.GetHdrConversions().size();
  const size_t uiDefaults = nv.GetDefaultRecords().size();
  const uint32_t uiPairs = nv.GetPairRecordCount();
  Check(nv.ParseSettings(exact.get(), iLength) == 0);
  Check(nv.GetHdrConversions().size() == uiHdr && nv.GetDefaultRecords().size() == uiDefaults);
  Check(nv.GetPairRecordCount() == uiPairs);

  for (const std::unique_ptr<IDeviceGainTables>& tables : Sensors()) {
    // What Create does with a block once the sensor's tables are built.
    tables->UpdateConversionTables(&nv);
    Check(tables->GetConversionTableSize(0) == tables->GetGainTableSize(0));
    const double dRatio =
        tables->GetGainRatio(tables->GetConversionDeviceIndex(0, 0), tables->GetConversionDeviceIndex(1, 0));
    (void)dRatio;
  }
  return 0;
}
