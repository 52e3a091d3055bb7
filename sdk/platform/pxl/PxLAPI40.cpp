// The vendor library's calls, backed by the simulated vendor cameras of the bus.
// Each handle owns its stream state and, while a callback is set, one thread
// that delivers the frames. The frame path copies each frame once, from the
// camera straight into the caller's buffer (polling) or the thread's buffer
// (callback).
#include "pxl/PxLAPI40.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "Clock.h"
#include "kvrxsim/SimBus.h"
#include "kvrxsim/SimVqCamera.h"
#include "pxl/PxLReplyEditor.h"
#include "usb/SimUsbBus.h"

namespace {

using kvrx::pxl::IPxlReplyEditor;
using kvrx::pxl::PxlReply;
using kvrxsim::SimVqCamera;
using kvrxsim::VqCall;
using kvrxsim::VqStatus;

// A polling wait gives up (retryably) after two frame periods and this much.
constexpr double kFrameWaitMarginMs = 1000.0;
// Waits for a due frame run in steps of at most this, so that a test clock
// moves on in steps, not in one leap to a frame seconds away.
constexpr uint64_t kWaitStepMs = 50;

int32_t ToResult(VqStatus status) {
  switch (status) {
    case VqStatus::Ok:
      return PXL_OK;
    case VqStatus::NotSupported:
      return PXL_ERR_NOT_SUPPORTED;
    case VqStatus::Refused:
      return PXL_ERR_VALUE_REFUSED;
    case VqStatus::TooSmall:
      return PXL_ERR_BUFFER_TOO_SMALL;
    case VqStatus::NoReply:
      return PXL_ERR_NO_REPLY;
    case VqStatus::Failed:
      return PXL_ERR_TRANSFER;
    case VqStatus::Gone:
      return PXL_ERR_CAMERA_GONE;
  }
  return PXL_ERR_UNKNOWN;
}

uint32_t LoadLE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

void PutLE32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

float LoadF32(const uint8_t* p) {
  const uint32_t u = LoadLE32(p);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

std::atomic<IPxlReplyEditor*> g_editor{nullptr};

IPxlReplyEditor* Editor() { return g_editor.load(std::memory_order_acquire); }

// The editor's length is held to the buffer's capacity whatever it answers.
int32_t EditReply(IPxlReplyEditor* editor, PxlReply kind, uint8_t* bytes, uint32_t capacity, uint32_t* length,
                  int32_t result) {
  result = editor->Edit(kind, bytes, capacity, length, result);
  *length = std::min(*length, capacity);
  return result;
}

// A reply cut short reads zero after its end.
int32_t EditZeroFilled(IPxlReplyEditor* editor, PxlReply kind, uint8_t* bytes, uint32_t size, int32_t result) {
  uint32_t length = size;
  result = EditReply(editor, kind, bytes, size, &length, result);
  std::memset(bytes + length, 0, size - length);
  return result;
}

int32_t EditWord(IPxlReplyEditor* editor, PxlReply kind, uint32_t* word, int32_t result) {
  uint8_t bytes[4];
  PutLE32(bytes, *word);
  result = EditZeroFilled(editor, kind, bytes, sizeof(bytes), result);
  *word = LoadLE32(bytes);
  return result;
}

// A block of length bytes in the caller's buffer of capacity; the size the
// caller gets back is the edited length.
int32_t EditBlock(IPxlReplyEditor* editor, PxlReply kind, uint8_t* bytes, uint32_t capacity, uint32_t length,
                  uint32_t* size, int32_t result) {
  result = EditReply(editor, kind, bytes, capacity, &length, result);
  *size = length;
  return result;
}

// The feature reply as one record {flags, count, values...}: on success the
// count stays within the caller's values.
int32_t EditFeature(IPxlReplyEditor* editor, uint32_t* flags, uint32_t* count, float* values, uint32_t room,
                    int32_t result) {
  constexpr uint32_t kMaxShown = 2 * PXL_MAX_FEATURE_PARAMS;
  std::array<uint8_t, 8 + 4 * kMaxShown> record{};
  const uint32_t held = values != nullptr ? std::min(room, kMaxShown) : 0;
  const uint32_t shown = result == PXL_OK ? std::min(*count, held) : 0;
  PutLE32(record.data(), *flags);
  PutLE32(record.data() + 4, *count);
  if (shown > 0) std::memcpy(record.data() + 8, values, 4 * shown);
  uint32_t length = 8 + 4 * shown;
  result = EditReply(editor, PxlReply::Feature, record.data(), 8 + 4 * held, &length, result);
  std::memset(record.data() + length, 0, record.size() - length);
  *flags = LoadLE32(record.data());
  *count = LoadLE32(record.data() + 4);
  const uint32_t written = length > 8 ? (length - 8) / 4 : 0;
  if (written > 0) std::memcpy(values, record.data() + 8, 4 * written);
  if (result == PXL_OK && values != nullptr) *count = std::min(*count, room);
  return result;
}

// A descriptor's pixel format code as the callback passes it; one it cannot
// hold reads as no format at all.
uint32_t FormatCode(float v) {
  if (!std::isfinite(v) || v < 0 || v >= 4294967296.0f) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(v);
}

struct Camera {
  PXL_HANDLE handle = PXL_INVALID_HANDLE;
  std::shared_ptr<SimVqCamera> sim;

  std::mutex mutex;
  std::condition_variable cv;
  uint64_t generation = 0;  // moves on every change a waiter must look at
  bool open = true;
  bool streaming = false;
  uint32_t softTriggers = 0;
  double nextDueMs = 0;
  // A triggered frame is exposed for the camera's exposure after its trigger
  // is taken, and delivered at the end of it.
  bool exposing = false;
  double exposureEndMs = 0;

  PXL_FRAME_CALLBACK callback = nullptr;
  void* context = nullptr;
  bool callbackRunning = false;
  uint32_t producing = 0;  // frames being taken from the camera right now
  std::thread::id callbackThread;
  std::thread thread;
  bool threadQuit = false;
  std::vector<uint8_t> frame;  // the callback thread's frame
  std::array<uint8_t, PXL_FRAME_DESC_SIZE> descriptor{};

  void ChangedLocked() {
    ++generation;
    cv.notify_all();
  }
  // Returns once no callback runs and no frame is being taken, unless the
  // caller is the callback itself.
  void WaitCallbackIdleLocked(std::unique_lock<std::mutex>& lock) {
    if (std::this_thread::get_id() == callbackThread) return;
    cv.wait(lock, [this] { return !callbackRunning && producing == 0; });
  }
};

std::mutex g_mutex;
std::map<PXL_HANDLE, std::shared_ptr<Camera>> g_cameras;
PXL_HANDLE g_nextHandle = 1;

kvrxsim::SimBus& Bus() {
  static std::once_flag once;
  std::call_once(once, [] {
    kvrx::usb::InstallSimClockHooks();
    kvrxsim::SimBus::Instance().LoadFromEnvironment();
  });
  return kvrxsim::SimBus::Instance();
}

std::vector<std::shared_ptr<SimVqCamera>> PluggedCameras() {
  std::vector<std::shared_ptr<SimVqCamera>> cameras;
  for (auto& c : Bus().VqCameras()) {
    if (c->IsPlugged()) cameras.push_back(std::move(c));
  }
  return cameras;
}

std::shared_ptr<Camera> Find(PXL_HANDLE handle) {
  std::lock_guard<std::mutex> lock(g_mutex);
  const auto it = g_cameras.find(handle);
  return it == g_cameras.end() ? nullptr : it->second;
}

// Wakes every handle's waits: a trigger edge or a removal.
void NotifyAll() {
  std::vector<std::shared_ptr<Camera>> cameras;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const auto& [h, c] : g_cameras) cameras.push_back(c);
  }
  for (const auto& c : cameras) {
    std::lock_guard<std::mutex> lock(c->mutex);
    c->ChangedLocked();
  }
}

// The handle, or null with the result for a bad handle, a removed camera or
// an armed fault.
std::shared_ptr<Camera> Enter(PXL_HANDLE handle, VqCall call, int32_t* result) {
  auto camera = Find(handle);
  if (!camera) {
    *result = PXL_ERR_INVALID_HANDLE;
    return nullptr;
  }
  if (!camera->sim->IsPlugged()) {
    *result = PXL_ERR_CAMERA_GONE;
    return nullptr;
  }
  if (camera->sim->TakeCallFailure(call)) {
    *result = PXL_ERR_TRANSFER;
    return nullptr;
  }
  *result = PXL_OK;
  return camera;
}

// Waits for the camera's next frame as its trigger gives it and takes it into
// out. timeoutMs kInfiniteWait: no limit.
int32_t WaitFrame(Camera& c, std::unique_lock<std::mutex>& lock, uint8_t* out, uint64_t room, uint8_t* descriptor,
                  uint32_t timeoutMs, bool forCallback) {
  const uint64_t start = kvrx::Clock().NowMs();
  for (;;) {
    if (!c.sim->IsPlugged()) return PXL_ERR_CAMERA_GONE;
    if (!c.open || !c.streaming) return PXL_ERR_NOT_STREAMING;
    if (forCallback && (c.callback == nullptr || c.threadQuit)) return PXL_ERR_NOT_STREAMING;
    const uint64_t now = kvrx::Clock().NowMs();
    uint64_t waitMs = kvrx::kInfiniteWait;
    bool ready = false;
    const uint32_t trigger = c.sim->TriggerType();
    if (c.sim->FramesStopped()) {
      // A stalled camera takes no frames: nothing piles up for later.
      if (trigger == TRIGGER_TYPE_FREE_RUNNING) c.nextDueMs = std::max(c.nextDueMs, static_cast<double>(now));
    } else {
      if (trigger == TRIGGER_TYPE_FREE_RUNNING) {
        const double period = c.sim->FramePeriodMs();
        // Frames the camera took while nobody read them wait in its buffer;
        // older ones than it holds are lost.
        if (period > 0 && static_cast<double>(now) >= c.nextDueMs) {
          const double behind = std::floor((static_cast<double>(now) - c.nextDueMs) / period) + 1;
          const double held = static_cast<double>(SimVqCamera::kBufferFrames);
          if (behind > held) {
            const double lost = std::min(behind - held, 4.0e9);
            c.sim->LoseFrames(static_cast<uint32_t>(lost));
            c.nextDueMs += lost * period;
          }
        }
        if (static_cast<double>(now) >= c.nextDueMs) {
          ready = true;
        } else {
          waitMs = static_cast<uint64_t>(std::ceil(c.nextDueMs - static_cast<double>(now)));
        }
      } else {
        if (!c.exposing) {
          bool triggered = false;
          if (trigger == TRIGGER_TYPE_SOFTWARE) {
            if (c.softTriggers > 0) {
              --c.softTriggers;
              triggered = true;
            }
          } else {
            triggered = c.sim->TakeHardwareTrigger();
          }
          if (triggered) {
            c.exposing = true;
            c.exposureEndMs = static_cast<double>(now) + c.sim->ExposureMs();
          }
        }
        if (c.exposing) {
          if (static_cast<double>(now) >= c.exposureEndMs) {
            ready = true;
          } else {
            waitMs = static_cast<uint64_t>(std::ceil(c.exposureEndMs - static_cast<double>(now)));
          }
        }
      }
    }
    if (ready) {
      ++c.producing;
      lock.unlock();
      const VqStatus status = c.sim->ProduceFrame(out, room, descriptor);
      lock.lock();
      if (--c.producing == 0) c.cv.notify_all();
      if (status == VqStatus::Ok) {
        if (trigger == TRIGGER_TYPE_FREE_RUNNING) {
          c.nextDueMs += c.sim->FramePeriodMs();
        } else {
          c.exposing = false;
        }
        return PXL_OK;
      }
      // An exposed frame that could not be taken stays for the next try.
      return ToResult(status);
    }
    if (timeoutMs != kvrx::kInfiniteWait) {
      const uint64_t elapsed = now - start;
      if (elapsed >= timeoutMs) return PXL_ERR_TIMEOUT;
      waitMs = std::min<uint64_t>(waitMs, timeoutMs - elapsed);
    }
    const uint64_t seen = c.generation;
    if (waitMs != kvrx::kInfiniteWait) waitMs = std::min(waitMs, kWaitStepMs);
    kvrx::WaitFor(c.cv, lock, static_cast<uint32_t>(std::min<uint64_t>(waitMs, kvrx::kInfiniteWait)),
                  [&] { return c.generation != seen; });
  }
}

// The callback's frame and descriptor as edited; false drops the frame. The
// pixel bytes the descriptor gives stay within the frame buffer.
bool EditCallbackFrame(IPxlReplyEditor* editor, Camera& c) {
  const uint32_t room = static_cast<uint32_t>(std::min<size_t>(c.frame.size(), 0xFFFFFFFFu));
  uint8_t* descriptor = c.descriptor.data();
  uint32_t length = std::min(LoadLE32(descriptor + PXL_DESC_PIXEL_BYTES), room);
  if (EditReply(editor, PxlReply::CallbackFrame, c.frame.data(), room, &length, PXL_OK) != PXL_OK) return false;
  PutLE32(descriptor + PXL_DESC_PIXEL_BYTES, length);
  if (EditZeroFilled(editor, PxlReply::CallbackDescriptor, descriptor, PXL_FRAME_DESC_SIZE, PXL_OK) != PXL_OK) {
    return false;
  }
  PutLE32(descriptor + PXL_DESC_PIXEL_BYTES, std::min(LoadLE32(descriptor + PXL_DESC_PIXEL_BYTES), room));
  return true;
}

void CallbackThread(std::shared_ptr<Camera> c) {
  std::unique_lock<std::mutex> lock(c->mutex);
  c->callbackThread = std::this_thread::get_id();
  while (!c->threadQuit) {
    if (c->open && c->streaming && c->callback != nullptr) {
      const uint64_t bytes = c->sim->Shape().bytes;
      if (c->frame.size() != bytes) c->frame.assign(bytes, 0);
      const int32_t r =
          WaitFrame(*c, lock, c->frame.data(), c->frame.size(), c->descriptor.data(), kvrx::kInfiniteWait, true);
      if (r == PXL_OK && c->open && c->streaming && c->callback != nullptr && !c->threadQuit) {
        const PXL_FRAME_CALLBACK callback = c->callback;
        void* context = c->context;
        c->callbackRunning = true;
        lock.unlock();
        bool deliver = true;
        if (auto* editor = Editor()) deliver = EditCallbackFrame(editor, *c);
        if (deliver) {
          const uint32_t format = FormatCode(LoadF32(c->descriptor.data() + PXL_DESC_PIXEL_FORMAT));
          callback(c->handle, c->frame.data(), format, c->descriptor.data(), context);
        }
        lock.lock();
        c->callbackRunning = false;
        c->cv.notify_all();
        continue;
      }
      if (r == PXL_ERR_BUFFER_TOO_SMALL) continue;  // the settings changed under the wait
    }
    const uint64_t seen = c->generation;
    c->cv.wait(lock, [&] { return c->generation != seen || c->threadQuit; });
  }
}

// Ends the callback thread (waiting for it unless it is the caller).
void StopThreadLocked(Camera& c, std::unique_lock<std::mutex>& lock) {
  c.threadQuit = true;
  c.ChangedLocked();
  std::thread thread = std::move(c.thread);
  if (!thread.joinable()) return;
  if (thread.get_id() == std::this_thread::get_id()) {
    thread.detach();  // it ends once the callback that called us returns
    return;
  }
  lock.unlock();
  thread.join();
  lock.lock();
}

bool ValidFormat(uint32_t format, uint32_t* bits) {
  switch (format) {
    case PIXEL_FORMAT_MONO8:
    case PIXEL_FORMAT_BAYER8_GRBG:
      *bits = 8;
      return true;
    case PIXEL_FORMAT_MONO16:
      *bits = 16;
      return true;
    case PIXEL_FORMAT_MONO12_PACKED:
      *bits = 12;
      return true;
    case PIXEL_FORMAT_MONO10_PACKED:
      *bits = 10;
      return true;
    default:
      return false;
  }
}

// A whole number in [lo, hi] stored as a float of the descriptor.
bool WholeIn(float v, float lo, float hi, uint32_t* out) {
  if (!std::isfinite(v) || v < lo || v > hi || v != std::floor(v)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

extern "C" {

int32_t PxLGetNumberCamerasEx(uint32_t* count) {
  try {
    if (count == nullptr) return PXL_ERR_INVALID_ARGUMENT;
    *count = static_cast<uint32_t>(PluggedCameras().size());
    if (auto* editor = Editor()) return EditWord(editor, PxlReply::CameraCount, count, PXL_OK);
    return PXL_OK;
  } catch (...) {
    return PXL_ERR_UNKNOWN;  // no exception leaves the library
  }
}

int32_t PxLGetNumberCameras(uint32_t* serials, uint32_t* count) {
  try {
    if (count == nullptr) return PXL_ERR_INVALID_ARGUMENT;
    const auto cameras = PluggedCameras();
    auto* editor = Editor();
    if (serials == nullptr) {
      *count = static_cast<uint32_t>(cameras.size());
      return editor ? EditWord(editor, PxlReply::CameraCount, count, PXL_OK) : PXL_OK;
    }
    const uint32_t room = *count;
    const uint32_t n = std::min<uint32_t>(room, static_cast<uint32_t>(cameras.size()));
    for (uint32_t i = 0; i < n; ++i) serials[i] = cameras[i]->ModuleSerial();
    *count = n;
    if (editor) {
      uint32_t bytes = 0;
      const int32_t result = EditBlock(editor, PxlReply::CameraSerials, reinterpret_cast<uint8_t*>(serials),
                                       std::min<uint32_t>(room, 0xFFFFFFFFu / 4) * 4, n * 4, &bytes, PXL_OK);
      *count = bytes / 4;
      return result;
    }
    return PXL_OK;
  } catch (...) {
    return PXL_ERR_UNKNOWN;  // no exception leaves the library
  }
}

int32_t PxLInitialize(uint32_t serial, PXL_HANDLE* handle) {
  try {
    if (handle == nullptr) return PXL_ERR_INVALID_ARGUMENT;
    *handle = PXL_INVALID_HANDLE;
    std::shared_ptr<SimVqCamera> sim;
    for (auto& c : PluggedCameras()) {
      if (serial == 0 || c->ModuleSerial() == serial) {
        sim = std::move(c);
        break;
      }
    }
    if (!sim) return PXL_ERR_NO_CAMERA;
    if (sim->TakeCallFailure(VqCall::Initialize)) return PXL_ERR_TRANSFER;
    sim->SetEventListener(NotifyAll);
    sim->NoteCall(kvrxsim::VqTraceKind::Open, 0, VqStatus::Ok);
    auto camera = std::make_shared<Camera>();
    camera->sim = std::move(sim);
    std::lock_guard<std::mutex> lock(g_mutex);
    camera->handle = g_nextHandle++;
    g_cameras[camera->handle] = camera;
    *handle = camera->handle;
    return PXL_OK;
  } catch (...) {
    return PXL_ERR_UNKNOWN;  // no exception leaves the library
  }
}

int32_t PxLUninitialize(PXL_HANDLE handle) {
  try {
    std::shared_ptr<Camera> camera;
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      const auto it = g_cameras.find(handle);
      if (it == g_cameras.end()) return PXL_ERR_INVALID_HANDLE;
      camera = it->second;
      // A failing release keeps the handle, as the library's would.
      if (camera->sim->IsPlugged() && camera->sim->TakeCallFailure(VqCall::Uninitialize)) return PXL_ERR_TRANSFER;
      g_cameras.erase(it);
    }
    std::unique_lock<std::mutex> lock(camera->mutex);
    camera->open = false;
    camera->streaming = false;
    camera->callback = nullptr;
    camera->ChangedLocked();
    camera->WaitCallbackIdleLocked(lock);
    StopThreadLocked(*camera, lock);
    lock.unlock();
    camera->sim->NoteCall(kvrxsim::VqTraceKind::Close, 0, VqStatus::Ok);
    return PXL_OK;
  } catch (...) {
    return PXL_ERR_UNKNOWN;  // no exception leaves the library
  }
}

int32_t PxLGetCameraInfo(PXL_HANDLE handle, uint8_t* info) {
  try {
    if (info == nullptr) return PXL_ERR_INVALID_ARGUMENT;
    int32_t result;
    const auto camera = Enter(handle, VqCall::GetCameraInfo, &result);
    if (!camera) return result;
    const auto record = camera->sim->InfoRecord();
    std::memcpy(info, record.data(), PXL_CAMERA_INFO_SIZE);
    if (auto* editor = Editor())
      return EditZeroFilled(editor, PxlReply::CameraInfo, info, PXL_CAMERA_INFO_SIZE, PXL_OK);
    return PXL_OK;
  } catch (...) {
    return PXL_ERR_UNKNOWN;  // no exception leaves the library
  }
}

int32_t PxLGetCameraFeatures(PXL_HANDLE handle, uint32_t featureId, uint8_t* buffer, uint32_t* size) {
  try {
    if (size == nullptr) return PXL_ERR_INVALID_ARGUMENT;
    int32_t result;
    const auto camera = Enter(handle, VqCall::GetCameraFeatures, &result);
    if (!camera) return result;
    const auto block = camera->sim->FeatureBlock(featureId);
    if (block.empty()) return PXL_ERR_INVALID_ARGUMENT;
    const uint32_t needed = static_cast<uint32_t>(block.size());
    auto* editor = Editor();
    if (buffer != nullptr) {
      if (*size < needed) {
        *size = needed;
        return editor ? EditWord(editor, PxlReply::FeatureSize, size, PXL_ERR_BUFFER_TOO_SMALL)
                      : PXL_ERR_BUFFER_TOO_SMALL;
      }
      std::memcpy(buffer, block.data(), needed);
      if (editor) return EditBlock(editor, PxlReply::FeatureBlock, buffer, *size, needed, size, PXL_OK);
    }
    *size = needed;
    return editor ? EditWord(editor, PxlReply::FeatureSize, size, PXL_OK) : PXL_OK;
  } catch (...) {
    return PXL_ERR_UNKNOWN;  // no exception leaves the library
  }
}

int32_t PxLGetFeature(PXL_HANDLE handle, uint32_t featureId, uint32_t* flags, uint32_t* count, float* values) {
  try {
    if (flags == nullptr || count == nullptr) return PXL_ERR_INVALID_ARGUMENT;
    int32_t result;
    const auto camera = Enter(handle, VqCall::GetFeature, &result);
    if (!camera) return result;
    std::vector<float> v;
    if (values != nullptr) v.assign(values, values + std::min(*count, PXL_MAX_FEATURE_PARAMS));
    uint32_t f = 0;
    const VqStatus status = camera->sim->GetFeature(featureId, &f, &v);
    if (status != VqStatus::Ok) return ToResult(status);
    *flags = f;
    const uint32_t n = static_cast<uint32_t>(v.size());
    const uint32_t room = values != nullptr ? *count : 0;
    result = PXL_OK;
    if (values != nullptr) {
      if (room < n) {
        result = PXL_ERR_BUFFER_TOO_SMALL;
      } else {
        std::copy(v.begin(), v.end(), values);
      }
    }
    *count = n;
    if (auto* editor = Editor()) return EditFeature(editor, flags, count, values, room, result);
    return result;
  } catch (...) {
    return PXL_ERR_UNKNOWN;  // no exception leaves the library
  }
}

int32_t PxLSetFeature(PXL_HANDLE handle, uint32_t featureId, uint32_t flags, uint32_t count, const float* values) {
  try {
    if (count > PXL_MAX_FEATURE_PARAMS || (count > 0 && values == nullptr)) return PXL_ERR_INVALID_ARGUMENT;
    int32_t result;
    const auto camera = Enter(handle, VqCall::SetFeature, &result);
    if (!camera) return result;
    const std::vector<float> v(values, values + count);
    return ToResult(camera->sim->SetFeature(featureId, flags, v));
  } catch (...) {
    return PXL_ERR_UNKNOWN;  // no exception leaves the library
  }
}

int32_t PxLSetStreamState(PXL_HANDLE handle, uint32_t state) {
  try {
    if (state != STREAM_START && state != STREAM_PAUSE && state != STREAM_STOP) return PXL_ERR_INVALID_ARGUMENT;
    int32_t result;
    const auto camera = Enter(handle, VqCall::SetStreamState, &result);
    if (!camera) {
      // A failed stop still ends the delivery here: no frame reaches the
      // callback after it, whatever the camera said.
      const auto held = result == PXL_ERR_INVALID_HANDLE ? nullptr : Find(handle);
      if (held && state != STREAM_START) {
        std::unique_lock<std::mutex> lock(held->mutex);
        held->streaming = false;
        held->ChangedLocked();
        held->WaitCallbackIdleLocked(lock);
      }
      return result;
    }
    std::unique_lock<std::mutex> lock(camera->mutex);
    // Traced before the first frame of a start and after the last one of a stop.
    if (state == STREAM_START) camera->sim->NoteStreamState(state, VqStatus::Ok);
    if (state == STREAM_START) {
      if (!camera->streaming) {
        camera->streaming = true;
        camera->softTriggers = 0;
        camera->exposing = false;
        camera->nextDueMs = static_cast<double>(kvrx::Clock().NowMs()) + camera->sim->FramePeriodMs();
      }
    } else {
      camera->streaming = false;
    }
    camera->ChangedLocked();
    if (state != STREAM_START) {
      camera->WaitCallbackIdleLocked(lock);
      camera->sim->NoteStreamState(state, VqStatus::Ok);
    }
    return PXL_OK;
  } catch (...) {
    return PXL_ERR_UNKNOWN;  // no exception leaves the library
  }
}

int32_t PxLSetCallback(PXL_HANDLE handle, uint32_t type, void* context, PXL_FRAME_CALLBACK callback) {
  try {
    if (type != CALLBACK_FRAME) return PXL_ERR_INVALID_ARGUMENT;
    int32_t result;
    auto camera = Enter(handle, VqCall::SetCallback, &result);
    if (!camera && callback == nullptr && result != PXL_ERR_INVALID_HANDLE) camera = Find(handle);
    if (!camera) return result;
    std::unique_lock<std::mutex> lock(camera->mutex);
    camera->callback = callback;
    camera->context = context;
    camera->ChangedLocked();
    if (callback == nullptr) {
      camera->WaitCallbackIdleLocked(lock);
      StopThreadLocked(*camera, lock);
      lock.unlock();
      camera->sim->NoteCall(kvrxsim::VqTraceKind::Callback, 0, VqStatus::Ok);
      return result;
    }
    if (!camera->thread.joinable()) {
      camera->threadQuit = false;
      camera->thread = std::thread(CallbackThread, camera);
    }
    lock.unlock();
    camera->sim->NoteCall(kvrxsim::VqTraceKind::Callback, 1, VqStatus::Ok);
    return PXL_OK;
  } catch (...) {
    return PXL_ERR_UNKNOWN;  // no exception leaves the library
  }
}

int32_t PxLGetNextFrame(PXL_HANDLE handle, uint32_t bufferSize, void* buffer, uint8_t* descriptor) {
  try {
    if (descriptor == nullptr || LoadLE32(descriptor) != PXL_FRAME_DESC_SIZE) return PXL_ERR_INVALID_ARGUMENT;
    int32_t result;
    const auto camera = Enter(handle, VqCall::GetNextFrame, &result);
    if (!camera) return result;
    std::unique_lock<std::mutex> lock(camera->mutex);
    if (!camera->open || !camera->streaming) return PXL_ERR_NOT_STREAMING;
    const bool software = camera->sim->TriggerType() == TRIGGER_TYPE_SOFTWARE;
    if (buffer == nullptr) {
      // A software trigger: the frame goes to the callback.
      if (software) {
        // Traced before the frame it brings can be.
        camera->sim->NoteCall(kvrxsim::VqTraceKind::Trigger, TRIGGER_TYPE_SOFTWARE, VqStatus::Ok);
        ++camera->softTriggers;
        camera->ChangedLocked();
      }
      return PXL_OK;
    }
    // A frame still being exposed is the one this call waits for.
    const bool triggers = software && !camera->exposing;
    if (triggers) ++camera->softTriggers;
    const double period = camera->sim->FramePeriodMs();
    const double limit = std::min(2.0 * period + kFrameWaitMarginMs, 4.0e9);
    result = WaitFrame(*camera, lock, static_cast<uint8_t*>(buffer), bufferSize, descriptor,
                       static_cast<uint32_t>(limit), false);
    // A call that got no frame takes its trigger back, so that a retry asks for one frame again.
    if (result != PXL_OK && triggers && camera->softTriggers > 0) --camera->softTriggers;
    lock.unlock();
    if (auto* editor = Editor()) {
      auto* frame = static_cast<uint8_t*>(buffer);
      uint32_t length = result == PXL_OK ? std::min(LoadLE32(descriptor + PXL_DESC_PIXEL_BYTES), bufferSize) : 0;
      const uint32_t sent = length;
      result = EditReply(editor, PxlReply::Frame, frame, bufferSize, &length, result);
      if (length != sent) PutLE32(descriptor + PXL_DESC_PIXEL_BYTES, length);
      result = EditZeroFilled(editor, PxlReply::FrameDescriptor, descriptor, PXL_FRAME_DESC_SIZE, result);
    }
    return result;
  } catch (...) {
    return PXL_ERR_UNKNOWN;  // no exception leaves the library
  }
}

int32_t PxLCameraWrite(PXL_HANDLE handle, uint32_t byteCount, const uint8_t* packet) {
  try {
    if (packet == nullptr || byteCount == 0 || byteCount > PXL_MAX_PACKET_SIZE) return PXL_ERR_INVALID_ARGUMENT;
    int32_t result;
    const auto camera = Enter(handle, VqCall::CameraWrite, &result);
    if (!camera) return result;
    return ToResult(camera->sim->CameraWrite(packet, byteCount));
  } catch (...) {
    return PXL_ERR_UNKNOWN;  // no exception leaves the library
  }
}

int32_t PxLCameraRead(PXL_HANDLE handle, uint32_t byteCount, uint8_t* buffer) {
  try {
    if (buffer == nullptr || byteCount == 0 || byteCount > PXL_MAX_PACKET_SIZE) return PXL_ERR_INVALID_ARGUMENT;
    int32_t result;
    const auto camera = Enter(handle, VqCall::CameraRead, &result);
    if (!camera) return result;
    result = ToResult(camera->sim->CameraRead(buffer, byteCount));
    if (auto* editor = Editor()) {
      uint32_t length = result == PXL_OK ? byteCount : 0;
      result = EditReply(editor, PxlReply::CameraRead, buffer, byteCount, &length, result);
      if (result == PXL_OK) std::memset(buffer + length, 0, byteCount - length);
    }
    return result;
  } catch (...) {
    return PXL_ERR_UNKNOWN;  // no exception leaves the library
  }
}

int32_t PxLPrivateCmd(PXL_HANDLE handle, uint32_t byteCount, void* record) {
  try {
    if (record == nullptr || byteCount != PXL_PRIVATE_CMD_SIZE) return PXL_ERR_INVALID_ARGUMENT;
    int32_t result;
    const auto camera = Enter(handle, VqCall::PrivateCmd, &result);
    if (!camera) return result;
    auto* words = static_cast<uint8_t*>(record);
    uint32_t value = LoadLE32(words + 8);
    const VqStatus status = camera->sim->PrivateCommand(LoadLE32(words), LoadLE32(words + 4), &value);
    if (status == VqStatus::Ok) PutLE32(words + 8, value);
    if (auto* editor = Editor()) {
      return EditZeroFilled(editor, PxlReply::PrivateCmd, words, PXL_PRIVATE_CMD_SIZE, ToResult(status));
    }
    return ToResult(status);
  } catch (...) {
    return PXL_ERR_UNKNOWN;  // no exception leaves the library
  }
}

int32_t PxLFormatImage(const void* frame, const uint8_t* descriptor, uint32_t format, void* out, uint32_t* size) {
  try {
    if (descriptor == nullptr || size == nullptr) return PXL_ERR_INVALID_ARGUMENT;
    if (format != IMAGE_FORMAT_RAW_MONO16) return PXL_ERR_INVALID_ARGUMENT;
    for (const auto& c : PluggedCameras()) {
      if (c->TakeCallFailure(VqCall::FormatImage)) return PXL_ERR_TRANSFER;
    }
    uint32_t width = 0, height = 0, vendor = 0, hdr = 0, bits = 0;
    if (LoadLE32(descriptor + PXL_DESC_SIZE) != PXL_FRAME_DESC_SIZE ||
        !WholeIn(LoadF32(descriptor + PXL_DESC_WIDTH), 1, 65535, &width) ||
        !WholeIn(LoadF32(descriptor + PXL_DESC_HEIGHT), 1, 65535, &height) ||
        !WholeIn(LoadF32(descriptor + PXL_DESC_PIXEL_FORMAT), 0, 255, &vendor) || !ValidFormat(vendor, &bits) ||
        !WholeIn(LoadF32(descriptor + PXL_DESC_HDR_MODE), 0, 2, &hdr)) {
      return PXL_ERR_BAD_DESCRIPTOR;
    }
    const uint64_t pixels = uint64_t{width} * height * (hdr == 2 ? 2 : 1);
    const uint64_t sourceBytes = (pixels * bits + 7) / 8;
    const uint64_t outBytes = pixels * 2;
    // The source is as long as the descriptor says: a count that disagrees with
    // the geometry would read past it.
    if (outBytes > 0xFFFFFFFFu || LoadLE32(descriptor + PXL_DESC_PIXEL_BYTES) != sourceBytes) {
      return PXL_ERR_BAD_DESCRIPTOR;
    }
    auto* editor = Editor();
    if (out == nullptr) {
      *size = static_cast<uint32_t>(outBytes);
      return editor ? EditWord(editor, PxlReply::FormatSize, size, PXL_OK) : PXL_OK;
    }
    if (frame == nullptr) return PXL_ERR_INVALID_ARGUMENT;
    const uint32_t room = *size;
    if (room < outBytes) {
      *size = static_cast<uint32_t>(outBytes);
      return editor ? EditWord(editor, PxlReply::FormatSize, size, PXL_ERR_BUFFER_TOO_SMALL) : PXL_ERR_BUFFER_TOO_SMALL;
    }
    const auto* src = static_cast<const uint8_t*>(frame);
    auto* dst = static_cast<uint8_t*>(out);
    auto put = [dst](uint64_t i, uint32_t v) {
      dst[2 * i] = static_cast<uint8_t>(v);
      dst[2 * i + 1] = static_cast<uint8_t>(v >> 8);
    };
    if (bits == 8) {
      for (uint64_t i = 0; i < pixels; ++i) put(i, src[i]);
    } else if (bits == 16) {
      std::memcpy(dst, src, outBytes);
    } else {
      // Packed most significant bit first, running on across rows.
      const uint32_t mask = (1u << bits) - 1;
      uint64_t acc = 0, at = 0;
      uint32_t held = 0;
      for (uint64_t i = 0; i < pixels; ++i) {
        while (held < bits) {
          acc = (acc << 8) | src[at++];
          held += 8;
        }
        held -= bits;
        put(i, static_cast<uint32_t>(acc >> held) & mask);
      }
    }
    *size = static_cast<uint32_t>(outBytes);
    if (editor) return EditBlock(editor, PxlReply::FormatImage, dst, room, *size, size, PXL_OK);
    return PXL_OK;
  } catch (...) {
    return PXL_ERR_UNKNOWN;  // no exception leaves the library
  }
}

}  // extern "C"

namespace kvrx::pxl {

void SetPxlReplyEditor(IPxlReplyEditor* editor) { g_editor.store(editor, std::memory_order_release); }

}  // namespace kvrx::pxl
