// The physics behind the simulated controller: a Peltier cooler under a
// regulation loop, its base plate that carries the heat away through the fan,
// and a heater on the cold side. Two first-order lags; good enough for hosts
// that poll temperatures and watch them settle.
#pragma once

#include <cstdint>

#include "kvrxsim/ControllerBoard.h"

namespace kvrxsim::thermal {

using Inputs = ThermalInputs;
using State = ThermalState;

// Largest temperature difference the cooler holds across itself at full duty.
double CoolingCapacity(const Inputs& in);
// Moves the state forward by dtMs milliseconds.
void Advance(State& state, const Inputs& in, double ambientC, uint64_t dtMs);

}  // namespace kvrxsim::thermal
