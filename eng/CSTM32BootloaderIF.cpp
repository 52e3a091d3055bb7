/*
 * Talks to a microcontroller's boot loader in short exchanges of command, acknowledge and check
 * byte, over transfer functions supplied by the caller. Outgoing bytes are built in m_pTx from
 * index 1 on, since Send keeps index 0 for the bus byte. Data replies land in m_pRx and
 * acknowledges in m_uAck, so reading an acknowledge leaves received data intact. Each stage goes
 * out only after the one before it was acknowledged, and a negative result ends the operation and
 * is passed up. Buffers, functions and handle must be set before the first operation.
 */
#include "CSTM32BootloaderIF.h"

#include <cstring>

namespace {

constexpr uint8_t kBusWrite = 0xAC, kBusRead = 0xAD, kAck = 0x79;
constexpr uint8_t kGetVersion = 0x01, kGetId = 0x02, kReadMemory = 0x11, kGo = 0x21, kWriteMemory = 0x31,
                  kExtendedErase = 0x44;

}  // namespace

CSTM32BootloaderIF::~CSTM32BootloaderIF() {
  delete[] m_pTx;
  delete[] m_pRx;
}

int CSTM32BootloaderIF::Send(uint32_t uiLength) {
  if (m_pSend == nullptr || m_pTx == nullptr) return -1;
  // uiLength counts this byte too: a command byte and its complement go out as 3.
  m_pTx[0] = kBusWrite;
  return m_pSend(m_iHandle, m_pTx, uiLength);
}

// In the read request form pBuffer must have room for four bytes even when uiCount is 1, as the
// reply length is then raised to 4.
int CSTM32BootloaderIF::Receive(uint8_t* pBuffer, uint32_t uiCount) {
  if (m_bReadRequest) {
    if (m_pSendRecv == nullptr) return -1;
    // The count travels less one, so that 256 still fits a byte, as 0xFF.
    uint8_t request[2] = {kBusRead, static_cast<uint8_t>(uiCount - 1)};
    // An acknowledge is fetched into a reply of four bytes.
    uint32_t uiReply = uiCount == 1 ? 4 : uiCount;
    const int iResult = m_pSendRecv(m_iHandle, request, sizeof request, pBuffer, &uiReply);
    // Fewer bytes than asked for is no answer: the rest of the buffer is stale.
    return iResult >= 0 && uiReply < uiCount ? -1 : iResult;
  }
  // The plain receive is held to the same length.
  if (m_pRecv == nullptr) return -1;
  // A receive that leaves the buffer untouched yields 0xAC here, which Ack does not take for 0x79.
  pBuffer[0] = kBusWrite;
  uint32_t uiLength = uiCount;
  const int iResult = m_pRecv(m_iHandle, pBuffer, &uiLength);
  return iResult >= 0 && uiLength < uiCount ? -1 : iResult;
}

int CSTM32BootloaderIF::Ack() {
  std::memset(m_uAck, 0, sizeof m_uAck);
  const int iResult = Receive(m_uAck, 1);
  if (iResult < 0) return iResult;
  return m_uAck[0] == kAck ? iResult : -1;
}

int CSTM32BootloaderIF::Command(uint8_t uCommand) {
  if (m_pTx == nullptr || m_pRx == nullptr) return -1;
  m_pTx[1] = uCommand;
  // The complement lets the receiver check the command: 0x02 is followed by 0xFD.
  m_pTx[2] = static_cast<uint8_t>(uCommand ^ 0xFF);
  const int iResult = Send(3);
  return iResult < 0 ? iResult : Ack();
}

// High byte first, then the XOR of the four: 0x08001000 becomes 08 00 10 00 with check byte 18.
void CSTM32BootloaderIF::FillAddress(uint32_t uiAddress) {
  m_pTx[1] = static_cast<uint8_t>(uiAddress >> 24);
  m_pTx[2] = static_cast<uint8_t>(uiAddress >> 16);
  m_pTx[3] = static_cast<uint8_t>(uiAddress >> 8);
  m_pTx[4] = static_cast<uint8_t>(uiAddress);
  m_pTx[5] = static_cast<uint8_t>(m_pTx[1] ^ m_pTx[2] ^ m_pTx[3] ^ m_pTx[4]);
}

int CSTM32BootloaderIF::SendAddress(uint32_t uiAddress) {
  FillAddress(uiAddress);
  const int iResult = Send(6);
  return iResult < 0 ? iResult : Ack();
}

int CSTM32BootloaderIF::GetID(uint32_t& uiId) {
  int iResult = Command(kGetId);
  if (iResult < 0) return iResult;
  iResult = Receive(m_pRx, 3);
  if (iResult < 0) return iResult;
  const uint8_t uHigh = m_pRx[1], uLow = m_pRx[2];
  iResult = Ack();
  if (iResult < 0) return iResult;
  // uiId is set only once the closing acknowledge has arrived. Bytes 0x04 and 0x10 give 0x410.
  uiId = static_cast<uint32_t>(uHigh) << 8 | uLow;
  return iResult;
}

int CSTM32BootloaderIF::GetVersion(uint32_t& uiVersion) {
  int iResult = Command(kGetVersion);
  if (iResult < 0) return iResult;
  iResult = Receive(m_pRx, 1);
  if (iResult < 0) return iResult;
  const uint8_t uVersion = m_pRx[0];
  iResult = Ack();
  if (iResult < 0) return iResult;
  uiVersion = uVersion;
  return iResult;
}

int CSTM32BootloaderIF::ExtendedErase(uint8_t uPage) {
  int iResult = Command(kExtendedErase);
  if (iResult < 0) return iResult;
  // One page: the count less one as two bytes, then their XOR.
  m_pTx[1] = 0;
  m_pTx[2] = 0;
  m_pTx[3] = 0;
  iResult = Send(4);
  if (iResult < 0) return iResult;
  iResult = Ack();
  if (iResult < 0) return iResult;
  // The page number as two bytes, high byte zero, then their XOR, which equals the low byte: page
  // 5 is 00 05 05.
  m_pTx[1] = 0;
  m_pTx[2] = uPage;
  m_pTx[3] = uPage;
  iResult = Send(4);
  return iResult < 0 ? iResult : Ack();
}

int CSTM32BootloaderIF::Go() {
  if (m_pTx == nullptr || m_pRx == nullptr) return -1;
  m_pTx[1] = kGo;
  m_pTx[2] = static_cast<uint8_t>(kGo ^ 0xFF);
  int iResult = Send(3);
  if (iResult < 0) return iResult;
  std::memset(m_uAck, 0, sizeof m_uAck);
  iResult = Receive(m_uAck, 1);
  if (iResult < 0) return iResult;
  // Refused: the controller stays in its boot loader, so the start failed.
  if (m_uAck[0] != kAck) return -1;
  // SendAddress would not do here, because its Ack turns any answer but 0x79 into -1. A failed
  // transfer is still reported.
  FillAddress(kFlashBase);
  iResult = Send(6);
  if (iResult < 0) return iResult;
  // The controller leaves its boot loader: the last answer is not checked.
  return Receive(m_uAck, 1);
}

int CSTM32BootloaderIF::ReadMemory(uint32_t uiAddress, uint8_t* pBuffer, uint32_t n) {
  if (n < 1 || n > kMaxTransfer || pBuffer == nullptr) return -1;
  int iResult = Command(kReadMemory);
  if (iResult < 0) return iResult;
  iResult = SendAddress(uiAddress);
  if (iResult < 0) return iResult;
  m_pTx[1] = static_cast<uint8_t>(n - 1);
  m_pTx[2] = static_cast<uint8_t>((n - 1) ^ 0xFF);
  iResult = Send(3);
  if (iResult < 0) return iResult;
  iResult = Ack();
  if (iResult < 0) return iResult;
  // Going through m_pRx also gives a one-byte read the room for four that Receive may need.
  const int iRead = Receive(m_pRx, n);
  if (iRead < 0) return iRead;  // nothing copied from a failed read
  std::memcpy(pBuffer, m_pRx, n);
  return iResult;
}

int CSTM32BootloaderIF::WriteMemory(uint32_t uiAddress, const uint8_t* pData, uint32_t n) {
  if (n < 1 || n > kMaxTransfer || pData == nullptr) return -1;
  int iResult = Command(kWriteMemory);
  if (iResult < 0) return iResult;
  iResult = SendAddress(uiAddress);
  if (iResult < 0) return iResult;
  // The check byte covers the count as well as the data: two bytes 10 20 give 01 ^ 10 ^ 20 = 31.
  uint8_t uSum = static_cast<uint8_t>(n - 1);
  m_pTx[1] = uSum;
  for (uint32_t i = 0; i < n; ++i) {
    m_pTx[2 + i] = pData[i];
    uSum = static_cast<uint8_t>(uSum ^ pData[i]);
  }
  m_pTx[2 + n] = uSum;
  // Bus byte, count and check byte make the extra 3; the largest write is 259 bytes, within
  // kBufferSize.
  iResult = Send(n + 3);
  return iResult < 0 ? iResult : Ack();
}
