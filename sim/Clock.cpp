#include "kvrxsim/Clock.h"

#include <chrono>
#include <memory>

namespace kvrxsim {
namespace {

uint64_t DefaultNow() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

bool DefaultWait(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
                 const std::function<bool()>& pred) {
  return cv.wait_for(lock, std::chrono::milliseconds(ms), pred);
}

struct HookState {
  std::mutex mutex;
  std::shared_ptr<const ClockHooks> hooks;
};

HookState& State() {
  // Leaked on purpose: devices may still wait during static destruction.
  static HookState* state = new HookState;
  return *state;
}

std::shared_ptr<const ClockHooks> Current() {
  HookState& s = State();
  std::lock_guard<std::mutex> guard(s.mutex);
  return s.hooks;
}

}  // namespace

void SetClockHooks(ClockHooks hooks) {
  auto installed = std::make_shared<const ClockHooks>(std::move(hooks));
  HookState& s = State();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.hooks = std::move(installed);
}

void ResetClockHooks() {
  HookState& s = State();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.hooks.reset();
}

uint64_t NowMs() {
  const auto hooks = Current();
  return hooks && hooks->nowMs ? hooks->nowMs() : DefaultNow();
}

uint64_t NowUs() {
  const auto hooks = Current();
  if (hooks && hooks->nowUs) return hooks->nowUs();
  if (hooks && hooks->nowMs) return hooks->nowMs() * 1000;
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

bool WaitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint32_t ms,
             const std::function<bool()>& pred) {
  const auto hooks = Current();
  if (hooks && hooks->waitFor) return hooks->waitFor(cv, lock, ms, pred);
  return DefaultWait(cv, lock, ms, pred);
}

}  // namespace kvrxsim
