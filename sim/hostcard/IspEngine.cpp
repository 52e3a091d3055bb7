/*
 * Simulates the configuration flash of one FPGA on the host card, reached through a few registers.
 * Words written to the transmit register queue up as bytes, a control write with low byte 3 runs
 * them as one flash command, and the answer comes back through the receive register. The contents
 * live in a PersistentStore, while write enable, error flags and busy time are kept in the engine.
 * A host has to send write enable before each program or erase and wait out the busy time before
 * the next command.
 */
#include "kvrxsim/IspEngine.h"

#include <algorithm>
#include <cstring>

#include "PersistentStore.h"
#include "kvrxsim/Clock.h"

namespace kvrxsim {
namespace {

constexpr uint32_t kOffRx0 = 0xD0;
constexpr uint32_t kOffRx1 = 0xD4;
constexpr uint32_t kOffControl = 0xE0;
constexpr uint32_t kOffTransmit = 0xE4;
constexpr uint32_t kOffReceive = 0xE8;
constexpr uint32_t kOffStatus = 0xEC;

constexpr uint8_t kOpWriteEnable = 0x06;
constexpr uint8_t kOpWriteDisable = 0x04;
constexpr uint8_t kOpClearFlags = 0x50;
constexpr uint8_t kOpStatus = 0x05;
constexpr uint8_t kOpFlagStatus = 0x70;
constexpr uint8_t kOpJedecId = 0x9F;
constexpr uint8_t kOpProgram = 0x02;
constexpr uint8_t kOpRead = 0x03;
constexpr uint8_t kOpSectorErase = 0xD8;

constexpr uint8_t kFlagReady = 0x80;
constexpr uint8_t kFlagEraseError = 0x20;
constexpr uint8_t kFlagProgramError = 0x10;
constexpr uint8_t kFlagProtectionError = 0x02;

constexpr size_t kMaxTransmitBytes = 4096;

// The identification texts a new card leaves the factory with.
constexpr const char* kIdTexts[2] = {"QORFIBRE FPGA 2.4.1 SN 10027", "QORPCIE FPGA 2.4.1 REV C"};

// Starts from 0xFF, the erased state, since programming can only clear bits. The text is stored
// with its terminating zero.
std::vector<uint8_t> FactoryContent(uint32_t device) {
  std::vector<uint8_t> bytes(IspEngine::kFlashBytes, 0xFF);
  const char* text = kIdTexts[device & 1];
  std::memcpy(bytes.data() + IspEngine::kIdTextAddress, text, std::strlen(text) + 1);
  return bytes;
}

// The address follows the opcode, highest byte first: 03 01 02 03 gives 0x010203. Bytes beyond a
// short transaction count as 0.
uint32_t Address24(const uint8_t* mosi, uint32_t count) {
  auto at = [&](uint32_t i) { return i < count ? uint32_t{mosi[i]} : 0u; };
  return (at(1) << 16) | (at(2) << 8) | at(3);
}

}  // namespace

IspEngine::IspEngine(uint32_t device, const std::filesystem::path& file)
    : m_device(device), m_flash(std::make_unique<PersistentStore>(kFlashBytes, 0xFF, FactoryContent(device), file)) {}

IspEngine::~IspEngine() = default;

// Offsets between the registers, such as 0xD8, are not owned, so the card treats them as its own
// registers.
bool IspEngine::Owns(uint32_t offset) {
  return offset == kOffRx0 || offset == kOffRx1 || offset == kOffControl || offset == kOffTransmit ||
         offset == kOffReceive || offset == kOffStatus;
}

bool IspEngine::Busy() const { return m_flashStuck || NowUs() < m_busyUntilUs; }

uint8_t IspEngine::StatusByte() const {
  return static_cast<uint8_t>((Busy() ? 0x01 : 0x00) | (m_writeEnable ? 0x02 : 0x00));
}

// The ready bit is the inverse of the busy bit in StatusByte. Error bits stay set until the
// clear-flags command.
uint8_t IspEngine::FlagStatusByte() const { return static_cast<uint8_t>((Busy() ? 0 : kFlagReady) | m_flagErrors); }

std::array<uint8_t, 3> IspEngine::JedecId() const {
  // Manufacturer, memory type (3 V for the fibre FPGA's chip, 1.8 V for the
  // PCIe FPGA's), capacity 2^24 bytes.
  return {0x20, static_cast<uint8_t>(m_device == 0 ? 0xBA : 0xBB), 0x18};
}

uint32_t IspEngine::Read(uint32_t offset) {
  switch (offset) {
    case kOffControl:
      return m_control;
    case kOffStatus:
      // A stuck engine leaves m_complete false, so the host polls 0 until it gives up.
      return (m_complete && (m_completeAtMs <= NowMs())) ? 1u : 0u;
    case kOffRx0:
      return m_rxCount - m_rxAt;
    case kOffRx1:
      return static_cast<uint32_t>(m_tx.size());
    case kOffReceive: {
      uint32_t word = 0;
      // The first byte received lands in the top bits. With 5 bytes waiting, the second read holds
      // the fifth byte in bits 24 to 31 and zeros below.
      for (int i = 0; i < 4; ++i) word = (word << 8) | (m_rxAt < m_rxCount ? m_rx[m_rxAt++] : 0u);
      return word;
    }
    default:
      return 0;
  }
}

void IspEngine::Write(uint32_t offset, uint32_t value) {
  if (offset == kOffTransmit) {
    if (m_tx.size() + 4 > kMaxTransmitBytes) return;  // the FIFO is full: the word is lost
    for (int shift = 24; shift >= 0; shift -= 8) m_tx.push_back(static_cast<uint8_t>(value >> shift));
    return;
  }
  if (offset != kOffControl) return;
  m_control = value;
  switch (value & 0xFF) {
    case 0:  // disable
    case 1:  // enable
    case 4:  // engine reset
      m_tx.clear();
      // Enable keeps the received bytes, so an answer can still be read after it; disable and
      // reset discard them.
      if ((value & 0xFF) != 1) m_rxCount = m_rxAt = 0;
      m_complete = false;
      break;
    case 3:
      // The byte count sits above the command byte: 0x403 clocks 4 bytes.
      Transaction(value >> 8);
      break;
    default:
      break;
  }
}

// Runs the whole exchange at once and delays only the completion bit. If fewer bytes are queued
// than count, zeros are sent for the rest; surplus queued bytes are dropped. Answer bytes the
// flash does not drive stay 0xFF.
void IspEngine::Transaction(uint32_t count) {
  m_complete = false;
  count = std::min(count, kMaxTransactionBytes);
  std::array<uint8_t, kMaxTransactionBytes> mosi{};
  std::copy_n(m_tx.begin(), std::min<size_t>(count, m_tx.size()), mosi.begin());
  m_tx.clear();
  std::fill_n(m_rx.begin(), count, uint8_t{0xFF});
  m_rxCount = count;
  m_rxAt = 0;
  // Clock reads the opcode from the first byte, so an empty transaction must not reach it.
  if (count > 0) Clock(mosi.data(), m_rx.data(), count);
  m_lastMosi.assign(mosi.begin(), mosi.begin() + count);
  if (!m_engineStuck) {
    m_complete = true;
    m_completeAtMs = NowMs() + m_transactionMs;
  }
}

void IspEngine::Clock(const uint8_t* mosi, uint8_t* miso, uint32_t count) {
  const uint8_t op = mosi[0];
  const bool busy = Busy();
  auto fillFrom = [&](uint32_t first, uint8_t value) {
    for (uint32_t i = first; i < count; ++i) miso[i] = value;
  };
  switch (op) {
    case kOpStatus:
      // The answer starts at byte 1, because byte 0 passes while the opcode is still being sent.
      fillFrom(1, StatusByte());
      return;
    case kOpFlagStatus:
      fillFrom(1, FlagStatusByte());
      return;
    default:
      break;
  }
  // A busy flash takes nothing but the status reads.
  if (busy) {
    if (op == kOpProgram || op == kOpSectorErase) ++m_ignoredWrites;
    return;
  }
  switch (op) {
    case kOpWriteEnable:
      m_writeEnable = true;
      break;
    case kOpWriteDisable:
      m_writeEnable = false;
      break;
    case kOpClearFlags:
      m_flagErrors = 0;
      break;
    case kOpJedecId: {
      const auto id = JedecId();
      for (uint32_t i = 0; i < 3 && 1 + i < count; ++i) miso[1 + i] = id[i];
      break;
    }
    case kOpRead: {
      const uint32_t address = Address24(mosi, count);
      const auto& bytes = m_flash->Bytes();
      // Data follows the opcode and three address bytes, and reading past the end of the flash
      // continues at address 0.
      for (uint32_t i = 4; i < count; ++i) miso[i] = bytes[(address + (i - 4)) % kFlashBytes];
      break;
    }
    case kOpProgram: {
      // A refused program sets the error flags but starts no busy time.
      if (!m_writeEnable) {
        m_flagErrors |= kFlagProtectionError | kFlagProgramError;
        ++m_ignoredWrites;
        break;
      }
      const uint32_t address = Address24(mosi, count);
      const uint32_t page = address & ~(kPageBytes - 1);
      // With m_writesLost the data is dropped, yet write enable and busy time behave as after a
      // success, so only reading back shows the loss.
      if (!m_writesLost && count > 4) {
        // Programming clears bits only; the address wraps inside its page.
        std::array<uint8_t, kPageBytes> content{};
        std::copy_n(m_flash->Bytes().begin() + page, kPageBytes, content.begin());
        // With 256-byte pages, four data bytes sent to 0x0123FE go to offsets 0xFE, 0xFF, 0x00 and
        // 0x01 of page 0x012300.
        for (uint32_t i = 4; i < count; ++i) content[((address & 0xFF) + (i - 4)) % kPageBytes] &= mosi[i];
        m_flash->Write(page, content.data(), content.size());
      }
      // Write enable covers one operation; the next program or erase needs a new one.
      m_writeEnable = false;
      m_busyUntilUs = NowUs() + m_programUs;
      break;
    }
    case kOpSectorErase: {
      if (!m_writeEnable) {
        m_flagErrors |= kFlagProtectionError | kFlagEraseError;
        ++m_ignoredWrites;
        break;
      }
      // An address anywhere inside the sector selects it; the mask needs a power-of-two sector
      // size.
      const uint32_t sector = Address24(mosi, count) & ~(kSectorBytes - 1);
      if (!m_writesLost) {
        const std::vector<uint8_t> erased(kSectorBytes, 0xFF);
        m_flash->Write(sector, erased.data(), erased.size());
      }
      m_writeEnable = false;
      m_busyUntilUs = NowUs() + m_eraseUs;
      break;
    }
    default:
      break;
  }
}

std::vector<uint8_t> IspEngine::FlashBytes(uint32_t address, uint32_t length) const {
  return m_flash->Read(address, length);
}

// Goes straight to the store, past write enable, busy time and the rule that programming only
// clears bits.
void IspEngine::SetFlashBytes(uint32_t address, const std::vector<uint8_t>& bytes) {
  m_flash->Write(address, bytes.data(), bytes.size());
}

// Program and erase times are kept in microseconds, widened to 64 bits before multiplying. This
// also sets the page program time, so SimPcieCard calls SetPageProgramUs after it.
void IspEngine::SetTimings(uint32_t programMs, uint32_t eraseMs, uint32_t transactionMs) {
  m_programUs = uint64_t{programMs} * 1000;
  m_eraseUs = uint64_t{eraseMs} * 1000;
  m_transactionMs = transactionMs;
}

}  // namespace kvrxsim
