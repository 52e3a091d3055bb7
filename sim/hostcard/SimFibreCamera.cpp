/*
 * Builds simulated fibre cameras and seats each on a channel of a simulated host card that several
 * cameras can share. The factory from MakeFibreFrontEnd keeps a table of cards by index, finds or
 * creates the card, applies the options to it, picks a channel and attaches the camera. Cameras
 * own their card, while the table holds them only weakly, so it does not keep them alive.
 */
#include "kvrxsim/SimFibreCamera.h"

#include <map>
#include <mutex>

#include "Wire.h"

namespace kvrxsim {
namespace {

// Channel numbers of the link as the packet trace records them: the mailbox
// out, the mailbox in and the DMA stream.
constexpr LinkChannels kFibreChannels{0x01, 0x81, 0x82};

std::string Option(const DeviceConfig& config, const char* key) {
  const auto it = config.options.find(key);
  return it == config.options.end() ? std::string() : it->second;
}

}  // namespace

SimFibreCamera::SimFibreCamera(uint32_t id, const DeviceConfig& config, const ModelInfo& model,
                               const std::filesystem::path& stateFolder, std::shared_ptr<SimPcieCard> card,
                               bool onChannel, FibreChannel channel)
    : SimDevice(id, DeviceKind::Fibre, config, model, stateFolder, kFibreChannels),
      m_card(std::move(card)),
      m_onChannel(onChannel),
      m_channel(channel) {}

// Unplugs here, while m_card and the other members of this class still exist.
SimFibreCamera::~SimFibreCamera() { Unplug(); }

FrontEndFactory MakeFibreFrontEnd() {
  struct Slot {
    std::shared_ptr<SimPcieCard> card;
    std::vector<std::weak_ptr<SimDevice>> entries;
  };
  struct Cards {
    std::mutex mutex;
    std::map<uint32_t, Slot> byIndex;
  };
  // Shared by pointer, so copies of the returned factory work on the same table.
  auto cards = std::make_shared<Cards>();
  return [cards](const FrontEndArgs& args, std::string* reason) -> std::shared_ptr<SimDevice> {
    auto refuse = [&](const std::string& why) -> std::shared_ptr<SimDevice> {
      if (reason != nullptr) *reason = why;
      return nullptr;
    };
    if (args.model == nullptr) return refuse("no camera model \"" + args.config.model + "\"");
    const uint32_t index = wire::ParseNumber(Option(args.config, "card"), 15).value_or(0);
    std::shared_ptr<SimPcieCard> card;
    {
      std::lock_guard<std::mutex> guard(cards->mutex);
      auto& slot = cards->byIndex[index];
      // Expired and unplugged entries must go before the test for an empty slot, or a card would
      // outlast its last camera.
      std::erase_if(slot.entries, [](const std::weak_ptr<SimDevice>& e) {
        const auto d = e.lock();
        return !d || !d->IsPlugged();
      });
      // A card goes with its last entry or when removed; an entry naming it
      // again brings a new one, at power-up (its flashes kept in the state folder).
      if (!slot.card || slot.card->IsRemoved() || slot.entries.empty()) {
        const auto folder = args.stateFolder.empty()
                                ? std::filesystem::path()
                                : args.stateFolder.parent_path() / ("hostcard-" + std::to_string(index));
        slot.card = std::make_shared<SimPcieCard>(index, folder);
      }
      // This copy keeps the card alive after the lock is released, even if the slot gets a new
      // one.
      card = slot.card;
    }
    // The card is shared, so options of a second camera also change the card under the first.
    card->ApplyOptions(args.config);
    // With camera=none the entry takes no channel but still counts as a user of the card.
    const bool onChannel = Option(args.config, "camera") != "none";
    FibreChannel channel = FibreChannel::Top;
    const std::string named = Option(args.config, "channel");
    bool rebooted = false;
    for (FibreChannel c : {FibreChannel::Top, FibreChannel::Bottom}) {
      // A camera back from a reboot takes its own place again.
      const auto present = card->Camera(c);
      if (named.empty() && present && present->Core().Serial() == args.config.serial) {
        channel = c;
        rebooted = true;
      }
    }
    // A name other than "bottom" leaves the choice at Top. A rebooted camera skips FreeChannel,
    // which could pass over its old place as occupied and give it the other channel.
    if (named == "bottom") {
      channel = FibreChannel::Bottom;
    } else if (named.empty() && onChannel && !rebooted && !card->FreeChannel(&channel)) {
      return refuse("host card " + std::to_string(index) + " has no free channel");
    }
    auto camera =
        std::make_shared<SimFibreCamera>(args.id, args.config, *args.model, args.stateFolder, card, onChannel, channel);
    // Attach checks the channel again under the card's lock, so one taken since FreeChannel, or
    // named but occupied, is refused here.
    if (onChannel && !card->Attach(channel, camera, Option(args.config, "lanes") != "down")) {
      return refuse("the " + std::string(channel == FibreChannel::Top ? "TOP" : "BOTTOM") + " channel of host card " +
                    std::to_string(index) + " is taken");
    }
    std::lock_guard<std::mutex> guard(cards->mutex);
    // Registered only after attaching, so a refused camera leaves no entry behind.
    cards->byIndex[index].entries.push_back(camera);
    return camera;
  };
}

}  // namespace kvrxsim
