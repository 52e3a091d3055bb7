// The STM32 boot loader of a camera's controller, in its I2C form: frames in
// (the protocol bytes after the bus address), reply bytes out, one queue of
// pending output. Its flash is 32 pages of 2 KB from 0x08000000, erased to
// 0xFF; page 31 holds the camera's configuration image. Front ends own the
// locking: the loader itself is not thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

namespace kvrxsim {

class PersistentStore;

class Stm32BootLoader {
 public:
  static constexpr uint32_t kFlashBase = 0x08000000u;
  static constexpr uint32_t kPageSize = 2048;
  static constexpr uint32_t kPages = 32;
  static constexpr uint32_t kFlashSize = kPageSize * kPages;
  static constexpr uint8_t kAck = 0x79;
  static constexpr uint8_t kNack = 0x1F;

  // Command stages a refusal can be armed on.
  enum class Stage : uint8_t { Command, Address, Length, Data, Final };

  // file empty: memory only (kept as the file otherwise). configPage: the
  // factory content of page 31.
  Stm32BootLoader(uint8_t version, uint16_t productId, std::vector<uint8_t> configPage,
                  const std::filesystem::path& file);
  ~Stm32BootLoader();

  bool Active() const { return m_active; }
  void Enter();
  // One frame from the host; it queues the loader's answer.
  void Frame(const uint8_t* data, size_t length);
  // The next length bytes of output; past what is pending, refusals. Fewer
  // bytes only while a short read is armed.
  std::vector<uint8_t> Take(size_t length);

  // Faults: the next command of this code refuses at that stage; the next
  // count acknowledge or data bytes are lost (the host reads refusals).
  void RefuseAt(uint8_t command, Stage stage);
  void LoseReplies(uint32_t count) { m_lose = count; }
  // Fault: after `after` whole reads, one Take answers only `bytes` bytes (a
  // short reply).
  void ShortenRead(uint32_t after, uint32_t bytes) {
    m_shortAfter = after;
    m_shortRead = bytes;
  }

  std::vector<uint8_t> Flash(uint32_t offset, uint32_t length) const;
  void SetFlash(uint32_t offset, const std::vector<uint8_t>& bytes);
  // Every frame received, in order, and the pages erased.
  const std::vector<std::vector<uint8_t>>& Frames() const { return m_frames; }
  const std::vector<uint32_t>& ErasedPages() const { return m_erased; }
  void ClearTrace();

 private:
  enum class State : uint8_t { Idle, Address, ReadLength, WriteData, EraseCount, ErasePage, GoAddress };
  void Push(uint8_t byte);
  bool Refuse(Stage stage);
  bool Answer(bool ok, Stage stage);
  static bool AddressOk(const uint8_t* p, size_t n, uint32_t* address);

  uint8_t m_version;
  uint16_t m_productId;
  std::unique_ptr<PersistentStore> m_flash;
  bool m_active = false;
  State m_state = State::Idle;
  uint8_t m_command = 0;
  uint32_t m_address = 0;
  std::deque<uint8_t> m_out;
  uint8_t m_refuseCommand = 0;
  Stage m_refuseStage = Stage::Command;
  bool m_refuseArmed = false;
  uint32_t m_lose = 0;
  uint32_t m_shortAfter = 0;
  std::optional<uint32_t> m_shortRead;
  std::vector<std::vector<uint8_t>> m_frames;
  std::vector<uint32_t> m_erased;
};

}  // namespace kvrxsim
