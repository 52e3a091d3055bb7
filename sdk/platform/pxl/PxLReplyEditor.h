// Test control of the vendor layer: an editor that sees every reply the layer
// hands back (its bytes, its length and its result) before the caller does,
// so that tests and fuzz targets can give the SDK the replies a faulty camera
// or library would. The editor may change the bytes it is shown, the length
// within the buffer's capacity and the result; the layer keeps its own
// promises about the buffers (it never writes past what the caller gave).
// None is installed by default, and then a reply costs one atomic load.
#pragma once

#include <cstdint>

namespace kvrx::pxl {

enum class PxlReply : uint8_t {
  CameraCount,      // PxLGetNumberCamerasEx, PxLGetNumberCameras without serials: the count word
  CameraSerials,    // PxLGetNumberCameras: the serial words (the length gives the count)
  CameraInfo,       // PxLGetCameraInfo: the info record (cut short: the rest reads zero)
  FeatureSize,      // PxLGetCameraFeatures without a buffer: the size word
  FeatureBlock,     // PxLGetCameraFeatures: the block (the length is the size returned)
  Feature,          // PxLGetFeature: {flags, count, values...}
  Frame,            // PxLGetNextFrame: the pixels (a new length is written to the descriptor)
  FrameDescriptor,  // PxLGetNextFrame: the descriptor
  CallbackFrame,    // the frame callback's pixels (a failure drops the frame)
  CallbackDescriptor,
  CameraRead,   // PxLCameraRead: the reply packet (cut short: the rest reads zero)
  PrivateCmd,   // PxLPrivateCmd: the record {operation, register, value}
  FormatSize,   // PxLFormatImage without an output: the size word
  FormatImage,  // PxLFormatImage: the image (the length is the size returned)
};

class IPxlReplyEditor {
 public:
  virtual ~IPxlReplyEditor() = default;
  // bytes[0, *length) is the reply in a buffer of capacity bytes; returns the
  // result the call gives instead of result. Called from any thread.
  virtual int32_t Edit(PxlReply kind, uint8_t* bytes, uint32_t capacity, uint32_t* length, int32_t result) = 0;
};

// Installs the editor (null: none) for every handle; it must outlive its use.
void SetPxlReplyEditor(IPxlReplyEditor* editor);

class ScopedPxlReplyEditor {
 public:
  explicit ScopedPxlReplyEditor(IPxlReplyEditor* editor) { SetPxlReplyEditor(editor); }
  ~ScopedPxlReplyEditor() { SetPxlReplyEditor(nullptr); }
  ScopedPxlReplyEditor(const ScopedPxlReplyEditor&) = delete;
  ScopedPxlReplyEditor& operator=(const ScopedPxlReplyEditor&) = delete;
};

}  // namespace kvrx::pxl
