/*
 * Simulates two kinds of SPI flash at the level of whole transactions: each Transact call takes
 * the bytes sent and fills a reply of the same length. The first byte picks the command, and three
 * address bytes follow where the command needs them. NorFlash demands a write enable before each
 * erase or program, while DataFlash fills a RAM buffer first and then programs it into a page.
 * Both keep their array in a PersistentStore and take their busy time from the simulation clock.
 * Misuse goes to the ViolationSink instead of raising an error.
 */
#include "kvrxsim/SpiFlash.h"

#include <algorithm>
#include <limits>

#include "PersistentStore.h"
#include "kvrxsim/Clock.h"

namespace kvrxsim {
namespace {

constexpr uint8_t kOpReadId = 0x9F;
constexpr uint8_t kOpReadStatus = 0x05;
constexpr uint8_t kOpWriteEnable = 0x06;
constexpr uint8_t kOpWriteDisable = 0x04;
constexpr uint8_t kOpClearFlags = 0x50;
constexpr uint8_t kOpReadFlags = 0x70;
constexpr uint8_t kOpSectorErase = 0xD8;
constexpr uint8_t kOpPageProgram = 0x02;
constexpr uint8_t kOpRead = 0x03;
constexpr uint8_t kOpDataFlashStatus = 0xD7;
constexpr uint8_t kOpBufferWrite = 0x84;
constexpr uint8_t kOpBufferProgram = 0x83;

constexpr uint8_t kStatusBusy = 0x01;
constexpr uint8_t kStatusWriteEnabled = 0x02;
constexpr uint8_t kFlagsReady = 0x80;
// Ready, and the density code of a 64-Mbit part.
constexpr uint8_t kDataFlashReady = 0x80;
constexpr uint8_t kDataFlashDensity = 0x3C;

constexpr size_t kAddressBytes = 3;
constexpr uint32_t kDataFlashByteBits = 9;
constexpr uint32_t kDataFlashByteMask = 0x1FF;
constexpr uint32_t kDataFlashPageMask = 0x7FFF;

// Most significant byte first: 01 02 03 gives 0x010203. The caller must have checked that three
// bytes are there.
uint32_t Address24(const uint8_t* p) { return uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | p[2]; }

void Fill(uint8_t* rx, size_t n, size_t from, uint8_t value) {
  for (size_t i = from; i < n; ++i) rx[i] = value;
}

// What both kinds share: the array, the id, the busy time and the record.
class FlashBase : public SpiFlash {
 public:
  FlashBase(uint8_t isp, std::array<uint8_t, 3> id, const FlashTiming& timing, ViolationSink& sink, size_t size,
            const std::filesystem::path& file)
      : m_isp(isp), m_id(id), m_timing(timing), m_sink(sink), m_store(size, 0xFF, {}, file) {}

  // Read and Write go straight to the store, past busy time, write enable and violations, unlike
  // Transact.
  std::vector<uint8_t> Read(uint32_t address, size_t length) const override { return m_store.Read(address, length); }
  void Write(uint32_t address, const std::vector<uint8_t>& bytes) override {
    m_store.Write(address, bytes.data(), bytes.size());
  }
  size_t Size() const override { return m_store.Size(); }
  void SetFaults(const FlashFaults& faults) override { m_faults = faults; }

 protected:
  // Busy time ends by itself as the clock passes m_busyUntilUs, but m_stuck is not cleared by
  // anything in this class.
  bool Busy() const { return m_stuck || NowUs() < m_busyUntilUs; }
  void StartBusy(uint64_t us) {
    // The fault latches only when an operation starts, so a flash that has been idle since the
    // fault was set still answers ready.
    if (m_faults.stuckBusy) m_stuck = true;
    m_busyUntilUs = NowUs() + us;
  }
  void Violation(FlashViolation::Kind kind, uint32_t address) { m_sink.Report({kind, m_isp, address}); }
  void AnswerId(size_t n, uint8_t* rx) const {
    // rx[0] is left alone, as it is clocked while the opcode goes out. The id fills bytes 1 to 3
    // and zeros follow.
    for (size_t i = 1; i < n; ++i) rx[i] = i <= 3 ? m_id[i - 1] : 0;
  }
  // A continuous read from a linear address; the array wraps at its end.
  void ReadOut(uint32_t address, size_t n, uint8_t* rx) const {
    const auto& bytes = m_store.Bytes();
    // Data start at reply byte 4, after the opcode and address: i = 4 reads the address itself, i
    // = 5 the next one.
    for (size_t i = 1 + kAddressBytes; i < n; ++i) rx[i] = bytes[(address + (i - 1 - kAddressBytes)) % bytes.size()];
  }

  const uint8_t m_isp;
  const std::array<uint8_t, 3> m_id;
  const FlashTiming m_timing;
  // Held by reference, so the sink must outlive the flash.
  ViolationSink& m_sink;
  PersistentStore m_store;
  FlashFaults m_faults;
  uint64_t m_busyUntilUs = 0;
  bool m_stuck = false;
};

class NorFlash final : public FlashBase {
 public:
  using FlashBase::FlashBase;

  // The reply starts as all 0xFF, so ignored, refused or too short commands read as an undriven
  // line. The busy state is sampled once, before the command takes effect, so an erase or program
  // does not see itself as busy.
  void Transact(const uint8_t* tx, size_t n, uint8_t* rx) override {
    std::fill_n(rx, n, uint8_t{0xFF});
    if (n == 0) return;
    const bool busy = Busy();
    switch (tx[0]) {
      case kOpReadId:
        AnswerId(n, rx);
        return;
      case kOpReadStatus:
        Fill(rx, n, 1, static_cast<uint8_t>((busy ? kStatusBusy : 0) | (m_writeEnabled ? kStatusWriteEnabled : 0)));
        return;
      case kOpReadFlags:
        // Reports readiness with the opposite sense to the status register: 0x80 when ready, 0
        // while busy.
        Fill(rx, n, 1, busy ? 0 : kFlagsReady);
        return;
      case kOpClearFlags:
        return;
      case kOpWriteEnable:
        // A write enable sent while busy is dropped without a violation; the next erase or program
        // then fails for lack of it.
        if (!busy) m_writeEnabled = true;
        return;
      case kOpWriteDisable:
        if (!busy) m_writeEnabled = false;
        return;
      case kOpRead:
        // While busy the reply stays 0xFF and no violation is recorded.
        if (n > kAddressBytes && !busy) ReadOut(Address24(tx + 1), n, rx);
        return;
      case kOpSectorErase:
        if (n < 1 + kAddressBytes) return;
        if (Allowed(busy, Address24(tx + 1))) Erase(Address24(tx + 1));
        return;
      case kOpPageProgram:
        if (n < 1 + kAddressBytes) return;
        if (Allowed(busy, Address24(tx + 1))) Program(Address24(tx + 1), tx + 1 + kAddressBytes, n - 1 - kAddressBytes);
        return;
      default:
        return;  // commands this part does not know are ignored, as a real one does
    }
  }

 private:
  // Records at most one violation, busy before missing write enable. A refused command leaves
  // m_writeEnabled as it was.
  bool Allowed(bool busy, uint32_t address) {
    if (busy) {
      Violation(FlashViolation::Kind::WhileBusy, address);
      return false;
    }
    if (!m_writeEnabled) {
      Violation(FlashViolation::Kind::NoWriteEnable, address);
      return false;
    }
    return true;
  }

  void Erase(uint32_t address) {
    // Each erase uses up the write enable, even when the noProgram fault keeps the array
    // unchanged, so the host sees a normal operation that had no effect.
    m_writeEnabled = false;
    if (!m_faults.noProgram) {
      const std::vector<uint8_t> erased(kNorSectorSize, 0xFF);
      // Rounds down to the sector start and drops address bits beyond the array; the masks rely on
      // both sizes being powers of two.
      m_store.Write(address & ~(kNorSectorSize - 1) & (kNorFlashSize - 1), erased.data(), erased.size());
    }
    // Widened before multiplying, so that a long erase time in ms cannot overflow 32 bits.
    StartBusy(uint64_t{m_timing.sectorEraseMs} * 1000);
  }

  // Programs within one page, wrapping at its end. With 32 bytes at 0x1F0 the page is 0x100 and
  // the start 0xF0: the first 16 bytes land at 0xF0 to 0xFF, the rest at 0x00 to 0x0F, and
  // PageWrap is reported.
  void Program(uint32_t address, const uint8_t* data, size_t length) {
    m_writeEnabled = false;
    const uint32_t page = address & ~(kNorPageSize - 1);
    const uint32_t start = address & (kNorPageSize - 1);
    if (start + length > kNorPageSize) Violation(FlashViolation::Kind::PageWrap, address);
    // The part keeps only the last 256 bytes of a longer program.
    const size_t skip = length > kNorPageSize ? length - kNorPageSize : 0;
    std::array<uint8_t, kNorPageSize> bytes{};
    const auto old = m_store.Read(page, kNorPageSize);
    std::copy(old.begin(), old.end(), bytes.begin());
    bool zeroToOne = false;
    for (size_t i = skip; i < length; ++i) {
      const uint32_t at = (start + static_cast<uint32_t>(i)) & (kNorPageSize - 1);
      // Programming can only clear bits. Old 0x0F with new 0x1F leaves 0x0F, which differs from
      // the data, so a bit was asked to go from 0 to 1. The violation is reported once per
      // program, and the ANDed bytes are still stored.
      if ((bytes[at] & data[i]) != data[i]) zeroToOne = true;
      bytes[at] &= data[i];
    }
    if (zeroToOne) Violation(FlashViolation::Kind::ZeroToOne, address);
    if (!m_faults.noProgram) m_store.Write(page, bytes.data(), bytes.size());
    StartBusy(m_timing.pageProgramUs);
  }

  bool m_writeEnabled = false;
};

// Has no write enable and no erase command: a page program replaces the whole page with the
// buffer, so bits may go either way.
class DataFlash final : public FlashBase {
 public:
  using FlashBase::FlashBase;

  void Transact(const uint8_t* tx, size_t n, uint8_t* rx) override {
    std::fill_n(rx, n, uint8_t{0xFF});
    if (n == 0) return;
    const bool busy = Busy();
    switch (tx[0]) {
      case kOpReadId:
        AnswerId(n, rx);
        return;
      case kOpDataFlashStatus:
        // Gives 0xBC when ready and 0x3C while busy.
        Fill(rx, n, 1, static_cast<uint8_t>((busy ? 0 : kDataFlashReady) | kDataFlashDensity));
        return;
      case kOpRead:
        if (n > kAddressBytes && !busy) ReadOut(Linear(Address24(tx + 1)), n, rx);
        return;
      case kOpBufferWrite:
        if (n >= 1 + kAddressBytes) BufferWrite(Address24(tx + 1), tx + 1 + kAddressBytes, n - 1 - kAddressBytes, busy);
        return;
      case kOpBufferProgram:
        if (n < 1 + kAddressBytes) return;
        if (busy) {
          Violation(FlashViolation::Kind::WhileBusy, Address24(tx + 1));
          return;
        }
        // Only the page field counts here; the low nine bits of the address are ignored.
        ProgramPage((Address24(tx + 1) >> kDataFlashByteBits) & kDataFlashPageMask);
        return;
      default:
        return;  // 0x06, 0x04, 0x50, 0x05 and the rest: not this part's commands
    }
  }

 private:
  // Pages are not a power of two apart in the array, so the address fields must be split and
  // multiplied out: 0x000405 is page 2, byte 5, or 2 * kDataFlashPageSize + 5. A byte field past
  // the page end is held at the last byte.
  static uint32_t Linear(uint32_t address) {
    const uint32_t page = (address >> kDataFlashByteBits) & kDataFlashPageMask;
    const uint32_t byte = std::min(address & kDataFlashByteMask, kDataFlashPageSize - 1);
    return page * kDataFlashPageSize + byte;
  }

  void BufferWrite(uint32_t address, const uint8_t* data, size_t length, bool busy) {
    // Writing buffer 1 while it is being programmed corrupts the page.
    if (busy) Violation(FlashViolation::Kind::WhileBusy, address);
    const uint32_t start = std::min(address & kDataFlashByteMask, kDataFlashPageSize - 1);
    if (start + length > kDataFlashPageSize) Violation(FlashViolation::Kind::PageWrap, address);
    // Bytes outside the written range keep their earlier contents, so one page can be filled by
    // several writes.
    for (size_t i = 0; i < length; ++i) m_buffer[(start + i) % kDataFlashPageSize] = data[i];
  }

  // Writes the full buffer, including bytes left from earlier pages, and does not clear it
  // afterwards.
  void ProgramPage(uint32_t page) {
    if (!m_faults.noProgram) m_store.Write(page * kDataFlashPageSize, m_buffer.data(), m_buffer.size());
    StartBusy(m_timing.pageProgramUs);
  }

  std::array<uint8_t, kDataFlashPageSize> m_buffer{};
};

}  // namespace

std::unique_ptr<SpiFlash> MakeNorFlash(uint8_t isp, std::array<uint8_t, 3> id, const FlashTiming& timing,
                                       ViolationSink& sink, const std::filesystem::path& file) {
  return std::make_unique<NorFlash>(isp, id, timing, sink, kNorFlashSize, file);
}

std::unique_ptr<SpiFlash> MakeDataFlash(uint8_t isp, std::array<uint8_t, 3> id, const FlashTiming& timing,
                                        ViolationSink& sink, const std::filesystem::path& file) {
  return std::make_unique<DataFlash>(isp, id, timing, sink, size_t{kDataFlashPages} * kDataFlashPageSize, file);
}

}  // namespace kvrxsim
