// The ring that takes the frames the vendor library delivers on its own thread
// in callback mode: four slots, at most three frames held, the oldest taken
// first by the receiving thread.
#pragma once

#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>

class CLog;

class CPxlFrameCallback {
 public:
  static constexpr uint32_t SLOT_COUNT = 4;
  static constexpr uint32_t DESCRIPTOR_SIZE = 624;
  static constexpr uint32_t LENGTH_TIMED_OUT = 0xFFFFFFFFu;

  CPxlFrameCallback();
  ~CPxlFrameCallback();
  CPxlFrameCallback(const CPxlFrameCallback&) = delete;
  CPxlFrameCallback& operator=(const CPxlFrameCallback&) = delete;

  int AllocateBuffers(uint32_t uiFrameSize);
  int Reset();
  void Clear();
  // Takes one frame of uiFrameBytes pixel bytes (what its descriptor gives);
  // at most the slot size is kept. 0, or -1 when nothing was queued for want
  // of a buffer or a frame. A full ring drops the frame (0, logged).
  int EnqueFrame(const void* pFrame, uint32_t uiFrameBytes, uint32_t uiDataFormat, const void* pDescriptor);
  // The oldest frame: at most *pLength bytes of it into pDest, its descriptor
  // into pDescriptor; the bytes copied, or -1 (with *pLength 0xFFFFFFFF) when
  // none came within the time-out.
  // keepWaiting, when given, is asked at every wait step (without the ring's
  // lock); false ends the wait as a time-out does.
  int GetNextFrame(void* pDest, uint32_t* pLength, void* pDescriptor, uint32_t uiTimeoutMs,
                   const std::function<bool()>& keepWaiting = {});
  // Ends a wait on the empty ring at once, and every later one until the
  // next Reset or AllocateBuffers (a stopped stream brings no frame).
  void Interrupt();
  // Frames that arrived and could not be queued (ring full, or no buffers).
  uint64_t GetDroppedFrames() const;

  uint32_t GetFrameSize() const;
  // True when a frame waits in the ring.
  bool HasFrame() const;

 private:
  struct Slot {
    std::unique_ptr<uint8_t[]> frame;
    std::unique_ptr<uint8_t[]> descriptor;
    uint32_t length = 0;
    uint32_t dataFormat = 0;
  };

  bool IsFull() const { return ((m_uiWrite + 1) & (SLOT_COUNT - 1)) == m_uiRead; }
  bool IsEmpty() const { return m_uiRead == m_uiWrite; }
  void DoClear();

  // Every member below is guarded by m_Mutex, the copies into and out of a
  // slot as well, so that a reset or a reallocation never meets a copy.
  mutable std::mutex m_Mutex;
  std::condition_variable m_Queued;
  uint32_t m_uiFrameSize = 0;
  Slot m_Slots[SLOT_COUNT];
  uint32_t m_uiRead = 0;
  uint32_t m_uiWrite = 0;
  uint32_t m_uiPending = 0;
  bool m_bInterrupted = false;
  uint64_t m_ullDropped = 0;
  CLog* m_pLog;
};
