// One simulated device on the bus, whatever its front end: its identity on the
// bus, the camera core and the link to it (fault injection, packet trace).
// A front end derives from it and adds what its host sees (USB: descriptors,
// vendor requests, endpoints).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "kvrxsim/CameraCore.h"
#include "kvrxsim/CoreLink.h"
#include "kvrxsim/DeviceConfig.h"
#include "kvrxsim/FaultInjector.h"
#include "kvrxsim/Models.h"
#include "kvrxsim/PacketTrace.h"

namespace kvrxsim {

class SimDevice {
 public:
  virtual ~SimDevice();
  SimDevice(const SimDevice&) = delete;
  SimDevice& operator=(const SimDevice&) = delete;

  // Identity on the bus. The path ("sim:<kind>:<id>") stays the same for the
  // device's life and is unique on the bus.
  uint32_t Id() const { return m_id; }
  DeviceKind Kind() const { return m_kind; }
  const std::string& Path() const { return m_path; }

  // Removal: every transfer from now on fails with a no-device error, waiting
  // ones included. The bus's Unplug(id) calls this and drops the device; a
  // front end that has waiters of its own wakes them too.
  virtual void Unplug() { m_link.Unplug(); }
  bool IsPlugged() const { return m_link.IsPlugged(); }

  // Called after a soft reboot command went through (outside every lock of
  // the device): the bus makes the camera drop off and come back.
  void SetRebootHook(std::function<void()> hook) { m_link.SetRebootHook(std::move(hook)); }

  // Test access.
  CameraCore& Core() { return m_link.Core(); }
  const CameraCore& Core() const { return m_link.Core(); }
  CoreLink& Link() { return m_link; }
  PacketTrace& Trace() { return m_link.Trace(); }
  FaultInjector& Faults() { return m_link.Faults(); }
  size_t PendingReplies() const { return m_link.PendingReplies(); }

 protected:
  // stateFolder empty: the core's stores live in memory only.
  SimDevice(uint32_t id, DeviceKind kind, const DeviceConfig& config, const ModelInfo& model,
            const std::filesystem::path& stateFolder, LinkChannels channels);

 private:
  const uint32_t m_id;
  const DeviceKind m_kind;
  const std::string m_path;
  CoreLink m_link;
};

// What a front end gets to build one device. model is the camera model the
// entry names (null for a name the core does not know, e.g. a VQ model).
struct FrontEndArgs {
  uint32_t id = 0;
  const DeviceConfig& config;
  const ModelInfo* model = nullptr;
  const std::filesystem::path& stateFolder;
};

// Builds one device of a kind, or returns null with a reason when the entry
// does not suit the front end.
using FrontEndFactory = std::function<std::shared_ptr<SimDevice>(const FrontEndArgs& args, std::string* reason)>;

// The front ends this build has, by kind (FrontEnds.cpp). A bus starts with
// these; a new front end is one more entry there.
std::vector<std::pair<DeviceKind, FrontEndFactory>> BuiltInFrontEnds();

}  // namespace kvrxsim
