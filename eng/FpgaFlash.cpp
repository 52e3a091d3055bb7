/*
 * Programs, verifies and reads SPI configuration flashes, and converts a HEX image to binary. The
 * three file functions first scan the whole image, then loop over hexGetDataRecord blocks and
 * report progress through the callback in the shared state from Fpga(). That state also picks the
 * flash: its ISP number sends an operation either to the PCIe host card through a DeviceGuard or
 * to the camera's SPI bridge. On the bridge, commands become FIFO and control-register packets,
 * and a program or erase is bracketed by write enable and write disable with a ready poll between.
 * DataFlash images pass through a page collector, while NOR images are cut at pages and erased by
 * sector on first touch, so the state must be set before a file function runs.
 */
#include "FpgaFlash.h"

#include <algorithm>
#include <array>
#include <map>
#include <cwchar>
#include <vector>

#include "CQORCamDevice.h"
#include "HexReader.h"
#include "KvrxClock.h"
#include "QeltFrame.h"
#include "QeltMessages.h"
#include "kavrixcore.h"

namespace qelt {
namespace {

// The bus address is shifted left by one and the low bit marks a read: 0x32 becomes 0x64 for
// writes and 0x65 for reads.
constexpr uint8_t kDeviceWrite = 0x64;  // bus device 0x32, the SPI bridge
constexpr uint8_t kDeviceRead = 0x65;
constexpr uint8_t kRegControl = 0x10;
constexpr uint8_t kRegTxFifo = 0x12;
constexpr uint8_t kRegRxFifo = 0x13;
constexpr uint32_t kControlEnable = 1;
constexpr uint32_t kControlDisable = 0;
// The start word carries the transaction's byte count above its low eight bits: 5 bytes give 5 <<
// 8 | 3, which is 0x503.
constexpr uint32_t kControlStart = 3;
// The opcode counts towards this limit, which leaves 519 bytes for the data sent and the reply
// together.
constexpr uint32_t kMaxTransaction = 520;
constexpr uint32_t kMaxFifoRead = 260;
constexpr uint32_t kMaxFlashRead = 519;
// With the four bytes that come before the data, a chunk makes a 260-byte reply, just what one
// FIFO read may ask for.
constexpr uint32_t kReadChunk = 256;
// The first reply byte was clocked in while the opcode went out, so callers take the answer from
// reply[1] on.
constexpr uint32_t kStatusReply = 4;

constexpr uint8_t kOpReadId = 0x9F;
constexpr uint8_t kOpReadStatus = 0x05;
constexpr uint8_t kOpWriteEnable = 0x06;
constexpr uint8_t kOpWriteDisable = 0x04;
constexpr uint8_t kOpClearFlags = 0x50;
constexpr uint8_t kOpReadFlags = 0x70;
constexpr uint8_t kOpDataFlashStatus = 0xD7;
constexpr uint8_t kOpSectorErase = 0xD8;
constexpr uint8_t kOpPageProgram = 0x02;
constexpr uint8_t kOpRead = 0x03;
constexpr uint8_t kOpBufferWrite = 0x84;
constexpr uint8_t kOpBufferProgram = 0x83;
// Bit 7 means ready both in the NOR flag status and in the DataFlash status, so one test serves
// both polls.
constexpr uint8_t kReadyBit = 0x80;

constexpr uint32_t kNorPage = 256;
constexpr uint32_t kSectorShift = 16;
constexpr uint32_t kDataFlashPage = 264;
// A byte position in a 264-byte page runs to 263 and needs nine bits; with the 15-bit page number
// this fills the 24-bit address.
constexpr uint32_t kDataFlashByteBits = 9;
constexpr uint32_t kDataFlashPages = 32768;  // the 15-bit page field of the address
constexpr uint64_t kFlashAddressLimit = 0x1000000;
constexpr uint32_t kShiftedReadsRevision = 0xD;

// Most significant byte first, as the flash expects an address: 0x012345 becomes 01 23 45. Bits
// above the 24th are dropped.
void Put24(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 16);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v);
}

void Report(uint32_t uiDone, uint32_t uiTotal, const wchar_t* pFormat = nullptr, uint32_t uiSize = 0,
            uint32_t uiAddress = 0) {
  const progress_callback_t pCallback = Fpga().pCallback;
  if (pCallback == nullptr) return;
  if (pFormat == nullptr) {
    pCallback(uiDone, uiTotal, true, nullptr);
    return;
  }
  wchar_t text[128];
  // Size and address are each passed twice because the formats print both as hex and as decimal; a
  // new format must take its four arguments in this order.
  FormatWide(text, 128, pFormat, uiSize, static_cast<int>(uiSize), uiAddress, static_cast<int>(uiAddress));
  // The text lives on this stack frame, so the callback may use the pointer only until it returns.
  pCallback(uiDone, uiTotal, true, text);
}

// The whole file is scanned before a flash is touched: a bad line or an
// address the flash does not have refuses the file with nothing written.
bool ScanImage(std::FILE* pFile, uint32_t uiOffset, uint64_t uiLimit, uint32_t& uiLength) {
  uint32_t uiStart = 0;
  uint32_t uiEntry = 0;
  if (hexScanImage(pFile, &uiStart, &uiLength, &uiEntry, uiOffset, uiLimit) != HEX_OK) return false;
  // The file functions call hexGetDataRecord only after this has succeeded, so a new user of the
  // block reader should come through here too.
  return hexInitializeGetData(pFile) == HEX_OK;
}

// The pages of a DataFlash gathered from the blocks that fall in them. A page
// is programmed (with its built-in erase) when the blocks move on from it;
// every byte given to a page is kept, so records that come back to a page
// already programmed reprogram it with all its bytes, not just the new ones.
class DataFlashPages {
 public:
  explicit DataFlashPages(FpgaFlash& flash) : m_flash(flash) {}
  // Splits the bytes at page boundaries. Ten bytes at address 260 put 4 at the end of page 0,
  // which is then programmed, and 6 at the start of page 1. The last page stays open, so the
  // caller must finish with Flush().
  bool Add(uint32_t uiAddress, const uint8_t* pData, uint32_t uiLength) {
    for (uint32_t i = 0; i < uiLength;) {
      const uint32_t uiAt = uiAddress + i;
      const uint32_t uiPage = uiAt / kDataFlashPage;
      if (m_pOpen != nullptr && uiPage != m_uiPage && !Flush()) return false;
      if (m_pOpen == nullptr) {
        // A page seen before keeps its earlier bytes; only a new one is filled with 0xFF, the
        // erased value, so that gaps in the image stay erased.
        const auto [it, bNew] = m_pages.try_emplace(uiPage);
        if (bNew) it->second.fill(0xFF);
        // The pointer stays valid while more pages are added, since inserting into a std::map does
        // not move its elements.
        m_pOpen = &it->second;
        m_uiPage = uiPage;
      }
      const uint32_t uiByte = uiAt % kDataFlashPage;
      const uint32_t k = std::min(uiLength - i, kDataFlashPage - uiByte);
      std::copy_n(pData + i, k, m_pOpen->begin() + uiByte);
      i += k;
    }
    return true;
  }
  // Succeeds with nothing to do when no page is open, which lets fpgaProgramFile call it for every
  // kind of flash.
  bool Flush() {
    if (m_pOpen == nullptr) return true;
    const uint8_t* pBytes = m_pOpen->data();
    // The page is closed before it is programmed, so a failed program is not tried again by a
    // later Flush(). The bytes remain in the map, and pBytes still points at them.
    m_pOpen = nullptr;
    return m_flash.spiDataFlashPageProgram(m_uiPage * kDataFlashPage, pBytes, kDataFlashPage);
  }

 private:
  FpgaFlash& m_flash;
  // Bounded by the scanned image, which lies inside the flash.
  std::map<uint32_t, std::array<uint8_t, kDataFlashPage>> m_pages;
  // Null when no page waits to be programmed; m_uiPage has a meaning only while this is set.
  std::array<uint8_t, kDataFlashPage>* m_pOpen = nullptr;
  uint32_t m_uiPage = 0;
};

}  // namespace

FpgaState& Fpga() {
  // Built on the first call and shared by all callers, so a change made through the reference is
  // seen by every later operation.
  static FpgaState state;
  return state;
}

uint64_t FlashLimit(uint32_t uiIsp) {
  // A DataFlash holds 32768 * 264 = 8650752 bytes, well short of the 16777216 that a 24-bit
  // address reaches on the others, because byte positions 264 to 511 of each page field do not
  // exist.
  return IsDataFlash(uiIsp) ? uint64_t{kDataFlashPages} * kDataFlashPage : kFlashAddressLimit;
}

void FpgaFlash::DeviceError(const wchar_t* pText) {
  MessageBox(msg::kCaptionDeviceError, kvrx::PromptButtons::Ok, kvrx::PromptIcon::Error, L"%s", pText);
}

bool FpgaFlash::SetControl(uint32_t uiValue) {
  // Device address, register number, then the 32-bit value with its most significant byte first.
  uint8_t packet[6] = {kDeviceWrite,
                       kRegControl,
                       static_cast<uint8_t>(uiValue >> 24),
                       static_cast<uint8_t>(uiValue >> 16),
                       static_cast<uint8_t>(uiValue >> 8),
                       static_cast<uint8_t>(uiValue)};
  return KVRXCmd_SendRaw(m_iHandle, packet, sizeof packet) >= 0;
}

// The XTB board's flash sits behind its SPI multiplexer, turned to the bridge
// with ISP 2 selected before every transaction.
bool FpgaFlash::XtbStep() {
  if (Fpga().uiDeviceType != kDeviceTypeXtb) return true;
  uint32_t uiValue = 0;
  // Without the old register value the selection could not be put back, so the switch is skipped.
  // Every path returns true, and a failure here does not stop the transaction.
  if (KVRXCmd_ReadReg(m_iHandle, KVRX_FPGA_CONFIG_REG, &uiValue) < 0) return true;
  // Writing 0 under the mask clears bits 15 and 16, the flash selection; the value read above is
  // kept to restore it.
  KVRXCmd_WriteReg(m_iHandle, KVRX_FPGA_CONFIG_REG, 0, FPGAEEPROM_DEVTYPE_WRITE_MASK);
  {
    // The inner block releases the guard before the next register command is sent.
    DeviceGuard device(m_iHandle);
    if (device) device->XTBWriteRegister(KVRX_FPGA_SPI_MUX_REG, 0xFFFF);
  }
  KVRXCmd_WriteReg(m_iHandle, KVRX_FPGA_CONFIG_REG, uiValue, FPGAEEPROM_DEVTYPE_WRITE_MASK);
  return true;
}

// Runs one complete exchange: enable, fill the FIFO, start, read the reply, disable. The first
// failing step shows its own message box and the steps after it are skipped, except the disable.
bool FpgaFlash::spiTransaction(uint8_t uiOpcode, const uint8_t* pTx, uint32_t uiTxLength, uint8_t* pReply,
                               uint32_t uiReplyLength) {
  if (uiTxLength >= kMaxTransaction || uiTxLength + uiReplyLength >= kMaxTransaction) return false;
  if (uiTxLength > 0 && pTx == nullptr) return false;
  if (uiReplyLength > 0 && pReply == nullptr) return false;
  XtbStep();
  bool bOk = SetControl(kControlEnable);
  if (!bOk) DeviceError(msg::kUnableEnableSpi);
  // Everything clocked on the bus counts, the reply included: a full NOR page program is 1 + 3 +
  // 256 = 260 bytes.
  const uint32_t n = 1 + uiTxLength + uiReplyLength;
  if (bOk) {
    // The bytes after the two-byte prefix go in words of four.
    std::array<uint8_t, 2 + kMaxTransaction + 3> packet{};
    packet[0] = kDeviceWrite;
    packet[1] = kRegTxFifo;
    packet[2] = uiOpcode;
    if (uiTxLength > 0) std::copy_n(pTx, uiTxLength, packet.begin() + 3);
    // Rounds up to whole words: a status read has n = 5, padded to 8, so 10 bytes are sent with
    // the prefix. The reply's share and the padding go out as zeros.
    const uint32_t uiPacket = 2 + ((n + 3) & ~3u);
    bOk = KVRXCmd_SendRaw(m_iHandle, packet.data(), uiPacket) >= 0;
    if (!bOk) DeviceError(msg::kUnableSendDeviceId);
  }
  if (bOk) {
    // The count is n and not the padded length, so the padding is not clocked out to the flash.
    bOk = SetControl(n << 8 | kControlStart);
    if (!bOk) DeviceError(msg::kUnableInitiateSpi);
  }
  if (bOk && uiReplyLength > 0) {
    bOk = spiReadFifo(pReply, uiReplyLength);
    if (!bOk) DeviceError(msg::kErrorReadingFifo);
  }
  // Sent after a failure as well, so the bridge is not left enabled. Its own result does not
  // change the return value.
  SetControl(kControlDisable);
  return bOk;
}

bool FpgaFlash::spiWrite(uint8_t uiOpcode, const uint8_t* pBytes, uint32_t uiLength) {
  return spiTransaction(uiOpcode, pBytes, uiLength, nullptr, 0);
}

bool FpgaFlash::spiReadFifo(uint8_t* pBuffer, uint32_t uiLength) {
  uint32_t uiDone = 0;
  while (uiDone < uiLength) {
    // A 519-byte reply is fetched as 260 and then 259 bytes.
    const uint32_t uiChunk = std::min(uiLength - uiDone, kMaxFifoRead);
    uint8_t request[6] = {kDeviceRead,
                          kRegRxFifo,
                          static_cast<uint8_t>(uiChunk >> 24),
                          static_cast<uint8_t>(uiChunk >> 16),
                          static_cast<uint8_t>(uiChunk >> 8),
                          static_cast<uint8_t>(uiChunk)};
    // Holds the room offered on the way in and the bytes received on the way out. A short answer
    // is accepted, and the loop asks for the rest.
    uint32_t uiReceived = uiChunk;
    if (KVRXCmd_SendRecvRaw(m_iHandle, request, sizeof request, pBuffer + uiDone, &uiReceived) < 0) return false;
    // A reply of nothing would never end the read.
    if (uiReceived == 0) return false;
    // Capped at the chunk so that uiDone cannot pass uiLength, which would wrap the unsigned
    // remainder.
    uiDone += std::min(uiReceived, uiChunk);
  }
  return true;
}

// Unlike spiTransaction, only the opcode and address are put in the FIFO, and the count alone
// makes the bridge clock the rest. uiLength must include the bytes that precede the data.
bool FpgaFlash::spiReadFlash(const uint8_t* pAddress, uint32_t uiLength, uint8_t* pReply) {
  if (uiLength > kMaxFlashRead || pReply == nullptr) return false;
  XtbStep();
  uint8_t packet[6] = {kDeviceWrite, kRegTxFifo, kOpRead, pAddress[0], pAddress[1], pAddress[2]};
  bool bOk = KVRXCmd_SendRaw(m_iHandle, packet, sizeof packet) >= 0;
  if (!bOk) DeviceError(msg::kUnableSendDeviceId);
  if (bOk) {
    // A 256-byte chunk arrives here as uiLength 260 and starts 261 bytes, the word 0x10503.
    bOk = SetControl((uiLength + 1) << 8 | kControlStart);
    if (!bOk) DeviceError(msg::kUnableInitiateSpi);
  }
  if (bOk) {
    bOk = spiReadFifo(pReply, uiLength);
    if (!bOk) DeviceError(msg::kErrorReadingFifo);
  }
  SetControl(kControlDisable);
  return bOk;
}

// Polls at least once, since the clock is checked only after a status read. False means either a
// failed transaction or a timeout.
bool FpgaFlash::spiWaitReady(uint32_t uiTimeoutMs) {
  const uint8_t uiOpcode = IsDataFlash(Fpga().uiIsp) ? kOpDataFlashStatus : kOpReadFlags;
  const uint64_t uiStart = kvrx::ProcessClockMs();
  for (;;) {
    uint8_t reply[kStatusReply] = {};
    if (!spiTransaction(uiOpcode, nullptr, 0, reply, kStatusReply)) return false;
    if ((reply[1] & kReadyBit) != 0) return true;
    if (kvrx::ProcessClockMs() - uiStart >= uiTimeoutMs) return false;
    // No pause on a real clock; a virtual one moves, so a stuck flash times out.
    kvrx::ProcessClockYield();
  }
}

bool FpgaFlash::spiSectorErase(uint32_t uiSector) {
  // The sector number is the top address byte, so sector 5 is address 0x050000; this holds for
  // sectors 0 to 255.
  const uint8_t address[3] = {static_cast<uint8_t>(uiSector), 0, 0};
  bool bOk = spiWrite(kOpWriteEnable, nullptr, 0);
  bOk = bOk && spiWrite(kOpSectorErase, address, 3);
  bOk = bOk && spiWaitReady(kSectorEraseTimeoutMs);
  // Write disable is sent even when a step before it failed, and it must succeed too for the erase
  // to count as done.
  const bool bDisabled = spiWrite(kOpWriteDisable, nullptr, 0);
  return bOk && bDisabled;
}

bool FpgaFlash::spiPageProgram(uint32_t uiAddress, const uint8_t* pData, uint32_t uiLength) {
  // A program command wraps inside its page instead of running on into the next, so crossing data
  // are refused: at 0x1F0, 16 bytes fit and 17 do not.
  if (pData == nullptr || uiLength == 0 || (uiAddress % kNorPage) + uiLength > kNorPage) return false;
  std::array<uint8_t, 3 + kNorPage> bytes{};
  Put24(bytes.data(), uiAddress);
  std::copy_n(pData, uiLength, bytes.begin() + 3);
  bool bOk = spiWrite(kOpWriteEnable, nullptr, 0);
  bOk = bOk && spiWrite(kOpPageProgram, bytes.data(), 3 + uiLength);
  bOk = bOk && spiWaitReady(kPageProgramTimeoutMs);
  const bool bDisabled = spiWrite(kOpWriteDisable, nullptr, 0);
  return bOk && bDisabled;
}

// Buffer 1 is loaded with the whole page, the given bytes at their place and
// erased bytes around them, since the program from the buffer rewrites the
// whole page; the next page waits until this one is programmed.
bool FpgaFlash::spiDataFlashPageProgram(uint32_t uiAddress, const uint8_t* pData, uint32_t uiLength) {
  const uint32_t uiPage = uiAddress / kDataFlashPage;
  const uint32_t uiByte = uiAddress % kDataFlashPage;
  if (pData == nullptr || uiLength == 0 || uiByte + uiLength > kDataFlashPage || uiPage >= kDataFlashPages) {
    return false;
  }
  // The first three bytes stay zero: they are the address of the buffer write, which therefore
  // starts at byte 0 of the buffer.
  std::array<uint8_t, 3 + kDataFlashPage> buffer{};
  std::fill(buffer.begin() + 3, buffer.end(), uint8_t{0xFF});
  std::copy_n(pData, uiLength, buffer.begin() + 3 + uiByte);
  uint8_t page[3];
  // The page number sits above the nine byte bits: page 5 becomes 0xA00, sent as 00 0A 00.
  Put24(page, uiPage << kDataFlashByteBits);
  bool bOk = spiWrite(kOpWriteEnable, nullptr, 0);
  bOk = bOk && spiWrite(kOpBufferWrite, buffer.data(), static_cast<uint32_t>(buffer.size()));
  bOk = bOk && spiWrite(kOpBufferProgram, page, 3);
  bOk = bOk && spiWaitReady(kPageProgramTimeoutMs);
  const bool bDisabled = spiWrite(kOpWriteDisable, nullptr, 0);
  return bOk && bDisabled;
}

void FpgaFlash::AddressBytes(uint32_t uiAddress, uint8_t* pBytes) const {
  if (IsDataFlash(Fpga().uiIsp)) {
    // Page and byte go in separate fields, so the address is not linear: byte 1000 is page 3, byte
    // 208, and is sent as 0x0006D0.
    Put24(pBytes, (uiAddress / kDataFlashPage) << kDataFlashByteBits | (uiAddress % kDataFlashPage));
  } else {
    Put24(pBytes, uiAddress);
  }
}

// Where a read's data start in the reply: byte 3 on the FPGAs that clock them
// in a byte early (ISP 2 only).
uint32_t FpgaFlash::ReadDataOffset() {
  const FpgaState& s = Fpga();
  // The usual 4 stands for the reply bytes clocked in during the opcode and the three address
  // bytes.
  if (s.uiIsp != kIspCameraNor) return 4;
  if (s.uiDeviceType == kDeviceTypeGSense2020 || s.uiDeviceType == kDeviceTypeGSense4040 ||
      s.uiDeviceType == kDeviceTypeGSense6060) {
    return 3;
  }
  if (s.uiDeviceType != kDeviceTypeGSense400) return 4;
  device_version_info_t version{};
  // If the version cannot be read, the usual offset is used and no error is raised.
  if (KVRXCam_GetDeviceVersion(m_iHandle, &version) < 0) return 4;
  // Ends the text for wcstoul, which reads until the first character that is not a hex digit.
  version.cHardware[31] = L'\0';
  const unsigned long uiHardware = std::wcstoul(version.cHardware, nullptr, 16);
  // The revision is compared as a hex number: "C" gives 4, "D" and "10" give 3, and text without
  // hex digits counts as 0 and gives 4.
  return uiHardware >= kShiftedReadsRevision ? 3 : 4;
}

bool FpgaFlash::spiReadData(uint32_t uiAddress, uint8_t* pBuffer, uint32_t uiLength) {
  if (pBuffer == nullptr) return false;
  const uint32_t uiFrom = ReadDataOffset();
  std::array<uint8_t, kReadChunk + 4> reply{};
  for (uint32_t uiDone = 0; uiDone < uiLength;) {
    const uint32_t uiChunk = std::min(uiLength - uiDone, kReadChunk);
    uint8_t address[3];
    AddressBytes(uiAddress + uiDone, address);
    // Asks for four bytes more than the chunk, enough for either offset; with offset 3 the last
    // reply byte goes unused.
    if (!spiReadFlash(address, uiChunk + 4, reply.data())) return false;
    std::copy_n(reply.begin() + uiFrom, uiChunk, pBuffer + uiDone);
    uiDone += uiChunk;
  }
  return true;
}

bool FpgaFlash::ClearFlagStatus() {
  if (IsHostCard(Fpga().uiIsp)) {
    DeviceGuard device(m_iHandle);
    // A guard that did not get its device counts as a failure, as in the other host card branches.
    return device && device->PCIEFpgaEEPROMClearFlagStatus() >= 0;
  }
  return spiWrite(kOpClearFlags, nullptr, 0);
}

bool FpgaFlash::ReadStatus(uint8_t* pStatus) {
  if (IsHostCard(Fpga().uiIsp)) {
    DeviceGuard device(m_iHandle);
    uint32_t uiLength = 1;
    return device && device->PCIEGetFpgaEEPROMStatus(pStatus, &uiLength) >= 0;
  }
  uint8_t reply[kStatusReply] = {};
  if (!spiTransaction(kOpReadStatus, nullptr, 0, reply, kStatusReply)) return false;
  *pStatus = reply[1];
  return true;
}

bool FpgaFlash::ReadFlagStatus(uint8_t* pFlags) {
  if (IsHostCard(Fpga().uiIsp)) {
    DeviceGuard device(m_iHandle);
    uint32_t uiLength = 1;
    return device && device->PCIEFpgaEEPROMGetFlagStatus(pFlags, &uiLength) >= 0;
  }
  uint8_t reply[kStatusReply] = {};
  // Asks with the same opcodes as spiWaitReady, so the ready bit can be read from the flags
  // returned here.
  if (!spiTransaction(IsDataFlash(Fpga().uiIsp) ? kOpDataFlashStatus : kOpReadFlags, nullptr, 0, reply, kStatusReply)) {
    return false;
  }
  *pFlags = reply[1];
  return true;
}

bool FpgaFlash::ReadDeviceId(uint8_t* pId, uint32_t uiLength) {
  if (IsHostCard(Fpga().uiIsp)) {
    // The card answers four bytes, whatever the caller's buffer holds.
    uint8_t id[4] = {};
    uint32_t uiCard = sizeof id;
    DeviceGuard device(m_iHandle);
    if (!device || device->PCIEGetFpgaEEPROMDeviceID(id, &uiCard) < 0) return false;
    std::copy_n(id, std::min<uint32_t>(uiLength, sizeof id), pId);
    return true;
  }
  uint8_t reply[kStatusReply] = {};
  if (!spiTransaction(kOpReadId, nullptr, 0, reply, kStatusReply)) return false;
  std::copy_n(reply + 1, 3, pId);
  return true;
}

bool FpgaFlash::WriteEnable(bool bEnable) {
  if (IsHostCard(Fpga().uiIsp)) {
    DeviceGuard device(m_iHandle);
    return device && device->PCIESetFpgaEEPROMWriteEnable(bEnable) >= 0;
  }
  // The erase and program methods for the bridge send their own write enable and disable, so they
  // need no call to this.
  return spiWrite(bEnable ? kOpWriteEnable : kOpWriteDisable, nullptr, 0);
}

bool FpgaFlash::EraseSector(uint32_t uiSector) {
  if (IsHostCard(Fpga().uiIsp)) {
    DeviceGuard device(m_iHandle);
    return device && device->PCIEFpgaEEPROMEraseSector(uiSector) >= 0;
  }
  // Drops flags left by an earlier operation. The result is ignored, and the erase alone decides
  // success.
  ClearFlagStatus();
  return spiSectorErase(uiSector);
}

bool FpgaFlash::ReadData(uint32_t uiAddress, uint8_t* pBuffer, uint32_t uiLength) {
  if (IsHostCard(Fpga().uiIsp)) {
    // The card reads one command buffer at a time.
    DeviceGuard device(m_iHandle);
    if (!device || pBuffer == nullptr) return false;
    for (uint32_t uiDone = 0; uiDone < uiLength;) {
      const uint32_t uiChunk = std::min(uiLength - uiDone, kReadChunk);
      if (device->PCIEFpgaEEPROMReadBytes(uiAddress + uiDone, pBuffer + uiDone, uiChunk) < 0) return false;
      uiDone += uiChunk;
    }
    return true;
  }
  return spiReadData(uiAddress, pBuffer, uiLength);
}

// Returns the number of image bytes programmed, or -1 on the first failure. Sectors erased or
// pages programmed before a failure stay as they are.
int fpgaProgramFile(int iHandle, std::FILE* pFile, uint32_t uiOffset) {
  FpgaState& s = Fpga();
  const uint32_t uiIsp = s.uiIsp;
  uint32_t uiLength = 0;
  if (!ScanImage(pFile, uiOffset, FlashLimit(uiIsp), uiLength)) return -1;
  Report(0, uiLength);
  // Flags of an earlier run must go, or its sectors would be programmed again without an erase.
  s.erased.reset();
  FpgaFlash flash(iHandle);
  uint8_t uiStatus = 0;
  if (!flash.ClearFlagStatus() || !flash.ReadStatus(&uiStatus)) return -1;

  DataFlashPages pages(flash);
  std::array<uint8_t, kHexDataFlashBlockSize> block{};
  const uint32_t uiBlockSize = IsDataFlash(uiIsp) ? kHexDataFlashBlockSize : kHexBlockSize;
  uint32_t uiDone = 0;
  for (;;) {
    uint32_t uiBlockAddress = 0;
    const int n = hexGetDataRecord(pFile, block.data(), uiBlockSize, &uiBlockAddress);
    if (n < 0) return -1;
    if (n == 0) break;
    const uint32_t uiSize = static_cast<uint32_t>(n);
    // The image's own address plus the caller's offset is the flash address; the scan was given
    // the same offset for its limit check.
    const uint32_t uiAddress = uiBlockAddress + uiOffset;
    if (IsDataFlash(uiIsp)) {
      if (!pages.Add(uiAddress, block.data(), uiSize)) return -1;
    } else {
      // Cut at page boundaries; each piece's sector is erased before its first piece.
      for (uint32_t i = 0; i < uiSize;) {
        const uint32_t uiAt = uiAddress + i;
        // A 256-byte block at 0x1F0 is cut into 16 bytes up to 0x200 and then 240 more.
        const uint32_t k = std::min(uiSize - i, kNorPage - uiAt % kNorPage);
        // Sectors are 64 KiB, so 0x2FFFF is in sector 2. The scan's 16 MiB limit keeps the number
        // within the 256 flags.
        const uint32_t uiSector = uiAt >> kSectorShift;
        // A sector is erased once in a run: a second erase would wipe the pages already programmed
        // in it.
        if (!s.erased.test(uiSector)) {
          if (!flash.EraseSector(uiSector)) return -1;
          s.erased.set(uiSector);
        }
        bool bOk = false;
        if (IsHostCard(uiIsp)) {
          DeviceGuard device(iHandle);
          bOk = device && device->PCIEFpgaEEPROMProgramBytes(uiAt, block.data() + i, k) >= 0;
        } else {
          bOk = flash.spiPageProgram(uiAt, block.data() + i, k);
        }
        if (!bOk) return -1;
        i += k;
      }
    }
    uiDone += uiSize;
    Report(uiDone, uiLength, L"Programming 0x%x (%d) bytes at offset 0x%x (%d)\r\n", uiSize, uiBlockAddress);
  }
  // Add() programs a page only when the next one begins, so the last page is still waiting here.
  if (!pages.Flush()) return -1;
  Report(uiLength, uiLength);
  return static_cast<int>(uiDone);
}

int fpgaVerifyFile(int iHandle, std::FILE* pFile, uint32_t uiOffset) {
  FpgaState& s = Fpga();
  // Cleared first so that a caller can tell the two causes of -1 apart: after a read or file error
  // expected and actual are both 0, while after a mismatch they differ.
  s.uiMismatchOffset = 0;
  s.uiMismatchExpected = 0;
  s.uiMismatchActual = 0;
  uint32_t uiLength = 0;
  if (!ScanImage(pFile, uiOffset, FlashLimit(s.uiIsp), uiLength)) return -1;
  Report(0, uiLength);
  FpgaFlash flash(iHandle);
  std::array<uint8_t, kHexBlockSize> block{};
  std::array<uint8_t, kHexBlockSize> device{};
  uint32_t uiDone = 0;
  for (;;) {
    uint32_t uiBlockAddress = 0;
    const int n = hexGetDataRecord(pFile, block.data(), kHexBlockSize, &uiBlockAddress);
    if (n < 0) return -1;
    if (n == 0) break;
    const uint32_t uiSize = static_cast<uint32_t>(n);
    const uint32_t uiAddress = uiBlockAddress + uiOffset;
    if (!flash.ReadData(uiAddress, device.data(), uiSize)) return -1;
    for (uint32_t i = 0; i < uiSize; ++i) {
      if (block[i] == device[i]) continue;
      // Only the first differing byte is recorded, with its flash address, the caller's offset
      // included.
      s.uiMismatchOffset = uiAddress + i;
      s.uiMismatchExpected = block[i];
      s.uiMismatchActual = device[i];
      return -1;
    }
    uiDone += uiSize;
    Report(uiDone, uiLength, L"Verified 0x%x (%d) bytes at offset 0x%x (%d)\r\n", uiSize, uiAddress);
  }
  Report(uiLength, uiLength);
  return static_cast<int>(uiDone);
}

bool mcsToBin(std::FILE* pInput, std::FILE* pOutput) {
  if (pInput == nullptr || pOutput == nullptr) return false;
  uint32_t uiLength = 0;
  // With no flash involved, the limit is the full 32-bit address range, 4 GiB.
  if (!ScanImage(pInput, 0, uint64_t{1} << 32, uiLength)) return false;
  Report(0, uiLength);
  std::array<uint8_t, kHexBlockSize> block{};
  uint32_t uiDone = 0;
  for (;;) {
    uint32_t uiAddress = 0;
    const int n = hexGetDataRecord(pInput, block.data(), kHexBlockSize, &uiAddress);
    if (n < 0) return false;
    if (n == 0) break;
    const auto uiSize = static_cast<uint32_t>(n);
    if (std::fwrite(block.data(), 1, uiSize, pOutput) != uiSize) return false;
    uiDone += uiSize;
    Report(uiDone, uiLength, L"Converted 0x%x (%d) bytes at offset 0x%x (%d)\r\n", uiSize, uiAddress);
  }
  // Writes may still sit in the stream's buffer, so a full disk can show up only here; success is
  // reported after this. Both streams are left open for the caller.
  if (std::fflush(pOutput) != 0) return false;
  Report(uiLength, uiLength);
  return true;
}

}  // namespace qelt
