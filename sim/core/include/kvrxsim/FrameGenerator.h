// The camera's frame generator: on capture it exposes and reads out frames on
// the simulator's clock (one per frame period: the longer of exposure and
// frame interval) and sends each on endpoint 0x82 as the meta-data block
// followed by the sensor's packed pixels, padded to the host's read
// granularity. Frames are exactly as long as the camera's own geometry makes
// them. It handles finite and continuous captures, stop and abort, external
// triggers, frame acknowledgement, thumbnails and the image-data enable.
//
// Choices where the camera's inner working is open:
// - A capture starts on a rising CONTROL bit 0 with the trigger off; a finite
//   capture clears the bit itself when its last frame is out (reads of
//   CONTROL show the bit as the camera holds it). Writing FRAME_COUNT during a
//   capture re-arms it with the new count (0: until stopped).
// - Clearing the bit stops after the frame being exposed; the abort bit's
//   rising edge stops at once and drops every frame not yet read.
// - With the trigger on, frames start on triggers only (FireTrigger), whatever
//   the capture bit: one frame per trigger in single-frame mode, else
//   FRAME_COUNT frames (0: until the trigger is turned off). With TEST bit
//   0x40 the trigger pulse times the exposure. The edge direction is stored.
// - With frame acknowledgement on, each frame after the first waits in the
//   camera until the previous one is acknowledged (at most four wait);
//   RESEND sends the last frame again, FLUSH drops the waiting frames.
// - A frame exposed while TEST bit 0 is set becomes the thumbnail instead of
//   being sent: 512 x 512 pixels of 12 bits (0x60000 bytes) sampled from the
//   frame's pattern; a rising TEST bit 0x8000000 sends it.
// - Pixels follow the deterministic test pattern, alternating between two
//   phases with the frame number's parity (FramePixel), so that the packed
//   pixels of a geometry are built once per phase and a stale frame shows.
// - At most about two frames wait for the host on the pipe; the camera holds
//   the next one back until there is room.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kvrxsim/Geometry.h"
#include "kvrxsim/Protocol.h"
#include "kvrxsim/ImageStream.h"
#include "kvrxsim/MetaBlock.h"
#include "kvrxsim/PixelPacker.h"

namespace kvrxsim {

// The camera state a frame is made from.
struct RegisterSnapshot {
  std::array<uint32_t, fpga::kRegisterCount> fpga{};
  uint16_t xtbExposureRows = 0;
  // IMX183 sensor registers 0x3B (test mode) and 0x3C (pattern select).
  uint8_t imx183TestMode = 0;
  uint8_t imx183Pattern = 0;
  uint8_t imx183DigitalGain = 0;
  uint8_t imx183BlackLevel = 0;
  // What the camera's temperature sensors read, for the meta-data block.
  double sensorC = 0;  // the sensor on the cooler's cold side
  double baseC = 0;
  double setPointC = 0;
  double fpgaC = 0;
};

// Where the pixel values of a frame come from.
enum class ImageSource : uint8_t {
  Sensor,      // the position-sensitive pattern of the pixel packer
  RowType,     // FPGA test image, one value per row
  ColumnType,  // FPGA test image, one value per column
  AllLow,      // IMX183 sensor patterns from here on
  AllHigh,
  RepeatLowHigh,  // even columns low, odd columns high
  RepeatHighLow,
  Vertical,    // vertical stripes of 8 columns, low first
  Horizontal,  // horizontal stripes of 8 rows, low first
};

struct ImageContent {
  ImageSource source = ImageSource::Sensor;
  // Scan direction: the sensor image comes out mirrored. Test images are made
  // after readout, so they are never mirrored.
  bool hInverted = false;
  bool vInverted = false;
  // The sensor column and row the read area starts at: the scene is fixed to
  // the sensor, so a window shows its own part of it.
  uint32_t column = 0;
  uint32_t row = 0;
};

// The value of pixel (x, y) of gain g in an unpacked image of width x height,
// for a frame of this content and number.
uint16_t ContentPixel(const ImageContent& content, uint32_t width, uint32_t height, uint32_t x, uint32_t y,
                      uint32_t gain, uint32_t frameNumber);

struct CameraIdentity {
  geometry::SensorFacts sensor;
  std::string serial;
  uint32_t firmware = 0;  // the four version bytes, first byte highest
};

// One frame of given settings as the camera sends it.
struct FramePlan {
  uint64_t frameBytes = 0;  // meta-data block and pixels
  uint32_t metaBytes = 0;   // the meta-data block
  uint64_t wireBytes = 0;   // frameBytes padded to the read granularity
  uint32_t granularity = 16;
  uint64_t periodNs = 0;  // the longer of exposure and frame interval
  PixelGeometry pixels;
  ImageContent content;
  MetaBlockFields meta;  // all but frame number and time
};

inline constexpr uint32_t kThumbnailSide = 512;
inline constexpr uint32_t kThumbnailBits = 12;
inline constexpr uint32_t kThumbnailBytes = 0x60000;

FramePlan PlanFrame(const CameraIdentity& identity, const RegisterSnapshot& snapshot);
// Bytes per image read the camera's USB side works in, by type and FPGA revision.
uint32_t ImageReadGranularity(uint32_t deviceType, uint32_t fpgaRevision);
// The model text the camera writes into its meta-data blocks.
std::string MetaModelText(uint32_t deviceType);
// Pixel (x, y) of gain g in the frame with this number.
uint16_t FramePixel(uint32_t x, uint32_t y, uint32_t gain, uint32_t frameNumber);
// Pixel (x, y) of gain g of the unpacked image of a frame of this plan: the
// scene where the sensor read it (reference pixels and rows off the image),
// mirrored as the scan direction says, or the test image. frameNumber is the
// pattern's phase (0 for every frame of a still scene).
uint16_t ScenePixel(const FramePlan& plan, uint32_t x, uint32_t y, uint32_t gain, uint32_t frameNumber);
// The whole unpacked image of gain g of a frame of this plan (width x height
// of PlanPixels), row by row: what the host's unpack of the frame must give,
// on the Umbral CCDs the scene as the camera bins it. frameNumber is the
// pattern's phase as for ScenePixel (0 for every frame of a still scene).
// Pixels the layout does not carry stay 0; the values are not masked to the
// packing's pixel width.
std::vector<uint16_t> SceneImage(const FramePlan& plan, uint32_t gain, uint32_t frameNumber);
// The whole frame as sent (meta-data block, pixels, padding), built the slow way.
std::vector<uint8_t> BuildFrameBytes(const FramePlan& plan, uint16_t frameNumber, uint32_t timeOfDayMs);

class FrameGenerator {
 public:
  using SnapshotSource = std::function<RegisterSnapshot()>;

  // source is called from the generator's thread, never while the core calls
  // one of the On... hooks below.
  FrameGenerator(CameraIdentity identity, ImageStream& stream, SnapshotSource source);
  ~FrameGenerator();
  FrameGenerator(const FrameGenerator&) = delete;
  FrameGenerator& operator=(const FrameGenerator&) = delete;

  // Hooks of the camera core, called with its lock held: a register was
  // written (regs holds the register file after the write).
  void OnRegisterWrite(uint8_t reg, uint32_t value, const std::array<uint32_t, fpga::kRegisterCount>& regs);
  void OnFrameAck(uint32_t value);
  void OnImagePathReset();
  void PowerOn();
  // CONTROL as a read shows it: bit 0 is the capture state.
  uint32_t ControlReadBack(uint32_t stored) const;

  // Test access.
  // The frame the present settings give.
  FramePlan PlanNow() const { return PlanFrame(m_identity, m_source()); }
  // An active trigger edge; false when the trigger is off.
  bool FireTrigger(uint32_t pulseMs = 0);
  // The next frame sent loses its last bytes; the next frame exposed is lost.
  void ShortenNextFrame(uint32_t missingBytes);
  void LoseNextFrame();
  // 1: every frame carries phase 0 of the pattern (a still scene, one pixel
  // buffer for every frame); 2 (the default): phases alternate.
  void SetPatternPhases(uint32_t phases);
  bool Capturing() const;
  uint32_t FramesSent() const;
  uint32_t FramesExposed() const;
  uint16_t NextFrameNumber() const;
  size_t HeldFrames() const;
  bool HasThumbnail() const;

 private:
  struct Frame {
    std::vector<SharedBytes> pieces;
    uint64_t bytes = 0;
  };
  struct PixelCacheEntry {
    std::vector<uint32_t> key;
    std::shared_ptr<const std::vector<uint8_t>> bytes;
  };
  static constexpr uint64_t kUnlimited = ~uint64_t{0};

  void Run();
  uint64_t DueMsLocked() const;
  void EnsureThread();
  void DoAbort();
  void Changed();
  // Tells the pipe when the next frame is due to arrive (none when nothing will).
  void UpdateArrivalLocked();
  void SendLocked(const Frame& frame);
  void ReleaseHeldLocked();
  void PushThumbnailLocked();
  Frame BuildFrame(const FramePlan& plan, uint16_t number);
  // The thumbnail of a frame: its pattern sampled down to the thumbnail's size.
  Frame BuildThumbnail(const FramePlan& plan, uint16_t number) const;
  std::shared_ptr<const std::vector<uint8_t>> PixelBytes(const FramePlan& plan, uint32_t phase);

  const CameraIdentity m_identity;
  ImageStream& m_stream;
  const SnapshotSource m_source;

  mutable std::mutex m_mutex;
  std::condition_variable m_cv;
  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::atomic<uint64_t> m_generation{0};  // bumped by abort and power-on
  uint64_t m_changes = 0;

  bool m_capturing = false;
  bool m_triggerEnabled = false;
  bool m_singlePerTrigger = false;
  bool m_exposeControl = false;
  bool m_abortHigh = false;
  bool m_imageData = true;  // CONFIG bit 0x200
  uint32_t m_frameCount = 0;
  uint64_t m_pending = 0;  // frames still to expose
  bool m_dueKnown = false;
  uint64_t m_startMs = 0;
  // Due times add up in nanoseconds, so that a period of a fraction of a
  // millisecond does not drift on the millisecond clock.
  uint64_t m_nextDueNs = 0;
  uint64_t m_preparedDueNs = 0;               // the due time whose pixels are packed ahead
  std::optional<uint32_t> m_firstExposureMs;  // a trigger pulse times the exposure
  uint16_t m_frameNumber = 0;
  bool m_latchedThumbnail = false;
  bool m_thumbnailCapture = false;

  bool m_ackEnabled = false;
  bool m_awaitingAck = false;
  std::deque<Frame> m_held;
  std::optional<Frame> m_lastSent;

  std::optional<Frame> m_thumbnail;
  bool m_thumbnailGet = false;
  bool m_thumbnailWanted = false;

  uint32_t m_shortenBy = 0;
  uint32_t m_lose = 0;
  std::atomic<uint32_t> m_patternPhases{2};
  uint32_t m_framesSent = 0;
  uint32_t m_framesExposed = 0;

  // Used by the generator's thread only.
  std::vector<PixelCacheEntry> m_cache;
};

}  // namespace kvrxsim
