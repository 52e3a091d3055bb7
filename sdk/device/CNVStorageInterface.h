// The camera's non-volatile store, reached through the command processor in
// requests that never cross a 256-byte page. Writes need the store's write
// protection lifted (FPGA register 0x0B bit 0) and put it back afterwards.
#pragma once

#include <cstdint>

class CLog;
class ICamDriverInterface;

class CNVStorageInterface {
 public:
  static constexpr uint32_t KVRX_NV_CACHE_BYTES = 1024;
  static constexpr uint32_t KVRX_NV_PAGE_BYTES = 256;
  static constexpr uint32_t KVRX_NV_BUFFER_BYTES = 512;
  // The store takes a write this long after each chunk.
  static constexpr uint32_t KVRX_NV_WRITE_PAUSE_MS = 50;

  CNVStorageInterface();
  virtual ~CNVStorageInterface();
  CNVStorageInterface(const CNVStorageInterface&) = delete;
  CNVStorageInterface& operator=(const CNVStorageInterface&) = delete;

  // Fills the cache from offset to the end of the first kilobyte; returns the
  // bytes read or -1.
  int ReadNVData(ICamDriverInterface* pDriver, uint32_t uiOffset);
  int ReadNVData(ICamDriverInterface* pDriver, uint32_t uiOffset, uint8_t* pData, uint32_t uiLength);
  int SaveNVData(ICamDriverInterface* pDriver, uint32_t uiOffset, const uint8_t* pData, uint32_t uiLength);
  // True when the protection is as asked (written only when it changes).
  bool SetWriteEnable(bool bEnable);

  // Cache byte 0 is the store's byte at the offset of the last cache read.
  const uint8_t* GetCache() const { return m_Cache; }

 private:
  int DoReadInfo(uint32_t* pSize);
  bool DoCheckRange(const wchar_t* pName, uint32_t uiOffset, uint32_t uiLength, uint32_t uiSize);
  int DoReadNVData(uint32_t uiOffset, uint8_t* pData, uint32_t uiLength);
  int DoWriteNVData(uint32_t uiOffset, const uint8_t* pData, uint32_t uiLength);

  uint8_t m_Cache[KVRX_NV_CACHE_BYTES];
  ICamDriverInterface* m_pCamDriver = nullptr;  // not owned
  uint8_t m_CommandBuffer[KVRX_NV_BUFFER_BYTES];
  uint8_t m_ReplyBuffer[KVRX_NV_BUFFER_BYTES];
  CLog* m_pLog;
};
