// The outside vendor's camera library as the VQ line reaches it: fifteen calls
// with C linkage, written here from what the transport, the register accessors
// and the image converter pass and rely on. Its only backend is the simulated
// vendor camera; real VQ cameras are not reached.
//
// Every call returns 0 on success or one of the negative PXL_ERR_* codes, so
// the "negative" and the "nonzero" failure rules of the callers agree.
//
// Records are byte images with fixed offsets; every number in them is
// little-endian (floats are IEEE-754 single precision). The offsets below are
// part of this interface and only ever grow: new fields take reserved bytes.
//
// Thread safety: every call is safe for several threads on one handle (a
// streaming thread in PxLGetNextFrame while a command thread reads features
// and exchanges packets). The frame callback runs on the layer's own thread,
// one per handle, and never after PxLSetStreamState(2), PxLSetCallback(null)
// or PxLUninitialize has returned.
#pragma once

#include <cstdint>

// Opaque camera handle; -1 (PXL_INVALID_HANDLE) is never a valid one.
typedef intptr_t PXL_HANDLE;
inline constexpr PXL_HANDLE PXL_INVALID_HANDLE = -1;

// ---------------------------------------------------------------------------
// Results (as int32_t; all are negative).
inline constexpr int32_t PXL_OK = 0;
inline constexpr int32_t PXL_ERR_UNKNOWN = static_cast<int32_t>(0x80000001u);
inline constexpr int32_t PXL_ERR_INVALID_HANDLE = static_cast<int32_t>(0x80000002u);
inline constexpr int32_t PXL_ERR_INVALID_ARGUMENT = static_cast<int32_t>(0x80000003u);
// The feature id is not one the camera has.
inline constexpr int32_t PXL_ERR_NOT_SUPPORTED = static_cast<int32_t>(0x80000004u);
// The camera refused the value (outside the limits, wrong count, a code it lacks).
inline constexpr int32_t PXL_ERR_VALUE_REFUSED = static_cast<int32_t>(0x80000005u);
// A buffer or count was too small; the size or count variable holds what is needed.
inline constexpr int32_t PXL_ERR_BUFFER_TOO_SMALL = static_cast<int32_t>(0x80000006u);
// No frame arrived in time; the stream still runs, the call may be retried.
inline constexpr int32_t PXL_ERR_TIMEOUT = static_cast<int32_t>(0x80000007u);
// PxLCameraRead without a reply pending from the last PxLCameraWrite.
inline constexpr int32_t PXL_ERR_NO_REPLY = static_cast<int32_t>(0x80000008u);
// The transfer to the camera module failed (retryable for packets and frames).
inline constexpr int32_t PXL_ERR_TRANSFER = static_cast<int32_t>(0x80000009u);
// PxLInitialize: no attached camera has that serial number (or none for 0).
inline constexpr int32_t PXL_ERR_NO_CAMERA = static_cast<int32_t>(0x8000000Au);
// A frame descriptor whose size word, geometry or pixel format is not valid.
inline constexpr int32_t PXL_ERR_BAD_DESCRIPTOR = static_cast<int32_t>(0x8000000Bu);
// The camera was removed; every call on the handle fails from then on.
inline constexpr int32_t PXL_ERR_CAMERA_GONE = static_cast<int32_t>(0x8000000Cu);
// PxLGetNextFrame: no frame will come (stream not started, stopped while
// waiting or the handle uninitialised). Not retryable.
inline constexpr int32_t PXL_ERR_NOT_STREAMING = static_cast<int32_t>(0x80000012u);

// ---------------------------------------------------------------------------
// Camera information record (PxLGetCameraInfo), 723 bytes. Texts are 8-bit,
// NUL-terminated within their field.
inline constexpr uint32_t PXL_CAMERA_INFO_SIZE = 723;
inline constexpr uint32_t PXL_INFO_VENDOR_NAME = 0;  // 33 bytes, e.g. "ZUTE"
inline constexpr uint32_t PXL_INFO_VENDOR_NAME_SIZE = 33;
inline constexpr uint32_t PXL_INFO_MODEL_NAME = 33;  // 33 bytes, the sensor model, e.g. "IMX183"
inline constexpr uint32_t PXL_INFO_MODEL_NAME_SIZE = 33;
inline constexpr uint32_t PXL_INFO_DESCRIPTION = 66;  // 256 bytes
inline constexpr uint32_t PXL_INFO_DESCRIPTION_SIZE = 256;
inline constexpr uint32_t PXL_INFO_SERIAL = 322;  // 33 bytes, the module's serial in decimal
inline constexpr uint32_t PXL_INFO_SERIAL_SIZE = 33;
inline constexpr uint32_t PXL_INFO_FIRMWARE = 355;  // 12 bytes, "%x.%x.%x.%x"
inline constexpr uint32_t PXL_INFO_FIRMWARE_SIZE = 12;
inline constexpr uint32_t PXL_INFO_FPGA = 367;  // 12 bytes, "%x.%x.%x.%x"
inline constexpr uint32_t PXL_INFO_FPGA_SIZE = 12;
inline constexpr uint32_t PXL_INFO_CAMERA_NAME = 379;  // 256 bytes, the model name on VQ cameras
inline constexpr uint32_t PXL_INFO_CAMERA_NAME_SIZE = 256;
// Bytes 635 to 722 are reserved (zero).

// ---------------------------------------------------------------------------
// Features. Values are floats; a feature has a fixed number of values, except
// where stated.
inline constexpr uint32_t FEATURE_EXPOSURE = 7;             // 1 value, seconds
inline constexpr uint32_t FEATURE_GAIN = 8;                 // 1 or 5 values, first in dB
inline constexpr uint32_t FEATURE_SENSOR_TEMPERATURE = 11;  // 1 value, degrees Celsius, read only
inline constexpr uint32_t FEATURE_TRIGGER = 12;             // 5 values {mode, type, polarity, 0, 0}
inline constexpr uint32_t FEATURE_GPIO = 17;                // 6 values {pin, mode, polarity, p3, p4, p5}
inline constexpr uint32_t FEATURE_FRAME_RATE = 18;          // 1 value, frames per second
inline constexpr uint32_t FEATURE_ROI = 19;                 // 4 values {left, top, width, height}
inline constexpr uint32_t FEATURE_FLIP = 20;                // 2 values {horizontal, vertical}, 0 or 1
inline constexpr uint32_t FEATURE_PIXEL_ADDRESSING = 21;    // 2 {value, mode} or 4 {value, mode, x, y}
inline constexpr uint32_t FEATURE_PIXEL_FORMAT = 22;        // 1 value, a PIXEL_FORMAT_* code
inline constexpr uint32_t FEATURE_ACTUAL_FRAME_RATE = 35;   // 1 value, read only
inline constexpr uint32_t FEATURE_HDR_MODE = 38;            // 1 value: 0 off, 1, 2 (2 doubles the pixels)
inline constexpr uint32_t FEATURE_ALL = 0xFFFFFFFFu;        // PxLGetCameraFeatures: every feature
inline constexpr uint32_t FEATURE_ID_LIMIT = 64;            // every id is below this

// Feature flags: in PxLGetFeature/PxLSetFeature the state of the feature, in a
// description the flags it supports.
inline constexpr uint32_t FEATURE_FLAG_PRESENCE = 0x01;  // description: the camera has the feature
inline constexpr uint32_t FEATURE_FLAG_MANUAL = 0x02;
inline constexpr uint32_t FEATURE_FLAG_AUTO = 0x04;
inline constexpr uint32_t FEATURE_FLAG_ONEPUSH = 0x08;
inline constexpr uint32_t FEATURE_FLAG_OFF = 0x10;        // trigger: free running; frame rate: as fast as it goes
inline constexpr uint32_t FEATURE_FLAG_MODE_BITS = 0x1C;  // AUTO | ONEPUSH | OFF
inline constexpr uint32_t FEATURE_FLAG_READ_ONLY = 0x40;  // description: a set fails

// Trigger (feature 12): value 1, type. Polarity (value 2): 0 active low, 1 high.
inline constexpr uint32_t TRIGGER_TYPE_FREE_RUNNING = 0;
inline constexpr uint32_t TRIGGER_TYPE_SOFTWARE = 1;  // one frame per PxLGetNextFrame
inline constexpr uint32_t TRIGGER_TYPE_HARDWARE = 2;  // one frame per edge on the trigger input

// Pixel addressing (feature 21), value 1 (mode): 2 bins.
inline constexpr uint32_t PIXEL_ADDRESSING_MODE_DECIMATE = 0;
inline constexpr uint32_t PIXEL_ADDRESSING_MODE_BIN = 2;

// Pixel format codes (feature 22, descriptor offset 448). The simulated
// cameras offer 0, 1, 3, 20 and 25.
inline constexpr uint32_t PIXEL_FORMAT_MONO8 = 0;
inline constexpr uint32_t PIXEL_FORMAT_MONO16 = 1;
inline constexpr uint32_t PIXEL_FORMAT_BAYER8_GRBG = 3;
inline constexpr uint32_t PIXEL_FORMAT_MONO12_PACKED = 20;  // 3 bytes hold 2 pixels
inline constexpr uint32_t PIXEL_FORMAT_MONO10_PACKED = 25;  // 5 bytes hold 4 pixels, MSB first

// Feature description block (PxLGetCameraFeatures), little-endian words:
//   0   u32 number of descriptions N
//   4   N descriptions, back to back, each:
//       0   u32 length of this description: 16 + 8 x P
//       4   u32 feature id
//       8   u32 supported flags (FEATURE_FLAG_*; PRESENCE set when the camera has it)
//       12  u32 number of parameters P (at most PXL_MAX_FEATURE_PARAMS)
//       16  P x {f32 minimum, f32 maximum}
// For FEATURE_ALL the block lists every feature the camera has, by rising id;
// for one id it holds that feature's description (flags 0 and no parameters
// when the camera lacks it).
inline constexpr uint32_t PXL_FEATURE_BLOCK_HEADER = 4;
inline constexpr uint32_t PXL_FEATURE_DESC_HEADER = 16;
inline constexpr uint32_t PXL_FEATURE_PARAM_SIZE = 8;
inline constexpr uint32_t PXL_MAX_FEATURE_PARAMS = 8;

// ---------------------------------------------------------------------------
// Frame descriptor (PxLGetNextFrame, the callback, PxLFormatImage), 624 bytes.
// The caller sets the size word to 624 before PxLGetNextFrame.
inline constexpr uint32_t PXL_FRAME_DESC_SIZE = 624;
inline constexpr uint32_t PXL_DESC_SIZE = 0;               // u32, 624
inline constexpr uint32_t PXL_DESC_CAMERA_SERIAL = 4;      // u32, the module's serial number
inline constexpr uint32_t PXL_DESC_EXPOSURE = 8;           // f32, seconds
inline constexpr uint32_t PXL_DESC_GAIN = 12;              // f32, dB
inline constexpr uint32_t PXL_DESC_FRAME_RATE = 16;        // f32, actual frames per second
inline constexpr uint32_t PXL_DESC_TEMPERATURE = 20;       // f32, degrees Celsius
inline constexpr uint32_t PXL_DESC_TRIGGER_TYPE = 24;      // f32, TRIGGER_TYPE_*
inline constexpr uint32_t PXL_DESC_FLIP_H = 28;            // f32, 0 or 1
inline constexpr uint32_t PXL_DESC_FLIP_V = 32;            // f32, 0 or 1
inline constexpr uint32_t PXL_DESC_START_COLUMN = 420;     // f32, sensor pixels
inline constexpr uint32_t PXL_DESC_START_ROW = 424;        // f32, sensor pixels
inline constexpr uint32_t PXL_DESC_WIDTH = 428;            // f32, delivered pixels (after binning)
inline constexpr uint32_t PXL_DESC_HEIGHT = 432;           // f32, delivered rows of one image (after binning)
inline constexpr uint32_t PXL_DESC_BIN_X = 436;            // f32, horizontal binning (1 to 4)
inline constexpr uint32_t PXL_DESC_BIN_Y = 440;            // f32, vertical binning (1 to 4)
inline constexpr uint32_t PXL_DESC_ADDRESSING_MODE = 444;  // f32, PIXEL_ADDRESSING_MODE_*
inline constexpr uint32_t PXL_DESC_PIXEL_FORMAT = 448;     // f32, PIXEL_FORMAT_*
inline constexpr uint32_t PXL_DESC_HDR_MODE = 452;         // f32, 0, 1 or 2 (2: two images, one after the other)
inline constexpr uint32_t PXL_DESC_PIXEL_BYTES = 456;      // u32, the frame's pixel bytes
inline constexpr uint32_t PXL_DESC_FRAME_NUMBER = 544;     // u32, up by one per frame of a stream
inline constexpr uint32_t PXL_DESC_FRAME_TIME = 548;       // u32, camera clock in milliseconds
// Every other byte is reserved (zero).

// Callback types (PxLSetCallback).
inline constexpr uint32_t CALLBACK_FRAME = 8;

// Stream states (PxLSetStreamState).
inline constexpr uint32_t STREAM_START = 0;
inline constexpr uint32_t STREAM_PAUSE = 1;
inline constexpr uint32_t STREAM_STOP = 2;

// PxLFormatImage formats: 1 is 16-bit little-endian mono, one word per pixel,
// width x height of the descriptor (x 2 for HDR mode 2), no header.
inline constexpr uint32_t IMAGE_FORMAT_RAW_MONO16 = 1;

// PxLPrivateCmd: record of three little-endian words {operation, register, value}.
inline constexpr uint32_t PXL_PRIVATE_CMD_SIZE = 12;
inline constexpr uint32_t PXL_PRIVATE_READ_FPGA = 43;  // the value comes back in word 2
inline constexpr uint32_t PXL_PRIVATE_WRITE_FPGA = 44;

// The longest packet PxLCameraWrite takes and PxLCameraRead returns.
inline constexpr uint32_t PXL_MAX_PACKET_SIZE = 4096;

// Frame callback: the frame's pixels, its PIXEL_FORMAT_* code, its 624-byte
// descriptor and the context given to PxLSetCallback. The pixel bytes are the
// descriptor's PXL_DESC_PIXEL_BYTES; both pointers are valid during the call
// only. The result is ignored.
typedef uint32_t (*PXL_FRAME_CALLBACK)(PXL_HANDLE handle, const void* frame, uint32_t dataFormat,
                                       const uint8_t* descriptor, void* context);

extern "C" {

// The number of attached cameras.
int32_t PxLGetNumberCamerasEx(uint32_t* count);
// Serial numbers of the attached cameras: *count in is the capacity of serials,
// out the number written (at most the capacity). serials null: *count := the number attached.
int32_t PxLGetNumberCameras(uint32_t* serials, uint32_t* count);
// Opens the camera with that serial number (0: the first one attached).
int32_t PxLInitialize(uint32_t serial, PXL_HANDLE* handle);
// Stops the stream, removes the callback (waiting for one that runs), wakes a
// blocked PxLGetNextFrame and gives the handle back.
int32_t PxLUninitialize(PXL_HANDLE handle);
// info: PXL_CAMERA_INFO_SIZE bytes.
int32_t PxLGetCameraInfo(PXL_HANDLE handle, uint8_t* info);
// buffer null: *size := the block's size. Else *size in is the buffer's size;
// too small: PXL_ERR_BUFFER_TOO_SMALL with *size := the size needed.
int32_t PxLGetCameraFeatures(PXL_HANDLE handle, uint32_t featureId, uint8_t* buffer, uint32_t* size);
// values null: *flags and *count := the feature's flags and number of values.
// Else *count in is the capacity of values (too small: PXL_ERR_BUFFER_TOO_SMALL,
// *count := needed); values passed in may select what is read (GPIO: values[0]
// is the pin).
int32_t PxLGetFeature(PXL_HANDLE handle, uint32_t featureId, uint32_t* flags, uint32_t* count, float* values);
// flags FEATURE_FLAG_MANUAL sets the values (quantised to the camera's steps);
// FEATURE_FLAG_OFF switches the feature off where it can be. A refused value
// fails with PXL_ERR_VALUE_REFUSED and leaves the feature as it was.
int32_t PxLSetFeature(PXL_HANDLE handle, uint32_t featureId, uint32_t flags, uint32_t count, const float* values);
// STREAM_START, STREAM_PAUSE or STREAM_STOP. A stop returns after the last
// callback has returned and wakes every blocked PxLGetNextFrame.
int32_t PxLSetStreamState(PXL_HANDLE handle, uint32_t state);
// type CALLBACK_FRAME; callback null removes it (returning after a running
// call has returned).
int32_t PxLSetCallback(PXL_HANDLE handle, uint32_t type, void* context, PXL_FRAME_CALLBACK callback);
// The next frame into buffer (bufferSize bytes; too small: PXL_ERR_BUFFER_TOO_SMALL)
// and its descriptor (size word 624 on entry). buffer null: fires one software
// trigger; the frame goes to the callback only. PXL_ERR_NOT_STREAMING ends
// polling (PXL_ERR_CAMERA_GONE when the camera was removed); PXL_ERR_TIMEOUT
// and PXL_ERR_TRANSFER may be retried.
int32_t PxLGetNextFrame(PXL_HANDLE handle, uint32_t bufferSize, void* buffer, uint8_t* descriptor);
// A raw packet to the camera module (at most PXL_MAX_PACKET_SIZE bytes).
int32_t PxLCameraWrite(PXL_HANDLE handle, uint32_t byteCount, const uint8_t* packet);
// The reply to the last packet written: byteCount bytes (the rest zero when
// the reply is shorter).
int32_t PxLCameraRead(PXL_HANDLE handle, uint32_t byteCount, uint8_t* buffer);
// byteCount PXL_PRIVATE_CMD_SIZE, record {operation, register, value}.
int32_t PxLPrivateCmd(PXL_HANDLE handle, uint32_t byteCount, void* record);
// format IMAGE_FORMAT_RAW_MONO16. out null: *size := the formatted size. Else
// *size in is the room in out (too small: PXL_ERR_BUFFER_TOO_SMALL); out
// receives the image and *size its bytes. A malformed descriptor fails with
// PXL_ERR_BAD_DESCRIPTOR.
int32_t PxLFormatImage(const void* frame, const uint8_t* descriptor, uint32_t format, void* out, uint32_t* size);

}  // extern "C"
