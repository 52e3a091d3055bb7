// FITS files of 16-bit images: one primary array whose header of 80-character
// cards is built from the frame's meta-data record, followed by the pixels as
// big-endian 16-bit integers offset by BZERO = 32768.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "FileFormatSizes.h"
#include "MetaData.h"

namespace kvrx {

// Images larger than this are refused: no sensor of the line comes near it,
// and it keeps a hostile record from sizing the file buffer.
inline constexpr uint64_t kFitsMaxPixels = uint64_t{1} << 28;

}  // namespace kvrx

// Header size (5,760) and the zero padding that brings the data of pixels
// pixels of bitsPerPixel bits to whole 2,880-byte blocks; returns the number
// of data blocks. Null outputs are skipped.
uint64_t GetFitsOverhead(uint64_t uiPixels, uint32_t uiBitsPerPixel, int* pHeaderSize, int* pPadding);
bool FitsSupportIncluded();

class CFitsInterface {
 public:
  CFitsInterface();
  ~CFitsInterface();
  CFitsInterface(const CFitsInterface&) = delete;
  CFitsInterface& operator=(const CFitsInterface&) = delete;

  // Fills uiSize bytes with spaces and writes the cards; cards that do not fit
  // are left out. 0, or -1 when the header is null or not even one card fits.
  int BuildHeader(char* pHeader, uint32_t uiSize, const CMetaData& record);
  // Builds the header in the first uiHeaderSize bytes and, unless
  // bKeepByteOrder, turns the uiPixels pixels behind it into the data form in
  // place. -1 when the buffer is null or the header room is below 5,760.
  int FillImageBuffer(uint8_t* pBuffer, uint32_t uiHeaderSize, uint32_t uiPixels, const CMetaData& record,
                      bool bKeepByteOrder);
  // Writes one file of the record's binned frame size; 0 or -1.
  int CreateImageFile(const std::string& path, const uint16_t* pPixels, const CMetaData& record);

 private:
  class CardWriter;
  void DoWriteCards(CardWriter& cards, const CMetaData& record);

  std::unique_ptr<uint8_t[]> m_pFileBuffer;
  uint64_t m_uiFileBufferSize = 0;
};
