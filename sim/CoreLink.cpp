#include "kvrxsim/CoreLink.h"

#include <algorithm>
#include <cstring>

#include "kvrxsim/Clock.h"

namespace kvrxsim {
namespace {

// Command and reply bytes kept per trace entry; image reads keep fewer.
constexpr size_t kPacketTraceBytes = 1u << 16;

std::vector<uint8_t> CutTrace(const uint8_t* data, size_t length, size_t limit) {
  if (data == nullptr) return {};
  return std::vector<uint8_t>(data, data + std::min(length, limit));
}

}  // namespace

CoreLink::CoreLink(std::unique_ptr<CameraCore> core, LinkChannels channels)
    : m_core(std::move(core)), m_channels(channels) {}

CoreLink::~CoreLink() { Unplug(); }

void CoreLink::Unplug() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_plugged = false;
  }
  m_replyCv.notify_all();
  m_core->Image().Wake();
  // A host waiting for image data learns of the removal from its next read.
  m_core->Image().NotifyListener();
}

void CoreLink::SetRebootHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_rebootHook = std::move(hook);
}

void CoreLink::RecordCommand(uint8_t channel, const uint8_t* data, uint32_t length, int result) {
  if (!m_trace.Enabled()) return;
  TraceEntry e;
  e.kind = TraceKind::BulkOut;
  e.endpoint = channel;
  e.bytes = CutTrace(data, length, kPacketTraceBytes);
  e.length = length;
  e.result = result;
  e.timeMs = NowMs();
  m_trace.Record(std::move(e));
}

void CoreLink::RecordRead(uint8_t channel, const uint8_t* data, int result) {
  if (!m_trace.Enabled()) return;
  TraceEntry e;
  e.kind = TraceKind::BulkIn;
  e.endpoint = channel;
  const size_t n = result > 0 ? static_cast<size_t>(result) : 0;
  e.bytes = CutTrace(data, n, channel == m_channels.image ? PacketTrace::kImageTraceBytes : kPacketTraceBytes);
  e.length = static_cast<uint32_t>(n);
  e.result = result;
  e.timeMs = NowMs();
  m_trace.Record(std::move(e));
}

// Channels are numbered as endpoints are (1 to 15, bit 7 set towards the
// host), which is how the fault injector tells their stalls apart.
int CoreLink::Check(uint8_t channel, const uint8_t* data, uint32_t length) const {
  if (!m_plugged) return kSimErrorNoDevice;
  if (length > 0 && data == nullptr) return kSimErrorInvalidParam;
  if (m_faults.IsStalled(channel)) return kSimErrorPipe;
  return kSimOk;
}

int CoreLink::SendCommand(const uint8_t* data, uint32_t length) {
  int result = Check(m_channels.command, data, length);
  if (result == kSimOk && m_faults.TakeUnplugOnCommand()) {
    Unplug();
    result = kSimErrorNoDevice;
  }
  bool rebooted = false;
  if (result == kSimOk) {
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
  RecordCommand(m_channels.command, data, length, result);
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

int CoreLink::ReadReply(uint8_t* data, uint32_t length, uint32_t timeoutMs) {
  int result = Check(m_channels.reply, data, length);
  if (result == kSimOk) result = WaitReply(data, length, timeoutMs);
  RecordRead(m_channels.reply, data, result);
  return result;
}

int CoreLink::ReadImage(uint8_t* data, uint32_t length, uint32_t timeoutMs) {
  return ReadImage(data, length, timeoutMs, nullptr, nullptr);
}

int CoreLink::ReadImage(uint8_t* data, uint32_t length, uint32_t timeoutMs, bool* endsTransfer,
                        const std::function<bool()>& stop) {
  if (endsTransfer != nullptr) *endsTransfer = false;
  int result = Check(m_channels.image, data, length);
  if (result == kSimOk) result = WaitImage(data, length, timeoutMs, endsTransfer, stop);
  RecordRead(m_channels.image, data, result);
  return result;
}

bool CoreLink::ReplyReadyLocked(uint64_t now) const { return !m_replies.empty() && m_replies.front().dueMs <= now; }

int CoreLink::WaitReply(uint8_t* data, uint32_t length, uint32_t timeoutMs) {
  std::unique_lock<std::mutex> lock(m_mutex);
  const uint64_t generation = m_replyAbortGeneration;
  const uint64_t start = NowMs();
  auto ended = [&] {
    return !m_plugged || m_replyAbortGeneration != generation || m_faults.IsStalled(m_channels.reply);
  };
  for (;;) {
    if (ended()) break;
    const uint64_t now = NowMs();
    if (ReplyReadyLocked(now)) break;
    const uint64_t elapsed = now - start;
    if (timeoutMs != 0 && elapsed >= timeoutMs) return kSimErrorTimeout;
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
  if (!m_plugged) return kSimErrorNoDevice;
  if (m_replyAbortGeneration != generation) return kSimErrorInterrupted;
  if (m_faults.IsStalled(m_channels.reply)) return kSimErrorPipe;
  Reply& head = m_replies.front();
  const size_t n = std::min<size_t>(length, head.bytes.size() - head.offset);
  if (n > 0) std::memcpy(data, head.bytes.data() + head.offset, n);
  head.offset += n;
  if (head.offset >= head.bytes.size()) m_replies.pop_front();
  return static_cast<int>(n);
}

int CoreLink::WaitImage(uint8_t* data, uint32_t length, uint32_t timeoutMs, bool* endsTransfer,
                        const std::function<bool()>& stop) {
  if (length == 0) return 0;
  const uint32_t limit = m_faults.TakeImageReadLimit();
  const size_t wanted = limit != 0 ? std::min(length, limit) : length;
  const uint64_t generation = m_imageAbortGeneration;
  auto cancelled = [&] {
    return !m_plugged || m_imageAbortGeneration != generation || m_faults.IsStalled(m_channels.image) ||
           (stop && stop());
  };
  const long n = m_core->Image().Read(data, wanted, timeoutMs, cancelled, endsTransfer);
  if (!m_plugged) return kSimErrorNoDevice;
  if (m_imageAbortGeneration != generation) return kSimErrorInterrupted;
  if (m_faults.IsStalled(m_channels.image)) return kSimErrorPipe;
  if (n == 0 && stop && stop()) return kSimErrorInterrupted;
  if (n < 0) return kSimErrorTimeout;
  if (const auto corrupt = m_faults.TakeImageCorruption(); corrupt && corrupt->first < static_cast<size_t>(n)) {
    data[corrupt->first] ^= corrupt->second;
  }
  return static_cast<int>(n);
}

uint32_t CoreLink::RepliesDue() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  const uint64_t now = NowMs();
  uint32_t due = 0;
  for (const auto& r : m_replies) {
    if (r.dueMs <= now) ++due;
  }
  return due;
}

bool CoreLink::Busy() const { return m_faults.BusyAt(NowMs()); }

size_t CoreLink::PendingReplies() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_replies.size();
}

void CoreLink::AbortReplies() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    ++m_replyAbortGeneration;
  }
  m_replyCv.notify_all();
}

void CoreLink::AbortImage() {
  ++m_imageAbortGeneration;
  m_core->Image().Wake();
}

void CoreLink::DropReplies() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_replies.clear();
}

}  // namespace kvrxsim
