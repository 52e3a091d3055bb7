// The one entry to image processing: unpack and merge frames held in memory or
// in raw frame files, convert frame files to FITS or TIFF, render meta-data as
// text, and keep the hardware-merge settings and reference frames a camera's
// software merge uses. Each camera owns one; the file entries of the C API make
// one per call.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "HWMergeReferenceFrames.h"
#include "LegacyMerge.h"
#include "MetaData.h"
#include "kavrixcore.h"

class CLog;
class IFrame;

namespace kvrx {

// The buffer a frame file is read into. The file entries make a facade for
// each call, and a fresh buffer costs a page fault and a cleared page for
// every page of the frame: the buffer of the last call (up to kKeptBytes) is
// kept for the next one, one at a time.
class FileSourceBuffer {
 public:
  static constexpr uint64_t kKeptBytes = uint64_t{64} << 20;

  FileSourceBuffer() = default;
  FileSourceBuffer(const FileSourceBuffer&) = delete;
  FileSourceBuffer& operator=(const FileSourceBuffer&) = delete;
  ~FileSourceBuffer();

  // At least bytes, or null when there is no memory for them; the contents
  // are those of an earlier file.
  uint8_t* Reserve(uint64_t bytes);

 private:
  std::unique_ptr<uint8_t[]> m_pData;
  uint64_t m_uiCapacity = 0;
};

}  // namespace kvrx

class CAlgo {
 public:
  CAlgo();
  virtual ~CAlgo();
  CAlgo(const CAlgo&) = delete;
  CAlgo& operator=(const CAlgo&) = delete;

  int Initialize(const gain_tables_key_t& key, const CCameraNVMergeSettings* pSettings);

  int MergeImage(const uint8_t* pFrame, uint64_t ulSize, unpacked_images_t* pImages, unpacked_stats_t* pStats);
  int MergeFile(const wchar_t* pFile, unpacked_images_t* pImages, unpacked_stats_t* pStats, const wchar_t* pDsnuFile,
                const wchar_t* pPrnuFile);
  int ConvertFile(const wchar_t* pInFile, const conversion_request_t* pRequest, const wchar_t* pOutPath);
  int MetaDataToStringBin(const uint8_t* pBlock, uint32_t uiSize, wchar_t* pText, uint32_t uiCount);
  int MetaDataToString(const wchar_t* pFile, wchar_t* pText, uint32_t uiCount);

  void FreeUnpackedBuffers(uint8_t* pMeta, uint16_t* pLow, uint16_t* pHigh, uint16_t* pMerged);
  void FreeUnpackedImages(unpacked_images_t* pImages);
  void FreeUnpackedStatistics(unpacked_stats_t* pStats);
  void CopyStatistics(const IFrame& frame, unpacked_stats_t* pStats);

  void GetHardwareMergeEnables(hw_merge_enables_t* pOut) const;
  void SetHardwareMergeEnables(const hw_merge_enables_t& enables);
  void GetHardwareMergeThresholds(uint16_t* pFirst, uint16_t* pSecond) const;
  void SetHardwareMergeThresholds(uint16_t usFirst, uint16_t usSecond);
  int SetHardwareReferenceFrames(const ref_frames_t* pFrames, bool bIdentity);

  // The merger whose settings and reference frames every frame is merged with.
  const CHWMergeReferenceFrames& GetReferenceFrames() const { return m_RefFrames; }

  // The name of one output file: the output path as the file system takes
  // it, cut before the last '.' of its last component, then the suffix and
  // the extension. -1 when the path does not fit the path buffer.
  int MakeOutputFileName(const wchar_t* pOutPath, const char* pSuffix, const char* pExtension, std::string* pName);

 private:
  // Parses the block (of the buffer, or at the start of the file), takes the
  // frame object for it into *ppFrame and initialises it with the merger; a
  // file is read whole into *pOwned (grown when too small), at most as many
  // bytes as a frame of its record can hold. The frame object is the last one when it is of the
  // record's class: its statistics and images are not made for every frame.
  int InitFrame(const uint8_t* pSource, uint64_t ulSize, std::FILE* pFile, IFrame** ppFrame,
                kvrx::FileSourceBuffer* pOwned);
  // Gain-ratio reference frames for the working record: made when the merger
  // holds identity frames, and made again while they are the ones made here
  // and the frame's size, start row or ratio changed.
  int UpdateGainReferenceFrames(double dRatio);
  // The ratio of the record's {LDRGain, HDRGain} from legacy settings made
  // for its device key (no calibration), or from its gain tables.
  double FileGainRatio(bool bGainTables);
  int ConvertToImages(const wchar_t* pInFile, const conversion_request_t& request, const wchar_t* pOutPath, bool bFits);

  legacy_merge_settings_t m_LegacySettings;
  CMetaData m_MetaData;
  std::unique_ptr<IFrame> m_pFrame;  // the frame object kept for the next frame
  CHWMergeReferenceFrames m_RefFrames;
  CLog* m_pLog = nullptr;
  char m_szOutPath[2048] = {};
  uint16_t m_usHighGainThreshold = 3700;
  uint16_t m_usMaxDifference = 128;
  double m_dGainFramesRatio = 0.0;
  // A camera's frames may be merged on several threads at once: one at a time
  // uses the working record and the merger.
  std::mutex m_WorkLock;
};
