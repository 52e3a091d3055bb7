// The process-wide client of the PCIe host card: open and identity checks,
// card registers, the command mailbox, DMA reads of image data, the reference
// FIFO, QSFP resets, the fibre traffic generator, channel selection and the
// card's SPI flashes through its ISP engine. One counted instance per card is
// shared by that card's fibre transports and its host-only camera object.
//
// Results: 0 success, the negative codes below, or a positive operating-system
// code of a failed device request. Each thread keeps its own last error.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "kavrixcore.h"

class CLog;

namespace kvrx::hostcard {
class IHostCardDevice;
}

namespace CHOSTBRIDGE {

enum HostBridgeError : int {
  HB_OK = 0,
  HB_LAST_ERROR = -1,  // GetErrorText: the calling thread's last error
  HB_NULL_POINTER = -2,
  HB_INVALID_ADDRESS = -4,
  HB_INVALID_LENGTH = -5,
  HB_INVALID_COUNT = -6,
  HB_TIMEOUT = -7,
  HB_READ_ONLY = -8,
  HB_WRITE_ONLY = -9,
  HB_INVALID_PARAM1 = -11,  // -11 to -19: parameters 1 to 9
  HB_INVALID_PARAM4 = -14,
  HB_INVALID_PARAM9 = -19,
  HB_NO_INTERFACE = -100,
  HB_INVALID_HANDLE = -101,
  HB_NOT_OPEN = -102,
  HB_ALREADY_OPEN = -103,
  HB_BUSY = -104,
  HB_NO_BUFFER = -105,
  HB_BUFFER_TOO_SMALL = -106,
  HB_NO_DATA = -107,
  HB_DMA_TIMEOUT = -108,
  HB_INVALID_ALLOC_LENGTH = -109,
  HB_ALREADY_ALLOCATED = -110,
  HB_FRAME_NOT_MULTIPLE_16 = -111,
  HB_NOT_READY = -112,
  HB_NO_TRANSFER_PARAMS = -113,
  HB_DISK_WRITE = -114,
  HB_INVALID_PATH = -115,
  HB_DISK_SPACE = -116,
  HB_DMA_FAILED = -117,
  HB_DRIVER_ID = -200,
  HB_DRIVER_VERSION = -201,
  HB_HW_ID = -202,
  HB_HW_VERSION = -203,
};

// Identity and version values of the driver and the card.
inline constexpr uint32_t kDriverId = 0x514F5231;
inline constexpr uint32_t kLibraryDriverVersion = 0x2000302;
inline constexpr uint32_t kDriverVersionFirst = 0x2000000;
inline constexpr uint32_t kDriverVersionLast = 0x200FFFF;
inline constexpr uint32_t kFpgaId = 0x514F5202;
inline constexpr uint32_t kFpgaVersionMinimum = 0x10501;  // as logged
// The check: the version without its top four bits and its low byte.
inline constexpr uint32_t kFpgaVersionLimit = 0x10500;
inline constexpr uint32_t kLibraryVersion = 0x1010000;
// FPGA versions from which the card has more: above this one the second
// version word (0x1004) and the PCIe FPGA's flash text; from the next one the
// data-channel reset and the card's merge; from the last one two channels (0x70).
inline constexpr uint32_t kFpgaLastWithoutSecondWord = 0x1FFFFFF;
inline constexpr uint32_t kFpgaFirstDataChannelReset = 0x2000000;
inline constexpr uint32_t kFpgaFirstTwoChannels = 0x2030000;

// Card registers.
inline constexpr uint32_t kRegQsfpControl = 0x20;
inline constexpr uint32_t kRegMailbox = 0x40;
inline constexpr uint32_t kRegChannelStatus = 0x70;
inline constexpr uint32_t kRegWaterMarks = 0xA0;
inline constexpr uint32_t kRegTrafficOptions = 0xA4;
inline constexpr uint32_t kRegTrafficControl = 0xB0;
inline constexpr uint32_t kRegTrafficFrameCount = 0xB4;
inline constexpr uint32_t kRegTrafficStart = 0xB8;
inline constexpr uint32_t kRegTrafficDelay = 0xBC;
inline constexpr uint32_t kRegSecondVersion = 0x1004;
// ISP engine registers, at the selected device's base.
inline constexpr uint32_t kIspRegRx0 = 0xD0;
inline constexpr uint32_t kIspRegRx1 = 0xD4;
inline constexpr uint32_t kIspRegControl = 0xE0;
inline constexpr uint32_t kIspRegTransmit = 0xE4;
inline constexpr uint32_t kIspRegReceive = 0xE8;
inline constexpr uint32_t kIspRegStatus = 0xEC;
inline constexpr uint32_t kIspDeviceBase1 = 0x1000;

inline constexpr uint32_t kQsfpReadyBits = 0x70000;    // register 0x20 bits 16 to 18
inline constexpr uint32_t kChannelTopActive = 0x8000;  // register 0x70 bit 15

// Request bounds.
inline constexpr uint32_t kMaxRegisterWords = 64;
inline constexpr uint32_t kMaxMessageWords = 2048;
inline constexpr uint32_t kMaxDmaBytes = 0x20000000;
// The flash: 24-bit addresses, 256 sectors of 64 KiB, pages of 256 bytes.
inline constexpr uint32_t kFlashBytes = 0x1000000;
inline constexpr uint32_t kFlashLastSector = 255;
inline constexpr uint32_t kFlashPageBytes = 256;
inline constexpr uint32_t kIspCommandBytes = 266;  // address and data after the opcode

// The 48-byte DMA status of the driver, with the fields this library reads.
struct DMA_STATUS {
  uint8_t bytes[48];
};
uint32_t DmaStatusStatus(const DMA_STATUS& status);
uint32_t DmaStatusDescriptor(const DMA_STATUS& status);
uint64_t DmaStatusBytesTransferred(const DMA_STATUS& status);
uint64_t DmaStatusElapsedUs(const DMA_STATUS& status);

// Fields of the driver information block.
uint32_t DriverInfoDriverId(const DRV_INFO& info);
uint32_t DriverInfoDriverVersion(const DRV_INFO& info);
uint32_t DriverInfoFpgaId(const DRV_INFO& info);
uint32_t DriverInfoFpgaVersion(const DRV_INFO& info);

// The card lock: taken in arrival order, so that a camera whose receive takes
// one DMA piece after the other never keeps the other camera's exchange
// waiting for more than one piece. The owning thread may take it again.
class CardLock {
 public:
  void lock() {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock<std::mutex> guard(m_Mutex);
    if (m_uiDepth > 0 && m_Owner == self) {
      ++m_uiDepth;
      return;
    }
    const uint64_t uiTicket = m_uiNext++;
    m_Turn.wait(guard, [&] { return m_uiServing == uiTicket; });
    m_Owner = self;
    m_uiDepth = 1;
  }
  void unlock() {
    std::lock_guard<std::mutex> guard(m_Mutex);
    if (--m_uiDepth > 0) return;
    m_Owner = std::thread::id();
    ++m_uiServing;
    m_Turn.notify_all();
  }

 private:
  std::mutex m_Mutex;
  std::condition_variable m_Turn;
  uint64_t m_uiNext = 0;
  uint64_t m_uiServing = 0;
  std::thread::id m_Owner;
  uint32_t m_uiDepth = 0;
};

class Chostbridge {
 public:
  Chostbridge();
  ~Chostbridge();
  Chostbridge(const Chostbridge&) = delete;
  Chostbridge& operator=(const Chostbridge&) = delete;

  // Opens the card (or counts one more user of the open card at the same
  // path; another path while one is open gives -103). A failed open leaves
  // the card closed.
  int open(const wchar_t* pDevicePath);
  // One user fewer; the last one closes the card.
  void close();
  bool isOpen() const;
  // A request found the open card gone (removed from the machine).
  bool isCardGone() const;
  uint32_t getOpenCount() const;

  int readRegister(uint32_t uiAddress, uint32_t* pData, uint32_t uiWords);
  uint32_t readRegisterValue(uint32_t uiAddress);  // 0 after a failure (the error in the thread's state)
  int writeRegister(uint32_t uiAddress, const uint32_t* pData, uint32_t uiWords);
  int writeRegisterValue(uint32_t uiAddress, uint32_t uiValue);
  int writeReferenceFifo(uint32_t uiPort, const uint32_t* pData, uint32_t uiWords);

  int sendMessage(const uint32_t* pMsg, uint32_t uiWords);
  int getResponse(uint32_t* pBuffer, uint32_t uiMaxWords, uint32_t* pWordCount);

  // Blocks until uiBytes arrived or the time-out passes: a time-out is 0 with
  // *pTransferred the bytes that did arrive. Holds a DMA lock of its own, not
  // the device lock, so registers and the mailbox stay usable meanwhile.
  int dmaRead(void* pBuffer, uint32_t uiBytes, uint32_t* pTransferred, uint32_t uiTimeoutMs);
  int getDmaStatus(DMA_STATUS* pStatus);
  // Whether a frame is there before a DMA read: the bytes the DMA of a
  // channel (TOP when bTop) could take now (0 when closed or unknown), and a
  // listener called on any thread when data for it arrives (empty: none; the
  // card's last close drops both listeners).
  size_t dmaBytesWaiting(bool bTop);
  void setDmaArrivalListener(bool bTop, std::function<void()> listener);

  // uiLoopback: 0 "No Loopback", 1 "Near PCS", 2 "Near PMA", 3 "Far PCS", 4 "Far PMA".
  int resetQSFP(bool bSoft, bool bImage, bool bData, uint32_t uiLoopback);
  int setWaterMarks(uint32_t uiHigh, uint32_t uiLow);
  int startTrafficGenFibre(bool bEnable, uint32_t uiMode, uint32_t uiFrames, uint32_t uiDelay, uint32_t uiStart,
                           bool bFlag);

  int setActiveChannel(bool bTop);  // 0, or the failed register access's result
  int getActiveChannel();           // 1 TOP, 0 BOTTOM, or the failed read's result
  // Whether the lanes of the channel that uiStatus (a record's channel status)
  // names are up; *pRegValue gets the register read (0x20 or 0x70).
  bool getLanesUp(uint32_t uiStatus, uint32_t* pRegValue);
  int getHostStatus(uint32_t* pStatus0, uint32_t* pStatus1);
  void getVersions(uint32_t* pFpgaVersion, uint32_t* pSecondWord);
  void copyDriverInfo(DRV_INFO* pInfo);

  // The card-wide lock a transport holds across a channel selection and the
  // exchange or DMA piece that follows it, so that two cameras on one card
  // never get each other's replies or frames. Recursive. Lock order: the card
  // lock, then the ISP lock, then the bridge's own locks (taken inside its
  // operations).
  CardLock& cardLock() { return m_CardLock; }

  // The ISP engine and the flashes (device 0 the fibre FPGA's, 1 the PCIe
  // FPGA's). Each operation holds the ISP lock; hold ispLock() across a
  // selection and the operations on it.
  std::recursive_mutex& ispLock() { return m_IspLock; }
  int setISPDevice(uint32_t uiDevice);  // 0 or 1; others keep the selection
  uint32_t getISPDevice() const;
  uint32_t getISPBase() const;
  int ispReadControl(uint32_t* pValue);
  int ispWriteControl(uint32_t uiValue);
  // One SPI transaction of the opcode and at most 266 bytes; with bReceive,
  // pReceive takes every byte clocked, in whole words (at most 268 bytes).
  int ispTransaction(uint8_t uiOpcode, const uint8_t* pData, uint32_t uiLength, uint8_t* pReceive, bool bReceive);
  int ispWaitForSPIComplete();       // 0, or -1 after the time-out
  int ispWaitReady(uint32_t uiMs);   // 1 ready, 0 not
  int ispGetDeviceID(uint8_t* pId);  // 3 bytes
  int ispGetStatus(uint8_t* pStatus);
  int ispGetFlagStatus(uint8_t* pFlags);
  int ispClearFlagStatus();
  int ispSetWriteEnable(bool bEnable);
  int ispReset();
  int ispEraseSector(uint32_t uiSector);  // 0..255; -7 when the flash stays busy
  // Within one 256-byte page; 0 when the flash is ready again, -7 when it stays busy.
  int ispProgramBytes(uint32_t uiAddress, const uint8_t* pData, uint32_t uiLength);
  int ispReadBytes(uint32_t uiAddress, uint8_t* pData, uint32_t uiLength);  // at most 263 bytes

  // The calling thread's last error.
  static int getLastError();

 private:
  int DoOpenChecks();
  int IspPackAndSend(uint8_t uiOpcode, const uint8_t* pData, uint32_t uiLength, uint8_t uiPad, uint32_t* pCount);
  int IspDoTransaction(uint8_t uiOpcode, const uint8_t* pData, uint32_t uiLength, uint8_t uiPad, uint8_t* pReceive,
                       bool bReceive);

 public:
  struct Impl;

 private:
  std::unique_ptr<Impl> m_pImpl;
  CardLock m_CardLock;
  std::recursive_mutex m_IspLock;
};

// The shared instance of a card, by its device path: each call adds one
// reference. Every card has its own; all users of one card share it.
Chostbridge* GetSharedInstance(const wchar_t* pDevicePath);
// One reference fewer; the last one destroys the instance (closing the card).
void ReleaseSharedInstance(Chostbridge* pBridge);
// The same for the first card present (the only one on most systems).
Chostbridge* GetSharedInstance();
void ReleaseSharedInstance();

// The texts of the error codes (-1: the thread's last error); the narrow one
// and its wide copy live in the calling thread's state.
const char* GetErrorText(int iCode);
const wchar_t* GetErrorTextW(int iCode);
// Four decimal numbers, one per byte from the most significant: 0x2000302 gives "2.0.3.2".
std::wstring FormatVersionText(uint32_t uiVersion);

}  // namespace CHOSTBRIDGE
