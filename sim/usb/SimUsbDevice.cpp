/*
 * Answers a host's USB calls for one simulated camera by turning them into calls on the core link,
 * the camera core and the fault injector. Transfers and pipe operations first pass CheckUsable, so
 * an open, plugged device comes before argument checks, and those before the link is touched.
 * Control requests are split into vendor and standard ones, bulk transfers go to the link by
 * endpoint address, and the descriptors are built afresh on request. Failures found here are still
 * traced, so a host's wrong calls show up next to its good ones. m_mutex guards just the open flag
 * and is not held while a transfer waits.
 */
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
// Control transfers keep this much of their data stage in the trace.
constexpr size_t kControlTraceBytes = 256;

// Handed to the base class so that the link uses the same three addresses that the checks below
// compare against.
constexpr LinkChannels kUsbChannels{kEndpointCommand, kEndpointReply, kEndpointImage};

// The direction bit is part of the address: 0x01 and 0x81 are two different endpoints here, and
// 0x02 is unknown.
bool IsKnownEndpoint(uint8_t ep) { return ep == kEndpointCommand || ep == kEndpointReply || ep == kEndpointImage; }

// Looks up an id in the entry's options. A missing key and a text that does not parse as a number
// both give the fallback, so a bad option does not stop the device from being built.
uint16_t IdOption(const DeviceConfig& config, const char* key, uint16_t fallback) {
  const auto it = config.options.find(key);
  if (it == config.options.end()) return fallback;
  return static_cast<uint16_t>(wire::ParseNumber(it->second).value_or(fallback));
}

}  // namespace

// The three ids are const, so the identity a host enumerates cannot change during the device's
// life. Options win over the model's values.
SimUsbDevice::SimUsbDevice(uint32_t id, const DeviceConfig& config, const ModelInfo& model,
                           const std::filesystem::path& stateFolder)
    : SimDevice(id, DeviceKind::Usb, config, model, stateFolder, kUsbChannels),
      m_vendorId(IdOption(config, "vid", usb::kSimVendorId)),
      m_productId(IdOption(config, "pid", model.productId)),
      m_bcdUsb(IdOption(config, "bcd", model.bcdUsb)) {}

// Unplugs while this object is still whole, so that waiting transfers are failed before the base
// class and its link are torn down.
SimUsbDevice::~SimUsbDevice() { Unplug(); }

// Needs a model the core knows, since the constructor takes it by reference. Without one it
// returns null, and the reason is written if the caller passed a place for it.
std::shared_ptr<SimDevice> MakeUsbFrontEnd(const FrontEndArgs& args, std::string* reason) {
  if (args.model == nullptr) {
    if (reason != nullptr) *reason = "no camera model \"" + args.config.model + "\"";
    return nullptr;
  }
  return std::make_shared<SimUsbDevice>(args.id, args.config, *args.model, args.stateFolder);
}

// The release number is BCD, so a plain comparison works: 0x0210 gives 512 and 0x0300 gives 1,024.
uint16_t SimUsbDevice::MaxPacketSize() const { return BcdUsb() >= 0x0300 ? 1024 : 512; }

std::vector<uint8_t> SimUsbDevice::DeviceDescriptor() const {
  const bool superSpeed = BcdUsb() >= 0x0300;
  std::vector<uint8_t> d;
  // The length byte is written by hand and has to match the pushes below: 1+1+2+3+1+2+2+2+3+1 =
  // 18. A field added or dropped here must change it.
  d.push_back(18);
  d.push_back(kDescriptorDevice);
  wire::AppendLE16(d, BcdUsb());
  d.push_back(0x00);  // class per interface
  d.push_back(0x00);
  d.push_back(0x00);
  d.push_back(superSpeed ? 9 : 64);  // control endpoint: 2^9 on SuperSpeed
  wire::AppendLE16(d, VendorId());
  wire::AppendLE16(d, ProductId());
  const auto fw = Core().FirmwareVersion();
  // The firmware version doubles as the device release number: version parts 1 and 4 give 0x0104,
  // sent as 04 01.
  wire::AppendLE16(d, static_cast<uint16_t>((fw[0] << 8) | fw[1]));
  d.push_back(kStringManufacturer);
  d.push_back(kStringProduct);
  d.push_back(kStringSerial);
  d.push_back(1);
  return d;
}

// The body is built first because the header in front of it carries the total length. With three
// endpoints that is 9 + 9 + 3 * 7 = 39 bytes, or 9 + 9 + 3 * 13 = 57 on SuperSpeed.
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
    // On SuperSpeed a companion descriptor must follow directly after its endpoint. The burst
    // field counts from zero, so 15 lets the image endpoint send 16 packets of 1,024 bytes in a
    // row, while the other two send one.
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
  // The unit depends on the speed: 100 * 8 mA = 800 mA on SuperSpeed, 250 * 2 mA = 500 mA
  // otherwise.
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
      // A product name that cannot be converted to UTF-16 is replaced by empty text instead of
      // failing the request.
      return wire::StringDescriptor(wire::Utf8ToUtf16(Core().ProductString()).value_or(u""));
    case kStringSerial:
      return Core().SerialStringDescriptor();
    default:
      // DoStandardRequest turns this empty result into a stall.
      return {};
  }
}

// The test and the set of m_open happen under one lock, so of two threads opening at once exactly
// one gets through. Removal is tested first: an unplugged device reports no-device even while it
// is still marked open.
int SimUsbDevice::Open() {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (!IsPlugged()) return kSimUsbErrorNoDevice;
  if (m_open) return kSimUsbErrorBusy;
  m_open = true;
  return kSimUsbOk;
}

// m_open goes false before the aborts, so a transfer that starts after that is turned away by
// CheckUsable and the aborts deal with those already waiting. The link is called after m_mutex is
// released. Closing a closed device does nothing, and leaves the listener in place.
void SimUsbDevice::Close() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_open) return;
    m_open = false;
  }
  // Transfers still waiting end as if their pipes were aborted.
  Link().AbortReplies();
  Link().AbortImage();
  Core().Image().SetArrivalListener(nullptr);
}

void SimUsbDevice::SetImageArrivalListener(std::function<void()> listener) {
  Core().Image().SetArrivalListener(std::move(listener));
}

bool SimUsbDevice::IsOpen() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_open;
}

// No-device wins over not-open. The lock is gone again when the caller goes on to a blocking read,
// which is what lets Close take it and abort that read.
int SimUsbDevice::CheckUsable() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (!IsPlugged()) return kSimUsbErrorNoDevice;
  if (!m_open) return kSimUsbErrorNotOpen;
  return kSimUsbOk;
}

int SimUsbDevice::ControlTransfer(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                  uint8_t* data, uint16_t length, uint32_t /*timeoutMs*/) {
  // The result passes through a chain of checks that run while it is still OK. There is no early
  // return, so the trace below sees refused requests too.
  int result = CheckUsable();
  if (result == kSimUsbOk && length > 0 && data == nullptr) result = kSimUsbErrorInvalidParam;
  // Asked for after the argument checks, so a request that fails by itself does not reach the
  // injected failure.
  if (result == kSimUsbOk && Faults().TakeControlFailure(bRequest)) result = kSimUsbErrorPipe;
  if (result == kSimUsbOk) {
    // Bits 5 and 6 hold the request type: 0xC2 & 0x60 = 0x40 is vendor, 0x80 & 0x60 = 0 is
    // standard. Class requests (0x20) stall, and so does a vendor request with another direction
    // or recipient than 0xC2.
    if ((bmRequestType & 0x60) == 0x40) {
      result = bmRequestType == kVendorRequestType ? DoVendorRequest(bRequest, wValue, wIndex, data, length)
                                                   : kSimUsbErrorPipe;
    } else if ((bmRequestType & 0x60) == 0x00) {
      result = DoStandardRequest(bmRequestType, bRequest, wValue, wIndex, data, length);
    } else {
      result = kSimUsbErrorPipe;
    }
  }
  if (Trace().Enabled()) {
    TraceEntry e;
    e.kind = TraceKind::Control;
    e.requestType = bmRequestType;
    e.request = bRequest;
    e.value = wValue;
    e.index = wIndex;
    const bool in = (bmRequestType & 0x80) != 0;
    // An IN request records what was answered, an OUT request what was sent. A stalled IN has a
    // negative result and so records no bytes. The length field keeps the full count even when the
    // stored bytes are cut at the cap.
    const size_t n = in ? (result > 0 ? static_cast<size_t>(result) : 0) : length;
    if (data != nullptr) e.bytes.assign(data, data + std::min(n, kControlTraceBytes));
    e.length = static_cast<uint32_t>(n);
    e.result = result;
    e.timeMs = NowMs();
    Trace().Record(std::move(e));
  }
  return result;
}

int SimUsbDevice::DoVendorRequest(uint8_t bRequest, uint16_t wValue, uint16_t wIndex, uint8_t* data, uint16_t length) {
  // Only the two requests, in exactly their encoding; anything else stalls,
  // which is how a host encoding slip shows.
  if (wValue != usb::kVendorRequestValue || length < usb::kVendorAnswerBytes) return kSimUsbErrorPipe;
  uint32_t answer = 0;
  if (bRequest == kRequestDataWaiting && wIndex == kEndpointReply) {
    answer = Link().RepliesDue();
  } else if (bRequest == kRequestDataWaiting && wIndex == kEndpointImage) {
    const size_t available = Link().ImageBytesWaiting();
    // Clamped, not just cast: 0x100000000 waiting bytes would otherwise be cut to 0 and tell the
    // host that nothing is there.
    answer = available > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(available);
  } else if (bRequest == kRequestBusy && wIndex == kEndpointReply) {
    answer = Link().Busy() ? 1 : 0;
  } else {
    return kSimUsbErrorPipe;
  }
  // Only zero against non-zero matters; the count goes little-endian.
  wire::PutLE32(data, answer);
  return usb::kVendorAnswerBytes;
}

int SimUsbDevice::DoStandardRequest(uint8_t bmRequestType, uint8_t bRequest, uint16_t wValue, uint16_t wIndex,
                                    uint8_t* data, uint16_t length) {
  if (bmRequestType == 0x80 && bRequest == kGetDescriptor) {
    // The high byte is the descriptor type and the low byte the index: 0x0302 asks for string 2.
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
    // A short buffer gets the start of the descriptor and no error. Hosts depend on this: they
    // read the first 9 bytes of the configuration, take the total length from them and ask again.
    const size_t n = std::min<size_t>(d.size(), length);
    // With length 0 data may be null, so the copy is skipped.
    if (n > 0) std::memcpy(data, d.data(), n);
    return static_cast<int>(n);
  }
  // The standard clear-halt sent as a control request. It does the same work as ClearHalt but
  // shows in the trace as a control transfer, not as a pipe operation.
  if (bmRequestType == 0x02 && bRequest == kClearFeature && wValue == kFeatureEndpointHalt) {
    const uint8_t ep = static_cast<uint8_t>(wIndex);
    if (!IsKnownEndpoint(ep)) return kSimUsbErrorPipe;
    Faults().ClearStall(ep);
    DropEndpointData(ep);
    return 0;
  }
  return kSimUsbErrorPipe;
}

int SimUsbDevice::BulkWrite(uint8_t endpoint, const uint8_t* data, uint32_t length, uint32_t /*timeoutMs*/) {
  int result = CheckUsable();
  if (result == kSimUsbOk && endpoint != kEndpointCommand) result = kSimUsbErrorInvalidParam;
  // From here the link owns the transfer. Just the calls refused above are recorded by this
  // method.
  if (result == kSimUsbOk) return Link().SendCommand(data, length);
  Link().RecordCommand(endpoint, data, length, result);
  return result;
}

int SimUsbDevice::BulkRead(uint8_t endpoint, uint8_t* data, uint32_t length, uint32_t timeoutMs) {
  int result = CheckUsable();
  if (result == kSimUsbOk && endpoint == kEndpointReply) return Link().ReadReply(data, length, timeoutMs);
  if (result == kSimUsbOk && endpoint == kEndpointImage) {
    // Waits before the read begins, so time spent here is not counted against timeoutMs.
    Faults().WaitOutImageHold();
    return Link().ReadImage(data, length, timeoutMs);
  }
  if (result == kSimUsbOk) result = kSimUsbErrorInvalidParam;
  Link().RecordRead(endpoint, data, result);
  return result;
}

// The command endpoint holds nothing to drop, so it passes through without effect.
void SimUsbDevice::DropEndpointData(uint8_t endpoint) {
  if (endpoint == kEndpointReply) {
    Link().DropReplies();
  } else if (endpoint == kEndpointImage) {
    Link().DropImage();
  }
}

// The operation's code travels in the request field. Callers pass refused operations as well, with
// their error as the result.
void SimUsbDevice::TracePipe(uint8_t endpoint, PipeOp op, int result) {
  if (!Trace().Enabled()) return;
  TraceEntry e;
  e.kind = TraceKind::Pipe;
  e.endpoint = endpoint;
  e.request = static_cast<uint8_t>(op);
  e.result = result;
  e.timeMs = NowMs();
  Trace().Record(std::move(e));
}

// Aborting the command endpoint is accepted and traced, but there is no read to wake on it.
int SimUsbDevice::AbortPipe(uint8_t endpoint) {
  int result = CheckUsable();
  if (result == kSimUsbOk && !IsKnownEndpoint(endpoint)) result = kSimUsbErrorInvalidParam;
  if (result == kSimUsbOk && endpoint == kEndpointReply) Link().AbortReplies();
  if (result == kSimUsbOk && endpoint == kEndpointImage) Link().AbortImage();
  TracePipe(endpoint, PipeOp::Abort, result);
  return result;
}

// Checks and traces like the other pipe operations, so a flush on a closed device or an unknown
// endpoint still fails.
int SimUsbDevice::FlushPipe(uint8_t endpoint) {
  int result = CheckUsable();
  if (result == kSimUsbOk && !IsKnownEndpoint(endpoint)) result = kSimUsbErrorInvalidParam;
  TracePipe(endpoint, PipeOp::Flush, result);
  return result;
}

int SimUsbDevice::ResetPipe(uint8_t endpoint) { return DropPipe(endpoint, PipeOp::Reset); }

int SimUsbDevice::ClearHalt(uint8_t endpoint) { return DropPipe(endpoint, PipeOp::ClearHalt); }

// A pipe reset and a clear-halt both end a stall and drop what the endpoint holds.
int SimUsbDevice::DropPipe(uint8_t endpoint, PipeOp op) {
  int result = CheckUsable();
  if (result == kSimUsbOk && !IsKnownEndpoint(endpoint)) result = kSimUsbErrorInvalidParam;
  if (result == kSimUsbOk) {
    Faults().ClearStall(endpoint);
    DropEndpointData(endpoint);
  }
  TracePipe(endpoint, op, result);
  return result;
}

}  // namespace kvrxsim
