/*
 * Turns one received frame into the merged image of an unpacked_images_t. The factory parses the
 * frame's meta block, checks its offsets and picks a converter, which keeps a copy of the record
 * and pointers into the caller's frame. Convert then sizes the output buffer, fills it and sets
 * the pixel count, either by unpacking here or through two calls to PxLFormatImage. The frame is
 * not copied, so it must outlive the converter's use of it. Output buffers are grown with malloc
 * and free and stay with the caller's structure.
 */
#include "CImageConverter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "Log.h"
#include "PixelUnpack.h"
#include "pxl/PxLAPI40.h"

namespace {
// Codes of the KVRX pixel formats a VQ frame record names.
constexpr uint8_t FORMAT_MONO8 = 0;
constexpr uint8_t FORMAT_MONO10_PACKED = 5;
constexpr uint8_t FORMAT_MONO12_PACKED = 16;
constexpr uint8_t FORMAT_MONO16 = 22;
constexpr uint32_t VENDOR_FORMAT_RAW16 = 1;

// These four codes must match the cases of the switch in CImageConverterWJD::Convert. A code added
// only here would send its frames to a converter that rejects them.
bool IsOwnFormat(uint8_t uiFormat) {
  return uiFormat == FORMAT_MONO8 || uiFormat == FORMAT_MONO10_PACKED || uiFormat == FORMAT_MONO12_PACKED ||
         uiFormat == FORMAT_MONO16;
}

// A function-local static is built on first use, so a call made during the start-up of another
// file still finds a constructed mutex.
std::mutex& FactoryMutex() {
  static std::mutex mutex;
  return mutex;
}

// One record shared by all calls of the factory. It may be touched only while FactoryMutex is
// held.
CMetaData& FactoryRecord() {
  static CMetaData record;
  return record;
}

// Stores the low byte first, so 0x0ABC becomes BC 0A. Writing bytes puts no alignment demand on
// the destination.
inline void Store16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
}  // namespace

CImageConverterBase::CImageConverterBase() : m_pLog(CLog::GetInstance()) {}

CImageConverterBase::~CImageConverterBase() = default;

// Leaves *pPixels untouched on failure. A 1920 by 1080 frame gives 2073600 pixels, and 4147200
// with HDRMode set.
int CImageConverterBase::FramePixels(const CMetaData& record, uint64_t* pPixels) {
  uint64_t count = 0;
  if (record.GetFramePixelCount(&count) != 0) {
    return -1;
  }
  *pPixels = record.HDRMode ? count * 2 : count;
  return 0;
}

// The descriptor may end exactly at the frame's end, but neither it nor the pixels may start
// there. With a frame of 1000 bytes, a descriptor at 376 of length 624 passes and pixels at 1000
// fail. How many pixel bytes follow is not judged here.
bool CImageConverterBase::OffsetsValid(const CMetaData& record, uint64_t ulSize, const wchar_t* pName, CLog* pLog) {
  const uint64_t length = record.MetadataLength;
  const uint64_t descriptor = length + record.V4OtherTypeOffset;
  const uint64_t pixels = length + record.V4ImageOffset;
  if (descriptor < ulSize && pixels < ulSize && descriptor + record.V4OtherTypeLength <= ulSize) {
    return true;
  }
  pLog->log(LOG_ERROR, L"%ls: Invalid meta data offsets: %d + %d > %d, or %d + %d > %d", pName,
            static_cast<int>(record.MetadataLength), static_cast<int>(record.V4OtherTypeOffset),
            static_cast<int>(ulSize), static_cast<int>(record.MetadataLength), static_cast<int>(record.V4ImageOffset),
            static_cast<int>(ulSize));
  return false;
}

// Must succeed before Convert(pOut) can work, since it sets the frame and pixel pointers that
// Convert tests for null. On failure the members keep their former values.
int CImageConverterBase::InitializeSourceData(const uint8_t* pFrame, uint32_t uiSize, const CMetaData& record) {
  if (pFrame == nullptr) {
    return -1;
  }
  uint64_t offset = record.MetadataLength;
  if (record.MetadataVersion >= 4) {
    if (!OffsetsValid(record, uiSize, L"CImageConverterBase::InitializeSourceData", m_pLog)) {
      return -1;
    }
    offset += record.V4ImageOffset;
  }
  // This matters for records below version 4, which skip OffsetsValid. An offset equal to the size
  // is accepted and leaves zero pixel bytes.
  if (offset > uiSize) {
    return -1;
  }
  // The record is copied because the factory passes its shared one, which the next call overwrites
  // once the lock is released.
  m_Record = record;
  m_pFrame = pFrame;
  m_ulFrameSize = uiSize;
  m_pPixels = pFrame + offset;
  m_ulPixelBytes = uiSize - offset;
  return 0;
}

// Makes sure the buffer holds at least ulBytes, reusing it when it is already large enough.
// *ppBuffer must be null or come from malloc, because it is released with free.
int CImageConverterBase::AllocateBuffer(uint8_t** ppBuffer, uint64_t* pCapacity, uint64_t ulBytes) {
  if (ppBuffer == nullptr || pCapacity == nullptr || ulBytes == 0) {
    return -1;
  }
  if (*ppBuffer != nullptr && *pCapacity >= ulBytes) {
    return 0;
  }
  // The old block goes before the new one is requested, so its contents are not carried over. If
  // malloc then fails, the pointer is null and the capacity 0, which keeps the pair consistent for
  // the next call.
  std::free(*ppBuffer);
  *ppBuffer = static_cast<uint8_t*>(std::malloc(ulBytes));
  if (*ppBuffer == nullptr) {
    *pCapacity = 0;
    m_pLog->log(LOG_ERROR, L"%ls: Error allocating merge buffer of size %d.", L"CImageConverterBase::AllocateBuffer",
                static_cast<int>(ulBytes));
    return -1;
  }
  *pCapacity = ulBytes;
  return 0;
}

int CImageConverterBase::AllocateBuffer(unpacked_images_t* pImages, uint64_t ulBytes) {
  if (pImages == nullptr) {
    return -1;
  }
  uint8_t* pBuffer = reinterpret_cast<uint8_t*>(pImages->pMergedImage);
  const int result = AllocateBuffer(&pBuffer, &pImages->ulMergedBufferSize, ulBytes);
  // Written back on failure too: the old block may already be freed, and the structure must not
  // keep pointing at it.
  pImages->pMergedImage = reinterpret_cast<uint16_t*>(pBuffer);
  return result;
}

int CImageConverterBase::DoConvert8(const uint8_t* pSrc, uint32_t uiSrcBytes, uint8_t* pDst, uint32_t uiDstBytes) {
  if (pSrc == nullptr || pDst == nullptr) {
    return -1;
  }
  const uint32_t n = std::min(uiSrcBytes, uiDstBytes);
  std::memcpy(pDst, pSrc, n);
  return static_cast<int>(n);
}

// 16-bit pixels are copied byte for byte, with no swap of byte order.
int CImageConverterBase::DoConvert16(const uint8_t* pSrc, uint32_t uiSrcBytes, uint8_t* pDst, uint32_t uiDstBytes) {
  return DoConvert8(pSrc, uiSrcBytes, pDst, uiDstBytes);
}

int CImageConverterBase::DoConvert10(const uint8_t* pSrc, uint32_t uiSrcBytes, uint8_t* pDst, uint32_t uiDstBytes) {
  if (pSrc == nullptr || pDst == nullptr) {
    return -1;
  }
  // Whole groups of four pixels, then a tail of 2 to 4 bytes holds 1 to 3
  // more; never more pixels than the destination has room for.
  const uint64_t tail = uiSrcBytes % 5;
  // Thirteen source bytes are two whole groups and a tail of three: 8 + 2 = 10 pixels. A tail of
  // one byte completes no pixel and adds none.
  const uint64_t held = uint64_t{uiSrcBytes} / 5 * 4 + (tail >= 2 ? tail - 1 : 0);
  const uint64_t pixels = std::min<uint64_t>(held, uiDstBytes / 2);
  kvrx::Unpack10Streamed(pSrc, reinterpret_cast<uint16_t*>(pDst), pixels);
  return static_cast<int>(pixels * 2);
}

int CImageConverterBase::DoConvert12(const uint8_t* pSrc, uint32_t uiSrcBytes, uint8_t* pDst, uint32_t uiDstBytes) {
  if (pSrc == nullptr || pDst == nullptr) {
    return -1;
  }
  uint64_t s = uiSrcBytes;
  const uint64_t dstPixels = uiDstBytes / 2;
  if (dstPixels < s * 2 / 3) {
    // Cuts the source to what the destination can take. With 9 source bytes (6 pixels) and room
    // for 5, s becomes 5 / 2 * 3 + 2 = 8: two pairs, and a 2-byte tail for the fifth pixel.
    s = dstPixels / 2 * 3 + (dstPixels % 2 != 0 ? 2 : 0);
  }
  const uint64_t pairs = s / 3;
  kvrx::Unpack12Streamed(pSrc, reinterpret_cast<uint16_t*>(pDst), pairs * 2);
  uint64_t written = pairs * 4;
  // A 2-byte tail holds one more pixel.
  if (s % 3 == 2) {
    const uint8_t* src = pSrc + pairs * 3;
    // The first byte gives the upper eight bits and the high half of the second gives the lower
    // four, so AB CD becomes 0xABC. The low half of the second byte belongs to a pixel that is not
    // complete and is ignored.
    Store16(pDst + written, (uint32_t{src[0]} << 4) | (src[1] >> 4));
    written += 2;
  }
  return static_cast<int>(written);
}

// ---- Own unpacking ----------------------------------------------------------------------

int CImageConverterWJD::Convert(unpacked_images_t* pOut) {
  // Returns the bytes written on success, while CImageConverterGeneric returns 0. A caller that
  // handles both must test for a negative result, not for a nonzero one.
  if (pOut == nullptr || m_pFrame == nullptr || m_pPixels == nullptr) {
    return -1;
  }
  uint64_t n = 0;
  if (FramePixels(m_Record, &n) != 0 || n == 0) {
    return -1;
  }
  const uint8_t format = m_Record.V4PixelFormat;
  // MONO8 stays at one byte per pixel although pMergedImage is a uint16_t pointer: 1000 pixels
  // take 1000 bytes, and 2000 in the other formats.
  const uint64_t bytes = format == FORMAT_MONO8 ? n : n * 2;
  // The unpack operations count in 32 bits.
  if (bytes > UINT32_MAX || m_ulPixelBytes > UINT32_MAX) {
    return -1;
  }
  if (AllocateBuffer(pOut, bytes) != 0) {
    m_pLog->log(LOG_ERROR, L"%ls: Error allocating merge buffer of size %d pixels (%d bytes).",
                L"CImageConverterWJD::AllocateMergeBuffer", static_cast<int>(n), static_cast<int>(n * 2));
    m_pLog->log(LOG_ERROR, L"%ls: Error DoConvert8(): %d, %d", L"CImageConverterWJD::Convert",
                static_cast<int>(m_ulPixelBytes), static_cast<int>(pOut->ulMergedBufferSize));
    return -1;
  }
  if (pOut->bMetaDataRequest) {
    // The version is set before the length is asked for, because the block is later encoded from
    // this same record.
    m_Record.SetVersion(4);
    const uint32_t total = m_Record.GetTotalLength();
    if (pOut->pMetaData == nullptr || pOut->uiMetaDataSize < total) {
      // The new block is obtained before the old one is freed, so a failed allocation leaves the
      // caller's block and its size valid. The block must be null or come from malloc.
      auto* pBlock = static_cast<uint8_t*>(std::malloc(total));
      if (pBlock == nullptr) {
        m_pLog->log(LOG_ERROR, L"%ls: Error allocating Meta Data Buffer of size %d bytes.",
                    L"CImageConverterWJD::Convert", static_cast<int>(total));
        return -1;
      }
      std::free(pOut->pMetaData);
      pOut->pMetaData = pBlock;
      pOut->uiMetaDataSize = total;
    }
  }
  uint8_t* pDst = reinterpret_cast<uint8_t*>(pOut->pMergedImage);
  const auto srcBytes = static_cast<uint32_t>(m_ulPixelBytes);
  const auto dstBytes = static_cast<uint32_t>(bytes);
  // Stays -1 for an unsupported format, so the size check below rejects it along with short
  // frames. For example, 4 pixels of 12 bits need 6 source bytes; with only 5, three pixels or 6
  // of the 8 output bytes come out, and the frame fails.
  int result = -1;
  switch (format) {
    case FORMAT_MONO8:
      result = DoConvert8(m_pPixels, srcBytes, pDst, dstBytes);
      break;
    case FORMAT_MONO10_PACKED:
      result = DoConvert10(m_pPixels, srcBytes, pDst, dstBytes);
      break;
    case FORMAT_MONO12_PACKED:
      result = DoConvert12(m_pPixels, srcBytes, pDst, dstBytes);
      break;
    case FORMAT_MONO16:
      result = DoConvert16(m_pPixels, srcBytes, pDst, dstBytes);
      break;
    default:
      m_pLog->log(LOG_ERROR, L"%ls: Unsupported source pixel format %d.", L"CImageConverterWJD::Convert",
                  static_cast<int>(format));
      break;
  }
  // A frame whose pixels end early is not a whole image: nothing of it is
  // reported as converted.
  if (result < 0 || static_cast<uint64_t>(result) != bytes) {
    m_pLog->log(LOG_ERROR, L"%ls: Error DoConvert8(): %d, %d", L"CImageConverterWJD::Convert",
                static_cast<int>(m_ulPixelBytes), static_cast<int>(pOut->ulMergedBufferSize));
    pOut->ulMergedImagePixels = 0;
    return -1;
  }
  pOut->ulMergedImagePixels = n;
  if (format == FORMAT_MONO8) {
    m_Record.SetPixelBitDepth(8);
  } else {
    // The depth describes the words now in the buffer, not the 10 or 12 bits the pixels had in the
    // frame.
    m_Record.SetPixelBitDepth(16);
    m_Record.SetPixelOrderedImage(false);
  }
  // A block that is present and large enough is filled even when bMetaDataRequest is not set. A
  // smaller one is left as it was, and the conversion still succeeds.
  if (pOut->pMetaData != nullptr && pOut->uiMetaDataSize >= m_Record.GetTotalLength()) {
    m_Record.EncodeWithExtra(pOut->pMetaData, pOut->uiMetaDataSize, nullptr, 0);
  }
  return result;
}

// This converter works only on the frame given to InitializeSourceData, so the form that takes a
// frame directly is refused.
int CImageConverterWJD::Convert(const uint8_t* /*pFrame*/, uint64_t /*ulSize*/, unpacked_images_t* /*pOut*/) {
  return -1;
}

// ---- Vendor formatting ------------------------------------------------------------------

int CImageConverterGeneric::DoFormat(const uint8_t* pFrame, uint64_t ulSize, const CMetaData& record,
                                     unpacked_images_t* pOut) {
  uint64_t n = 0;
  // The offsets are checked here as well because the Convert that takes a frame directly has not
  // gone through InitializeSourceData.
  if (FramePixels(record, &n) != 0 || !OffsetsValid(record, ulSize, L"CImageConverterGeneric::Convert", m_pLog)) {
    return -1;
  }
  const uint8_t* pDescriptor = pFrame + record.MetadataLength + record.V4OtherTypeOffset;
  const uint8_t* pPixels = pFrame + record.MetadataLength + record.V4ImageOffset;
  pOut->uiVendorFormat = VENDOR_FORMAT_RAW16;
  // One 16-bit word per pixel of the frame: any other size is no image of it.
  const uint64_t ulExpected = n * 2;
  uint32_t size = 0;
  // The first call has no destination and only asks for the size. The tests run left to right, so
  // the buffer is allocated only once the size is known to match: 1000 pixels must give exactly
  // 2000.
  if (PxLFormatImage(pPixels, pDescriptor, VENDOR_FORMAT_RAW16, nullptr, &size) != 0 || size == 0 ||
      size != ulExpected || AllocateBuffer(pOut, size) != 0) {
    m_pLog->log(LOG_ERROR, L"%ls: Error allocating merge buffer of size %d.",
                L"CImageConverterGeneric::AllocateMergeBuffer", static_cast<int>(size));
    pOut->ulMergedImagePixels = 0;
    return -1;
  }
  // The buffer may be larger than this frame needs, so its full capacity is offered, capped to
  // what 32 bits can hold. The size that comes back must still equal the first answer.
  uint32_t outSize = static_cast<uint32_t>(std::min<uint64_t>(pOut->ulMergedBufferSize, UINT32_MAX));
  if (PxLFormatImage(pPixels, pDescriptor, VENDOR_FORMAT_RAW16, pOut->pMergedImage, &outSize) != 0 || outSize != size) {
    m_pLog->log(LOG_ERROR, L"%ls: Image formatting error.", L"CImageConverterGeneric::Convert");
    pOut->ulMergedImagePixels = 0;
    return -1;
  }
  pOut->ulMergedImagePixels = n;
  return 0;
}

int CImageConverterGeneric::Convert(unpacked_images_t* pOut) {
  if (pOut == nullptr || m_pFrame == nullptr || m_pPixels == nullptr) {
    return -1;
  }
  return DoFormat(m_pFrame, m_ulFrameSize, m_Record, pOut);
}

// Needs no earlier InitializeSourceData: the frame is parsed into a local record and the stored
// frame stays as it was.
int CImageConverterGeneric::Convert(const uint8_t* pFrame, uint64_t ulSize, unpacked_images_t* pOut) {
  if (pFrame == nullptr || ulSize == 0 || pOut == nullptr) {
    return -1;
  }
  CMetaData record;
  // The size is tested first because ParseBuffer takes 32 bits, and a cast of a larger one would
  // cut it silently.
  if (ulSize > UINT32_MAX || record.ParseBuffer(pFrame, static_cast<uint32_t>(ulSize)) != 0 ||
      record.MetadataVersion < 4) {
    return -1;
  }
  return DoFormat(pFrame, ulSize, record, pOut);
}

// ---- Factory ----------------------------------------------------------------------------

CImageConverterBase* CImageConverterFactory::CImageConverter_Create(const uint8_t* pFrame, uint32_t uiSize,
                                                                    uint32_t uiVendorFormat) {
  static constexpr const wchar_t* kName = L"CImageConverterFactory::CImageConverter_Create";
  if (pFrame == nullptr) {
    return nullptr;
  }
  // Held to the end of the function, since the shared record is read until InitializeSourceData
  // has copied it.
  std::lock_guard<std::mutex> lock(FactoryMutex());
  CMetaData& record = FactoryRecord();
  CLog* pLog = CLog::GetInstance();
  record.Reset();
  if (record.ParseBuffer(pFrame, uiSize) != 0) {
    return nullptr;
  }
  if (record.MetadataVersion < 4) {
    pLog->log(LOG_ERROR, L"%ls: Unsupported meta data version (%d) for unpacking.", kName,
              static_cast<int>(record.MetadataVersion));
    return nullptr;
  }
  if (!CImageConverterBase::OffsetsValid(record, uiSize, kName, pLog)) {
    return nullptr;
  }
  CImageConverterBase* pConverter = nullptr;
  // A nonzero uiVendorFormat forces the vendor library's formatting even for a format that could
  // be unpacked here.
  if (uiVendorFormat == 0 && IsOwnFormat(record.V4PixelFormat)) {
    pConverter = new (std::nothrow) CImageConverterWJD();
  }
  // Also reached when the allocation above failed, in which case the vendor converter is tried
  // instead.
  if (pConverter == nullptr) {
    pConverter = new (std::nothrow) CImageConverterGeneric();
  }
  if (pConverter == nullptr) {
    return nullptr;
  }
  // The converter is still owned here, so it must be deleted before null is returned.
  if (pConverter->InitializeSourceData(pFrame, uiSize, record) != 0) {
    delete pConverter;
    return nullptr;
  }
  return pConverter;
}
