/*
 * Plays the device side of the STM32 boot-loader protocol over a flash image. Frame takes one host
 * write, moves the state machine and queues the answer bytes, which Take then hands out. Enter
 * activates it and an accepted Go ends it. The command and address of earlier frames stay in
 * m_command and m_address for the frames that follow. Armed refusals, lost bytes and short reads
 * let a caller disturb this exchange at a chosen point.
 */
#include "kvrxsim/Stm32BootLoader.h"

#include <algorithm>

#include "PersistentStore.h"

namespace kvrxsim {

namespace {

constexpr uint8_t kGetVersion = 0x01, kGetId = 0x02, kReadMemory = 0x11, kGo = 0x21, kWriteMemory = 0x31,
                  kExtendedErase = 0x44;

}  // namespace

Stm32BootLoader::Stm32BootLoader(uint8_t version, uint16_t productId, std::vector<uint8_t> configPage,
                                 const std::filesystem::path& file)
    : m_version(version), m_productId(productId) {
  std::vector<uint8_t> initial(kFlashSize, 0xFF);
  // A longer page is cut, a shorter one leaves the rest erased; it lands in the last page of the
  // flash.
  configPage.resize(std::min<size_t>(configPage.size(), kPageSize));
  std::copy(configPage.begin(), configPage.end(), initial.begin() + (kPages - 1) * kPageSize);
  m_flash = std::make_unique<PersistentStore>(kFlashSize, 0xFF, std::move(initial), file);
}

Stm32BootLoader::~Stm32BootLoader() = default;

void Stm32BootLoader::Enter() {
  m_active = true;
  m_state = State::Idle;
  m_out.clear();
}

void Stm32BootLoader::Push(uint8_t byte) {
  // A lost byte is not queued at all, so the bytes after it move up one place.
  if (m_lose > 0) {
    --m_lose;
    return;
  }
  m_out.push_back(byte);
}

// Fires once, on the armed command and stage, and then disarms; until that point is reached it
// stays armed.
bool Stm32BootLoader::Refuse(Stage stage) {
  if (!m_refuseArmed || m_refuseCommand != m_command || m_refuseStage != stage) return false;
  m_refuseArmed = false;
  return true;
}

bool Stm32BootLoader::Answer(bool ok, Stage stage) {
  // Refuse is asked last, so a frame that is wrong in itself does not use up an armed refusal.
  const bool accepted = ok && !Refuse(stage);
  Push(accepted ? kAck : kNack);
  return accepted;
}

// Four big-endian address bytes and their XOR: 08 00 10 00 needs the check byte 18. The address is
// stored even when it is out of range, so it may be used only after a true result.
bool Stm32BootLoader::AddressOk(const uint8_t* p, size_t n, uint32_t* address) {
  if (n != 5 || (p[0] ^ p[1] ^ p[2] ^ p[3]) != p[4]) return false;
  *address =
      static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
  return *address >= kFlashBase && *address - kFlashBase < kFlashSize;
}

void Stm32BootLoader::Frame(const uint8_t* p, size_t n) {
  m_frames.emplace_back(p, p + n);
  if (!m_active) return;  // the application ignores the boot-loader address
  const State state = m_state;
  // Falling back to Idle first means that a refused or malformed frame ends the command; only
  // accepted steps below choose another state.
  m_state = State::Idle;
  switch (state) {
    case State::Idle: {
      m_out.clear();  // what the host did not fetch of an earlier command is gone
      m_command = n >= 1 ? p[0] : 0;
      const bool known = m_command == kGetVersion || m_command == kGetId || m_command == kReadMemory ||
                         m_command == kGo || m_command == kWriteMemory || m_command == kExtendedErase;
      // A command travels with its complement, so 0x11 must be followed by 0xEE.
      if (!Answer(n == 2 && p[1] == (p[0] ^ 0xFF) && known, Stage::Command)) return;
      if (m_command == kGetVersion) {
        Push(m_version);
        Answer(true, Stage::Final);
      } else if (m_command == kGetId) {
        // The number of id bytes less one, as two follow.
        Push(0x01);
        Push(static_cast<uint8_t>(m_productId >> 8));
        Push(static_cast<uint8_t>(m_productId));
        Answer(true, Stage::Final);
      } else if (m_command == kReadMemory || m_command == kWriteMemory) {
        m_state = State::Address;
      } else if (m_command == kExtendedErase) {
        m_state = State::EraseCount;
      } else {
        m_state = State::GoAddress;
      }
      return;
    }
    case State::Address: {
      if (Answer(AddressOk(p, n, &m_address), Stage::Address))
        m_state = m_command == kReadMemory ? State::ReadLength : State::WriteData;
      return;
    }
    case State::ReadLength: {
      // The host sends the count less one: 0xFF asks for 256 bytes.
      const uint32_t count = n == 2 ? p[0] + 1u : 0;
      const bool ok = n == 2 && p[1] == (p[0] ^ 0xFF) && m_address - kFlashBase + count <= kFlashSize;
      if (!Answer(ok, Stage::Length)) return;
      // This refusal comes after the length was acknowledged, so the host finds a NACK where data
      // should start.
      if (Refuse(Stage::Data)) {
        Push(kNack);
        return;
      }
      for (uint8_t byte : m_flash->Read(m_address - kFlashBase, count)) Push(byte);
      return;
    }
    case State::WriteData: {
      const uint32_t count = n >= 1 ? p[0] + 1u : 0;
      // A frame is the count byte, the data and a checksum: four data bytes make p[0] 3 and n 6.
      bool ok = n >= 3 && n == count + 2 && m_address - kFlashBase + count <= kFlashSize;
      if (ok) {
        uint8_t sum = 0;
        // The XOR covers the count byte and the data, but not the checksum itself.
        for (size_t i = 0; i + 1 < n; ++i) sum ^= p[i];
        ok = sum == p[n - 1];
      }
      const uint32_t offset = m_address - kFlashBase;
      if (ok) {
        // Flash bits only clear: a write over bytes not erased is refused.
        const auto old = m_flash->Read(offset, count);
        ok = std::all_of(old.begin(), old.end(), [](uint8_t b) { return b == 0xFF; });
      }
      // Asked after the other checks; a refused write leaves the flash untouched.
      if (ok && Refuse(Stage::Final))
        ok = false;
      else if (ok)
        m_flash->Write(offset, p + 1, count);
      Push(ok ? kAck : kNack);
      return;
    }
    case State::EraseCount: {
      const bool ok = n == 3 && p[0] == 0 && p[1] == 0 && p[2] == 0;  // one page
      if (Answer(ok, Stage::Address)) m_state = State::ErasePage;
      return;
    }
    case State::ErasePage: {
      // A frame of the wrong length gets kPages, which is one past the last page and fails the
      // check below.
      const uint32_t page = n == 3 ? (static_cast<uint32_t>(p[0]) << 8 | p[1]) : kPages;
      bool ok = n == 3 && (p[0] ^ p[1]) == p[2] && page < kPages;
      if (ok && Refuse(Stage::Final)) ok = false;
      if (ok) {
        const std::vector<uint8_t> erased(kPageSize, 0xFF);
        m_flash->Write(page * kPageSize, erased.data(), erased.size());
        m_erased.push_back(page);
      }
      Push(ok ? kAck : kNack);
      return;
    }
    case State::GoAddress: {
      uint32_t address = 0;
      const bool ok = AddressOk(p, n, &address) && address == kFlashBase;
      // Once inactive, later frames are still recorded but get no answer until Enter.
      if (Answer(ok, Stage::Address)) m_active = false;
      return;
    }
  }
}

std::vector<uint8_t> Stm32BootLoader::Take(size_t length) {
  // Lets m_shortAfter calls pass at full length, then cuts one and disarms.
  if (m_shortRead && m_shortAfter > 0) {
    --m_shortAfter;
  } else if (m_shortRead) {
    length = std::min<size_t>(length, *m_shortRead);
    m_shortRead.reset();
  }
  // Places with no queued byte stay NACK, so a host that reads too much gets those and not an
  // error.
  std::vector<uint8_t> out(length, kNack);
  for (size_t i = 0; i < length && !m_out.empty(); ++i) {
    out[i] = m_out.front();
    m_out.pop_front();
  }
  return out;
}

void Stm32BootLoader::RefuseAt(uint8_t command, Stage stage) {
  m_refuseArmed = true;
  m_refuseCommand = command;
  m_refuseStage = stage;
}

std::vector<uint8_t> Stm32BootLoader::Flash(uint32_t offset, uint32_t length) const {
  return m_flash->Read(offset, length);
}

// Writes straight to the store, without the check for erased bytes that a host write must pass.
void Stm32BootLoader::SetFlash(uint32_t offset, const std::vector<uint8_t>& bytes) {
  m_flash->Write(offset, bytes.data(), bytes.size());
}

void Stm32BootLoader::ClearTrace() {
  m_frames.clear();
  m_erased.clear();
}

}  // namespace kvrxsim
