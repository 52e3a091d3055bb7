/*
 * Holds a camera's capability words and its binning table, and answers whether a binning is
 * supported. A raw big-endian record is placed in the capability buffer, which SetCapBufferSize
 * grows and clears, and ParseBuffer then decodes it into m_uiCaps through the bounds-checked
 * CapRecordReader. Alternatively SetCaps takes ready words. ParseBuffer leaves the binning buffer
 * alone: SetBinningTableBufferSize allocates it from the size word, so it has to run after
 * parsing, whereas SetBinningTableValues sets both table and size. CapValidateBinning relies on
 * that size word and the buffer together.
 */
#include "CCamCapabilities.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "ByteOrder.h"
#include "DeviceGainTables.h"
#include "Log.h"

namespace {

// Reads the record field by field. Each field must fit in both what arrived
// and what the record says it holds, and consumes from both.
class CapRecordReader {
 public:
  CapRecordReader(const uint8_t* pData, uint32_t uiBufferBytes, uint32_t uiRecordBytes)
      : m_pData(pData), m_uiBufferLeft(uiBufferBytes), m_uiRecordLeft(uiRecordBytes) {}

  bool Word(uint32_t& uiValue) {
    if (!Take(4)) return false;
    // Take has already moved the offset past the field, hence the step back by 4.
    uiValue = kvrx::LoadBE32(m_pData + m_uiOffset - 4);
    return true;
  }
  bool Byte(uint8_t& uiValue) {
    if (!Take(1)) return false;
    uiValue = m_pData[m_uiOffset - 1];
    return true;
  }

 private:
  bool Take(uint32_t uiBytes) {
    // Comparing before subtracting keeps the unsigned counters from wrapping. A refused field
    // changes nothing.
    if (m_uiBufferLeft < uiBytes || m_uiRecordLeft < uiBytes) return false;
    m_uiBufferLeft -= uiBytes;
    m_uiRecordLeft -= uiBytes;
    m_uiOffset += uiBytes;
    return true;
  }

  const uint8_t* m_pData;
  uint32_t m_uiBufferLeft;
  uint32_t m_uiRecordLeft;
  uint32_t m_uiOffset = 4;  // the total-length word is read by the caller
};

}  // namespace

CCamCapabilities::CCamCapabilities() {
  // A failed allocation leaves a null buffer with size 0, which ParseBuffer refuses.
  m_pCapBuffer = new (std::nothrow) uint8_t[KVRX_CAP_DEFAULT_BUF_SIZE]();
  m_uiCapBufferSize = m_pCapBuffer != nullptr ? KVRX_CAP_DEFAULT_BUF_SIZE : 0;
}

CCamCapabilities::~CCamCapabilities() {
  delete[] m_pCapBuffer;
  delete[] m_pBinningBuffer;
}

uint32_t CCamCapabilities::SetCapBufferSize(uint32_t uiSize) {
  // The buffer never shrinks, and a request above the maximum leaves it as it is, so callers must
  // go by the returned size and not by the one they asked for. Growing discards the old contents;
  // if the allocation fails, the old buffer is gone too and 0 is returned.
  if (uiSize > m_uiCapBufferSize && uiSize <= KVRX_CAP_MAX_BUF_SIZE) {
    delete[] m_pCapBuffer;
    m_pCapBuffer = new (std::nothrow) uint8_t[uiSize];
    m_uiCapBufferSize = m_pCapBuffer != nullptr ? uiSize : 0;
  }
  if (m_pCapBuffer != nullptr) std::memset(m_pCapBuffer, 0, m_uiCapBufferSize);
  return m_uiCapBufferSize;
}

int CCamCapabilities::ParseBuffer(uint32_t uiLength) {
  static const wchar_t* const kName = L"CCamCapabilities::ParseBuffer";
  if (m_pCapBuffer == nullptr || uiLength < 4) return -1;
  // uiLength is the caller's claim, so the real buffer size limits it.
  const uint32_t uiAvailable = std::min(uiLength, m_uiCapBufferSize);
  if (uiAvailable < 4) return -1;

  CLog* pLog = CLog::GetInstance();
  m_uiCapCount = KVRXCAP_NUM;
  // Cleared first, so that after a short record the fields not reached read 0 instead of a
  // previous camera's values.
  std::fill(std::begin(m_uiCaps), std::end(m_uiCaps), 0u);

  const uint32_t uiTotal = kvrx::LoadBE32(m_pCapBuffer);
  pLog->log(LOG_TRACE, L"%s: uiBytesInRawBuf: %d,uiMaxLength: %d", kName, static_cast<int>(uiAvailable),
            static_cast<int>(uiTotal));
  // Both limits leave out the length word. With 60 bytes available and a stated total of 20, they
  // are 56 and 16, so four words can be read; a total below 4 gives 0 and the first read fails.
  CapRecordReader reader(m_pCapBuffer, uiAvailable - 4, uiTotal >= 4 ? uiTotal - 4 : 0);

  uint32_t uiVersion = 0;
  // The first failure sticks: every later read is skipped, while fields already decoded keep their
  // values.
  bool bOk = reader.Word(uiVersion);
  if (bOk) bOk = reader.Word(m_uiCaps[KVRXCAP_DEVICE_TYPE]);
  if (!bOk) pLog->log(LOG_ERROR, L"%s: Error parsing Device type.", kName);

  // The array order is the order of the words in the record, so sorting or regrouping it would
  // assign values to the wrong capabilities.
  static constexpr KVRXCAPS kWordFields[] = {
      KVRXCAP_MAX_PIXEL_WIDTH, KVRXCAP_MAX_PIXEL_HEIGHT, KVRXCAP_PIXEL_BIT_DEPTHS,    KVRXCAP_BINNING_TABLE_SIZE,
      KVRXCAP_BLACK_LEVEL_MAX, KVRXCAP_BLACK_SUN_MAX,    KVRXCAP_LOW_GAIN_TABLE_SIZE, KVRXCAP_HIGH_GAIN_TABLE_SIZE};
  for (KVRXCAPS eField : kWordFields) {
    if (bOk) bOk = reader.Word(m_uiCaps[eField]);
  }
  uint32_t uiReserved = 0;
  // Read only to step over the word; without it the following fields would shift by four bytes.
  if (bOk) bOk = reader.Word(uiReserved);
  if (bOk) bOk = reader.Word(m_uiCaps[KVRXCAP_ROW_SCAN_TIME]);
  if (bOk) bOk = reader.Word(m_uiCaps[KVRXCAP_ROW_DUMMY_PIXELS]);
  uint8_t uiHorizontal = 0;
  uint8_t uiVertical = 0;
  if (bOk) bOk = reader.Byte(uiHorizontal);
  if (bOk) bOk = reader.Byte(uiVertical);
  if (bOk) {
    m_uiCaps[KVRXCAP_IMAGE_INVERTABLE] = (uiHorizontal != 0 ? KVRXCAP_IMAGE_HORIZONTAL_INVERTABLE : 0) |
                                         (uiVertical != 0 ? KVRXCAP_IMAGE_VERTICAL_INVERTABLE : 0);
  }

  // uiVersion stays 0 when it couldn't be read, so that failure also leaves through here with -1.
  if (uiVersion < 2) {
    m_uiCaps[KVRXCAP_META_DATA_SIZE] = META_DATA_SIZE_V1;
    return bOk ? static_cast<int>(RECORD_V1_LENGTH) : -1;
  }

  uint32_t uiFirst = 0;
  uint32_t uiSecond = 0;
  uint32_t uiMetaSize = 0;
  if (bOk) bOk = reader.Word(m_uiCaps[KVRXCAP_EXTENSION_WORD]);
  if (bOk) bOk = reader.Word(uiFirst);
  if (bOk) bOk = reader.Word(uiSecond);
  if (bOk) bOk = reader.Word(uiMetaSize);
  if (!bOk) return -1;
  // Two counts share one word: 2 and 3 give 0x00020003. Bits above the low 16 of either are lost.
  m_uiCaps[KVRXCAP_PAIRED_COUNTS] = (uiFirst << 16) | (uiSecond & 0xFFFF);
  m_uiCaps[KVRXCAP_META_DATA_SIZE] = uiMetaSize;
  return static_cast<int>(RECORD_V2_LENGTH);
}

void CCamCapabilities::SetCapValue(KVRXCAPS eIndex, uint32_t uiValue) {
  if (static_cast<uint32_t>(eIndex) < KVRXCAP_NUM) m_uiCaps[eIndex] = uiValue;
}

void CCamCapabilities::SetCaps(const uint32_t* pWords, uint32_t uiCount) {
  if (pWords == nullptr) return;
  // Words beyond uiCopy keep their old values, but m_uiCapCount hides them from CopyTo.
  const uint32_t uiCopy = std::min<uint32_t>(uiCount, KVRXCAP_NUM);
  std::copy(pWords, pWords + uiCopy, m_uiCaps);
  m_uiCapCount = uiCopy;
  SetBinningTableBufferSize();
}

int CCamCapabilities::CopyTo(uint32_t* pWords, uint32_t* pCount) const {
  if (pWords == nullptr || pCount == nullptr) return -1;
  // *pCount is the room in pWords on entry and the number of words copied on return.
  const uint32_t uiCopy = std::min(*pCount, m_uiCapCount);
  std::copy(m_uiCaps, m_uiCaps + uiCopy, pWords);
  if (*pCount > m_uiCapCount) *pCount = m_uiCapCount;
  return 0;
}

uint32_t CCamCapabilities::SetBinningTableBufferSize() {
  delete[] m_pBinningBuffer;
  m_pBinningBuffer = nullptr;
  m_uiBinningBufferSize = 0;
  const uint32_t uiSize = m_uiCaps[KVRXCAP_BINNING_TABLE_SIZE];
  if (uiSize == 0) return 0;
  if (uiSize > KVRX_CAP_MAX_BINNING_TABLE_SIZE) {
    // The size word is zeroed along with the refused table, so the capabilities don't announce a
    // table that isn't held.
    m_uiCaps[KVRXCAP_BINNING_TABLE_SIZE] = 0;
    return 0;
  }
  m_pBinningBuffer = new (std::nothrow) uint8_t[uiSize]();
  if (m_pBinningBuffer == nullptr) {
    m_uiCaps[KVRXCAP_BINNING_TABLE_SIZE] = 0;
    return 0;
  }
  m_uiBinningBufferSize = uiSize;
  return uiSize;
}

uint32_t CCamCapabilities::SetBinningTableValues(const std::vector<uint32_t>& entries) {
  delete[] m_pBinningBuffer;
  m_pBinningBuffer = nullptr;
  m_uiBinningBufferSize = 0;
  // Checked by dividing the limit, before the byte size is computed and narrowed to 32 bits.
  if (entries.size() > KVRX_CAP_MAX_BINNING_TABLE_SIZE / 4) {
    m_uiCaps[KVRXCAP_BINNING_TABLE_SIZE] = 0;
    return 0;
  }
  const uint32_t uiSize = static_cast<uint32_t>(entries.size() * 4);
  m_uiCaps[KVRXCAP_BINNING_TABLE_SIZE] = uiSize;
  if (uiSize == 0) return 0;
  m_pBinningBuffer = new (std::nothrow) uint8_t[uiSize];
  if (m_pBinningBuffer == nullptr) {
    m_uiCaps[KVRXCAP_BINNING_TABLE_SIZE] = 0;
    return 0;
  }
  for (size_t i = 0; i < entries.size(); ++i) kvrx::StoreLE32(m_pBinningBuffer + 4 * i, entries[i]);
  m_uiBinningBufferSize = uiSize;
  return uiSize;
}

bool CCamCapabilities::CapValidateBinning(uint32_t uiXBin, uint32_t uiYBin) const {
  if (uiXBin == 0 || uiYBin == 0) return false;
  // Unbinned readout is accepted even when there is no table.
  if (uiXBin == 1 && uiYBin == 1) return true;
  // A table too short for one entry is no table.
  const uint32_t uiEntries = std::min(m_uiCaps[KVRXCAP_BINNING_TABLE_SIZE], m_uiBinningBufferSize) / 4;
  if (m_pBinningBuffer == nullptr || uiEntries == 0) return false;
  // The table is the one little-endian item of the protocol.
  if (kvrx::LoadLE32(m_pBinningBuffer) == QOR_BINNING_ALL) {
    return uiXBin < m_uiCaps[KVRXCAP_MAX_PIXEL_WIDTH] && uiYBin < m_uiCaps[KVRXCAP_MAX_PIXEL_HEIGHT];
  }
  const uint32_t uiWanted = (uiXBin << KVRX_CAP_HORIZONTAL_BIN_SHIFT) | (uiYBin << KVRX_CAP_VERTICAL_BIN_SHIFT);
  // A factor wider than 16 bits could run into the other one in the packed word and match a wrong
  // entry, so it is refused before the search.
  if ((uiXBin >> 16) != 0 || (uiYBin >> 16) != 0) return false;
  for (uint32_t i = 0; i < uiEntries; ++i) {
    if (kvrx::LoadLE32(m_pBinningBuffer + 4 * i) == uiWanted) return true;
  }
  return false;
}

void CCamCapabilities::CapAdjustGainTableSize(IDeviceGainTables* pTables) {
  if (pTables == nullptr) return;
  // ParseBuffer clears these two words and refills them from the record, so this adjustment has to
  // follow it.
  SetCapValue(KVRXCAP_LOW_GAIN_TABLE_SIZE, pTables->GetGainTableSize(0));
  SetCapValue(KVRXCAP_HIGH_GAIN_TABLE_SIZE, pTables->GetGainTableSize(1));
}
