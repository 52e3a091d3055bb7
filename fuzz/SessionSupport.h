// What the targets that drive whole camera sessions share: the simulated
// cameras' exchange records kept off, the opened camera powered on again
// after each run, and the waits on a virtual clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "Clock.h"
#include "KvrxPrompt.h"
#include "kavrixcore.h"
#include "kvrxsim/SimBus.h"

namespace kvrxfuzz {

// The simulated cameras keep a record of every exchange for tests that pin
// them. Nothing here reads it, and kept it would grow by each session's
// exchanges (and make every run look like a leak to libFuzzer). A camera
// that reboots comes back as a new device, recording again.
inline void StopPacketTraces() {
  for (const auto& device : kvrxsim::SimBus::Instance().Devices()) {
    device->Trace().SetEnabled(false);
    device->Trace().Clear();
  }
}

// Every run meets its camera as it powers on: an edited reply may have left
// it capturing (its frames would be packed in the background through the
// runs after, which then would depend on what ran before them), in its boot
// loader or with a flash busy. Only the opened camera heard commands; the
// others are as they started.
inline void PowerOn(const device_info_t& camera) {
  const std::wstring_view serial(camera.cSerialNo);
  for (const auto& device : kvrxsim::SimBus::Instance().Devices()) {
    if (std::equal(serial.begin(), serial.end(), device->Core().Serial().begin(), device->Core().Serial().end())) {
      device->Core().Restart();
    }
  }
  StopPacketTraces();
}

// Boxes of the engineering library are answered at once, without a word, and
// waits for replies that an edit withheld pass on a virtual clock. The
// simulated cameras answer as they are asked, on the asking thread, so a
// sleep need not give them real time to keep pace, nor a turn of the core.
inline void StartQuietSessions() {
  kvrx::SetPromptHandler([](const kvrx::PromptRequest& r) { return kvrx::SafeAnswer(r.buttons); });
  static kvrx::VirtualClock s_Clock;
  s_Clock.SetRealSleepPause(std::chrono::microseconds(0));
  s_Clock.SetRealTurns(false);
  if (!std::getenv("KVRX_FUZZ_REAL_CLOCK")) kvrx::SetClock(&s_Clock);
}

}  // namespace kvrxfuzz
