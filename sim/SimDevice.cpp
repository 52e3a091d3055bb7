/*
 * Builds the common part of a device: a path made of kind and id, and a link that owns the
 * CameraCore created here.
 */
#include "kvrxsim/SimDevice.h"

namespace kvrxsim {

SimDevice::SimDevice(uint32_t id, DeviceKind kind, const DeviceConfig& config, const ModelInfo& model,
                     const std::filesystem::path& stateFolder, LinkChannels channels)
    : m_id(id),
      m_kind(kind),
      m_path("sim:" + std::string(KindName(kind)) + ":" + std::to_string(id)),
      m_link(std::make_unique<CameraCore>(config, model, stateFolder), channels) {}

SimDevice::~SimDevice() = default;

}  // namespace kvrxsim
