/*
 * Lays out a TIFF file as header area, meta-data block and pixels. Entries gather in m_Entries as
 * immediate values or host-order copies, and take the file's byte order only in DoSerialise.
 * BuildHeader rebuilds the whole directory from the record on each call, so entries added by hand
 * beforehand do not survive it. WriteFile fills a buffer through BuildHeader and then writes the
 * pixels in the same byte order as the header.
 */
#include "TiffMaker.h"

#include <sys/stat.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <vector>

#include "ByteOrder.h"
#include "RegularFile.h"

static_assert(std::endian::native == std::endian::little, "pixels are written from little-endian memory");

namespace {

using kvrx::TiffEntry;

// The entry count sits at 14 and the entries start at 16. A full table of 31 entries ends at 16 +
// 31 * 12 = 388 and the closing offset at 392, just below kTiffFirstFreeOffset (400). Raising
// kTiffMaxEntries to 32 would run the directory into the out-of-entry values.
constexpr uint32_t kDirectoryOffset = 14;
constexpr uint32_t kEntryBytes = 12;
// Divided by the pixel size this gives pixels per centimetre, so one unit of size is 1/100000 cm:
// a size of 65 gives about 1538 pixels per centimetre.
constexpr uint32_t kResolutionNumerator = 100000;
// Blocks longer than any the wire carries are refused.
constexpr uint32_t kMaxMetadataLength = 0xFFFF;

constexpr uint16_t kNewSubfileType = 254;
constexpr uint16_t kImageWidth = 256;
constexpr uint16_t kImageLength = 257;
constexpr uint16_t kBitsPerSample = 258;
constexpr uint16_t kCompression = 259;
constexpr uint16_t kPhotometric = 262;
constexpr uint16_t kStripOffsets = 273;
constexpr uint16_t kSamplesPerPixel = 277;
constexpr uint16_t kRowsPerStrip = 278;
constexpr uint16_t kStripByteCounts = 279;
constexpr uint16_t kXResolution = 282;
constexpr uint16_t kYResolution = 283;
constexpr uint16_t kResolutionUnit = 296;
constexpr uint16_t kPageNumber = 297;
constexpr uint32_t kUnitNone = 1;
constexpr uint32_t kUnitCentimetre = 3;

// Bytes per value; types not listed, such as BYTE and ASCII, count as one byte each.
uint32_t TypeSize(uint16_t type) {
  switch (type) {
    case kvrx::kTiffShort:
      return 2;
    case kvrx::kTiffLong:
      return 4;
    case kvrx::kTiffRational:
      return 8;
    default:
      return 1;
  }
}

void Put16(uint8_t* p, uint16_t v, bool bBig) { bBig ? kvrx::StoreBE16(p, v) : kvrx::StoreLE16(p, v); }
void Put32(uint8_t* p, uint32_t v, bool bBig) { bBig ? kvrx::StoreBE32(p, v) : kvrx::StoreLE32(p, v); }

// Values of an entry's type from host-order data into the file's order.
void PutValues(uint8_t* p, const TiffEntry& e, bool bBig) {
  const uint32_t size = TypeSize(e.type);
  // A RATIONAL is two LONGs, numerator first, so each half is swapped on its own: count 1 gives
  // two 4-byte words, not one 8-byte value.
  const uint32_t words = e.type == kvrx::kTiffRational ? 2 * e.count : e.count;
  for (uint32_t i = 0; i < words; ++i) {
    if (size == 2) {
      uint16_t v;
      std::memcpy(&v, e.data.get() + 2 * i, 2);
      Put16(p + 2 * i, v, bBig);
    } else if (size >= 4) {
      uint32_t v;
      std::memcpy(&v, e.data.get() + 4 * i, 4);
      Put32(p + 4 * i, v, bBig);
    } else {
      p[i] = e.data[i];
    }
  }
}

bool WriteAll(std::FILE* file, const void* data, size_t bytes) { return std::fwrite(data, 1, bytes, file) == bytes; }

}  // namespace

// Starts with the base entries for an empty meta-data block, so StripOffsets reads 656 until
// BuildHeader knows the real length.
CTiffMaker::CTiffMaker() { DoAddBaseEntries(0); }

CTiffMaker::~CTiffMaker() = default;

// Assigning a fresh entry also frees the values the old one owned. The free offset goes back too,
// so a rebuilt directory places its values at 400 again.
void CTiffMaker::Clear() {
  for (uint32_t i = 0; i < m_uiCount; ++i) {
    m_Entries[i] = TiffEntry{};
  }
  m_uiCount = 0;
  m_uiFreeOffset = kvrx::kTiffFirstFreeOffset;
}

int CTiffMaker::AddEntry(const TiffEntry& entry, const void* pData, uint32_t uiCount) {
  if (m_uiCount >= kvrx::kTiffMaxEntries) {
    return -1;
  }
  // Only the four plain fields are taken over; values come from pData, and any data held by the
  // entry passed in is ignored. A failure below returns before the table or the free offset has
  // changed.
  TiffEntry e;
  e.tag = entry.tag;
  e.type = entry.type;
  e.count = entry.count;
  e.value = entry.value;
  if (pData != nullptr && uiCount != 0) {
    const uint64_t size = uint64_t{uiCount} * TypeSize(entry.type);
    if (size > std::numeric_limits<uint32_t>::max() - m_uiFreeOffset) {
      return -1;
    }
    e.data.reset(new (std::nothrow) uint8_t[size]);
    if (e.data == nullptr) {
      return -1;
    }
    std::memcpy(e.data.get(), pData, size);
    e.dataSize = static_cast<uint32_t>(size);
    // The count of the values given replaces entry.count, which is why PageNumber can be added
    // with its count left at 0.
    e.count = uiCount;
    // Values that fit in the entry's four bytes must stay in it.
    if (size > 4) {
      // The low four bits of the size are added as spacing: an 8-byte RATIONAL advances the offset
      // by 16, so XResolution lands at 400 and YResolution at 416.
      e.value = m_uiFreeOffset;
      m_uiFreeOffset += static_cast<uint32_t>(size + (size & 0xF));
    }
  }
  // Before the first entry of a larger tag, but never ahead of the first entry.
  uint32_t at = m_uiCount == 0 ? 0 : 1;
  // TIFF wants ascending tags. StripOffsets (273), set after SamplesPerPixel (277), is therefore
  // slotted in before it; an equal tag goes behind the one already there.
  while (at < m_uiCount && m_Entries[at].tag <= e.tag) {
    ++at;
  }
  // Shifts from the end so that no entry is overwritten before it has moved; each move hands on
  // ownership of the entry's data.
  for (uint32_t i = m_uiCount; i > at; --i) {
    m_Entries[i] = std::move(m_Entries[i - 1]);
  }
  m_Entries[at] = std::move(e);
  ++m_uiCount;
  return 0;
}

int CTiffMaker::SetEntry(uint16_t usTag, uint16_t usType, uint32_t uiValue) {
  // These types need values outside the 32-bit value field and must go through AddEntry.
  if (usType == kvrx::kTiffAscii || usType == kvrx::kTiffRational) {
    return -1;
  }
  for (uint32_t i = 0; i < m_uiCount; ++i) {
    TiffEntry& e = m_Entries[i];
    if (e.tag == usTag) {
      // Dropping the old contents first matters: leftover data would take precedence over value in
      // DoSerialise.
      e = TiffEntry{};
      e.tag = usTag;
      e.type = usType;
      e.count = 1;
      e.value = uiValue;
      return 0;
    }
  }
  TiffEntry e;
  e.tag = usTag;
  e.type = usType;
  e.count = 1;
  e.value = uiValue;
  return AddEntry(e, nullptr, 0);
}

void CTiffMaker::DoAddBaseEntries(uint32_t uiMetadataLength) {
  Clear();
  SetEntry(kNewSubfileType, kvrx::kTiffLong, 0);
  SetEntry(kBitsPerSample, kvrx::kTiffShort, 16);
  // Compression 1 means none, and photometric 1 means that 0 is black.
  SetEntry(kCompression, kvrx::kTiffShort, 1);
  SetEntry(kPhotometric, kvrx::kTiffShort, 1);
  SetEntry(kSamplesPerPixel, kvrx::kTiffShort, 1);
  SetEntry(kStripOffsets, kvrx::kTiffLong, kvrx::kTiffHeaderArea + uiMetadataLength);
}

// Expects MetadataLength to be bounded already, as BuildHeader does, so that the offset sums
// cannot wrap. A complete directory has 14 entries; on failure only the base entries are left.
int CTiffMaker::DoBuildDirectory(CMetaData& record) {
  DoAddBaseEntries(record.MetadataLength);
  const uint32_t pixelOffset = kvrx::kTiffHeaderArea + record.MetadataLength;
  uint32_t width = 0;
  uint32_t height = 0;
  if (record.GetFrameSizeBinned(&width, &height) != 0) {
    return -1;
  }
  // A classic TIFF addresses 4 GiB; a larger strip cannot be described.
  const uint64_t stripBytes = uint64_t{width} * height * 2;
  if (stripBytes > std::numeric_limits<uint32_t>::max() - pixelOffset) {
    return -1;
  }
  // The sizes are SHORT as long as they fit, as readers expect; a larger
  // frame still gets its true size.
  const uint16_t sizeType = (width > 0xFFFF || height > 0xFFFF) ? kvrx::kTiffLong : kvrx::kTiffShort;
  SetEntry(kImageWidth, sizeType, width);
  SetEntry(kImageLength, sizeType, height);
  // As many rows per strip as the image has makes the whole image one strip, matching the single
  // StripOffsets and StripByteCounts values.
  SetEntry(kRowsPerStrip, sizeType, height);
  SetEntry(kStripByteCounts, kvrx::kTiffLong, static_cast<uint32_t>(stripBytes));
  // A pixel size of 0 has no resolution: 1/1 without a unit instead of a zero
  // denominator.
  const bool bSized = record.HorizontalPixelSize != 0 && record.VerticalPixelSize != 0;
  const uint32_t xRes[2] = {bSized ? kResolutionNumerator : 1, bSized ? record.HorizontalPixelSize : 1};
  const uint32_t yRes[2] = {bSized ? kResolutionNumerator : 1, bSized ? record.VerticalPixelSize : 1};
  TiffEntry rational;
  rational.type = kvrx::kTiffRational;
  rational.count = 1;
  rational.tag = kXResolution;
  AddEntry(rational, xRes, 1);
  rational.tag = kYResolution;
  AddEntry(rational, yRes, 1);
  SetEntry(kResolutionUnit, kvrx::kTiffShort, bSized ? kUnitCentimetre : kUnitNone);
  // PageNumber is two SHORTs: this page and the total, 0 for unknown.
  const uint16_t page[2] = {static_cast<uint16_t>(record.FrameNumber), 0};
  TiffEntry pageNumber;
  pageNumber.tag = kPageNumber;
  pageNumber.type = kvrx::kTiffShort;
  // Two SHORTs fill exactly four bytes, so they stay inside the entry and take no space from the
  // free offset on.
  AddEntry(pageNumber, page, 2);
  return 0;
}

// Needs at least kTiffHeaderArea bytes at pOut and touches nothing behind them.
void CTiffMaker::DoSerialise(uint8_t* pOut, bool bBigEndian) const {
  std::memset(pOut, 0, kvrx::kTiffHeaderArea);
  if (bBigEndian) {
    pOut[0] = 0x4D;
    pOut[1] = 0x4D;
  } else {
    pOut[0] = 0x49;
    pOut[1] = 0x49;
  }
  Put16(pOut + 2, 42, bBigEndian);
  Put32(pOut + 4, kDirectoryOffset, bBigEndian);
  Put16(pOut + kDirectoryOffset, static_cast<uint16_t>(m_uiCount), bBigEndian);
  uint8_t* p = pOut + kDirectoryOffset + 2;
  for (uint32_t i = 0; i < m_uiCount; ++i, p += kEntryBytes) {
    const TiffEntry& e = m_Entries[i];
    Put16(p, e.tag, bBigEndian);
    Put16(p + 2, e.type, bBigEndian);
    Put32(p + 4, e.count, bBigEndian);
    // Short data goes straight into the value field, longer data leaves its offset there, and
    // entries without data write value itself.
    if (e.data != nullptr && e.dataSize <= 4) {
      PutValues(p + 8, e, bBigEndian);
    } else if (e.data != nullptr) {
      Put32(p + 8, e.value, bBigEndian);
      // The meta-data block begins right behind the header area, so values that would reach past
      // it are not written.
      if (uint64_t{e.value} + e.dataSize <= kvrx::kTiffHeaderArea) {
        PutValues(pOut + e.value, e, bBigEndian);
      }
    } else if (TypeSize(e.type) == 2) {
      // Values shorter than four bytes are left-justified in the field. A big-endian SHORT 16 must
      // be 00 10 00 00; written as a 32-bit number it would be 00 00 00 10 and read back as 0.
      Put16(p + 8, static_cast<uint16_t>(e.value), bBigEndian);
    } else if (TypeSize(e.type) == 1) {
      p[8] = static_cast<uint8_t>(e.value);
    } else {
      Put32(p + 8, e.value, bBigEndian);
    }
  }
  // A next-directory offset of 0 right after the last entry ends the chain.
  Put32(p, 0, bBigEndian);
}

int CTiffMaker::BuildHeader(uint8_t* pOut, uint32_t uiSize, CMetaData& record, bool bBigEndian) {
  if (record.MetadataLength > kMaxMetadataLength || uiSize < uint64_t{record.MetadataLength} + kvrx::kTiffHeaderArea) {
    return -1;
  }
  if (DoBuildDirectory(record) != 0) {
    return -1;
  }
  // A null pOut still builds the directory and returns the pixel offset, without writing anything.
  if (pOut != nullptr) {
    DoSerialise(pOut, bBigEndian);
    // A block too short for the encoded record is zeroed instead, so its length and the pixel
    // offset still hold.
    if (record.MetadataLength >= CMetaData::ENCODED_LENGTH) {
      record.Encode(pOut + kvrx::kTiffHeaderArea, record.MetadataLength);
    } else {
      std::memset(pOut + kvrx::kTiffHeaderArea, 0, record.MetadataLength);
    }
  }
  return static_cast<int>(kvrx::kTiffHeaderArea + record.MetadataLength);
}

// pPixels must hold the record's full binned frame, width * height pixels in host order.
int CTiffMaker::WriteFile(const std::string& path, const uint16_t* pPixels, CMetaData& record) {
  uint32_t width = 0;
  uint32_t height = 0;
  if (pPixels == nullptr || record.MetadataLength > kMaxMetadataLength ||
      record.GetFrameSizeBinned(&width, &height) != 0) {
    return -1;
  }
  const uint32_t headerBytes = kvrx::kTiffHeaderArea + record.MetadataLength;
  std::unique_ptr<uint8_t[]> header(new (std::nothrow) uint8_t[headerBytes]());
  if (header == nullptr) {
    return -1;
  }
  // A set PixelOrderedImage gives a little-endian file whose pixels go out straight from memory;
  // otherwise header and pixels are both big-endian.
  const bool bBigEndian = !record.PixelOrderedImage;
  if (BuildHeader(header.get(), headerBytes, record, bBigEndian) < 0) {
    return -1;
  }
  std::FILE* file = kvrx::OpenRegularFile(path, true);
  if (file == nullptr) {
    return -1;
  }
  struct stat st {};
  // Noted while the file is open, so that the failure path removes only a regular file and not,
  // say, a device.
  const bool bRegular = ::fstat(::fileno(file), &st) == 0 && S_ISREG(st.st_mode);
  const uint64_t pixels = uint64_t{width} * height;
  bool ok = WriteAll(file, header.get(), headerBytes);
  if (ok && !bBigEndian) {
    ok = WriteAll(file, pPixels, static_cast<size_t>(pixels * 2));
  } else if (ok) {
    // A big-endian file holds big-endian pixels, like the rest of it.
    constexpr uint64_t kChunk = 32768;
    // Swapping through at most 64 KiB leaves the caller's pixels untouched and avoids a second
    // full image: 100,000 pixels go out as three chunks of 32,768 and one of 1,696.
    std::vector<uint8_t> swapped(static_cast<size_t>(2 * std::min(pixels, kChunk)));
    for (uint64_t done = 0; ok && done < pixels;) {
      const uint64_t n = std::min(kChunk, pixels - done);
      for (uint64_t i = 0; i < n; ++i) {
        kvrx::StoreBE16(swapped.data() + 2 * i, pPixels[done + i]);
      }
      ok = WriteAll(file, swapped.data(), static_cast<size_t>(2 * n));
      done += n;
    }
  }
  // Closing flushes buffered bytes, so a full disk may show only here; its result counts like a
  // failed write.
  const bool closed = std::fclose(file) == 0;
  if (!ok || !closed) {
    if (bRegular) std::remove(path.c_str());  // a file cut short is no TIFF file
    return -1;
  }
  return static_cast<int>(headerBytes);
}
