// A small host card behind the host-card layer, written from the card's
// request, register and ISP-engine tables: identity values to set, a register
// file, two SPI NOR flashes behind the ISP engine, a DMA queue, and faults. It
// records every register access so tests can compare the wire with the tables.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostcard/IHostCardBus.h"

namespace kvrx::test {

// Request is the single entry for device traffic. It takes the mutex and then calls Read, Write,
// Value and Clock, which touch shared state without locking and so must run only with the mutex
// held.
class FakeHostCard {
 public:
  // One entry per 32-bit word, so a request that covers several registers leaves several entries.
  // For a read, uiValue is the value handed back.
  struct Access {
    bool bWrite;
    uint32_t uiAddress;
    uint32_t uiValue;
  };

  // The driver information block's values.
  uint32_t uiDriverId = 0x514F5231;
  uint32_t uiDriverVersion = 0x2000302;
  uint32_t uiFpgaId = 0x514F5202;
  uint32_t uiFpgaVersion = 0x2030100;
  // Answered for reads of register 0x1004, ahead of the register map, so a value written there is
  // not read back.
  uint32_t uiSecondWord = 0x00A1B2C3;

  // Faults.
  bool bBusy = false;       // held open elsewhere
  // One-shot: it is cleared when it fires, so the same request works the next time. Zero means no
  // fault is set.
  uint32_t uiFailCode = 0;  // the next request of uiFailRequest fails with this code
  uint32_t uiFailRequest = 0;
  bool bQsfpReady = true;         // register 0x20 bits 16 to 18
  bool bEngineStuck = false;      // the ISP engine never completes a transaction
  // Copied into the flash's own count when a program or erase is accepted, so a later change
  // affects only the operations that follow.
  uint32_t uiFlashBusyPolls = 0;  // flag-status reads that still report busy after a program or erase
  bool bFlashStuckBusy = false;
  bool bDmaBlocks = false;  // a DMA read without data waits until data comes or it is cancelled

  // State seen by the tests.
  std::mutex mutex;
  std::map<uint32_t, uint32_t> registers;
  std::vector<Access> accesses;
  std::vector<uint32_t> fifo;
  std::vector<std::vector<uint32_t>> messages;
  std::deque<std::vector<uint32_t>> responses;
  std::deque<uint8_t> dma;
  // Set by each DMA read, short ones included, and reported by the DMA status request.
  uint64_t uiLastDmaBytes = 0;
  int iOpens = 0;  // opens held now
  int iDriverInfoReads = 0;
  int iRequests = 0;
  int iDmaWaiting = 0;  // DMA reads waiting for data now
  bool bRemoved = false;

  FakeHostCard() {
    registers[0x70] = 0x3F3F | 0x8000;
    // Each flash holds 16 MiB and starts erased. Programming can only clear bits, so 0xFF is the
    // state that accepts any data.
    for (auto& flash : m_Flash) flash.memory.assign(0x1000000, 0xFF);
  }

  void Remove() {
    std::lock_guard<std::mutex> lock(mutex);
    bRemoved = true;
    m_DmaCv.notify_all();
  }
  void PushDma(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(mutex);
    dma.insert(dma.end(), bytes.begin(), bytes.end());
    m_DmaCv.notify_all();
  }
  void Cancel() {
    std::lock_guard<std::mutex> lock(mutex);
    // A counter rather than a flag: a waiting read compares it with the value it started with.
    // Later reads start from the new value, so a cancel needs no reset.
    ++m_uiCancels;
    m_DmaCv.notify_all();
  }
  // Hands out the live memory without taking the mutex, so use it only while no other thread is
  // making requests. iDevice must be 0 or 1.
  std::vector<uint8_t>& Flash(int iDevice) { return m_Flash[iDevice].memory; }
  std::vector<Access> Writes(uint32_t uiAddress) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<Access> out;
    for (const Access& a : accesses) {
      if (a.bWrite && a.uiAddress == uiAddress) out.push_back(a);
    }
    return out;
  }
  int DmaWaiting() {
    std::lock_guard<std::mutex> lock(mutex);
    return iDmaWaiting;
  }
  size_t AccessCount() {
    std::lock_guard<std::mutex> lock(mutex);
    return accesses.size();
  }

  int Request(uint32_t uiCode, const void* pIn, uint32_t uiInLength, void* pOut, uint32_t uiOutLength,
              uint32_t* pReturned) {
    // A unique_lock, because a blocking DMA read has to give the mutex up while it waits.
    std::unique_lock<std::mutex> lock(mutex);
    *pReturned = 0;
    ++iRequests;
    // Checked before the injected fault, so a fault set on a removed card stays armed.
    if (bRemoved) return hostcard::kHostCardErrNoDevice;
    if (uiFailCode != 0 && uiCode == uiFailRequest) {
      const int iCode = static_cast<int>(uiFailCode);
      uiFailCode = 0;
      return iCode;
    }
    uint32_t uiAddress = 0;
    // Register requests carry their start address in the first four input bytes. With shorter
    // input the address stays 0.
    if (pIn != nullptr && uiInLength >= 4) std::memcpy(&uiAddress, pIn, 4);
    auto* pWords = static_cast<uint32_t*>(pOut);
    switch (uiCode) {
      case hostcard::kRequestInitDriver:
        return 0;
      case hostcard::kRequestGetDriverInfo: {
        if (uiOutLength < 40) return hostcard::kHostCardErrInvalidParam;
        uint8_t block[40] = {};
        // Six words fill bytes 0 to 23, which puts the FPGA id at 16 and its version at 20. The
        // other 16 bytes stay zero.
        const uint32_t values[] = {uiDriverId, uiDriverVersion, 0, 0, uiFpgaId, uiFpgaVersion};
        std::memcpy(block, values, sizeof(values));
        std::memcpy(pOut, block, 40);
        ++iDriverInfoReads;
        *pReturned = 40;
        return 0;
      }
      case hostcard::kRequestReadRegister:
        // Whole words only: a 10-byte buffer reads two registers, 4 apart, and reports 8 bytes.
        for (uint32_t i = 0; i < uiOutLength / 4; ++i) pWords[i] = Read(uiAddress + 4 * i);
        *pReturned = uiOutLength / 4 * 4;
        return 0;
      case hostcard::kRequestWriteRegister:
        // The values to write arrive in the output buffer, since the input holds just the address.
        for (uint32_t i = 0; i < uiOutLength / 4; ++i) Write(uiAddress + 4 * i, pWords[i]);
        return 0;
      case hostcard::kRequestWriteReferenceFifo:
        fifo.insert(fifo.end(), pWords, pWords + uiOutLength / 4);
        return 0;
      case hostcard::kRequestSendMessage: {
        const auto* pMsg = static_cast<const uint32_t*>(pIn);
        messages.emplace_back(pMsg, pMsg + uiInLength / 4);
        return 0;
      }
      case hostcard::kRequestGetResponse: {
        // No response waiting is a success with zero bytes returned, so the caller must look at
        // the count.
        if (responses.empty()) return 0;
        const std::vector<uint32_t> words = responses.front();
        responses.pop_front();
        // A response longer than the buffer is cut to fit. It has already left the queue, so the
        // rest is lost.
        const uint32_t uiCount = std::min<uint32_t>(static_cast<uint32_t>(words.size()), uiOutLength / 4);
        std::memcpy(pOut, words.data(), uiCount * 4);
        *pReturned = uiCount * 4;
        return 0;
      }
      case hostcard::kRequestDmaRead: {
        const uint64_t uiCancels = m_uiCancels;
        if (bDmaBlocks) {
          ++iDmaWaiting;
          // The wait releases the mutex so that PushDma, Remove and Cancel can get in. It ends
          // early on removal or cancel, even with too little data.
          m_DmaCv.wait(lock, [&] { return dma.size() >= uiOutLength || bRemoved || m_uiCancels != uiCancels; });
          --iDmaWaiting;
        }
        // Whatever is queued is delivered before the result is chosen: with 100 bytes queued and
        // 256 asked for, 100 are copied and counted and the result is the timeout code. Removal
        // outranks cancel, and cancel outranks a short read.
        const uint32_t uiCount = std::min<uint32_t>(static_cast<uint32_t>(dma.size()), uiOutLength);
        std::copy_n(dma.begin(), uiCount, static_cast<uint8_t*>(pOut));
        dma.erase(dma.begin(), dma.begin() + uiCount);
        uiLastDmaBytes = uiCount;
        *pReturned = uiCount;
        if (bRemoved) return hostcard::kHostCardErrNoDevice;
        if (m_uiCancels != uiCancels) return hostcard::kHostCardErrCancelled;
        return uiCount < uiOutLength ? hostcard::kHostCardErrDmaTimeout : 0;
      }
      case hostcard::kRequestGetDmaStatus: {
        if (uiOutLength < 48) return hostcard::kHostCardErrInvalidParam;
        uint8_t status[48] = {};
        std::memcpy(status + 24, &uiLastDmaBytes, 8);
        std::memcpy(pOut, status, 48);
        *pReturned = 48;
        return 0;
      }
      default:
        return hostcard::kHostCardErrInvalidParam;
    }
  }

 private:
  struct FlashState {
    std::vector<uint8_t> memory;
    bool bWriteEnabled = false;
    uint32_t uiBusy = 0;
    uint32_t uiControl = 0;
    bool bComplete = false;
    // Bytes queued by writes to 0xE4 until a start command clocks them out; rx holds the answer
    // until reads of 0xE8 drain it.
    std::vector<uint8_t> tx;
    std::deque<uint8_t> rx;
  };

  uint32_t Read(uint32_t uiAddress) {
    // Fetched once and then logged, because a read of 0xE8 consumes answer bytes.
    uint32_t uiValue = Value(uiAddress);
    accesses.push_back({false, uiAddress, uiValue});
    return uiValue;
  }

  uint32_t Value(uint32_t uiAddress) {
    if (uiAddress == 0x20) return (registers[0x20] & 0xFFFFu) | (bQsfpReady ? 0xFF0000u : 0xF80000u);
    if (uiAddress == 0x1004) return uiSecondWord;
    const uint32_t uiOffset = uiAddress & 0xFFF;
    // The mask admits addresses below 0x2000, so bit 12 picks the flash: 0x10E8 is offset 0xE8 of
    // flash 1.
    if ((uiAddress & ~0x1FFFu) == 0 && uiOffset >= 0xD0 && uiOffset <= 0xEC) {
      FlashState& f = m_Flash[uiAddress >> 12];
      switch (uiOffset) {
        case 0xE0:
          return f.uiControl;
        case 0xE8: {
          uint32_t uiWord = 0;
          // The first answer byte lands in the top bits, and missing bytes read as zero. The id
          // answer 00 20 BA 19 gives 0x0020BA19.
          for (int i = 0; i < 4; ++i) {
            uint8_t b = 0;
            if (!f.rx.empty()) {
              b = f.rx.front();
              f.rx.pop_front();
            }
            uiWord = (uiWord << 8) | b;
          }
          return uiWord;
        }
        case 0xEC:
          return f.bComplete ? 1u : 0u;
        default:
          return 0;
      }
    }
    return registers[uiAddress];
  }

  void Write(uint32_t uiAddress, uint32_t uiValue) {
    accesses.push_back({true, uiAddress, uiValue});
    const uint32_t uiOffset = uiAddress & 0xFFF;
    if ((uiAddress & ~0x1FFFu) == 0 && (uiOffset == 0xE0 || uiOffset == 0xE4)) {
      FlashState& f = m_Flash[uiAddress >> 12];
      if (uiOffset == 0xE4) {
        // Top byte first, so 0x02123456 queues opcode 02 and then address 12 34 56.
        for (int shift = 24; shift >= 0; shift -= 8) f.tx.push_back(static_cast<uint8_t>(uiValue >> shift));
        return;
      }
      f.uiControl = uiValue;
      if (uiValue == 1 || uiValue == 0 || uiValue == 4) {
        f.tx.clear();
        // Writing 0 keeps the answer, so it can still be read after the engine is disabled.
        if (uiValue != 0) f.rx.clear();
      } else if ((uiValue & 0xFF) == 3) {
        f.bComplete = false;
        // The bits above the low byte are the byte count: 0x803 clocks 8 bytes, capped at what is
        // queued.
        Clock(f, std::min<size_t>(uiValue >> 8, f.tx.size()));
        // A stuck engine still carries out the command; only the completion bit stays 0.
        f.bComplete = !bEngineStuck;
      }
      return;
    }
    registers[uiAddress] = uiValue;
  }

  // One transaction of the engine over the first uiCount transmitted bytes.
  void Clock(FlashState& f, size_t uiCount) {
    const std::vector<uint8_t> in(f.tx.begin(), f.tx.begin() + static_cast<long>(uiCount));
    // One answer byte per byte sent, at the same index, so answers to a 4-byte command header
    // start at byte 4.
    std::vector<uint8_t> out(uiCount, 0);
    const uint8_t uiOp = in.empty() ? 0 : in[0];
    const uint32_t uiAddr = uiCount >= 4 ? (in[1] << 16) | (in[2] << 8) | in[3] : 0;
    const bool bFlashBusy = f.uiBusy > 0 || bFlashStuckBusy;
    const uint8_t uiFlag = bFlashBusy ? 0x00 : 0x80;
    switch (uiOp) {
      case 0x06:
        f.bWriteEnabled = true;
        break;
      case 0x04:
        f.bWriteEnabled = false;
        break;
      case 0x9F:  // manufacturer, type, capacity from byte 1
        if (uiCount >= 4) out[1] = 0x20, out[2] = 0xBA, out[3] = 0x19;
        break;
      case 0x05:  // the status in byte 3; other bytes differ so that a wrong byte shows
        if (uiCount >= 4) out[1] = 0x11, out[2] = 0x22, out[3] = (bFlashBusy ? 1 : 0) | (f.bWriteEnabled ? 2 : 0);
        break;
      case 0x70:
        if (uiCount >= 4) out[1] = uiFlag, out[2] = 0x5A, out[3] = uiFlag;
        // Counted down after the answer is built: a count of 3 gives three busy answers and then a
        // ready one. The status read 0x05 does not count down.
        if (f.uiBusy > 0) --f.uiBusy;
        break;
      case 0xD8:
        if (f.bWriteEnabled && uiCount >= 4) {
          // The top address byte alone picks the 64 KiB sector: 0x12 clears 0x120000 to 0x12FFFF.
          // Without write enable the command is ignored, and a successful one uses the enable up.
          std::fill_n(f.memory.begin() + (in[1] << 16), 0x10000, 0xFF);
          f.bWriteEnabled = false;
          f.uiBusy = uiFlashBusyPolls;
        }
        break;
      case 0x02:
        if (f.bWriteEnabled && uiCount >= 4) {
          for (size_t i = 4; i < uiCount; ++i) {
            // The address wraps inside its 256-byte page: four bytes from 0x1000FE go to FE, FF,
            // 00 and 01 of that page.
            const uint32_t uiAt = (uiAddr & ~0xFFu) | ((uiAddr + static_cast<uint32_t>(i - 4)) & 0xFFu);
            // ANDing means a 0xFF byte leaves the cell as it was, which is why padding with 0xFF
            // is harmless.
            f.memory[uiAt] &= in[i];
          }
          f.bWriteEnabled = false;
          f.uiBusy = uiFlashBusyPolls;
        }
        break;
      case 0x03:
        for (size_t i = 4; i < uiCount; ++i) out[i] = f.memory[(uiAddr + i - 4) & 0xFFFFFF];
        break;
      default:
        break;
    }
    f.tx.erase(f.tx.begin(), f.tx.begin() + static_cast<long>(uiCount));
    // Replaces any unread answer from the transaction before.
    f.rx.assign(out.begin(), out.end());
  }

  FlashState m_Flash[2];
  std::condition_variable m_DmaCv;
  uint64_t m_uiCancels = 0;
};

class FakeHostCardDevice final : public hostcard::IHostCardDevice {
 public:
  explicit FakeHostCardDevice(std::shared_ptr<FakeHostCard> pCard) : m_pCard(std::move(pCard)) {}
  // Balances the increment in FakeHostCardBus::Open. The shared pointer keeps the card alive even
  // after the bus has dropped it.
  ~FakeHostCardDevice() override {
    std::lock_guard<std::mutex> lock(m_pCard->mutex);
    --m_pCard->iOpens;
  }
  int Request(uint32_t uiCode, const void* pIn, uint32_t uiInLength, void* pOut, uint32_t uiOutLength,
              uint32_t* pReturned, uint32_t) override {
    return m_pCard->Request(uiCode, pIn, uiInLength, pOut, uiOutLength, pReturned);
  }
  void CancelRequests() override { m_pCard->Cancel(); }

 private:
  std::shared_ptr<FakeHostCard> m_pCard;
};

class FakeHostCardBus final : public hostcard::IHostCardBus {
 public:
  std::map<std::wstring, std::shared_ptr<FakeHostCard>> cards;

  // Adding a path again replaces the card there, while devices already open keep the old one.
  std::shared_ptr<FakeHostCard> Add(const std::wstring& path) {
    auto pCard = std::make_shared<FakeHostCard>();
    cards[path] = pCard;
    return pCard;
  }
  int Enumerate(std::vector<std::wstring>* pPaths) override {
    pPaths->clear();
    for (const auto& [path, pCard] : cards) {
      // Removed cards are left out, but busy ones are still listed and fail only when opened.
      if (!pCard->bRemoved) pPaths->push_back(path);
    }
    return hostcard::kHostCardOk;
  }
  int Open(std::wstring_view devicePath, std::unique_ptr<hostcard::IHostCardDevice>* pDevice) override {
    const auto it = cards.find(std::wstring(devicePath));
    if (it == cards.end() || it->second->bRemoved) return hostcard::kHostCardErrNotFound;
    if (it->second->bBusy) return hostcard::kHostCardErrBusy;
    {
      std::lock_guard<std::mutex> lock(it->second->mutex);
      // Reached only after the checks above, so a refused open is not counted and leaves pDevice
      // untouched.
      ++it->second->iOpens;
    }
    *pDevice = std::make_unique<FakeHostCardDevice>(it->second);
    return hostcard::kHostCardOk;
  }
};

}  // namespace kvrx::test
