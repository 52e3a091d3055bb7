/*
 * Turns register packets from the host into SPI transactions on up to four simulated flashes.
 * Writes to the TX FIFO collect bytes in m_tx; a control write with the start bits makes Run clock
 * them through the flash that the route selects, and the reply waits in m_rx for RX FIFO reads.
 * The host must therefore fill, start and read in that order, since a new start or a disable drops
 * the previous reply. The flashes report misuse back to the bridge, which keeps the record.
 */
#include "kvrxsim/SpiBridge.h"

#include <algorithm>

#include "Wire.h"

namespace kvrxsim {
namespace {

constexpr uint32_t kControlDisable = 0;
constexpr uint32_t kControlEnable = 1;
constexpr uint32_t kControlStartBits = 3;
constexpr uint32_t kControlStartMask = 0xFF;
constexpr uint32_t kControlCountShift = 8;
constexpr uint8_t kOpRead = 0x03;
constexpr size_t kRegisterPacket = 6;  // [byte 0, register, 4 bytes]
constexpr size_t kMaxViolations = 4096;
constexpr uint8_t kFirstIsp = 2;

// Distinct ids, so that a host reading the wrong flash or the wrong reply bytes sees it.
constexpr std::array<std::array<uint8_t, 3>, 4> kIds = {{
    {0x20, 0xBA, 0x18},  // ISP 2: 128-Mbit SPI NOR
    {0x1F, 0x28, 0x00},  // ISP 3: 64-Mbit DataFlash
    {0xEF, 0x40, 0x18},  // ISP 4: 128-Mbit SPI NOR
    {0x1F, 0x27, 0x01},  // ISP 5: 32-Mbit DataFlash
}};

// A missing key and a value that does not parse both give 0, so neither can stop construction.
uint32_t Option(const DeviceConfig& config, const char* key) {
  const auto it = config.options.find(key);
  return it == config.options.end() ? 0 : wire::ParseNumber(it->second).value_or(0);
}

}  // namespace

SpiBridge::SpiBridge(const DeviceConfig& config, std::filesystem::path stateFolder)
    : m_stateFolder(std::move(stateFolder)) {
  m_timing.pageProgramUs = Option(config, "flashpage");
  m_timing.sectorEraseMs = Option(config, "flasherase");
  const auto fault = config.options.find("flashfault");
  if (fault != config.options.end()) {
    m_faults.stuckBusy = fault->second == "busy";
    m_faults.noProgram = fault->second == "noprogram";
    m_emptyFifo = fault->second == "emptyfifo";
  }
  m_tx.reserve(kTxFifoSize);
  m_rx.reserve(kRxFifoSize);
  m_clockIn.reserve(kRxFifoSize);
}

SpiBridge::~SpiBridge() = default;

// The mask folds any isp into the four slots: 6 gives (6 - 2) & 3 = 0, the slot of ISP 2. Even
// slots are NOR parts, odd ones DataFlash. An empty state folder passes on an empty path.
SpiFlash& SpiBridge::Flash(uint8_t isp) {
  const size_t index = static_cast<size_t>(isp - kFirstIsp) & 3;
  auto& flash = m_flashes[index];
  // Made on first use: most cameras of a run never reach their flashes.
  if (!flash) {
    const uint8_t which = static_cast<uint8_t>(index + kFirstIsp);
    const auto file = m_stateFolder.empty() ? std::filesystem::path()
                                            : m_stateFolder / ("flash-isp" + std::to_string(which) + ".bin");
    flash = (index & 1) == 0 ? MakeNorFlash(which, kIds[index], m_timing, *this, file)
                             : MakeDataFlash(which, kIds[index], m_timing, *this, file);
    flash->SetFaults(m_faults);
  }
  return *flash;
}

std::vector<FlashViolation> SpiBridge::Violations() const { return m_violations; }
void SpiBridge::ClearViolations() { m_violations.clear(); }

void SpiBridge::SetFaults(const FlashFaults& faults, bool emptyFifo) {
  // Kept as well as passed on, because a flash made later takes its faults from here.
  m_faults = faults;
  m_emptyFifo = emptyFifo;
  for (auto& flash : m_flashes) {
    if (flash) flash->SetFaults(faults);
  }
}

void SpiBridge::Report(const FlashViolation& violation) {
  // Once the record is full, new violations are dropped and the earliest stay.
  if (m_violations.size() < kMaxViolations) m_violations.push_back(violation);
}

// The handled flag tells an accepted write from a refused packet, as both return nullopt. A read
// that is accepted returns a vector, which may be empty.
std::optional<std::vector<uint8_t>> SpiBridge::Packet(bool read, const uint8_t* data, size_t length, const Route& route,
                                                      bool& handled) {
  handled = false;
  if (length < 2) return std::nullopt;
  const uint8_t reg = data[1];
  if (read) {
    if (length != kRegisterPacket) return std::nullopt;
    const uint32_t count = wire::LoadBE32(data + 2);
    if (reg == kRegControl) {
      handled = true;
      return wire::BE32(m_control);
    }
    if (reg != kRegRxFifo || count > kMaxFifoRead) return std::nullopt;
    handled = true;
    // Returns before m_rxRead moves, so the reply is still there once the fault is lifted.
    if (m_emptyFifo) return std::vector<uint8_t>();
    // An empty FIFO reads as zeros.
    std::vector<uint8_t> out(count, 0);
    const size_t available = std::min<size_t>(count, m_rx.size() - m_rxRead);
    std::copy_n(m_rx.begin() + static_cast<std::ptrdiff_t>(m_rxRead), available, out.begin());
    m_rxRead += available;
    return out;
  }
  if (reg == kRegTxFifo) {
    // A packet that would overflow the FIFO is refused whole; no part of it is queued.
    if (m_tx.size() + (length - 2) > kTxFifoSize) return std::nullopt;
    handled = true;
    m_tx.insert(m_tx.end(), data + 2, data + length);
    return std::nullopt;
  }
  if (reg != kRegControl || length != kRegisterPacket) return std::nullopt;
  handled = true;
  const uint32_t value = wire::LoadBE32(data + 2);
  m_control = value;
  if (value == kControlDisable) {
    m_tx.clear();
    m_rx.clear();
    m_rxRead = 0;
  } else if (value != kControlEnable && (value & kControlStartMask) == kControlStartBits) {
    // The byte count sits above the start byte: 0x403 has low byte 3 and runs 0x403 >> 8 = 4
    // bytes.
    Run(value >> kControlCountShift, route);
  }
  return std::nullopt;
}

void SpiBridge::Run(uint32_t n, const Route& route) {
  if (n > kTxFifoSize) n = kTxFifoSize;
  // Bytes past what the FIFO holds clock out as zeros; the FIFO's padding
  // after the n bytes goes with the transaction.
  m_tx.resize(std::max<size_t>(m_tx.size(), n), 0);
  // When no flash is clocked below, as for ISP 4 without its mux, this 0xFF fill is what the host
  // reads.
  m_clockIn.assign(n, 0xFF);
  const uint8_t isp = static_cast<uint8_t>(((route.configRegister & kTargetMask) >> kTargetShift) + kFirstIsp);
  if (n > 0 && (isp != 4 || route.isp4Muxed)) Flash(isp).Transact(m_tx.data(), n, m_clockIn.data());
  // Must be worked out before m_tx is cleared, as it looks at the opcode.
  const bool read = n > 1 && m_tx[0] == kOpRead;
  m_tx.clear();
  m_rx.clear();
  m_rxRead = 0;
  // On these FPGAs the data of a read come in one byte early.
  const size_t from = route.shiftedReads && isp == kFirstIsp && read ? 1 : 0;
  m_rx.assign(m_clockIn.begin() + static_cast<std::ptrdiff_t>(from), m_clockIn.end());
  // Keeps the reply n bytes long after the shift: for n = 6 it holds clocked bytes 1 to 5, then
  // 0xFF.
  if (from != 0) m_rx.push_back(0xFF);
}

}  // namespace kvrxsim
