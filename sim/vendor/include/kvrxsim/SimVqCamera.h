// A VQ-line camera as the outside vendor's library reaches it: the vendor's
// camera module (its features, frames and raw packets) in front of the maker's
// controller (device 98), its boot-loader channel (86), the FPGA registers and
// the Sony sensor. It blocks nowhere: the library layer that hosts it owns the
// stream's timing and the callback thread and asks it for one frame at a time.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kvrxsim/SimDevice.h"
#include "kvrxsim/Stm32BootLoader.h"
#include "kvrxsim/VqController.h"

namespace kvrxsim {

class PersistentStore;

// One row per VQ model of the KVRX_SIMULATION entries.
struct VqModel {
  std::string_view model;       // entry model: "imx183", "imx420", "imx428"
  std::string_view cameraName;  // camera name of the information record
  std::string_view sensorName;  // model text of the information record
  uint32_t sensorWidth = 0;     // full sensor in pixels
  uint32_t sensorHeight = 0;
  uint32_t sensorDevice = 0;      // 0: 16-bit sensor register addresses, else 8-bit on this device
  bool symmetricBinning = false;  // binning feature with two values, else four
  float temperature = 0;          // sensor temperature, degrees Celsius
  std::string_view firmware;      // "%x.%x.%x.%x"
  std::string_view fpga;
  uint32_t controllerVersion = 0;  // controller register 0: major << 16 | minor
};

const VqModel* FindVqModel(std::string_view model);

// The controller's command port: the 32-bit register address on device 98
// that takes command codes and answers the item that registers 24 and 25 select.
inline constexpr uint32_t kVqCommandPort = protocol::kControllerCommandPort;
// Items read through the command port.
inline constexpr uint32_t kVqItemSensorBoardSerialLength = 0xF0000001u;
inline constexpr uint32_t kVqItemSensorBoardSerial = 0xF0000002u;

enum class VqStatus {
  Ok,
  NotSupported,  // no such feature
  Refused,       // value, count or flags the camera does not take
  TooSmall,      // the caller's room is too small
  NoReply,       // a read with no reply pending
  Failed,        // an armed fault
  Gone,          // the camera was removed
};

// The vendor calls a fault can be armed on.
enum class VqCall : uint8_t {
  Initialize,
  Uninitialize,
  GetCameraInfo,
  GetCameraFeatures,
  GetFeature,
  SetFeature,
  SetStreamState,
  SetCallback,
  GetNextFrame,
  CameraWrite,
  CameraRead,
  PrivateCmd,
  FormatImage,
  Count
};

enum class VqTraceKind : uint8_t {
  Info,        // the information record read
  Features,    // feature descriptions read; id the feature or 0xFFFFFFFF
  GetFeature,  // id, flags and values returned
  SetFeature,  // id, flags and values asked for
  Stream,      // id the stream state
  Write,       // raw packet written; bytes the packet
  Read,        // raw packet read; bytes what was returned
  Private,     // private command; id operation, values {register, value}
  Frame,       // frame delivered; id its frame number, flags its pixel bytes
  Trigger,     // software trigger fired
  Callback,    // frame callback set (id 1) or removed (id 0)
  Open,        // handle taken (PxLInitialize)
  Close,       // handle given back (PxLUninitialize)
};

struct VqTraceEntry {
  VqTraceKind kind = VqTraceKind::Info;
  uint32_t id = 0;
  uint32_t flags = 0;
  std::vector<float> values;
  std::vector<uint8_t> bytes;
  VqStatus status = VqStatus::Ok;
};

class SimVqCamera final : public SimDevice {
 public:
  static constexpr uint32_t kInfoSize = 723;
  static constexpr uint32_t kDescriptorSize = 624;
  static constexpr uint32_t kMaxPacket = 4096;
  static constexpr uint32_t kBlockReplySize = 384;
  static constexpr uint32_t kPatternPhases = 4;
  static constexpr uint32_t kSerialStoreSize = 512;  // frames repeat their pattern every so many frames
  // Frames the camera module holds for a reader that falls behind; older ones
  // are overwritten (lost).
  static constexpr uint32_t kBufferFrames = 16;

  SimVqCamera(uint32_t id, const DeviceConfig& config, const ModelInfo& coreModel,
              const std::filesystem::path& stateFolder, const VqModel& vq);
  ~SimVqCamera() override;

  // Identity.
  const VqModel& Vq() const { return m_vq; }
  uint32_t ModuleSerial() const { return m_moduleSerial; }
  const std::string& CameraName() const { return m_cameraName; }
  // The sensor-board serial in the controller's store (empty: none, or a
  // length of 256 or more).
  std::string SensorBoardSerial() const;
  // The store as the controller keeps it: offset 0 the text's length (big-
  // endian; 0xFFFFFFFF when erased), the text from offset 4. Programmed through
  // the command port: 0x80000002 begins, 0x80000004 stores registers 20 and 21
  // (little-endian words) at the offset in register 22, 0x80000003 ends.
  std::vector<uint8_t> SerialStore() const;
  // Times the host asked the controller for its boot loader (command 0x80000001).
  uint32_t BootLoaderRequests() const;
  std::array<uint8_t, kInfoSize> InfoRecord();

  // Features. GetFeature: values in may select what is read (GPIO: the pin);
  // out the feature's values.
  std::vector<uint8_t> FeatureBlock(uint32_t featureId);  // empty: no such id
  VqStatus GetFeature(uint32_t featureId, uint32_t* flags, std::vector<float>* values);
  VqStatus SetFeature(uint32_t featureId, uint32_t flags, const std::vector<float>& values);

  // Frames as the present settings give them.
  struct FrameShape {
    uint32_t format = 0;  // vendor pixel format code
    uint32_t bits = 0;
    uint32_t width = 0;   // delivered, after binning
    uint32_t height = 0;  // rows of one image
    uint32_t images = 1;  // 2 with HDR mode 2
    uint64_t bytes = 0;
  };
  FrameShape Shape() const;
  // Free-running frame period (the larger of the exposure and the manual
  // frame rate's period), the exposure, and the trigger type in force
  // (0 free running, 1 software, 2 hardware).
  double FramePeriodMs() const;
  double ExposureMs() const;
  uint32_t TriggerType() const;
  // The next frame's pixels into out (room bytes) and its descriptor (624
  // bytes, may be null). TooSmall leaves the frame for the next call.
  VqStatus ProduceFrame(uint8_t* out, uint64_t room, uint8_t* descriptor);
  // The value the camera sends for pixel (x, y) of image (0, or 1 of an HDR
  // pair) of that frame number, for the settings in force now.
  uint16_t PixelValue(uint32_t frameNumber, uint32_t image, uint32_t x, uint32_t y) const;
  uint32_t NextFrameNumber() const;
  uint64_t FramesProduced() const;
  // Frames taken by the sensor and overwritten in the camera's buffer before
  // anyone read them: their numbers are skipped, and they are counted.
  void LoseFrames(uint32_t count);
  uint64_t FramesLost() const;

  // The hardware trigger input: one edge, counted until the stream takes it.
  void FireHardwareTrigger();
  bool TakeHardwareTrigger();
  // Edges not yet taken.
  uint32_t HardwareTriggersPending() const;
  // Called (outside the camera's locks) on a trigger edge and on removal, so
  // that the host layer's waits look again. Empty: none.
  void SetEventListener(std::function<void()> listener);
  void Unplug() override;

  // Raw packets of the camera module: a write, then the reply to it.
  VqStatus CameraWrite(const uint8_t* packet, uint32_t length);
  VqStatus CameraRead(uint8_t* buffer, uint32_t length);
  VqStatus PrivateCommand(uint32_t operation, uint32_t reg, uint32_t* value);
  // The library layer notes the stream states it sets.
  void NoteStreamState(uint32_t state, VqStatus status);
  // The same for the other calls that change the camera's state.
  void NoteCall(VqTraceKind kind, uint32_t id, VqStatus status);

  // Faults: the next count calls of that kind (after skip more) fail.
  void FailCall(VqCall call, uint32_t count = 1, uint32_t skip = 0);
  bool TakeCallFailure(VqCall call);
  // The next count block transfers answer with this nonzero status.
  void SetBlockStatus(uint32_t status, uint32_t count = 1);
  // The camera stops delivering frames (the stream stays on) until resumed.
  void StopFrames(bool stopped) { m_framesStopped = stopped; }
  bool FramesStopped() const { return m_framesStopped; }
  void ResetFaults();

  // Trace of every call that reached the camera.
  std::vector<VqTraceEntry> VqTrace() const;
  void ClearVqTrace();
  void SetVqTraceEnabled(bool enabled);
  static std::string Format(const VqTraceEntry& entry);

  // Test access, no traffic.
  VqController& Controller() { return m_controller; }
  uint32_t FpgaRegister(uint32_t reg) const;
  void SetFpgaRegister(uint32_t reg, uint32_t value);
  uint16_t SensorRegister(uint32_t reg) const;
  void SetSensorRegister(uint32_t reg, uint16_t value);
  std::vector<uint8_t> BlockMemory(uint32_t address, uint32_t length) const;
  void SetGpioInput(uint32_t pin, bool level);
  uint32_t FlatFieldState() const;
  std::vector<uint8_t> BootLoaderBytes() const;  // what the host wrote to channel 86
  // The controller's STM32 boot loader on channel 86 and its flash (kept as
  // stm32-flash.bin in the state folder). Lock with BootLoaderLock while
  // the camera is in use.
  Stm32BootLoader& BootLoader() { return *m_bootLoader; }
  std::unique_lock<std::mutex> BootLoaderLock() { return std::unique_lock<std::mutex>(m_mutex); }

 private:
  struct Feature;
  struct PackedFrames;
  void Trace(VqTraceEntry entry);
  void Notify();
  VqStatus DoWrite(const uint8_t* packet, uint32_t length, std::vector<uint8_t>* reply);
  std::vector<uint8_t> ControllerRead(uint32_t reg, uint32_t length);
  void ControllerWrite(uint32_t reg, uint32_t value);
  void SensorWindowWrite(uint32_t address, const uint8_t* data, uint32_t length);
  void SensorWindowRead(uint32_t address, uint8_t* data, uint32_t length) const;
  uint16_t SensorRegisterLocked(uint32_t reg) const;
  FrameShape ShapeLocked() const;
  double FramePeriodMsLocked() const;
  struct Placement {
    uint32_t width = 0, height = 0, left = 0, top = 0, bx = 1, by = 1;
    bool flipH = false, flipV = false;
    uint16_t mask = 0xFFFF;
  };
  Placement PlacementLocked() const;
  static void RowValues(const Placement& p, uint32_t phase, uint32_t image, uint32_t y, uint16_t* out);
  uint16_t PixelValueLocked(uint32_t phase, uint32_t image, uint32_t x, uint32_t y) const;
  const std::vector<uint8_t>& PackedPhaseLocked(uint32_t phase);
  Feature* FindFeatureLocked(uint32_t featureId);

  const VqModel& m_vq;
  uint32_t m_moduleSerial = 0;
  std::string m_cameraName;
  std::unique_ptr<PersistentStore> m_serialStore;  // kept as vq-serial-store.bin in the state folder
  bool m_serialProgramming = false;
  uint32_t m_flashBusyReads = 0;
  uint32_t m_bootLoaderRequests = 0;
  VqController m_controller;

  mutable std::mutex m_mutex;
  std::map<uint32_t, std::unique_ptr<Feature>> m_features;
  struct GpioPin {
    std::array<float, 6> values{};
    bool input = false;
  };
  std::array<GpioPin, 4> m_gpio{};
  std::map<uint32_t, uint32_t> m_fpga;
  std::map<uint32_t, uint16_t> m_sensor;
  std::map<uint32_t, uint8_t> m_memory;  // block address space outside the sensor window
  uint16_t m_windowAddress = 0, m_windowData = 0, m_windowResult8 = 0, m_windowResult16 = 0;
  std::optional<std::vector<uint8_t>> m_reply;
  uint32_t m_item = 0, m_itemLength = 0;
  std::vector<uint8_t> m_bootLoaderIn;
  std::unique_ptr<Stm32BootLoader> m_bootLoader;
  uint32_t m_ffcState = 0, m_ffcAbility = 2;
  uint32_t m_frameNumber = 1;
  uint64_t m_framesProduced = 0;
  uint64_t m_framesLost = 0;
  std::unique_ptr<PackedFrames> m_packed;
  uint32_t m_hardwareTriggers = 0;
  std::atomic<bool> m_framesStopped{false};
  std::function<void()> m_listener;
  std::mutex m_listenerMutex;

  struct CallFault {
    uint32_t skip = 0;
    uint32_t count = 0;
  };
  std::array<CallFault, static_cast<size_t>(VqCall::Count)> m_callFaults{};
  uint32_t m_blockStatus = 0, m_blockStatusCount = 0;

  mutable std::mutex m_traceMutex;
  std::vector<VqTraceEntry> m_trace;
  bool m_traceEnabled = true;
};

// The vq front end of the bus.
std::shared_ptr<SimDevice> MakeVqFrontEnd(const FrontEndArgs& args, std::string* reason);

}  // namespace kvrxsim
