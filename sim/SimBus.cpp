/*
 * Plays the bus that simulated devices are plugged into: it builds them from configurations, gives
 * them ids, and tells subscribers when they arrive or leave. Plug, Unplug, Reconnect and Clear
 * change the device list under m_mutex and then send events after releasing it. That order matters
 * because the mutex is not recursive and a hook may call back into the bus. Devices are shared
 * pointers, so one that a caller still holds outlives its removal from the list.
 */
#include "kvrxsim/SimBus.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "kvrxsim/Models.h"
#include "kvrxsim/SimFibreCamera.h"

namespace kvrxsim {

SimBus& SimBus::Instance() {
  // Leaked on purpose: host objects may still talk to a device while the
  // process ends.
  static SimBus* bus = new SimBus;
  return *bus;
}

SimBus::SimBus() {
  for (auto& [kind, factory] : BuiltInFrontEnds()) m_frontEnds[kind] = std::move(factory);
}

SimBus::~SimBus() { Clear(); }

// Must be called without m_mutex held, since it takes the mutex to copy the hook. The hook itself
// runs unlocked and may use the bus.
void SimBus::Log(const std::string& line) const {
  LogHook hook;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    hook = m_logHook;
  }
  if (hook) {
    hook(line);
  } else {
    std::fprintf(stderr, "kvrxsim: %s\n", line.c_str());
  }
}

void SimBus::SetLogHook(LogHook hook) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_logHook = std::move(hook);
}

// Tokens count upwards and are not reused, so a stale token cannot remove someone else's hook.
uint64_t SimBus::Subscribe(EventHook hook) {
  std::lock_guard<std::mutex> guard(m_mutex);
  const uint64_t token = m_nextToken++;
  m_subscribers.emplace_back(token, std::move(hook));
  return token;
}

// An unknown token is ignored. A Notify already under way works on its own copy of the list, so
// the hook can still run after this returns.
void SimBus::Unsubscribe(uint64_t token) {
  std::lock_guard<std::mutex> guard(m_mutex);
  std::erase_if(m_subscribers, [token](const auto& s) { return s.first == token; });
}

void SimBus::Notify(const BusEvent& event) const {
  std::vector<EventHook> hooks;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (const auto& s : m_subscribers) hooks.push_back(s.second);
  }
  for (const auto& hook : hooks) {
    if (hook) hook(event);
  }
}

// Acts once per bus: the flag is set before the variables are read, so a later call returns 0 even
// if the first found no list.
size_t SimBus::LoadFromEnvironment() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_environmentLoaded) return 0;
    m_environmentLoaded = true;
  }
  const char* list = std::getenv("KVRX_SIMULATION");
  const char* state = std::getenv("KVRX_SIMULATION_STATE");
  if (list == nullptr || *list == '\0') return 0;
  return LoadFromList(list, state != nullptr ? std::filesystem::path(state) : std::filesystem::path());
}

size_t SimBus::LoadFromList(std::string_view list, const std::filesystem::path& stateFolder) {
  // Set before the first Plug, because each device takes its folder from it while being built.
  SetStateFolder(stateFolder);
  const auto configs = ParseSimulationList(list, [this](const std::string& line) { Log(line); });
  size_t plugged = 0;
  for (const auto& config : configs) {
    // Entries that are refused have been logged by Plug and are left out of the count.
    if (Plug(config) != 0) ++plugged;
  }
  return plugged;
}

void SimBus::SetStateFolder(const std::filesystem::path& folder) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_stateFolder = folder;
}

std::filesystem::path SimBus::StateFolder() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_stateFolder;
}

// The caller holds m_mutex, as the device list is read here without locking. It takes the lowest
// free number: with G400-0001 and G400-0003 plugged, the next is G400-0002.
std::string SimBus::NextDefaultSerial(const std::string& model) const {
  const ModelInfo* info = FindModel(model);
  const std::string prefix = info != nullptr ? std::string(info->serialPrefix) : "SIM-";
  for (unsigned n = 1;; ++n) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04u", n);
    const std::string candidate = prefix + digits;
    bool taken = false;
    for (const auto& d : m_devices) taken = taken || d->Core().Serial() == candidate;
    if (!taken) return candidate;
  }
}

// An empty factory removes the kind, after which Plug refuses devices of it.
void SimBus::SetFrontEnd(DeviceKind kind, FrontEndFactory factory) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (factory) {
    m_frontEnds[kind] = std::move(factory);
  } else {
    m_frontEnds.erase(kind);
  }
}

bool SimBus::HasFrontEnd(DeviceKind kind) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_frontEnds.count(kind) != 0;
}

// The caller holds m_mutex, so a factory must not call back into the bus. Returns nullptr without
// touching reason when the kind has no front end; reason itself may be null, as Reconnect passes
// it.
std::shared_ptr<SimDevice> SimBus::BuildLocked(uint32_t id, const DeviceConfig& config, const ModelInfo* model,
                                               std::string* reason) const {
  const auto frontEnd = m_frontEnds.find(config.kind);
  if (frontEnd == m_frontEnds.end()) return nullptr;
  const auto folder = m_stateFolder.empty() ? std::filesystem::path() : m_stateFolder / config.serial;
  return frontEnd->second(FrontEndArgs{id, config, model, folder}, reason);
}

// Returns the new id, or 0 when the device was refused, in which case the cause has been logged.
uint32_t SimBus::Plug(const DeviceConfig& config) {
  const std::string entry =
      std::string(KindName(config.kind)) + ":" + config.model + (config.serial.empty() ? "" : ":" + config.serial);
  const std::string reason = ValidateConfig(config);
  if (!reason.empty()) {
    Log("device \"" + entry + "\" not plugged: " + reason);
    return 0;
  }
  if (!HasFrontEnd(config.kind)) {
    Log("device \"" + entry + "\" accepted but not simulated yet: no " + std::string(KindName(config.kind)) +
        " front end so far");
    return 0;
  }
  std::shared_ptr<SimDevice> device;
  std::string refusal;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    DeviceConfig actual = config;
    if (actual.serial.empty()) actual.serial = NextDefaultSerial(actual.model);
    for (const auto& d : m_devices) {
      // State folders are named after the serial, so two devices with one serial would write the
      // same files.
      if (d->Core().Serial() == actual.serial) refusal = "serial " + actual.serial + " is already on the bus";
    }
    if (refusal.empty()) {
      const uint32_t id = m_nextId;
      device = BuildLocked(id, actual, FindModel(actual.model), &refusal);
      if (device) {
        // The id is used up only by a device that was built, so a refusal leaves no gap.
        ++m_nextId;
        device->SetRebootHook([this, id] { Reconnect(id); });
        m_devices.push_back(device);
      } else if (refusal.empty()) {
        // The front end was there at the check above but that lock was released in between, so it
        // may have been removed since.
        refusal = "its front end is gone";
      }
    }
  }
  if (!device) {
    Log("device \"" + entry + "\" not plugged: " + refusal);
    return 0;
  }
  Notify(BusEvent{BusEvent::Type::Arrived, device});
  return device->Id();
}

bool SimBus::Unplug(uint32_t id) {
  std::shared_ptr<SimDevice> device;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (auto it = m_devices.begin(); it != m_devices.end(); ++it) {
      if ((*it)->Id() == id) {
        device = *it;
        m_devices.erase(it);
        break;
      }
    }
  }
  if (!device) return false;
  // Called after the lock is released and the device has left the list, so a lookup from a hook no
  // longer finds it.
  device->Unplug();
  Notify(BusEvent{BusEvent::Type::Removed, device});
  return true;
}

// Replaces a device by a new one with a new id, as a camera that reboots drops off the bus and
// comes back. Returns 0, leaving the old device plugged, when the id is unknown or the new one
// cannot be built.
uint32_t SimBus::Reconnect(uint32_t id) {
  std::shared_ptr<SimDevice> old;
  std::shared_ptr<SimDevice> fresh;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = std::find_if(m_devices.begin(), m_devices.end(), [id](const auto& d) { return d->Id() == id; });
    if (it == m_devices.end()) return 0;
    old = *it;
    const uint32_t newId = m_nextId;
    fresh = BuildLocked(newId, old->Core().Config(), &old->Core().Model(), nullptr);
    if (!fresh) return 0;
    ++m_nextId;
    // Memory-only stores would be lost with the old device: carry them over.
    for (StoreId store : {StoreId::NvStorage, StoreId::Eeprom, StoreId::SerialDescriptor}) {
      // The bus mutex is held while each core takes its own, so code that holds a core's mutex
      // must not call into the bus.
      fresh->Core().WriteStore(store, 0, old->Core().ReadStore(store, 0, old->Core().StoreSize(store)));
    }
    // It starts from those stores, as the camera does after its reboot.
    fresh->Core().Restart();
    fresh->Core().SetFirmwareVersion(old->Core().FirmwareVersion());
    fresh->SetRebootHook([this, newId] { Reconnect(newId); });
    *it = fresh;
  }
  old->Unplug();
  Notify(BusEvent{BusEvent::Type::Removed, old});
  Notify(BusEvent{BusEvent::Type::Arrived, fresh});
  return fresh->Id();
}

void SimBus::Clear() {
  std::vector<std::shared_ptr<SimDevice>> removed;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    // Swapping empties the list in one step, so the devices can be unplugged and announced without
    // the lock.
    removed.swap(m_devices);
  }
  for (const auto& device : removed) {
    device->Unplug();
    Notify(BusEvent{BusEvent::Type::Removed, device});
  }
}

std::vector<std::shared_ptr<SimDevice>> SimBus::Devices() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_devices;
}

std::shared_ptr<SimDevice> SimBus::FindDevice(uint32_t id) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  for (const auto& d : m_devices) {
    if (d->Id() == id) return d;
  }
  return nullptr;
}

std::shared_ptr<SimDevice> SimBus::FindDevice(std::string_view path) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  for (const auto& d : m_devices) {
    if (d->Path() == path) return d;
  }
  return nullptr;
}

// Works on the copy that Devices returns, so no lock is held during the casts. Devices of other
// kinds are skipped.
std::vector<std::shared_ptr<SimUsbDevice>> SimBus::UsbDevices() const {
  std::vector<std::shared_ptr<SimUsbDevice>> usb;
  for (const auto& d : Devices()) {
    if (auto device = std::dynamic_pointer_cast<SimUsbDevice>(d)) usb.push_back(std::move(device));
  }
  return usb;
}

std::vector<std::shared_ptr<SimVqCamera>> SimBus::VqCameras() const {
  std::vector<std::shared_ptr<SimVqCamera>> vq;
  for (const auto& d : Devices()) {
    if (auto camera = std::dynamic_pointer_cast<SimVqCamera>(d)) vq.push_back(std::move(camera));
  }
  return vq;
}

// Gives nullptr both for an unknown id and for a device that is not a USB one.
std::shared_ptr<SimUsbDevice> SimBus::FindUsbDevice(uint32_t id) const {
  return std::dynamic_pointer_cast<SimUsbDevice>(FindDevice(id));
}

std::shared_ptr<SimUsbDevice> SimBus::FindUsbDevice(std::string_view path) const {
  return std::dynamic_pointer_cast<SimUsbDevice>(FindDevice(path));
}

// A card is on the bus while an entry that put it there is plugged and it has
// not been removed.
std::vector<std::shared_ptr<SimHostCard>> SimBus::HostCards() const {
  std::vector<std::shared_ptr<SimPcieCard>> cards;
  for (const auto& d : Devices()) {
    const auto camera = std::dynamic_pointer_cast<SimFibreCamera>(d);
    if (!camera || !camera->IsPlugged() || camera->Card()->IsRemoved()) continue;
    // Cameras can share a card, so it is added once however many entries point at it.
    if (std::find(cards.begin(), cards.end(), camera->Card()) == cards.end()) cards.push_back(camera->Card());
  }
  // Sorted by card index, so the order does not depend on which camera was plugged first.
  std::sort(cards.begin(), cards.end(), [](const auto& a, const auto& b) { return a->Index() < b->Index(); });
  return {cards.begin(), cards.end()};
}

std::shared_ptr<SimHostCard> SimBus::FindHostCard(std::string_view path) const {
  for (const auto& card : HostCards()) {
    if (card->Path() == path) return card;
  }
  return nullptr;
}

}  // namespace kvrxsim
