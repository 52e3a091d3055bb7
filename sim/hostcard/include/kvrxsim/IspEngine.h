// One ISP engine of the host card (register block at base 0 or 0x1000) and the
// SPI NOR flash behind it: 16 MiB, 64 KiB sectors, 256-byte pages, write
// enable required before a program or an erase, erase to 0xFF, programming
// that can only clear bits and wraps inside its page, and busy times during
// which the flag status shows not ready. A new flash holds its FPGA's
// identification text at 0xFF0000.
//
// Engine registers (offsets from the base): 0xE0 control (1 enable, 0
// disable, 4 reset, (count << 8) | 3 a transaction of count bytes; reads give
// the last value written), 0xE4 transmit word, 0xE8 receive word (first byte
// most significant), 0xEC status (bit 0 the transaction is complete), 0xD0 and
// 0xD4 receive levels.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace kvrxsim {

class PersistentStore;

class IspEngine {
 public:
  static constexpr uint32_t kFlashBytes = 0x1000000;
  static constexpr uint32_t kSectorBytes = 0x10000;
  static constexpr uint32_t kPageBytes = 256;
  static constexpr uint32_t kIdTextAddress = 0xFF0000;

  // file empty: memory only. device 0 is the fibre FPGA's flash, 1 the PCIe FPGA's.
  IspEngine(uint32_t device, const std::filesystem::path& file);
  ~IspEngine();
  IspEngine(const IspEngine&) = delete;
  IspEngine& operator=(const IspEngine&) = delete;

  // offset is relative to the engine's base; false for an offset it has not.
  static bool Owns(uint32_t offset);
  uint32_t Read(uint32_t offset);
  void Write(uint32_t offset, uint32_t value);

  // Test access.
  std::vector<uint8_t> FlashBytes(uint32_t address, uint32_t length) const;
  void SetFlashBytes(uint32_t address, const std::vector<uint8_t>& bytes);
  bool WriteEnabled() const { return m_writeEnable; }
  std::array<uint8_t, 3> JedecId() const;
  // Programs and erases the flash ignored (no write enable, or busy).
  uint32_t IgnoredWrites() const { return m_ignoredWrites; }
  // The byte count of the last transaction and the bytes it clocked out.
  const std::vector<uint8_t>& LastTransaction() const { return m_lastMosi; }
  // Busy times of the flash after a program and an erase, and of the engine
  // before a transaction completes (clock milliseconds; default 0).
  void SetTimings(uint32_t programMs, uint32_t eraseMs, uint32_t transactionMs);
  // A page program's busy time in microseconds, finer than SetTimings gives.
  void SetPageProgramUs(uint32_t programUs) { m_programUs = programUs; }
  // The engine never completes a transaction; the flash stays busy; the
  // flash accepts programs and erases that change nothing.
  void SetEngineStuck(bool stuck) { m_engineStuck = stuck; }
  void SetFlashStuckBusy(bool stuck) { m_flashStuck = stuck; }
  void SetWritesLost(bool lost) { m_writesLost = lost; }

 private:
  // A transaction clocks at most this many bytes: the opcode, 3 address bytes
  // and the 263 bytes of the longest read, in whole words.
  static constexpr uint32_t kMaxTransactionBytes = 268;

  void Transaction(uint32_t count);
  void Clock(const uint8_t* mosi, uint8_t* miso, uint32_t count);
  bool Busy() const;
  uint8_t StatusByte() const;
  uint8_t FlagStatusByte() const;

  const uint32_t m_device;
  std::unique_ptr<PersistentStore> m_flash;
  uint32_t m_control = 0;
  std::vector<uint8_t> m_tx;
  // The bytes clocked in by the last transaction, read from m_rxAt on; fixed
  // buffers, as the flash is programmed a page per few transactions.
  std::array<uint8_t, kMaxTransactionBytes> m_rx{};
  uint32_t m_rxCount = 0;
  uint32_t m_rxAt = 0;
  uint64_t m_completeAtMs = 0;
  bool m_complete = false;
  bool m_writeEnable = false;
  uint64_t m_busyUntilUs = 0;
  uint8_t m_flagErrors = 0;
  uint32_t m_ignoredWrites = 0;
  std::vector<uint8_t> m_lastMosi;
  uint64_t m_programUs = 0;
  uint64_t m_eraseUs = 0;
  uint32_t m_transactionMs = 0;
  bool m_engineStuck = false;
  bool m_flashStuck = false;
  bool m_writesLost = false;
};

}  // namespace kvrxsim
