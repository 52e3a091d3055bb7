#include "kvrxsim/SimUsbDevice.h"

#include <algorithm>
#include <cstring>

#include "Wire.h"
#include "kvrxsim/Clock.h"

namespace kvrxsim {
namespace {

constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kClearFeature = 1;
constexpr uint8_t kDescriptorDevice = 1;
constexpr uint8_t kDescriptorConfiguration = 2;
constexpr uint8_t kDescriptorString = 3;
constexpr uint16_t kFeatureEndpointHalt = 0;
constexpr char16_t kManufacturer[] = u"Kavrix";

bool IsKnownEndpoint(uint8_t ep) { return ep == kEndpointCommand || ep == kEndpointReply || ep == kEndpointImage; }

std::vector<uint8_t> CutTrace(const uint8_t* data, size_t length, size_t limit) {
  if (data == nullptr) return {};
  return std::vector<uint8_t>(data, data + std::min(length, limit));
}

}  // namespace

SimUsbDevice::SimUsbDevice(uint32_t id, const DeviceConfig& config, const ModelInfo& model,
                           const std::filesystem::path& stateFolder)
    : m_id(id),
      m_path("sim:usb:" + std::to_string(id)),
      m_core(std::make_unique<CameraCore>(config, model, stateFolder)) {}

SimUsbDevice::~SimUsbDevice() { Unplug(); }

uint16_t SimUsbDevice::VendorId() const { return m_core->VendorId(); }
uint16_t SimUsbDevice::ProductId() const { return m_core->ProductId(); }
uint16_t SimUsbDevice::BcdUsb() const { return m_core->BcdUsb(); }
uint16_t SimUsbDevice::MaxPacketSize() const { return BcdUsb() >= 0x0300 ? 1024 : 512; }

std::vector<uint8_t> SimUsbDevice::DeviceDescriptor() const {
  const bool superSpeed = BcdUsb() >= 0x0300;
  std::vector<uint8_t> d;
  d.push_back(18);
  d.push_back(kDescriptorDevice);
  wire::AppendLE16(d, BcdUsb());
  d.push_back(0x00);  // class per interface
  d.push_back(0x00);
  d.push_back(0x00);
  d.push_back(superSpeed ? 9 : 64);  // control endpoint: 2^9 on SuperSpeed
  wire::AppendLE16(d, VendorId());
  wire::AppendLE16(d, ProductId());
  const auto fw = m_core->FirmwareVersion();
  wire::AppendLE16(d, static_cast<uint16_t>((fw[0] << 8) | fw[1]));
  d.push_back(kStringManufacturer);
  d.push_back(kStringProduct);
  d.push_back(kStringSerial);
  d.push_back(1);
  return d;
}

std::vector<uint8_t> SimUsbDevice::ConfigurationDescriptor() const {
  const bool superSpeed = BcdUsb() >= 0x0300;
  const uint16_t maxPacket = MaxPacketSize();
  std::vector<uint8_t> body;
  // One vendor interface with the three bulk endpoints.
  for (uint8_t b : {uint8_t{9}, uint8_t{4}, uint8_t{0}, uint8_t{0}, uint8_t{3}, uint8_t{0xFF}, uint8_t{0x00},
                    uint8_t{0x00}, uint8_t{0}}) {
    body.push_back(b);
  }
  for (uint8_t ep : {kEndpointCommand, kEndpointReply, kEndpointImage}) {
    body.push_back(7);
    body.push_back(5);
    body.push_back(ep);
    body.push_back(0x02);  // bulk
    wire::AppendLE16(body, maxPacket);
    body.push_back(0);
    if (superSpeed) {
      for (uint8_t b : {uint8_t{6}, uint8_t{0x30}, static_cast<uint8_t>(ep == kEndpointImage ? 15 : 0), uint8_t{0},
                        uint8_t{0}, uint8_t{0}}) {
        body.push_back(b);
      }
    }
  }
  std::vector<uint8_t> d;
  d.push_back(9);
  d.push_back(kDescriptorConfiguration);
  wire::AppendLE16(d, static_cast<uint16_t>(9 + body.size()));
  d.push_back(1);     // interfaces
  d.push_back(1);     // configuration value
  d.push_back(0);     // no string
  d.push_back(0x80);  // bus powered
  d.push_back(superSpeed ? 100 : 250);
  d.insert(d.end(), body.begin(), body.end());
  return d;
}

std::vector<uint8_t> SimUsbDevice::StringDescriptor(uint8_t index, uint16_t /*langId*/) const {
  switch (index) {
    case 0:
      return {4, kDescriptorString, 0x09, 0x04};
    case kStringManufacturer:
      return wire::StringDescriptor(kManufacturer);
    case kStringProduct:
      return wire::StringDescriptor(wire::Utf8ToUtf16(m_core->ProductString()).value_or(u""));
    case kStringSerial:
      return m_core->SerialStringDescriptor();
    default:
      return {};
  }
}

int SimUsbDevice::Open() {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (!m_plugged) return kSimUsbErrorNoDevice;
  if (m_open) return kSimUsbErrorBusy;
  m_open = true;
  return kSimUsbOk;
}

void SimUsbDevice::Close() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_open) return;
    m_open = false;
    // Transfers still waiting end as if their pipes were aborted.
    ++m_replyAbortGeneration;
    ++m_imageAbortGeneration;
  }
  m_replyCv.notify_all();
  m_core->Image().Wake();
  m_core->Image().SetArrivalListener(nullptr);
}

void SimUsbDevice::SetImageArrivalListener(std::function<void()> listener) {
  m_core->Image().SetArrivalListener(std::move(listener));
}

bool SimUsbDevice::IsOpen() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_open;
}

bool SimUsbDevice::IsPlugged() const { return m_plugged; }

void SimUsbDevice::Unplug() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_plugged = false;
  }
  m_replyCv.notify_all();
  m_core->Image().Wake();
  // A host waiting for image data learns of the removal from its next read.
  m_core->Image().NotifyListener();
}

size_t SimUsbDevice::PendingReplies() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_replies.size();
}

int SimUsbDevice::CheckUsable() const {
  if (!m_plugged) return kSimUsbErrorNoDevice;
  if (!m_open) return kSimUsbErrorNotOpen;
  return kSimUsbOk;
}

bool SimUsbDevice::ReplyReadyLocked(uint64_t now) const { return !m_replies.empty() && m_replies.front().dueMs <= now; }

int SimUsbDevice::ControlTransfer(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                  uint8_t* data, uint16_t length, uint32_t /*timeoutMs*/) {
  int result;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    result = CheckUsable();
  }
  if (result == kSimUsbOk && length > 0 && data == nullptr) result = kSimUsbErrorInvalidParam;
  if (result == kSimUsbOk && m_faults.TakeControlFailure(bRequest)) result = kSimUsbErrorPipe;
  if (result == kSimUsbOk) {
    if ((bmRequestType & 0x60) == 0x40) {
      result = bmRequestType == kVendorRequestType ? DoVendorRequest(bRequest, wValue, wIndex, data, length)
                                                   : kSimUsbErrorPipe;
    } else if ((bmRequestType & 0x60) == 0x00) {
      result = DoStandardRequest(bmRequestType, bRequest, wValue, wIndex, data, length);
    } else {
      result = kSimUsbErrorPipe;
    }
  }
  if (m_trace.Enabled()) {
    TraceEntry e;
    e.kind = TraceKind::Control;
    e.requestType = bmRequestType;
    e.request = bRequest;
    e.value = wValue;
    e.index = wIndex;
    const bool in = (bmRequestType & 0x80) != 0;
    const size_t n = in ? (result > 0 ? static_cast<size_t>(result) : 0) : length;
    e.bytes = CutTrace(data, n, 256);
    e.length = static_cast<uint32_t>(n);
    e.result = result;
    e.timeMs = NowMs();
    m_trace.Record(std::move(e));
  }
  return result;
}

int SimUsbDevice::DoVendorRequest(uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint8_t* data, uint16_t length) {
  // Only the two requests, in exactly their encoding; anything else stalls,
  // which is how a host encoding slip shows.
  if (wValue != protocol::kVendorRequestValue || length < protocol::kVendorAnswerBytes) return kSimUsbErrorPipe;
  uint32_t answer = 0;
  if (bRequest == kRequestDataWaiting && wIndex == kEndpointReply) {
    std::lock_guard<std::mutex> guard(m_mutex);
    const uint64_t now = NowMs();
    for (const auto& r : m_replies) {
      if (r.dueMs <= now) ++answer;
    }
  } else if (bRequest == kRequestDataWaiting && wIndex == kEndpointImage) {
    const size_t available = m_core->Image().Available();
    answer = available > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(available);
  } else if (bRequest == kRequestBusy && wIndex == kEndpointReply) {
    answer = m_faults.BusyAt(NowMs()) ? 1 : 0;
  } else {
    return kSimUsbErrorPipe;
  }
  // Only zero against non-zero matters; the count goes little-endian.
  data[0] = static_cast<uint8_t>(answer);
  data[1] = static_cast<uint8_t>(answer >> 8);
  data[2] = static_cast<uint8_t>(answer >> 16);
  data[3] = static_cast<uint8_t>(answer >> 24);
  return protocol::kVendorAnswerBytes;
}

int SimUsbDevice::DoStandardRequest(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                    uint8_t* data, uint16_t length) {
  if (bmRequestType == 0x80 && bRequest == kGetDescriptor) {
    const uint8_t type = static_cast<uint8_t>(wValue >> 8);
    const uint8_t index = static_cast<uint8_t>(wValue);
    std::vector<uint8_t> d;
    if (type == kDescriptorDevice && index == 0) {
      d = DeviceDescriptor();
    } else if (type == kDescriptorConfiguration && index == 0) {
      d = ConfigurationDescriptor();
    } else if (type == kDescriptorString) {
      d = StringDescriptor(index, wIndex);
    }
    if (d.empty()) return kSimUsbErrorPipe;
    const size_t n = std::min<size_t>(d.size(), length);
    if (n > 0) std::memcpy(data, d.data(), n);
    return static_cast<int>(n);
  }
  if (bmRequestType == 0x02 && bRequest == kClearFeature && wValue == kFeatureEndpointHalt) {
    const uint8_t ep = static_cast<uint8_t>(wIndex);
    if (!IsKnownEndpoint(ep)) return kSimUsbErrorPipe;
    m_faults.ClearStall(ep);
    DropEndpointData(ep);
    return 0;
  }
  return kSimUsbErrorPipe;
}

int SimUsbDevice::BulkWrite(uint8_t endpoint, const uint8_t* data, uint32_t length, uint32_t /*timeoutMs*/) {
  int result;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    result = CheckUsable();
  }
  if (result == kSimUsbOk && endpoint != kEndpointCommand) result = kSimUsbErrorInvalidParam;
  if (result == kSimUsbOk && length > 0 && data == nullptr) result = kSimUsbErrorInvalidParam;
  if (result == kSimUsbOk && m_faults.IsStalled(endpoint)) result = kSimUsbErrorPipe;
  if (result == kSimUsbOk && m_faults.TakeUnplugOnCommand()) {
    Unplug();
    result = kSimUsbErrorNoDevice;
  }
  bool rebooted = false;
  if (result == kSimUsbOk) {
    const uint32_t reboots = m_core->SoftRebootCount();
    auto reply = m_core->ProcessPacket(data, length);
    rebooted = m_core->SoftRebootCount() != reboots;
    if (reply) {
      const auto fault = m_faults.TakeReplyFault();
      if (!fault.drop) {
        if (fault.corrupt && fault.corrupt->first < reply->size())
          (*reply)[fault.corrupt->first] ^= fault.corrupt->second;
        {
          std::lock_guard<std::mutex> guard(m_mutex);
          m_replies.push_back(Reply{std::move(*reply), 0, NowMs() + fault.delayMs});
        }
        m_replyCv.notify_all();
      }
    }
    result = static_cast<int>(length);
  }
  if (m_trace.Enabled()) {
    TraceEntry e;
    e.kind = TraceKind::BulkOut;
    e.endpoint = endpoint;
    e.bytes = CutTrace(data, length, 1u << 16);
    e.length = length;
    e.result = result;
    e.timeMs = NowMs();
    m_trace.Record(std::move(e));
  }
  if (rebooted) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      hook = m_rebootHook;
    }
    if (hook) hook();
  }
  return result;
}

void SimUsbDevice::SetRebootHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_rebootHook = std::move(hook);
}

int SimUsbDevice::BulkRead(uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t timeoutMs) {
  int result;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    result = CheckUsable();
  }
  if (result == kSimUsbOk && endpoint != kEndpointReply && endpoint != kEndpointImage) {
    result = kSimUsbErrorInvalidParam;
  }
  if (result == kSimUsbOk && length > 0 && data == nullptr) result = kSimUsbErrorInvalidParam;
  if (result == kSimUsbOk && m_faults.IsStalled(endpoint)) result = kSimUsbErrorPipe;
  if (result == kSimUsbOk) {
    result = endpoint == kEndpointReply ? ReadReply(data, length, timeoutMs) : ReadImage(data, length, timeoutMs);
  }
  if (m_trace.Enabled()) {
    TraceEntry e;
    e.kind = TraceKind::BulkIn;
    e.endpoint = endpoint;
    const size_t n = result > 0 ? static_cast<size_t>(result) : 0;
    e.bytes = CutTrace(data, n, endpoint == kEndpointImage ? PacketTrace::kImageTraceBytes : (1u << 16));
    e.length = static_cast<uint32_t>(n);
    e.result = result;
    e.timeMs = NowMs();
    m_trace.Record(std::move(e));
  }
  return result;
}

int SimUsbDevice::ReadReply(uint8_t* data, uint32_t length, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  const uint64_t generation = m_replyAbortGeneration;
  const uint64_t start = NowMs();
  auto ended = [&] { return !m_plugged || m_replyAbortGeneration != generation || m_faults.IsStalled(kEndpointReply); };
  for (;;) {
    if (ended()) break;
    const uint64_t now = NowMs();
    if (ReplyReadyLocked(now)) break;
    const uint64_t elapsed = now - start;
    if (timeoutMs != 0 && elapsed >= timeoutMs) return kSimUsbErrorTimeout;
    // A delayed reply wakes nobody when it becomes due: wait until then.
    uint64_t wait = timeoutMs != 0 ? timeoutMs - elapsed : 0;
    if (!m_replies.empty()) {
      const uint64_t untilDue = m_replies.front().dueMs - now;
      if (wait == 0 || untilDue < wait) wait = untilDue;
    }
    auto ready = [&] { return ended() || ReplyReadyLocked(NowMs()); };
    if (wait == 0) {
      m_replyCv.wait(lock, ready);
    } else {
      WaitFor(m_replyCv, lock, static_cast<uint32_t>(std::min<uint64_t>(wait, 0xFFFFFFFFu)), ready);
    }
  }
  if (!m_plugged) return kSimUsbErrorNoDevice;
  if (m_replyAbortGeneration != generation) return kSimUsbErrorInterrupted;
  if (m_faults.IsStalled(kEndpointReply)) return kSimUsbErrorPipe;
  Reply& head = m_replies.front();
  const size_t n = std::min<size_t>(length, head.bytes.size() - head.offset);
  if (n > 0) std::memcpy(data, head.bytes.data() + head.offset, n);
  head.offset += n;
  if (head.offset >= head.bytes.size()) m_replies.pop_front();
  return static_cast<int>(n);
}

int SimUsbDevice::ReadImage(uint8_t* data, uint32_t length, uint32_t timeoutMs) {
  if (length == 0) return 0;
  uint32_t limit = m_faults.TakeImageReadLimit();
  const size_t wanted = limit != 0 ? std::min(length, limit) : length;
  const uint64_t generation = m_imageAbortGeneration;
  auto cancelled = [&] {
    return !m_plugged || m_imageAbortGeneration != generation || m_faults.IsStalled(kEndpointImage);
  };
  const long n = m_core->Image().Read(data, wanted, timeoutMs, cancelled);
  if (!m_plugged) return kSimUsbErrorNoDevice;
  if (m_imageAbortGeneration != generation) return kSimUsbErrorInterrupted;
  if (m_faults.IsStalled(kEndpointImage)) return kSimUsbErrorPipe;
  if (n < 0) return kSimUsbErrorTimeout;
  if (const auto corrupt = m_faults.TakeImageCorruption(); corrupt && corrupt->first < static_cast<size_t>(n)) {
    data[corrupt->first] ^= corrupt->second;
  }
  return static_cast<int>(n);
}

void SimUsbDevice::DropEndpointData(uint8_t endpoint) {
  if (endpoint == kEndpointReply) {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_replies.clear();
  } else if (endpoint == kEndpointImage) {
    m_core->Image().Clear();
  }
}

void SimUsbDevice::TracePipe(uint8_t endpoint, PipeOp op, int result) {
  if (!m_trace.Enabled()) return;
  TraceEntry e;
  e.kind = TraceKind::Pipe;
  e.endpoint = endpoint;
  e.request = static_cast<uint8_t>(op);
  e.result = result;
  e.timeMs = NowMs();
  m_trace.Record(std::move(e));
}

int SimUsbDevice::AbortPipe(uint8_t endpoint) {
  int result;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    result = CheckUsable();
    if (result == kSimUsbOk && !IsKnownEndpoint(endpoint)) result = kSimUsbErrorInvalidParam;
    if (result == kSimUsbOk && endpoint == kEndpointReply) ++m_replyAbortGeneration;
    if (result == kSimUsbOk && endpoint == kEndpointImage) ++m_imageAbortGeneration;
  }
  if (result == kSimUsbOk) {
    m_replyCv.notify_all();
    m_core->Image().Wake();
  }
  TracePipe(endpoint, PipeOp::Abort, result);
  return result;
}

int SimUsbDevice::FlushPipe(uint8_t endpoint) {
  int result;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    result = CheckUsable();
  }
  if (result == kSimUsbOk && !IsKnownEndpoint(endpoint)) result = kSimUsbErrorInvalidParam;
  TracePipe(endpoint, PipeOp::Flush, result);
  return result;
}

int SimUsbDevice::ResetPipe(uint8_t endpoint) { return DropPipe(endpoint, PipeOp::Reset); }

int SimUsbDevice::ClearHalt(uint8_t endpoint) { return DropPipe(endpoint, PipeOp::ClearHalt); }

// A pipe reset and a clear-halt both end a stall and drop what the endpoint holds.
int SimUsbDevice::DropPipe(uint8_t endpoint, PipeOp op) {
  int result;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    result = CheckUsable();
  }
  if (result == kSimUsbOk && !IsKnownEndpoint(endpoint)) result = kSimUsbErrorInvalidParam;
  if (result == kSimUsbOk) {
    m_faults.ClearStall(endpoint);
    DropEndpointData(endpoint);
  }
  TracePipe(endpoint, op, result);
  return result;
}

}  // namespace kvrxsim
