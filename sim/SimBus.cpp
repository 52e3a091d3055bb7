#include "kvrxsim/SimBus.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "kvrxsim/Models.h"

namespace kvrxsim {

SimBus& SimBus::Instance() {
  // Leaked on purpose: host objects may still talk to a device while the
  // process ends.
  static SimBus* bus = new SimBus;
  return *bus;
}

SimBus::SimBus() = default;

SimBus::~SimBus() { Clear(); }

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

uint64_t SimBus::Subscribe(EventHook hook) {
  std::lock_guard<std::mutex> guard(m_mutex);
  const uint64_t token = m_nextToken++;
  m_subscribers.emplace_back(token, std::move(hook));
  return token;
}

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
  SetStateFolder(stateFolder);
  const auto configs = ParseSimulationList(list, [this](const std::string& line) { Log(line); });
  size_t plugged = 0;
  for (const auto& config : configs) {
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

std::string SimBus::NextDefaultSerial(const std::string& model) const {
  const ModelInfo* info = FindModel(model);
  const std::string prefix = info != nullptr ? std::string(info->serialPrefix) : "SIM-";
  for (unsigned n = 1;; ++n) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04u", n);
    const std::string candidate = prefix + digits;
    bool taken = false;
    for (const auto& d : m_usb) taken = taken || d->Core().Serial() == candidate;
    if (!taken) return candidate;
  }
}

uint32_t SimBus::Plug(const DeviceConfig& config) {
  const std::string entry =
      std::string(KindName(config.kind)) + ":" + config.model + (config.serial.empty() ? "" : ":" + config.serial);
  const std::string reason = ValidateConfig(config);
  if (!reason.empty()) {
    Log("device \"" + entry + "\" not plugged: " + reason);
    return 0;
  }
  if (config.kind != DeviceKind::Usb) {
    Log("device \"" + entry + "\" accepted but not simulated yet: only usb devices exist so far");
    return 0;
  }
  std::shared_ptr<SimUsbDevice> device;
  std::string duplicate;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    DeviceConfig actual = config;
    if (actual.serial.empty()) actual.serial = NextDefaultSerial(actual.model);
    for (const auto& d : m_usb) {
      if (d->Core().Serial() == actual.serial) duplicate = actual.serial;
    }
    if (duplicate.empty()) {
      const uint32_t id = m_nextId++;
      const auto folder = m_stateFolder.empty() ? std::filesystem::path() : m_stateFolder / actual.serial;
      device = std::make_shared<SimUsbDevice>(id, actual, *FindModel(actual.model), folder);
      device->SetRebootHook([this, id] { Reconnect(id); });
      m_usb.push_back(device);
    }
  }
  if (!duplicate.empty()) {
    Log("device \"" + entry + "\" not plugged: serial " + duplicate + " is already on the bus");
    return 0;
  }
  Notify(BusEvent{BusEvent::Type::Arrived, device});
  return device->Id();
}

bool SimBus::Unplug(uint32_t id) {
  std::shared_ptr<SimUsbDevice> device;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (auto it = m_usb.begin(); it != m_usb.end(); ++it) {
      if ((*it)->Id() == id) {
        device = *it;
        m_usb.erase(it);
        break;
      }
    }
  }
  if (!device) return false;
  device->Unplug();
  Notify(BusEvent{BusEvent::Type::Removed, device});
  return true;
}

uint32_t SimBus::Reconnect(uint32_t id) {
  std::shared_ptr<SimUsbDevice> old;
  std::shared_ptr<SimUsbDevice> fresh;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = std::find_if(m_usb.begin(), m_usb.end(), [id](const auto& d) { return d->Id() == id; });
    if (it == m_usb.end()) return 0;
    old = *it;
    const DeviceConfig& config = old->Core().Config();
    const auto folder = m_stateFolder.empty() ? std::filesystem::path() : m_stateFolder / config.serial;
    const uint32_t newId = m_nextId++;
    fresh = std::make_shared<SimUsbDevice>(newId, config, old->Core().Model(), folder);
    // Memory-only stores would be lost with the old device: carry them over.
    for (StoreId store : {StoreId::NvStorage, StoreId::Eeprom, StoreId::SerialDescriptor}) {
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
  std::vector<std::shared_ptr<SimUsbDevice>> removed;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    removed.swap(m_usb);
  }
  for (const auto& device : removed) {
    device->Unplug();
    Notify(BusEvent{BusEvent::Type::Removed, device});
  }
}

std::vector<std::shared_ptr<SimUsbDevice>> SimBus::UsbDevices() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_usb;
}

std::shared_ptr<SimUsbDevice> SimBus::FindUsbDevice(uint32_t id) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  for (const auto& d : m_usb) {
    if (d->Id() == id) return d;
  }
  return nullptr;
}

std::shared_ptr<SimUsbDevice> SimBus::FindUsbDevice(std::string_view path) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  for (const auto& d : m_usb) {
    if (d->Path() == path) return d;
  }
  return nullptr;
}

}  // namespace kvrxsim
