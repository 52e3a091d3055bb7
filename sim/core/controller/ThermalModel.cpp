#include "ThermalModel.h"

#include <algorithm>
#include <cmath>

namespace kvrxsim::thermal {
namespace {

constexpr double kMaxDeltaC = 45.0;       // full duty, fan at full speed
constexpr double kNoFanShare = 0.3;       // share of the capacity without the fan
constexpr double kBaseRiseFanC = 6.0;     // base-plate rise at full duty, fan on
constexpr double kBaseRiseNoFanC = 15.0;  // the same without the fan
constexpr double kHeaterLoadC = 10.0;     // heater at 100 % against an idle cooler
constexpr double kCoolerTauMs = 20000.0;
constexpr double kBaseTauMs = 60000.0;
constexpr uint64_t kStepMs = 1000;
constexpr uint64_t kMaxSteps = 600;

double Clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

void Step(State& s, const Inputs& in, double ambientC, double dtMs) {
  const double capacity = CoolingCapacity(in);
  const double heaterLoad = Clamp01(in.heaterPercent / 100.0) * kHeaterLoadC;
  double duty = 0;
  if (in.overrideOn) {
    duty = Clamp01(in.overridePercent / 100.0);
  } else if (in.regulate) {
    // The loop asks for whatever duty holds the set point, within 0..100 %.
    duty = Clamp01((s.baseC + heaterLoad - in.setPointC) / capacity);
  }
  const double rise = in.fanOn ? kBaseRiseFanC : kBaseRiseNoFanC;
  const double baseTarget = ambientC + duty * rise;
  const double coolerTarget = s.baseC + heaterLoad - duty * capacity;
  s.coolerC += (coolerTarget - s.coolerC) * (1.0 - std::exp(-dtMs / kCoolerTauMs));
  s.baseC += (baseTarget - s.baseC) * (1.0 - std::exp(-dtMs / kBaseTauMs));
  s.dutyPercent = duty * 100.0;
}

}  // namespace

double CoolingCapacity(const Inputs& in) {
  if (!in.fanOn) return kMaxDeltaC * kNoFanShare;
  return kMaxDeltaC * (0.4 + 0.6 * Clamp01(in.fanPercent / 100.0));
}

void Advance(State& state, const Inputs& in, double ambientC, uint64_t dtMs) {
  if (dtMs == 0) return;
  // Whole-second steps, coarser ones for long gaps: each step is an exact
  // exponential lag, so a long step only loses detail, never stability.
  const uint64_t steps = std::clamp<uint64_t>((dtMs + kStepMs - 1) / kStepMs, 1, kMaxSteps);
  const double h = static_cast<double>(dtMs) / static_cast<double>(steps);
  for (uint64_t i = 0; i < steps; ++i) Step(state, in, ambientC, h);
}

}  // namespace kvrxsim::thermal
