// The process-wide simulated bus: which simulated devices exist, selected at
// run time by KVRX_SIMULATION, with their persistent state kept under
// KVRX_SIMULATION_STATE. It holds devices of every kind alike and builds each
// through the front end registered for its kind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kvrxsim/DeviceConfig.h"
#include "kvrxsim/SimDevice.h"
#include "kvrxsim/SimHostCard.h"
#include "kvrxsim/SimUsbDevice.h"
#include "kvrxsim/SimVqCamera.h"

namespace kvrxsim {

struct BusEvent {
  enum class Type { Arrived, Removed };
  Type type;
  std::shared_ptr<SimDevice> device;
};

class SimBus {
 public:
  using LogHook = std::function<void(const std::string& line)>;
  using EventHook = std::function<void(const BusEvent& event)>;

  static SimBus& Instance();

  // A bus of its own (tests: a fresh instance reading the same state folder),
  // with the front ends of this build.
  SimBus();
  ~SimBus();
  SimBus(const SimBus&) = delete;
  SimBus& operator=(const SimBus&) = delete;

  // Reads KVRX_SIMULATION and KVRX_SIMULATION_STATE and plugs the devices
  // they list. Only the first call per bus does anything; it returns the number
  // of devices plugged by that call (later calls return 0).
  size_t LoadFromEnvironment();
  // The same for a given text and state folder (empty: memory only); always
  // plugs. Malformed entries give one line each through the log hook.
  size_t LoadFromList(std::string_view list, const std::filesystem::path& stateFolder);

  // State folder for devices plugged from now on (empty: memory only).
  void SetStateFolder(const std::filesystem::path& folder);
  std::filesystem::path StateFolder() const;

  // The front end that builds devices of a kind from now on; an empty factory
  // leaves the kind without one.
  void SetFrontEnd(DeviceKind kind, FrontEndFactory factory);
  bool HasFrontEnd(DeviceKind kind) const;

  // Plugs one device; returns its id (> 0), or 0 when the config is invalid
  // or its kind has no front end yet (one line through the log hook).
  uint32_t Plug(const DeviceConfig& config);
  bool Unplug(uint32_t id);
  // A soft reboot: the device drops off the bus and a new one of the same
  // kind comes back in its place (a new id and path) with the contents of its
  // stores. Returns the new id, 0 when no such device is plugged.
  uint32_t Reconnect(uint32_t id);
  // Unplugs every device.
  void Clear();

  // Every device, in the order plugged, and one by id or path, of any kind.
  std::vector<std::shared_ptr<SimDevice>> Devices() const;
  std::shared_ptr<SimDevice> FindDevice(uint32_t id) const;
  std::shared_ptr<SimDevice> FindDevice(std::string_view path) const;

  // The devices behind the USB front end, for USB hosts.
  std::vector<std::shared_ptr<SimUsbDevice>> UsbDevices() const;
  std::shared_ptr<SimUsbDevice> FindUsbDevice(uint32_t id) const;
  std::shared_ptr<SimUsbDevice> FindUsbDevice(std::string_view path) const;

  // The cameras behind the vendor library's front end, in the order plugged.
  std::vector<std::shared_ptr<SimVqCamera>> VqCameras() const;

  // The host cards that fibre entries put cameras behind, in card order, for
  // the host-card driver's stand-in; one by its path ("sim:hostcard:<N>").
  std::vector<std::shared_ptr<SimHostCard>> HostCards() const;
  std::shared_ptr<SimHostCard> FindHostCard(std::string_view path) const;

  // Diagnostics go here; default: one line on stderr prefixed "kvrxsim: ".
  // An empty hook restores the default.
  void SetLogHook(LogHook hook);
  // Arrival and removal notifications, delivered on the thread that plugs or
  // unplugs, after the bus lock is released. Returns a token for Unsubscribe.
  uint64_t Subscribe(EventHook hook);
  void Unsubscribe(uint64_t token);

 private:
  void Log(const std::string& line) const;
  void Notify(const BusEvent& event) const;
  std::string NextDefaultSerial(const std::string& model) const;
  std::shared_ptr<SimDevice> BuildLocked(uint32_t id, const DeviceConfig& config, const ModelInfo* model,
                                         std::string* reason) const;

  mutable std::mutex m_mutex;
  std::vector<std::shared_ptr<SimDevice>> m_devices;
  std::map<DeviceKind, FrontEndFactory> m_frontEnds;
  std::filesystem::path m_stateFolder;
  uint32_t m_nextId = 1;
  bool m_environmentLoaded = false;
  LogHook m_logHook;
  std::vector<std::pair<uint64_t, EventHook>> m_subscribers;
  uint64_t m_nextToken = 1;
};

}  // namespace kvrxsim
