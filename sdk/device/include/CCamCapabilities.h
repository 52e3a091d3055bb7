// The capability block of one camera: the record the camera sends at open,
// parsed into the 17 capability words, and the camera's binning table.
#pragma once

#include <cstdint>
#include <vector>

#include "KvrxExport.h"
#include "kavrixcore.h"
#include "kavrixtypes.h"

class IDeviceGainTables;

class KVRX_EXPORT CCamCapabilities {
 public:
  static constexpr uint32_t QOR_BINNING_ALL = 0xFFFFFFFF;
  static constexpr uint32_t KVRXCAP_IMAGE_HORIZONTAL_INVERTABLE = 0x10000;
  static constexpr uint32_t KVRXCAP_IMAGE_VERTICAL_INVERTABLE = 0x1;
  static constexpr uint32_t KVRX_CAP_DEFAULT_BUF_SIZE = 0x100;
  static constexpr uint32_t KVRX_CAP_HORIZONTAL_BIN_SHIFT = 16;
  static constexpr uint32_t KVRX_CAP_VERTICAL_BIN_SHIFT = 0;

  // Record layout: big-endian words; the two invert flags are single bytes.
  static constexpr uint32_t RECORD_V1_LENGTH = 58;
  static constexpr uint32_t RECORD_V2_LENGTH = 74;
  static constexpr uint32_t META_DATA_SIZE_V1 = 156;
  // Limits on sizes the camera reports: the records are 58 or 74 bytes, a
  // binning table holds a few dozen entries and a meta-data block a few
  // hundred bytes. Anything beyond is a fault, not a camera to open.
  static constexpr uint32_t KVRX_CAP_MAX_BUF_SIZE = 0x400;
  static constexpr uint32_t KVRX_CAP_MAX_BINNING_TABLE_SIZE = 0x1000;
  static constexpr uint32_t KVRX_CAP_MAX_META_DATA_SIZE = 0x1000;

  CCamCapabilities();
  ~CCamCapabilities();
  // A copy would share (and free twice) the two buffers.
  CCamCapabilities(const CCamCapabilities&) = delete;
  CCamCapabilities& operator=(const CCamCapabilities&) = delete;

  uint8_t* GetCapBuffer() { return m_pCapBuffer; }
  uint8_t* GetBinningBuffer() { return m_pBinningBuffer; }
  // Bytes the binning buffer holds (may be fewer than the size word).
  uint32_t GetBinningBufferSize() const { return m_uiBinningBufferSize; }
  uint32_t GetCapBufferCapacity() const { return m_uiCapBufferSize; }

  // Grows (never shrinks) the raw buffer, zero-fills it; returns the capacity.
  // A size above KVRX_CAP_MAX_BUF_SIZE is refused (the capacity stays).
  uint32_t SetCapBufferSize(uint32_t uiSize);
  // Parses uiLength bytes of the raw buffer; bytes consumed, or -1.
  int ParseBuffer(uint32_t uiLength);
  void SetCapValue(KVRXCAPS eIndex, uint32_t uiValue);
  // The gain-table size words from the tables the camera object made (which
  // replace the record's words); nothing for null.
  void CapAdjustGainTableSize(IDeviceGainTables* pTables);
  void SetCaps(const uint32_t* pWords, uint32_t uiCount);
  int CopyTo(uint32_t* pWords, uint32_t* pCount) const;
  // Makes a zeroed binning buffer of the table size word; returns its size.
  // A size word above KVRX_CAP_MAX_BINNING_TABLE_SIZE makes no buffer and is
  // cleared, as when the allocation fails.
  uint32_t SetBinningTableBufferSize();
  uint32_t SetBinningTableValues(const std::vector<uint32_t>& entries);
  bool CapValidateBinning(uint32_t uiXBin, uint32_t uiYBin) const;

  uint32_t GetWordCount() const { return m_uiCapCount; }
  uint32_t CapGetWord(KVRXCAPS eIndex) const {
    return static_cast<uint32_t>(eIndex) < KVRXCAP_NUM ? m_uiCaps[eIndex] : 0;
  }
  uint32_t CapGetDeviceType() const { return m_uiCaps[KVRXCAP_DEVICE_TYPE]; }
  uint32_t CapGetMetaDataSize() const { return m_uiCaps[KVRXCAP_META_DATA_SIZE]; }
  uint32_t CapGetMaxImageWidth() const { return m_uiCaps[KVRXCAP_MAX_PIXEL_WIDTH]; }
  uint32_t CapGetMaxImageHeight() const { return m_uiCaps[KVRXCAP_MAX_PIXEL_HEIGHT]; }
  uint32_t CapGetPixelDepths() const { return m_uiCaps[KVRXCAP_PIXEL_BIT_DEPTHS]; }
  uint32_t CapGetBinningTableSize() const { return m_uiCaps[KVRXCAP_BINNING_TABLE_SIZE]; }
  uint32_t CapGetBlackLevelMax() const { return m_uiCaps[KVRXCAP_BLACK_LEVEL_MAX]; }
  uint32_t CapGetBlackSunMax() const { return m_uiCaps[KVRXCAP_BLACK_SUN_MAX]; }
  uint32_t CapGainLDRTableSize() const { return m_uiCaps[KVRXCAP_LOW_GAIN_TABLE_SIZE]; }
  uint32_t CapGainHDRTableSize() const { return m_uiCaps[KVRXCAP_HIGH_GAIN_TABLE_SIZE]; }
  uint32_t CapGetRowScanTime() const { return m_uiCaps[KVRXCAP_ROW_SCAN_TIME]; }
  uint32_t CapGetROIType() const { return m_uiCaps[KVRXCAP_ROI_SUPPORT]; }
  uint32_t CapGetRowDummyPixels() const { return m_uiCaps[KVRXCAP_ROW_DUMMY_PIXELS]; }
  uint32_t CapGetFrameRefRows() const { return m_uiCaps[KVRXCAP_ROW_DUMMY_PIXELS]; }
  bool CapGetHorizontalInversion() const {
    return (m_uiCaps[KVRXCAP_IMAGE_INVERTABLE] & KVRXCAP_IMAGE_HORIZONTAL_INVERTABLE) != 0;
  }
  bool CapGetVerticalInversion() const {
    return (m_uiCaps[KVRXCAP_IMAGE_INVERTABLE] & KVRXCAP_IMAGE_VERTICAL_INVERTABLE) != 0;
  }

 private:
  uint8_t* m_pCapBuffer = nullptr;
  uint32_t m_uiCapBufferSize = 0;
  uint8_t* m_pBinningBuffer = nullptr;
  uint32_t m_uiCapCount = 0;
  uint32_t m_uiCaps[KVRXCAP_NUM] = {};
  // Bytes actually held by the binning buffer: the size word can be changed
  // after the buffer was made, and must never widen a scan of it.
  uint32_t m_uiBinningBufferSize = 0;
};
