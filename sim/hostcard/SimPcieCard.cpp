#include "kvrxsim/SimPcieCard.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "kvrxsim/IspEngine.h"
#include "Wire.h"
#include "kvrxsim/Clock.h"
#include "kvrxsim/CoreLink.h"
#include "kvrxsim/FrameGenerator.h"
#include "kvrxsim/SimDevice.h"

namespace kvrxsim {
namespace {

constexpr uint32_t kIspBase1 = 0x1000;
// The mailbox holds one response of at most this many bytes; the rest of a
// longer camera reply stays with the camera for the next fetch.
constexpr uint32_t kMaxResponseBytes = 4 * card::kMaxMessageWords;
constexpr uint32_t kQsfpResetBits = 0x70;  // bits 4 to 6
constexpr uint32_t kQsfpImageReset = 0x20;
// The reference FIFO keeps at most this many words (a 8,192 x 8,192 frame).
constexpr size_t kMaxFifoWords = size_t{1} << 27;
// Frames the card makes itself are at most this long: its frame memory, a
// 16-bit 8,192 x 8,192 frame.
constexpr size_t kMaxMadeFrameBytes = size_t{1} << 27;
constexpr uint32_t kTiffHeaderBytes = 656;
constexpr uint32_t kTiffPixelSize = 110;  // tenths of a micrometre, for the resolutions
// Multiplicative 1.0 (1024 << 16), additive 0: a pixel corrected by nothing.
constexpr uint32_t kIdentityReference = 1024u << 16;

uint32_t LoadLE32(const uint8_t* p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
void PutLE64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A frame's memory goes back once the frame has gone: a channel that once
// made a large frame keeps nothing of it while idle.
void Release(std::vector<uint8_t>& bytes) { std::vector<uint8_t>().swap(bytes); }

}  // namespace

struct SimPcieCard::Channel {
  std::weak_ptr<SimDevice> camera;
  bool attached = false;
  bool lanesUp = true;
  std::vector<uint8_t> response;  // the waiting mailbox response, padded to a word
  // DMA: one read at a time per channel.
  std::mutex dmaMutex;
  uint64_t frameSoFar = 0;  // bytes of the camera frame being delivered
  uint32_t padOwed = 0;     // zero bytes still to deliver after a frame
  std::atomic<bool> dropRest{false};
  std::atomic<bool> restart{false};  // a new camera on the channel
  // What the DMA holds besides the camera's data (padding, a made frame),
  // readable without waiting for a read in progress.
  std::atomic<size_t> heldBytes{0};
  std::mutex listenerMutex;
  std::function<void()> listener;
  std::atomic<uint32_t> readers{
      0};  // DMA reads under way on the channel  // an image-path reset: the rest of the frame goes
  // A frame the card made itself (traffic generator, host processing),
  // delivered from here.
  std::vector<uint8_t> staged;
  size_t stagedAt = 0;
  // A camera frame gathered whole for the card's own processing.
  std::vector<uint8_t> raw;
  uint32_t processed = 0;
};

SimPcieCard::SimPcieCard(uint32_t index, const std::filesystem::path& stateFolder)
    : m_index(index), m_path("sim:hostcard:" + std::to_string(index)) {
  for (auto& c : m_channels) c = std::make_unique<Channel>();
  for (uint32_t d = 0; d < 2; ++d) {
    const auto file =
        stateFolder.empty() ? std::filesystem::path() : stateFolder / ("flash" + std::to_string(d) + ".bin");
    if (!file.empty()) {
      std::error_code ec;
      std::filesystem::create_directories(stateFolder, ec);
    }
    m_isp[d] = std::make_unique<IspEngine>(d, file);
  }
}

SimPcieCard::~SimPcieCard() = default;

bool SimPcieCard::IsCardOption(const std::string& key) {
  static const char* const kKeys[] = {"hostfpga", "hostver2",  "drvid", "drvver", "fpgaid",    "cardopen",  "qsfp",
                                      "lanesup",  "lanesdown", "isp",   "flash",  "flashbusy", "flashwrite"};
  return std::any_of(std::begin(kKeys), std::end(kKeys), [&](const char* k) { return key == k; });
}

void SimPcieCard::ApplyOptions(const DeviceConfig& config) {
  std::lock_guard<std::mutex> guard(m_mutex);
  auto number = [&](const char* key, uint32_t* target) {
    const auto it = config.options.find(key);
    if (it == config.options.end()) return;
    if (const auto v = wire::ParseNumber(it->second)) *target = *v;
  };
  auto flag = [&](const char* key, const char* value) {
    const auto it = config.options.find(key);
    return it != config.options.end() && it->second == value;
  };
  number("hostfpga", &m_fpgaVersion);
  number("hostver2", &m_secondVersion);
  number("drvid", &m_driverId);
  number("drvver", &m_driverVersion);
  number("fpgaid", &m_fpgaId);
  number("lanesup", &m_lanesUpMs);
  if (flag("cardopen", "busy")) m_refuseOpens = true;
  if (flag("qsfp", "stuck")) m_qsfpStuck = true;
  if (flag("lanesdown", "stuck")) m_lanesDownStuck = true;
  for (auto& isp : m_isp) {
    if (flag("isp", "stuck")) isp->SetEngineStuck(true);
    if (flag("flash", "busy")) isp->SetFlashStuckBusy(true);
    if (flag("flashwrite", "lost")) isp->SetWritesLost(true);
    uint32_t busyMs = 0;
    number("flashbusy", &busyMs);
    // The camera's flash times hold for the card's flashes too; each one
    // given replaces flashbusy for its kind.
    uint32_t pageUs = busyMs * 1000;
    uint32_t eraseMs = busyMs;
    number("flashpage", &pageUs);
    number("flasherase", &eraseMs);
    isp->SetTimings(busyMs, eraseMs, 0);
    isp->SetPageProgramUs(pageUs);
  }
}

bool SimPcieCard::FreeChannel(FibreChannel* channel) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  for (uint8_t c = 0; c < 2; ++c) {
    const Channel& ch = *m_channels[c];
    const auto camera = ch.camera.lock();
    if (!ch.attached || !camera || !camera->IsPlugged()) {
      *channel = static_cast<FibreChannel>(c);
      return true;
    }
  }
  return false;
}

bool SimPcieCard::Attach(FibreChannel channel, const std::shared_ptr<SimDevice>& camera, bool lanesUp) {
  std::lock_guard<std::mutex> guard(m_mutex);
  Channel& ch = *m_channels[static_cast<uint8_t>(channel)];
  const auto present = ch.camera.lock();
  // A camera that reboots takes its own place again.
  if (ch.attached && present && present->IsPlugged() && present->Core().Serial() != camera->Core().Serial()) {
    return false;
  }
  ch.camera = camera;
  ch.attached = true;
  ch.lanesUp = lanesUp;
  ch.response.clear();
  Channel* forward = &ch;
  camera->Core().Image().SetArrivalListener([this, forward] { NotifyArrival(*forward); });
  // The DMA state belongs to the channel's reader: it starts afresh at its next read.
  ch.restart = true;
  return true;
}

std::shared_ptr<SimDevice> SimPcieCard::Camera(FibreChannel channel) const {
  std::lock_guard<std::mutex> guard(m_mutex);
  const Channel& ch = *m_channels[static_cast<uint8_t>(channel)];
  auto camera = ch.attached ? ch.camera.lock() : nullptr;
  return camera && camera->IsPlugged() ? camera : nullptr;
}

void SimPcieCard::Remove() {
  m_removed = true;
  { std::lock_guard<std::mutex> guard(m_mutex); }
  WakeDma();
}

void SimPcieCard::WakeDma() {
  m_cv.notify_all();
  for (uint8_t c = 0; c < 2; ++c) {
    if (auto camera = Camera(static_cast<FibreChannel>(c))) camera->Core().Image().Wake();
  }
}

int SimPcieCard::Open() {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_removed) return kSimErrorNoDevice;
  if (m_refuseOpens) return kSimErrorBusy;
  ++m_openCount;
  return kSimOk;
}

void SimPcieCard::Close() {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_openCount > 0) --m_openCount;
}

void SimPcieCard::CancelRequests() {
  ++m_cancelGeneration;
  { std::lock_guard<std::mutex> guard(m_mutex); }
  WakeDma();
}

// Whether a request gets to the card, under one take of the lock: removed, not
// open, bad parameters, or an armed fault for its code (*pFault: that fault).
int SimPcieCard::AdmitRequest(uint32_t code, bool paramsValid, bool* pFault) {
  *pFault = false;
  if (m_removed) return kSimErrorNoDevice;
  std::lock_guard<std::mutex> guard(m_mutex);
  if (m_openCount == 0) return kSimErrorNotOpen;
  if (!paramsValid) return kSimErrorInvalidParam;
  *pFault = true;
  if (m_removeCountdown > 0 && --m_removeCountdown == 0) return kSimErrorNoDevice;
  for (auto& f : m_requestFaults) {
    if (f.code == code && f.count > 0) {
      --f.count;
      return f.osError;
    }
  }
  *pFault = false;
  return kSimOk;
}

int SimPcieCard::Request(uint32_t code, const void* in, uint32_t inLength, void* out, uint32_t outLength,
                         uint32_t* returned, uint32_t timeoutMs) {
  if (returned != nullptr) *returned = 0;
  bool fault = false;
  const bool paramsValid = !(inLength > 0 && in == nullptr) && !(outLength > 0 && out == nullptr);
  if (int r = AdmitRequest(code, paramsValid, &fault); r != kSimOk) {
    if (fault && r == kSimErrorNoDevice) Remove();
    return r;
  }
  const auto* input = static_cast<const uint8_t*>(in);
  auto* output = static_cast<uint8_t*>(out);
  uint32_t ignored = 0;
  uint32_t* count = returned != nullptr ? returned : &ignored;
  switch (code) {
    case kHostCardInitDriver:
      return inLength >= 4 ? kSimOk : kSimErrorInvalidParam;
    case kHostCardGetDriverInfo: {
      if (outLength < card::kDriverInfoBytes) return kSimErrorInvalidParam;
      std::memset(output, 0, card::kDriverInfoBytes);
      std::lock_guard<std::mutex> guard(m_mutex);
      wire::PutLE32(output + 0, m_driverId);
      wire::PutLE32(output + 4, m_driverVersion);
      // Bytes this system does not read carry values of their own, so that
      // a host reading the wrong field sees it.
      wire::PutLE32(output + 8, 0x00010002);   // driver build
      wire::PutLE32(output + 12, 0x0000BEEF);  // bus and slot
      wire::PutLE32(output + 16, m_fpgaId);
      wire::PutLE32(output + 20, m_fpgaVersion);
      wire::PutLE32(output + 24, 0x00030001);  // board revision
      wire::PutLE32(output + 28, 2);           // channels
      wire::PutLE32(output + 32, 0x00400000);  // DMA buffer size
      wire::PutLE32(output + 36, 0x5A5A0001);
      *count = card::kDriverInfoBytes;
      return kSimOk;
    }
    case kHostCardReadRegister:
      if (inLength < 4) return kSimErrorInvalidParam;
      return DoRegisterRead(LoadLE32(input), output, outLength, count);
    case kHostCardWriteRegister:
      if (inLength < 4) return kSimErrorInvalidParam;
      return DoRegisterWrite(LoadLE32(input), output, outLength);
    case kHostCardWriteReferenceFifo:
      if (inLength < 4) return kSimErrorInvalidParam;
      return DoFifoWrite(LoadLE32(input), output, outLength);
    case kHostCardSendMessage:
      return DoSendMessage(input, inLength);
    case kHostCardGetResponse:
      return DoGetResponse(output, outLength, count);
    case kHostCardDmaRead:
      return DoDmaRead(output, outLength, count, timeoutMs);
    case kHostCardGetDmaStatus:
      return DoDmaStatus(output, outLength, count);
    default:
      return kSimErrorInvalidParam;
  }
}

// Registers --------------------------------------------------------------

int SimPcieCard::DoRegisterRead(uint32_t address, uint8_t* out, uint32_t outLength, uint32_t* returned) {
  if (outLength == 0 || outLength % 4 != 0 || outLength / 4 > card::kMaxRegisterWords || address % 4 != 0) {
    return kSimErrorInvalidParam;
  }
  std::lock_guard<std::mutex> guard(m_mutex);
  for (uint32_t i = 0; i < outLength / 4; ++i) wire::PutLE32(out + 4 * i, ReadLocked(address + 4 * i));
  *returned = outLength;
  return kSimOk;
}

int SimPcieCard::DoRegisterWrite(uint32_t address, const uint8_t* words, uint32_t length) {
  if (length == 0 || length % 4 != 0 || length / 4 > card::kMaxRegisterWords || address % 4 != 0) {
    return kSimErrorInvalidParam;
  }
  bool trafficBefore = false;
  bool trafficAfter = false;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    trafficBefore = m_trafficRunning;
    for (uint32_t i = 0; i < length / 4; ++i) WriteLocked(address + 4 * i, LoadLE32(words + 4 * i));
    trafficAfter = m_trafficRunning;
  }
  // Generator frames go to whichever channel's DMA reads next.
  if (trafficAfter && !trafficBefore) {
    for (auto& ch : m_channels) NotifyArrival(*ch);
  }
  return kSimOk;
}

bool SimPcieCard::LanesUpLocked(const Channel& channel) const {
  if (m_dataChannelDown || NowMs() < m_lanesBackAtMs) return false;
  const auto camera = channel.camera.lock();
  return channel.attached && camera && camera->IsPlugged() && channel.lanesUp;
}

uint32_t SimPcieCard::ChannelStatusLocked() const {
  uint32_t status = m_channelWritten & ~(card::kTopLanes | card::kBottomLanes);
  for (uint8_t c = 0; c < 2; ++c) {
    const Channel& ch = *m_channels[c];
    const auto camera = ch.camera.lock();
    const bool present = ch.attached && camera && camera->IsPlugged();
    const uint32_t lanes = c == 0 ? card::kTopLanes : card::kBottomLanes;
    const uint32_t presentBit = c == 0 ? 0x100u : 0x1u;
    if (present) status |= LanesUpLocked(ch) ? lanes : presentBit;
  }
  return status;
}

uint32_t SimPcieCard::QsfpStatusLocked() const {
  uint32_t status = m_qsfpControl & 0x7F;
  if (!m_qsfpStuck && NowMs() >= m_qsfpReadyAtMs) status |= card::kQsfpReady;
  // The lanes of the one channel (older cards), or of the active channel.
  const Channel& ch = *m_channels[TwoChannels() && (m_channelWritten & card::kChannelTopActive) == 0 ? 1 : 0];
  if (LanesUpLocked(ch)) status |= card::kQsfpLanes;
  return status;
}

SimPcieCard::Channel& SimPcieCard::ActiveLocked() {
  if (!TwoChannels()) return *m_channels[0];
  return *m_channels[(m_channelWritten & card::kChannelTopActive) != 0 ? 0 : 1];
}

void SimPcieCard::PollResponseLocked(Channel& channel) {
  if (!channel.response.empty() || !channel.attached) return;
  const auto camera = channel.camera.lock();
  if (!camera || !camera->IsPlugged()) return;
  CoreLink& link = camera->Link();
  if (link.RepliesDue() == 0) return;
  std::vector<uint8_t> reply(kMaxResponseBytes);
  const int n = link.ReadReply(reply.data(), kMaxResponseBytes, 1);
  if (n <= 0) return;  // an empty reply cannot be signalled
  reply.resize((static_cast<size_t>(n) + 3) / 4 * 4, 0);
  channel.response = std::move(reply);
}

uint32_t SimPcieCard::ReadLocked(uint32_t address) {
  if (address >= 0xD0 && address < 0xF0 && IspEngine::Owns(address)) return m_isp[0]->Read(address);
  if (address >= kIspBase1 + 0xD0 && address < kIspBase1 + 0xF0 && IspEngine::Owns(address - kIspBase1)) {
    return m_isp[1]->Read(address - kIspBase1);
  }
  switch (address) {
    case card::kRegQsfp:
      return QsfpStatusLocked();
    case card::kRegMailbox: {
      uint32_t status = m_mailboxControl & ~(card::kMailboxBusy | card::kMailboxResponse | 0xFFF0000u);
      if (NowMs() < m_mailboxBusyUntilMs) status |= card::kMailboxBusy;
      Channel& ch = ActiveLocked();
      PollResponseLocked(ch);
      if (!ch.response.empty()) {
        status |= card::kMailboxResponse | ((static_cast<uint32_t>(ch.response.size() / 4) << 16) & 0xFFF0000u);
      }
      return status;
    }
    case card::kRegChannel:
      return TwoChannels() ? ChannelStatusLocked() : m_channelWritten;
    case card::kRegSecondVersion:
      return m_secondVersion;
    case card::kRegMergeControl:
      return m_mergeControl;
    case card::kRegMergeThresholds:
      return m_mergeThresholds;
    case card::kRegTemperature:
      return static_cast<uint32_t>(m_temperature);
    case card::kRegTemperature2:
      return static_cast<uint32_t>(m_temperature2);
    case card::kRegFifoStatus:
      // The card takes the words as fast as they come, unless it is stuck.
      return m_fifoStuck ? 0x10000u | static_cast<uint32_t>(m_fifoWords.size() & 0xFFFF) : 0u;
    default:
      break;
  }
  for (const auto& [a, v] : m_plainRegisters) {
    if (a == address) return v;
  }
  return 0;
}

void SimPcieCard::WriteLocked(uint32_t address, uint32_t value) {
  if (address >= 0xD0 && address < 0xF0 && IspEngine::Owns(address)) return m_isp[0]->Write(address, value);
  if (address >= kIspBase1 + 0xD0 && address < kIspBase1 + 0xF0 && IspEngine::Owns(address - kIspBase1)) {
    return m_isp[1]->Write(address - kIspBase1, value);
  }
  switch (address) {
    case card::kRegQsfp:
      if ((value & kQsfpResetBits) != 0) {
        m_qsfpReadyAtMs = NowMs() + m_qsfpReadyMs;
        if ((value & kQsfpImageReset) != 0) ActiveLocked().dropRest = true;
      }
      m_qsfpControl = value;
      return;
    case card::kRegMailbox:
      if (value == 0x2C0) {
        if (!m_lanesDownStuck) m_dataChannelDown = true;
      } else if (value == 0x200) {
        if (m_dataChannelDown) {
          m_dataChannelDown = false;
          m_lanesBackAtMs = NowMs() + m_lanesUpMs;
        }
      }
      m_mailboxControl = value;
      return;
    case card::kRegChannel:
      m_channelWritten = value;
      return;
    case card::kRegSecondVersion:
    case card::kRegTemperature:
    case card::kRegTemperature2:
    case card::kRegFifoStatus:
      return;  // read only
    case card::kRegMergeControl:
      m_mergeControl = value;
      return;
    case card::kRegMergeThresholds:
      m_mergeThresholds = value;
      return;
    case card::kRegFifoLoad:
      if ((value & 1) != 0 && !m_fifoLoad) m_fifoWords.clear();
      m_fifoLoad = (value & 1) != 0;
      break;
    case card::kRegFifoBytes:
      m_fifoBytes = value;
      break;
    case card::kRegTrafficControl:
      StartTrafficLocked(value);
      break;
    default:
      break;
  }
  for (auto& [a, v] : m_plainRegisters) {
    if (a == address) {
      v = value;
      return;
    }
  }
  m_plainRegisters.emplace_back(address, value);
}

// 2 resets the generator and 0 stops it; bit 0 starts 0xB4 frames (0: until
// stopped) of the pixel generator's size, line bytes (0x60) times lines (0x64
// bits 16-31), or else the frame size of 0xA8.
void SimPcieCard::StartTrafficLocked(uint32_t control) {
  if ((control & 1) == 0) {
    m_trafficRunning = false;
    m_trafficLeft = 0;
    return;
  }
  auto plain = [&](uint32_t address) {
    for (const auto& [a, v] : m_plainRegisters) {
      if (a == address) return v;
    }
    return 0u;
  };
  uint64_t bytes = uint64_t{plain(card::kRegPixelLine) & 0xFFFF} * (plain(card::kRegPixelFrame) >> 16);
  if (bytes == 0) bytes = plain(card::kRegFrameSize);
  m_trafficBytes = static_cast<uint32_t>(std::min<uint64_t>(bytes, kMaxMadeFrameBytes));
  m_trafficRunning = m_trafficBytes > 0;
  m_trafficLeft = plain(card::kRegTrafficCount);
  m_trafficStart = plain(card::kRegTrafficStart);
  m_trafficFrame = 0;
}

int SimPcieCard::DoFifoWrite(uint32_t port, const uint8_t* words, uint32_t length) {
  if (port != card::kRegFifoPort || length == 0 || length % 4 != 0) return kSimErrorInvalidParam;
  std::lock_guard<std::mutex> guard(m_mutex);
  // Words sent while the load is off, or beyond the byte count set, are lost.
  if (!m_fifoLoad) return kSimOk;
  const size_t limit = std::min<size_t>(m_fifoBytes / 4, kMaxFifoWords);
  for (uint32_t i = 0; i < length / 4 && m_fifoWords.size() < limit; ++i) {
    m_fifoWords.push_back(LoadLE32(words + 4 * i));
  }
  return kSimOk;
}

// Mailbox ----------------------------------------------------------------

int SimPcieCard::DoSendMessage(const uint8_t* words, uint32_t length) {
  if (length == 0 || length % 4 != 0 || length / 4 > card::kMaxMessageWords) return kSimErrorInvalidParam;
  std::shared_ptr<SimDevice> camera;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_mailboxBusyUntilMs = NowMs() + m_mailboxTransferMs;
    Channel& ch = ActiveLocked();
    camera = ch.attached ? ch.camera.lock() : nullptr;
    const uint32_t claimed = wire::LoadBE32(words);
    const bool up = LanesUpLocked(ch);
    if (!camera || !camera->IsPlugged() || !up || claimed == 0 || claimed > length - 4) {
      ++m_droppedMessages;
      return kSimOk;
    }
  }
  // Outside the card's lock: a reboot command's hook replugs the camera.
  camera->Link().SendCommand(words + 4, wire::LoadBE32(words));
  return kSimOk;
}

int SimPcieCard::DoGetResponse(uint8_t* out, uint32_t outLength, uint32_t* returned) {
  if (outLength < 4) return kSimErrorInvalidParam;
  std::lock_guard<std::mutex> guard(m_mutex);
  Channel& ch = ActiveLocked();
  PollResponseLocked(ch);
  if (ch.response.empty()) return kSimOk;
  const uint32_t n = std::min<uint32_t>(outLength / 4 * 4, static_cast<uint32_t>(ch.response.size()));
  std::memcpy(out, ch.response.data(), n);
  ch.response.clear();
  *returned = n;
  return kSimOk;
}

// DMA --------------------------------------------------------------------

// The card's DMA engine fills the buffer from the active channel: the rest
// of a frame the card made itself, then camera data with each frame padded to
// 16 bytes. It ends when the buffer is full or its time runs out, with what
// arrived by then.
int SimPcieCard::DoDmaRead(uint8_t* out, uint32_t length, uint32_t* returned, uint32_t timeoutMs) {
  if (length == 0 || length > card::kMaxDmaBytes) return kSimErrorInvalidParam;
  const uint64_t start = NowMs();
  const uint64_t generation = m_cancelGeneration;
  Channel* active = nullptr;
  uint32_t limit = length;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    active = &ActiveLocked();
    if (m_dmaSplit != 0) limit = std::min(limit, m_dmaSplit);
  }
  Channel& ch = *active;
  ++ch.readers;
  struct Leave {
    std::atomic<uint32_t>& count;
    ~Leave() { --count; }
  } leave{ch.readers};
  std::lock_guard<std::mutex> dmaGuard(ch.dmaMutex);
  if (ch.restart.exchange(false)) {
    ch.frameSoFar = 0;
    ch.padOwed = 0;
    Release(ch.staged);
    ch.stagedAt = 0;
    Release(ch.raw);
  }
  if (ch.dropRest.exchange(false)) DropPartialFrame(ch);
  auto stop = [this, generation] { return m_removed.load() || m_cancelGeneration.load() != generation; };
  // Clock milliseconds left, at least 1 while any are; 0 when none are.
  auto left = [&]() -> uint32_t {
    if (timeoutMs == 0) return 0xFFFFFFFFu;
    const uint64_t now = NowMs();
    return now >= start + timeoutMs ? 0 : static_cast<uint32_t>(start + timeoutMs - now);
  };
  // Waits on the card until its time is out or a stall ends; false when the
  // time is out.
  auto waitCard = [&](bool forStall) {
    std::unique_lock<std::mutex> lock(m_mutex);
    auto done = [&] { return stop() || (forStall && !m_dmaStalled); };
    if (timeoutMs == 0) {
      m_cv.wait(lock, done);
      return true;
    }
    const uint32_t ms = left();
    if (ms == 0) return false;
    WaitFor(m_cv, lock, ms, done);
    return left() > 0;
  };
  uint32_t got = 0;
  int result = kSimOk;
  while (got < limit) {
    if (stop()) break;
    bool stalled = false;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      stalled = m_dmaStalled;
    }
    if (stalled) {
      if (!waitCard(true)) break;
      continue;
    }
    if (ch.padOwed > 0) {
      const uint32_t n = std::min(ch.padOwed, limit - got);
      std::memset(out + got, 0, n);
      got += n;
      ch.padOwed -= n;
      continue;
    }
    if (ch.stagedAt < ch.staged.size()) {
      const size_t n = std::min<size_t>(ch.staged.size() - ch.stagedAt, limit - got);
      std::memcpy(out + got, ch.staged.data() + ch.stagedAt, n);
      got += static_cast<uint32_t>(n);
      ch.stagedAt += n;
      if (ch.stagedAt == ch.staged.size()) {
        Release(ch.staged);
        ch.stagedAt = 0;
      }
      continue;
    }
    if (StageNextFrame(ch)) continue;
    std::shared_ptr<SimDevice> camera;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      camera = ch.attached ? ch.camera.lock() : nullptr;
    }
    if (!camera || !camera->IsPlugged()) {
      // No camera on the channel: nothing arrives.
      if (!waitCard(false)) break;
      continue;
    }
    const uint32_t ms = left();
    if (ms == 0) break;
    bool processing = false;
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      processing = HostProcessingLocked();
    }
    bool ended = false;
    if (processing || !ch.raw.empty()) {
      // The card takes the camera's frame whole before its own frame leaves.
      uint8_t chunk[1 << 16];
      const int n = camera->Link().ReadImage(chunk, sizeof chunk, ms == 0xFFFFFFFFu ? 0 : ms, &ended, stop);
      if (n == kSimErrorTimeout) break;
      if (n == kSimErrorInterrupted && stop()) break;
      if (n < 0) {
        if (!waitCard(false)) break;
        continue;
      }
      if (ch.raw.size() + static_cast<size_t>(n) <= kMaxMadeFrameBytes) ch.raw.insert(ch.raw.end(), chunk, chunk + n);
      if (ended) ProcessFrame(ch, *camera);
      continue;
    }
    const int n = camera->Link().ReadImage(out + got, limit - got, ms == 0xFFFFFFFFu ? 0 : ms, &ended, stop);
    if (n == kSimErrorTimeout) break;
    if (n == kSimErrorInterrupted && stop()) break;
    if (n < 0) {
      // The camera went or its link failed: to the card, data stops coming.
      if (!waitCard(false)) break;
      continue;
    }
    got += static_cast<uint32_t>(n);
    ch.frameSoFar += static_cast<uint64_t>(n);
    if (ended) {
      ch.padOwed = static_cast<uint32_t>((16 - ch.frameSoFar % 16) % 16);
      ch.frameSoFar = 0;
    }
  }
  ch.heldBytes = ch.padOwed + (ch.staged.size() - ch.stagedAt);
  if (m_removed) {
    result = kSimErrorNoDevice;
  } else if (m_cancelGeneration != generation) {
    result = kSimErrorInterrupted;
  }
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_dmaBytes = got;
    m_dmaMicros = (NowMs() - start) * 1000;
    m_dmaStatus = got == length ? 1u : 3u;
    ++m_dmaDescriptors;
  }
  if (result == kSimOk) *returned = got;
  return result;
}

// Traffic generator frames: 16-bit little-endian words counting up from the
// start value plus the frame's number.
bool SimPcieCard::StageNextFrame(Channel& ch) {
  uint32_t bytes = 0;
  uint32_t first = 0;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (!m_trafficRunning) return false;
    bytes = m_trafficBytes;
    first = m_trafficStart + m_trafficFrame++;
    if (m_trafficLeft > 0 && --m_trafficLeft == 0) m_trafficRunning = false;
  }
  ch.staged.assign((static_cast<size_t>(bytes) + 15) / 16 * 16, 0);
  for (size_t i = 0; i + 1 < bytes; i += 2) wire::PutLE16(ch.staged.data() + i, static_cast<uint16_t>(first + i / 2));
  ch.stagedAt = 0;
  return true;
}

bool SimPcieCard::HostProcessingLocked() const {
  const uint32_t v = m_mergeControl;
  return (v & 0x80) != 0 || (v != 0x01 && v != 0x21 && (v & 0x18) != 0x18);
}

namespace {

// The card's own merge of one pixel: each gain's value plus its additive
// reference (signed, 3 fraction bits), clamped to what 12 integer bits and
// the fraction hold, times its multiplicative reference (10 fraction bits),
// rounded half away from zero into 16 bits. Mode 1 gives the low-gain value,
// mode 2 the high-gain one, otherwise the high-gain value while it is below
// the first threshold and the low-gain one is not more than the second above
// it, else the low-gain value.
uint16_t MergedPixel(uint16_t low, uint16_t high, uint32_t refLow, uint32_t refHigh, uint32_t mode,
                     uint32_t thresholds) {
  auto corrected = [](uint16_t value, uint32_t ref) {
    const double add = static_cast<int16_t>(ref & 0xFFFF) / 8.0;
    const double mul = (ref >> 16) / 1024.0;
    const double c = std::clamp(value + add, 0.0, 4095.875);
    const double v = std::floor(c * mul + 0.5);
    return static_cast<uint16_t>(std::clamp(v, 0.0, 65535.0));
  };
  const uint16_t vL = corrected(low, refLow);
  const uint16_t vH = corrected(high, refHigh);
  if (mode == 1) return vL;
  if (mode == 2) return vH;
  const uint16_t threshold = static_cast<uint16_t>(thresholds & 0xFFFF);
  const uint16_t difference = static_cast<uint16_t>(thresholds >> 16);
  return vH < threshold && (vL <= vH || vL - vH <= difference) ? vH : vL;
}

// The TIFF header area a frame of merge format 1 leads with: little-endian,
// the directory at 14, resolutions at 400 and 416, the frame's meta-data block
// at 656 and its pixels behind it.
void PutTiffHeader(uint8_t* out, uint32_t width, uint32_t rows, uint32_t meta, uint32_t number) {
  std::memset(out, 0, kTiffHeaderBytes);
  out[0] = 'I';
  out[1] = 'I';
  wire::PutLE16(out + 2, 42);
  wire::PutLE32(out + 4, 14);
  struct Entry {
    uint16_t tag, type;
    uint32_t value;
  };
  const Entry entries[] = {
      {254, 4, 0},
      {256, 3, width},
      {257, 3, rows},
      {258, 3, 16},
      {259, 3, 1},
      {262, 3, 1},
      {273, 4, kTiffHeaderBytes + meta},
      {277, 3, 1},
      {278, 3, rows},
      {279, 4, width * rows * 2},
      {282, 5, 400},
      {283, 5, 416},
      {296, 3, 3},
      {297, 3, number & 0xFFFF},
  };
  // PageNumber holds two values, the page and the pages (0: unknown).
  wire::PutLE16(out + 14, static_cast<uint16_t>(std::size(entries)));
  uint8_t* at = out + 16;
  for (const Entry& e : entries) {
    wire::PutLE16(at, e.tag);
    wire::PutLE16(at + 2, e.type);
    wire::PutLE32(at + 4, e.tag == 297 ? 2 : 1);
    if (e.type == 3) {
      wire::PutLE16(at + 8, static_cast<uint16_t>(e.value));
    } else {
      wire::PutLE32(at + 8, e.value);
    }
    at += 12;
  }
  wire::PutLE32(at, 0);
  for (uint32_t offset : {400u, 416u}) {
    wire::PutLE32(out + offset, 100000);
    wire::PutLE32(out + offset + 4, kTiffPixelSize);
  }
}

}  // namespace

// A frame the card processes leaves as the meta-data block (0x60 bits 16-27
// give its size), then 16-bit pixels in lines of the aligned width (0x60 bits
// 0-15 give the aligned line bytes of the camera's pixels) for the camera's
// rows and reference rows over its vertical binning. With bit 0x80 of 0x1038
// a TIFF header area of 656 bytes leads. The pixels are the camera's test
// pattern as the card merges or corrects it: with bit 0x20 (HDR frames) both
// gains, else the camera's one image, taken as low gain (as high gain in
// mode 2). Reference pixel k (from 0x1074 / 8 on, one per pixel) is the FIFO's
// word pair 2k, 2k + 1 (multiplicative << 16 | additive, low gain then high
// gain); past the words loaded the card corrects nothing.
void SimPcieCard::ProcessFrame(Channel& ch, SimDevice& camera) {
  uint32_t line = 0;
  uint32_t merge = 0;
  uint32_t thresholds = 0;
  uint32_t refStart = 0;
  std::vector<uint32_t> refs;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    for (const auto& [a, v] : m_plainRegisters) {
      if (a == card::kRegPixelLine) line = v;
      if (a == card::kRegReferenceOffset) refStart = v / 8;
    }
    merge = m_mergeControl;
    thresholds = m_mergeThresholds;
    refs = m_fifoWords;
  }
  const FramePlan plan = camera.Core().Frames().PlanNow();
  const PixelGeometry& g = plan.pixels;
  const uint32_t meta = (line >> 16) & 0xFFF;
  const uint32_t bits = std::max<uint32_t>(g.dataBitDepth, 1);
  const uint32_t alignedWidth = (line & 0xFFFF) * 8 / bits;
  const uint64_t rows = (uint64_t{g.imageHeight} + g.preRefRows + g.postRefRows) / std::max<uint32_t>(g.vBin, 1);
  const uint32_t header = (merge & 0x80) != 0 ? kTiffHeaderBytes : 0;
  const uint64_t pixelBytes = 2 * uint64_t{alignedWidth} * rows;
  const uint64_t total = std::min<uint64_t>(header + meta + pixelBytes, kMaxMadeFrameBytes);
  std::vector<uint8_t> out((total + 15) / 16 * 16, 0);
  const uint32_t number = ch.processed++;
  if (header != 0 && out.size() >= header) {
    PutTiffHeader(out.data(), alignedWidth, static_cast<uint32_t>(std::min<uint64_t>(rows, 0xFFFF)), meta, number);
  }
  const size_t metaAt = std::min<size_t>(header, out.size());
  std::copy_n(ch.raw.begin(), std::min<size_t>({ch.raw.size(), meta, out.size() - metaAt}), out.begin() + metaAt);
  const uint32_t width = g.imageWidth / std::max<uint32_t>(g.hBin, 1);
  const uint16_t mask = static_cast<uint16_t>(bits >= 16 ? 0xFFFF : (1u << bits) - 1);
  const bool hdr = (merge & 0x20) != 0;
  const uint32_t mode = (merge & 0x08) != 0 ? 1 : ((merge & 0x10) != 0 ? 2 : 0);
  const uint64_t pixels = (total - std::min<uint64_t>(total, uint64_t{header} + meta)) / 2;
  uint8_t* at = out.data() + std::min<uint64_t>(total, uint64_t{header} + meta);
  uint64_t k = refStart;
  for (uint64_t p = 0, y = 0; alignedWidth != 0 && p < pixels; ++y) {
    // Columns past the camera's width are the alignment's: zero.
    for (uint32_t x = 0; x < alignedWidth && p < pixels; ++x, ++p, at += 2) {
      if (x >= width) continue;
      const uint32_t yy = static_cast<uint32_t>(y);
      const uint16_t first = FramePixel(x, yy, 0, number) & mask;
      const uint16_t second = hdr ? static_cast<uint16_t>(FramePixel(x, yy, 1, number) & mask) : first;
      const bool loaded = 2 * k + 1 < refs.size();
      const uint32_t refLow = loaded ? refs[2 * k] : kIdentityReference;
      const uint32_t refHigh = loaded ? refs[2 * k + 1] : kIdentityReference;
      ++k;
      const uint32_t pixelMode = hdr ? mode : (mode == 2 ? 2 : 1);
      wire::PutLE16(at, MergedPixel(first, second, refLow, refHigh, pixelMode, thresholds));
    }
  }
  Release(ch.raw);
  ch.staged = std::move(out);
  ch.stagedAt = 0;
}

void SimPcieCard::DropPartialFrame(Channel& ch) {
  ch.padOwed = 0;
  if (!ch.raw.empty()) {
    Release(ch.raw);
    ch.frameSoFar = 1;  // the rest of the camera's frame goes too
  }
  Release(ch.staged);
  ch.stagedAt = 0;
  if (ch.frameSoFar == 0) return;
  std::shared_ptr<SimDevice> camera;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    camera = ch.attached ? ch.camera.lock() : nullptr;
  }
  ch.frameSoFar = 0;
  if (!camera) return;
  std::vector<uint8_t> scratch(1 << 16);
  for (;;) {
    if (camera->Link().ImageBytesWaiting() == 0) return;
    bool ended = false;
    const int n = camera->Link().ReadImage(scratch.data(), static_cast<uint32_t>(scratch.size()), 1, &ended, nullptr);
    if (n <= 0 || ended) return;
  }
}

size_t SimPcieCard::DmaBytesWaiting(FibreChannel channel) {
  Channel& ch = *m_channels[static_cast<uint8_t>(channel)];
  std::shared_ptr<SimDevice> camera;
  size_t waiting = 0;
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    camera = ch.attached ? ch.camera.lock() : nullptr;
  }
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    if (m_trafficRunning) waiting += m_trafficBytes;
  }
  waiting += ch.heldBytes;
  if (camera && camera->IsPlugged()) waiting += camera->Link().ImageBytesWaiting();
  return waiting;
}

// The listener is the channel's: it stays across a new camera on the channel
// and hears of the traffic generator's frames too.
void SimPcieCard::SetDmaArrivalListener(bool top, std::function<void()> listener) {
  Channel& ch = *m_channels[top ? 0 : 1];
  std::lock_guard<std::mutex> guard(ch.listenerMutex);
  ch.listener = std::move(listener);
}

void SimPcieCard::NotifyArrival(Channel& ch) {
  std::function<void()> listener;
  {
    std::lock_guard<std::mutex> guard(ch.listenerMutex);
    listener = ch.listener;
  }
  if (listener) listener();
}

size_t SimPcieCard::DmaBytesWaiting(bool top) {
  return DmaBytesWaiting(top ? FibreChannel::Top : FibreChannel::Bottom);
}

int SimPcieCard::DoDmaStatus(uint8_t* out, uint32_t outLength, uint32_t* returned) {
  if (outLength < card::kDmaStatusBytes) return kSimErrorInvalidParam;
  std::lock_guard<std::mutex> guard(m_mutex);
  // Fields this system does not read carry a pattern of their own.
  std::memset(out, 0xA5, card::kDmaStatusBytes);
  wire::PutLE32(out + 16, m_dmaStatus);
  wire::PutLE32(out + 20, m_dmaDescriptors);
  PutLE64(out + 24, m_dmaBytes);
  PutLE64(out + 40, m_dmaMicros);
  *returned = card::kDmaStatusBytes;
  return kSimOk;
}

// Test access ------------------------------------------------------------

uint32_t SimPcieCard::OpenCount() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_openCount;
}

uint32_t SimPcieCard::FpgaVersion() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_fpgaVersion;
}

uint32_t SimPcieCard::PeekRegister(uint32_t address) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (address == card::kRegChannel) return m_channelWritten;
  return ReadLocked(address);
}

void SimPcieCard::PokeRegister(uint32_t address, uint32_t value) {
  std::lock_guard<std::mutex> guard(m_mutex);
  WriteLocked(address, value);
}

FibreChannel SimPcieCard::ActiveChannel() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return (!TwoChannels() || (m_channelWritten & card::kChannelTopActive) != 0) ? FibreChannel::Top
                                                                               : FibreChannel::Bottom;
}

uint32_t SimPcieCard::DmaReaders(FibreChannel channel) const {
  return m_channels[static_cast<uint8_t>(channel)]->readers;
}

void SimPcieCard::SetLanesUp(FibreChannel channel, bool up) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_channels[static_cast<uint8_t>(channel)]->lanesUp = up;
}

void SimPcieCard::SetTemperatures(int32_t first, int32_t second) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_temperature = first;
  m_temperature2 = second;
}

std::vector<uint32_t> SimPcieCard::ReferenceWords() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_fifoWords;
}

uint32_t SimPcieCard::DroppedMessages() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_droppedMessages;
}

IspEngine& SimPcieCard::Isp(uint32_t device) { return *m_isp[device & 1]; }

void SimPcieCard::FailRequests(uint32_t code, int osError, uint32_t count) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_requestFaults.push_back(RequestFault{code, osError, count});
}

void SimPcieCard::RemoveAfterRequests(uint32_t n) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_removeCountdown = n;
}

void SimPcieCard::SetMailboxTransferMs(uint32_t ms) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_mailboxTransferMs = ms;
}

void SimPcieCard::StickFifo(bool stuck) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_fifoStuck = stuck;
}

void SimPcieCard::SplitDma(uint32_t maxBytes) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_dmaSplit = maxBytes;
}

void SimPcieCard::StallDma(bool stalled) {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_dmaStalled = stalled;
  }
  m_cv.notify_all();
}

void SimPcieCard::RefuseOpens(bool busy) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_refuseOpens = busy;
}

void SimPcieCard::SetQsfpTiming(uint32_t qsfpReadyMs, bool qsfpStuck) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_qsfpReadyMs = qsfpReadyMs;
  m_qsfpStuck = qsfpStuck;
}

void SimPcieCard::SetDataChannelTiming(uint32_t lanesUpMs, bool downStuck) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_lanesUpMs = lanesUpMs;
  m_lanesDownStuck = downStuck;
}

void SimPcieCard::ClearFaults() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_requestFaults.clear();
    m_removeCountdown = 0;
    m_dmaSplit = 0;
    m_dmaStalled = false;
    m_refuseOpens = false;
    m_qsfpStuck = false;
    m_lanesDownStuck = false;
    m_fifoStuck = false;
    for (auto& isp : m_isp) {
      isp->SetEngineStuck(false);
      isp->SetFlashStuckBusy(false);
      isp->SetWritesLost(false);
    }
  }
  m_cv.notify_all();
}

}  // namespace kvrxsim
