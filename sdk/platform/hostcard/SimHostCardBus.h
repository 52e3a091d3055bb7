// The simulated backend of the host-card layer: the cards of a kvrxsim::SimBus.
// Constructing one routes the simulator's time through kvrx::Clock(), so a
// virtual test clock drives the simulated card's waits too.
#pragma once

#include "hostcard/IHostCardBus.h"

namespace kvrxsim {
class SimBus;
}

namespace kvrx::hostcard {

class SimHostCardBus final : public IHostCardBus {
 public:
  explicit SimHostCardBus(kvrxsim::SimBus& bus);
  SimHostCardBus(const SimHostCardBus&) = delete;
  SimHostCardBus& operator=(const SimHostCardBus&) = delete;

  int Enumerate(std::vector<std::wstring>* pPaths) override;
  int Open(std::wstring_view devicePath, std::unique_ptr<IHostCardDevice>* pDevice) override;

 private:
  kvrxsim::SimBus& m_Bus;
};

}  // namespace kvrx::hostcard
