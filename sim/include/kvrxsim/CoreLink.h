// The link between a front end and the one camera core: command packets in,
// replies and image data out. The device's fault injection and packet trace
// sit here, once, so that every front end has both without code of its own.
// Thread-safe: an image read may wait while commands and replies go through.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "kvrxsim/CameraCore.h"
#include "kvrxsim/FaultInjector.h"
#include "kvrxsim/PacketTrace.h"

namespace kvrxsim {

// Results of the link and of every front end: bytes transferred or one of
// these. They carry the libusb-1.0 values so that every host backend maps
// them the same way.
enum SimResult : int {
  kSimOk = 0,
  kSimErrorIo = -1,
  kSimErrorInvalidParam = -2,
  kSimErrorAccess = -3,
  kSimErrorNoDevice = -4,  // unplugged, also in the middle of a transfer
  kSimErrorNotFound = -5,
  kSimErrorBusy = -6,
  kSimErrorTimeout = -7,
  kSimErrorOverflow = -8,
  kSimErrorPipe = -9,          // stall: unknown request, halted channel
  kSimErrorInterrupted = -10,  // channel aborted while the transfer waited
  kSimErrorNotOpen = -99,      // transfer on a device that is not open
};

// The numbers a front end gives its three channels (USB: its endpoints). The
// trace records them, and a stall armed on one of them stops that channel.
struct LinkChannels {
  uint8_t command = 0;
  uint8_t reply = 0;
  uint8_t image = 0;
};

class CoreLink {
 public:
  CoreLink(std::unique_ptr<CameraCore> core, LinkChannels channels);
  ~CoreLink();
  CoreLink(const CoreLink&) = delete;
  CoreLink& operator=(const CoreLink&) = delete;

  CameraCore& Core() { return *m_core; }
  const CameraCore& Core() const { return *m_core; }
  FaultInjector& Faults() { return m_faults; }
  PacketTrace& Trace() { return m_trace; }
  const LinkChannels& Channels() const { return m_channels; }

  // Removal: every transfer from now on fails with kSimErrorNoDevice, waiting
  // ones included, and the image listener hears of it.
  void Unplug();
  bool IsPlugged() const { return m_plugged; }

  // One command packet to the core: the length, or a negative SimResult. The
  // reply, if any, is queued as the armed faults say (dropped, delayed,
  // corrupted). After a soft reboot the reboot hook runs, outside every lock.
  int SendCommand(const uint8_t* data, uint32_t length);
  // At most one reply (the rest of a longer one stays for the next read);
  // timeoutMs 0 waits without limit.
  int ReadReply(uint8_t* data, uint32_t length, uint32_t timeoutMs);
  // Image data as soon as any is there, at most length bytes.
  int ReadImage(uint8_t* data, uint32_t length, uint32_t timeoutMs);
  // The same for a front end that keeps frames apart (*endsTransfer: the
  // bytes read end one) and may end the wait itself: stop() true ends it with
  // kSimErrorInterrupted; call Core().Image().Wake() after it turns true.
  int ReadImage(uint8_t* data, uint32_t length, uint32_t timeoutMs, bool* endsTransfer,
                const std::function<bool()>& stop);

  // What a host may poll: replies due now, image bytes queued, the busy state.
  uint32_t RepliesDue() const;
  size_t ImageBytesWaiting() { return m_core->Image().Available(); }
  bool Busy() const;
  size_t PendingReplies() const;  // queued, due or not, and not yet read

  // Waiting reads of that channel end with kSimErrorInterrupted.
  void AbortReplies();
  void AbortImage();
  // What the channel holds is dropped (queued replies, image data).
  void DropReplies();
  void DropImage() { m_core->Image().Clear(); }

  void SetRebootHook(std::function<void()> hook);

  // Records one exchange the front end refused before it reached the link.
  void RecordCommand(uint8_t channel, const uint8_t* data, uint32_t length, int result);
  void RecordRead(uint8_t channel, const uint8_t* data, int result);

 private:
  struct Reply {
    std::vector<uint8_t> bytes;
    size_t offset = 0;  // bytes already read by a shorter read
    uint64_t dueMs = 0;
  };
  // No device, no buffer for a length, a stalled channel: the transfer fails.
  int Check(uint8_t channel, const uint8_t* data, uint32_t length) const;
  bool ReplyReadyLocked(uint64_t now) const;
  int WaitReply(uint8_t* data, uint32_t length, uint32_t timeoutMs);
  int WaitImage(uint8_t* data, uint32_t length, uint32_t timeoutMs, bool* endsTransfer,
                const std::function<bool()>& stop);

  std::unique_ptr<CameraCore> m_core;
  const LinkChannels m_channels;
  PacketTrace m_trace;
  FaultInjector m_faults;

  mutable std::mutex m_mutex;
  std::condition_variable m_replyCv;
  std::deque<Reply> m_replies;
  std::atomic<bool> m_plugged{true};
  uint64_t m_replyAbortGeneration = 0;
  std::atomic<uint64_t> m_imageAbortGeneration{0};
  std::function<void()> m_rebootHook;
};

}  // namespace kvrxsim
