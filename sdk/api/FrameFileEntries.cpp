// The frame entries that work on raw frame files and meta-data blocks: no
// handle and no camera; each makes an image facade for the one call.
#include <memory>
#include <new>

#include "CAlgo.h"
#include "kavrixcore.h"

namespace {

// Runs file conversion, file unpacking and meta-data formatting through the C interface without a
// camera handle. Each entry traces its start, hands a lambda to WithAlgo, traces the result with
// kLeaving and returns it. WithAlgo builds a fresh CAlgo for that one lambda, so no facade state
// passes from one call to the next. A -1 can come from an entry's own null check, from WithAlgo,
// or from the CAlgo method itself.
constexpr const wchar_t* kLeaving = L"%s: LEAVING: iResult= %d\n";

// One call on a facade of its own; -1 when none can be made. No exception
// crosses the library boundary.
template <class Call>
int WithAlgo(Call&& call) {
  // The try block covers the CAlgo constructor as well as the call, because nothrow new only turns
  // a failed allocation into null and a throwing constructor still throws. The unique_ptr destroys
  // the facade on both the normal and the exception path.
  try {
    std::unique_ptr<CAlgo> algo(new (std::nothrow) CAlgo);
    if (!algo) return -1;
    return call(*algo);
  } catch (...) {
    return -1;
  }
}

}  // namespace

extern "C" {

KVRX_API int KVRXFrame_ConvertFile(const wchar_t* pInRcdFile, const conversion_request_t* pRequest,
                                   const wchar_t* pOutFile) {
  const wchar_t* kName = L"KVRXFrame_ConvertFile";
  // The check has to come before the ENTERED trace, which reads both paths as strings. A rejected
  // call leaves the error line and no ENTERED or LEAVING pair.
  if (pInRcdFile == nullptr || pRequest == nullptr || pOutFile == nullptr) {
    KVRXDebug_Write(KVRXDEBUG_ERROR, L"%s: Invalid (NULL) parameter specified!\n", kName);
    return -1;
  }
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: pInRcdFile: %s, pOutFile: %s\n", kName, pInRcdFile, pOutFile);
  const int iResult = WithAlgo([&](CAlgo& algo) { return algo.ConvertFile(pInRcdFile, pRequest, pOutFile); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kLeaving, kName, iResult);
  return iResult;
}

KVRX_API int KVRXFrame_UnpackFileEx(const wchar_t* pFile, unpacked_images_t* pImages, unpacked_stats_t* pStats,
                                    const wchar_t* pDSNUFile, const wchar_t* pPRNUFile) {
  const wchar_t* kName = L"KVRXFrame_UnpackFileEx";
  // The substitute text protects only the %s in the trace; MergeFile still receives the caller's
  // original pointer, null included.
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= %s\n", kName, pFile != nullptr ? pFile : L"(null)");
  const int iResult =
      WithAlgo([&](CAlgo& algo) { return algo.MergeFile(pFile, pImages, pStats, pDSNUFile, pPRNUFile); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kLeaving, kName, iResult);
  return iResult;
}

KVRX_API int KVRXFrame_UnpackFile(const wchar_t* pFile, unpacked_images_t* pImages, unpacked_stats_t* pStats) {
  const wchar_t* kName = L"KVRXFrame_UnpackFile";
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: iHandle= %s\n", kName, pFile != nullptr ? pFile : L"(null)");
  // Going through the Ex entry with two null correction paths keeps one unpack route. One call
  // therefore traces four lines: this ENTERED, the Ex pair, then this LEAVING.
  const int iResult = KVRXFrame_UnpackFileEx(pFile, pImages, pStats, nullptr, nullptr);
  KVRXDebug_Write(KVRXDEBUG_TRACE, kLeaving, kName, iResult);
  return iResult;
}

KVRX_API int KVRXFrame_MetaDataToString(const wchar_t* pFileName, wchar_t* pText, uint32_t uiTextCount) {
  const wchar_t* kName = L"KVRXFrame_MetaDataToString";
  if (pFileName == nullptr || pText == nullptr) return -1;
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: pFileName= %s\n", kName, pFileName);
  // uiTextCount is handed on unchecked, so a count of 0 also reaches CAlgo.
  const int iResult = WithAlgo([&](CAlgo& algo) { return algo.MetaDataToString(pFileName, pText, uiTextCount); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kLeaving, kName, iResult);
  return iResult;
}

// Two sizes travel here: uiSize belongs to the pMetaData block and uiTextCount to the pText
// buffer. Swapping them would still compile, as both are uint32_t.
KVRX_API int KVRXFrame_MetaDataToStringBin(const uint8_t* pMetaData, uint32_t uiSize, wchar_t* pText,
                                           uint32_t uiTextCount) {
  const wchar_t* kName = L"KVRXFrame_MetaDataToStringBin";
  if (pMetaData == nullptr || pText == nullptr) return -1;
  KVRXDebug_Write(KVRXDEBUG_TRACE, L"%s: ENTERED: \n", kName);
  const int iResult =
      WithAlgo([&](CAlgo& algo) { return algo.MetaDataToStringBin(pMetaData, uiSize, pText, uiTextCount); });
  KVRXDebug_Write(KVRXDEBUG_TRACE, kLeaving, kName, iResult);
  return iResult;
}

}  // extern "C"
