// Every exchange between host and simulated device, with its exact bytes, so
// tests can pin golden traces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace kvrxsim {

enum class TraceKind : uint8_t {
  Control,  // control transfer: requestType, request, value, index; bytes = data stage
  BulkOut,  // command packet written to endpoint; bytes = the packet
  BulkIn,   // read from endpoint; bytes = what was returned
  Pipe,     // pipe operation on endpoint; request = PipeOp
};

enum class PipeOp : uint8_t { Abort = 1, Flush = 2, Reset = 3, ClearHalt = 4 };

struct TraceEntry {
  TraceKind kind = TraceKind::Control;
  uint8_t endpoint = 0;
  uint8_t requestType = 0;
  uint8_t request = 0;
  uint16_t value = 0;
  uint16_t index = 0;
  std::vector<uint8_t> bytes;  // image reads keep only the first kImageTraceBytes
  uint32_t length = 0;         // bytes transferred (full count even when bytes is cut)
  int result = 0;              // bytes transferred, or a negative SimUsbResult
  uint32_t repeat = 1;         // identical consecutive control polls are folded
  uint64_t timeMs = 0;         // clock time of the exchange
};

class PacketTrace {
 public:
  static constexpr size_t kImageTraceBytes = 64;
  static constexpr size_t kMaxEntries = 1u << 20;

  void Record(TraceEntry entry);
  void Clear();
  void SetEnabled(bool enabled);
  bool Enabled() const;

  std::vector<TraceEntry> Entries() const;
  // Bulk traffic only (commands, replies, image reads): the part of a trace that
  // does not depend on how often the host polled.
  std::vector<TraceEntry> Packets() const;
  // Command packets written to endpoint 0x01, in order.
  std::vector<std::vector<uint8_t>> Commands() const;
  size_t DroppedEntries() const;

  static std::string Format(const TraceEntry& entry);

 private:
  mutable std::mutex m_mutex;
  std::vector<TraceEntry> m_entries;
  size_t m_dropped = 0;
  bool m_enabled = true;
};

}  // namespace kvrxsim
