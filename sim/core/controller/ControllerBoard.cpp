/*
 * Keeps a simulated controller board in step with a clock that is consulted on demand. Calls that
 * read or change the board take the mutex, move the thermal state on by the time since the last
 * such call, and then use DoPacket, DoRead, DoWrite or DoInputs of the concrete board. Advance
 * takes no lock itself, so its caller must hold the mutex. Since time is settled first, a new
 * register value or ambient acts from that moment on and not over the interval before it.
 */
#include "kvrxsim/ControllerBoard.h"

#include "ThermalModel.h"

namespace kvrxsim {

ControllerBoard::ControllerBoard(NowFn now) : m_now(std::move(now)) { m_lastMs = m_now ? m_now() : 0; }

ControllerBoard::~ControllerBoard() = default;

void ControllerBoard::Advance() {
  const uint64_t now = m_now ? m_now() : m_lastMs;
  // A clock that went back (hooks exchanged) restarts the interval.
  const uint64_t dt = now > m_lastMs ? now - m_lastMs : 0;
  m_lastMs = now;
  // m_lastMs has already moved on, so time spent on hold is dropped and not made up later.
  if (m_hold || dt == 0) return;
  thermal::Advance(m_state, DoInputs(), m_ambientC, dt);
}

std::optional<std::vector<uint8_t>> ControllerBoard::ProcessPacket(const uint8_t* data, size_t length,
                                                                   bool& recognised) {
  std::lock_guard<std::mutex> guard(m_mutex);
  Advance();
  std::optional<std::vector<uint8_t>> reply;
  recognised = data != nullptr && length > 0 && DoPacket(data, length, reply);
  // A packet with a reply counts as a read and one without as a write; an unrecognised packet
  // changes neither count.
  if (recognised) ++(reply ? m_reads : m_writes);
  return recognised ? reply : std::nullopt;
}

uint32_t ControllerBoard::Register(uint32_t reg) {
  std::lock_guard<std::mutex> guard(m_mutex);
  Advance();
  return DoRead(reg);
}

void ControllerBoard::SetRegister(uint32_t reg, uint32_t value) {
  std::lock_guard<std::mutex> guard(m_mutex);
  Advance();
  DoWrite(reg, value, false);
}

ThermalReading ControllerBoard::Reading() {
  std::lock_guard<std::mutex> guard(m_mutex);
  Advance();
  const ThermalInputs in = DoInputs();
  ThermalReading r;
  r.coolerC = m_state.coolerC;
  r.baseC = m_state.baseC;
  r.dutyPercent = m_state.dutyPercent;
  r.setPointC = in.setPointC;
  r.fanOn = in.fanOn;
  r.fanPercent = in.fanPercent;
  r.heaterPercent = in.heaterPercent;
  r.overrideOn = in.overrideOn;
  r.overridePercent = in.overridePercent;
  return r;
}

void ControllerBoard::SetAmbient(double celsius) {
  std::lock_guard<std::mutex> guard(m_mutex);
  Advance();
  m_ambientC = celsius;
}

void ControllerBoard::SetHold(bool hold) {
  std::lock_guard<std::mutex> guard(m_mutex);
  // Must come before the flag changes: on release this call still sees the hold and discards the
  // held interval.
  Advance();
  m_hold = hold;
}

uint32_t ControllerBoard::ReadPackets() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_reads;
}

uint32_t ControllerBoard::WritePackets() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_writes;
}

}  // namespace kvrxsim
