// Converters of VQ frames (a version-4 meta block, the vendor's frame
// descriptor, then the vendor's pixels) into the merged image of an
// unpacked_images_t: our own unpacking of the packed formats, or the vendor
// library's formatting for every other format.
#pragma once

#include <cstdint>

#include "MetaData.h"
#include "kavrixcore.h"

class CLog;

class CImageConverterBase {
 public:
  CImageConverterBase();
  virtual ~CImageConverterBase();
  CImageConverterBase(const CImageConverterBase&) = delete;
  CImageConverterBase& operator=(const CImageConverterBase&) = delete;

  virtual int Convert(unpacked_images_t* pOut) = 0;
  virtual int Convert(const uint8_t* pFrame, uint64_t ulSize, unpacked_images_t* pOut) = 0;
  // Each unpack writes whole pixels into dst and returns the destination bytes
  // it wrote (-1 for a null pointer); a source or destination that ends inside
  // a pixel group takes only the pixels it holds.
  virtual int DoConvert8(const uint8_t* pSrc, uint32_t uiSrcBytes, uint8_t* pDst, uint32_t uiDstBytes);
  virtual int DoConvert10(const uint8_t* pSrc, uint32_t uiSrcBytes, uint8_t* pDst, uint32_t uiDstBytes);
  virtual int DoConvert12(const uint8_t* pSrc, uint32_t uiSrcBytes, uint8_t* pDst, uint32_t uiDstBytes);
  virtual int DoConvert16(const uint8_t* pSrc, uint32_t uiSrcBytes, uint8_t* pDst, uint32_t uiDstBytes);

  int InitializeSourceData(const uint8_t* pFrame, uint32_t uiSize, const CMetaData& record);
  int AllocateBuffer(uint8_t** ppBuffer, uint64_t* pCapacity, uint64_t ulBytes);
  int AllocateBuffer(unpacked_images_t* pImages, uint64_t ulBytes);

  const CMetaData& GetRecord() const { return m_Record; }

  // The record's pixel count: the delivered width times height, twice that for
  // an HDR frame (both images travel in one frame).
  static int FramePixels(const CMetaData& record, uint64_t* pPixels);
  // Both the descriptor (with its length) and the pixels must start inside the
  // frame; the sums are taken in 64 bits.
  static bool OffsetsValid(const CMetaData& record, uint64_t ulSize, const wchar_t* pName, CLog* pLog);

 protected:
  CMetaData m_Record;
  const uint8_t* m_pFrame = nullptr;
  uint64_t m_ulFrameSize = 0;
  const uint8_t* m_pPixels = nullptr;
  uint64_t m_ulPixelBytes = 0;
  CLog* m_pLog;
};

class CImageConverterWJD final : public CImageConverterBase {
 public:
  int Convert(unpacked_images_t* pOut) override;
  int Convert(const uint8_t* pFrame, uint64_t ulSize, unpacked_images_t* pOut) override;
};

class CImageConverterGeneric final : public CImageConverterBase {
 public:
  int Convert(unpacked_images_t* pOut) override;
  int Convert(const uint8_t* pFrame, uint64_t ulSize, unpacked_images_t* pOut) override;

 private:
  int DoFormat(const uint8_t* pFrame, uint64_t ulSize, const CMetaData& record, unpacked_images_t* pOut);
};

class CImageConverterFactory {
 public:
  // The converter for one frame, or null; the caller deletes it.
  static CImageConverterBase* CImageConverter_Create(const uint8_t* pFrame, uint32_t uiSize, uint32_t uiVendorFormat);
};
