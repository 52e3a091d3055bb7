// A camera on a fibre channel of a simulated PCIe host card: the camera core
// behind its link, reached by the host only through the card's mailbox and
// DMA. Entries "fibre:model[:serial]" with ",card=N" (default 0) and
// ",channel=top|bottom" (default the card's free channel, TOP first);
// ",lanes=down" shows the camera present with its lanes down, and
// ",camera=none" puts the card on the bus without a camera on any channel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>

#include "kvrxsim/SimDevice.h"
#include "kvrxsim/SimPcieCard.h"

namespace kvrxsim {

class SimFibreCamera final : public SimDevice {
 public:
  SimFibreCamera(uint32_t id, const DeviceConfig& config, const ModelInfo& model,
                 const std::filesystem::path& stateFolder, std::shared_ptr<SimPcieCard> card, bool onChannel,
                 FibreChannel channel);
  ~SimFibreCamera() override;

  const std::shared_ptr<SimPcieCard>& Card() const { return m_card; }
  // False for a camera=none entry.
  bool OnChannel() const { return m_onChannel; }
  FibreChannel Channel() const { return m_channel; }

 private:
  const std::shared_ptr<SimPcieCard> m_card;
  const bool m_onChannel;
  const FibreChannel m_channel;
};

// The fibre front end of one bus: its cards by number, made by the first entry
// that names one.
FrontEndFactory MakeFibreFrontEnd();

}  // namespace kvrxsim
