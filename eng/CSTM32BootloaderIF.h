// The factory boot loader of a camera controller's STM32 (the VQ line's, and
// the Medvale board's on USB cameras), reached through the camera's raw
// command channel at bus address 0x56. One object per operation; it logs
// nothing, its users do. A refused Go and a reply shorter than its read
// request are failures.
#pragma once

#include <cstdint>

#include "kavrixcore.h"

class CSTM32BootloaderIF {
 public:
  using SendFn = int (*)(kvrx_handle_t, uint8_t*, uint32_t);
  using RecvFn = int (*)(kvrx_handle_t, uint8_t*, uint32_t*);
  using SendRecvFn = int (*)(kvrx_handle_t, uint8_t*, uint32_t, uint8_t*, uint32_t*);

  static constexpr uint32_t kFlashBase = 0x08000000u;
  static constexpr uint32_t kFlashSize = 0x10000u;
  static constexpr uint32_t kPageSize = 2048;
  static constexpr uint32_t kMaxTransfer = 256;
  static constexpr uint32_t kBufferSize = 512;

  CSTM32BootloaderIF() = default;
  virtual ~CSTM32BootloaderIF();
  CSTM32BootloaderIF(const CSTM32BootloaderIF&) = delete;
  CSTM32BootloaderIF& operator=(const CSTM32BootloaderIF&) = delete;

  // The object frees both buffers (kBufferSize bytes, new[]).
  void SetBuffers(uint8_t* pTx, uint8_t* pRx) {
    m_pTx = pTx;
    m_pRx = pRx;
  }
  void SetFunctions(SendFn pSend, RecvFn pRecv, SendRecvFn pSendRecv) {
    m_pSend = pSend;
    m_pRecv = pRecv;
    m_pSendRecv = pSendRecv;
  }
  // true: replies fetched with a read request (cameras other than VQ CMOS).
  void SetReadRequestForm(bool bReadRequest) { m_bReadRequest = bReadRequest; }
  void SetHandle(int iHandle) { m_iHandle = iHandle; }

  int GetID(uint32_t& uiId);
  int GetVersion(uint32_t& uiVersion);
  int ExtendedErase(uint8_t uPage);
  int Go();
  int ReadMemory(uint32_t uiAddress, uint8_t* pBuffer, uint32_t n);
  int WriteMemory(uint32_t uiAddress, const uint8_t* pData, uint32_t n);

 private:
  int Send(uint32_t uiLength);
  int Receive(uint8_t* pBuffer, uint32_t uiCount);
  // The result of the acknowledge read; a refusal is -1.
  int Ack();
  int Command(uint8_t uCommand);
  void FillAddress(uint32_t uiAddress);
  int SendAddress(uint32_t uiAddress);

  SendFn m_pSend = nullptr;
  RecvFn m_pRecv = nullptr;
  SendRecvFn m_pSendRecv = nullptr;
  bool m_bReadRequest = true;
  int m_iHandle = -1;
  uint8_t m_uAck[4] = {};
  uint8_t* m_pTx = nullptr;
  uint8_t* m_pRx = nullptr;
};
