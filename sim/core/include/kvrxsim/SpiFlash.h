// The configuration flashes behind the camera FPGA's SPI bridge: SPI NOR
// flashes of 256-byte pages and 64 KiB sectors, and DataFlash parts of
// 264-byte pages programmed through a buffer. Each takes one SPI transaction
// at a time: the bytes clocked out and, in the same count, the bytes clocked in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace kvrxsim {

class PersistentStore;

// What a careless host did to a flash; tests read the record.
struct FlashViolation {
  enum class Kind {
    ZeroToOne,      // a program that would turn a 0 bit into 1
    PageWrap,       // data bytes that wrapped inside their page
    WhileBusy,      // a program, erase or buffer write while the part was busy
    NoWriteEnable,  // a program or erase without write enable (NOR)
  };
  Kind kind;
  uint8_t isp;
  uint32_t address;
};

struct FlashTiming {
  uint32_t pageProgramUs = 0;  // one page program
  uint32_t sectorEraseMs = 0;  // one 64 KiB sector erase (a DataFlash page erase is in its program)
};

struct FlashFaults {
  bool stuckBusy = false;  // busy for ever once a program or erase has started
  bool noProgram = false;  // programs and erases complete but change nothing
};

class SpiFlash {
 public:
  virtual ~SpiFlash() = default;
  // One transaction of n bytes: tx clocked out, rx (n bytes) clocked in.
  virtual void Transact(const uint8_t* tx, size_t n, uint8_t* rx) = 0;
  // Test access, no traffic: bytes of the array from a linear address.
  virtual std::vector<uint8_t> Read(uint32_t address, size_t length) const = 0;
  virtual void Write(uint32_t address, const std::vector<uint8_t>& bytes) = 0;
  virtual size_t Size() const = 0;
  virtual void SetFaults(const FlashFaults& faults) = 0;
};

// Where a flash reports what the host did wrong (kept by its owner).
class ViolationSink {
 public:
  virtual ~ViolationSink() = default;
  virtual void Report(const FlashViolation& violation) = 0;
};

inline constexpr size_t kNorFlashSize = 16u << 20;
inline constexpr uint32_t kNorPageSize = 256;
inline constexpr uint32_t kNorSectorSize = 0x10000;
inline constexpr uint32_t kDataFlashPageSize = 264;
inline constexpr uint32_t kDataFlashPages = 32768;  // every page the 15-bit page field can name

// file empty: memory only.
std::unique_ptr<SpiFlash> MakeNorFlash(uint8_t isp, std::array<uint8_t, 3> id, const FlashTiming& timing,
                                       ViolationSink& sink, const std::filesystem::path& file);
std::unique_ptr<SpiFlash> MakeDataFlash(uint8_t isp, std::array<uint8_t, 3> id, const FlashTiming& timing,
                                        ViolationSink& sink, const std::filesystem::path& file);

}  // namespace kvrxsim
