/*
 * Records the traffic between a host and a simulated device, for tests to inspect and for printing
 * as text. Record appends under m_mutex while it is enabled, folding repeated control polls and
 * counting what no longer fits. The readers take the same mutex and return copies, so a caller can
 * walk a result while traffic goes on. Format works on one entry alone and needs no lock.
 */
#include "kvrxsim/PacketTrace.h"

#include <cstdio>

namespace kvrxsim {
namespace {

// Result and bytes are compared as well as the request, so a poll whose answer changes starts a
// new entry and the change stays visible. Bulk and pipe entries never fold.
bool SamePoll(const TraceEntry& a, const TraceEntry& b) {
  return a.kind == TraceKind::Control && b.kind == TraceKind::Control && a.requestType == b.requestType &&
         a.request == b.request && a.value == b.value && a.index == b.index && a.result == b.result &&
         a.bytes == b.bytes;
}

}  // namespace

// Compares with the last entry alone: polls A, A, B, A become three entries, the first with its
// repeat raised by one.
void PacketTrace::Record(TraceEntry entry) {
  std::lock_guard<std::mutex> guard(m_mutex);
  if (!m_enabled) return;
  // Polls spin; folding keeps the trace readable and its size bounded.
  if (!m_entries.empty() && SamePoll(m_entries.back(), entry)) {
    ++m_entries.back().repeat;
    return;
  }
  // A full trace keeps its oldest entries and counts the newer ones as dropped. The fold comes
  // first, so a repeat of the last entry is still counted when there is no room left.
  if (m_entries.size() >= kMaxEntries) {
    ++m_dropped;
    return;
  }
  m_entries.push_back(std::move(entry));
}

void PacketTrace::Clear() {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_entries.clear();
  m_dropped = 0;
}

// Switching recording off keeps what was recorded; Clear is the call that empties the trace, and
// it leaves this switch alone.
void PacketTrace::SetEnabled(bool enabled) {
  std::lock_guard<std::mutex> guard(m_mutex);
  m_enabled = enabled;
}

bool PacketTrace::Enabled() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_enabled;
}

std::vector<TraceEntry> PacketTrace::Entries() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_entries;
}

// Failed bulk transfers are included here, while Commands leaves them out.
std::vector<TraceEntry> PacketTrace::Packets() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  std::vector<TraceEntry> out;
  for (const auto& e : m_entries) {
    if (e.kind == TraceKind::BulkOut || e.kind == TraceKind::BulkIn) out.push_back(e);
  }
  return out;
}

std::vector<std::vector<uint8_t>> PacketTrace::Commands() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  std::vector<std::vector<uint8_t>> out;
  for (const auto& e : m_entries) {
    // A negative result marks a failed transfer, so its bytes do not count as a command.
    if (e.kind == TraceKind::BulkOut && e.result >= 0) out.push_back(e.bytes);
  }
  return out;
}

size_t PacketTrace::DroppedEntries() const {
  std::lock_guard<std::mutex> guard(m_mutex);
  return m_dropped;
}

// A control entry reads for example "CTRL C0 B0 v=0001 i=0000 -> 2 : 0A FF x3": request, result,
// data bytes, then the repeat count when above one.
std::string PacketTrace::Format(const TraceEntry& e) {
  char head[96];
  switch (e.kind) {
    case TraceKind::Control:
      std::snprintf(head, sizeof head, "CTRL %02X %02X v=%04X i=%04X", e.requestType, e.request, e.value, e.index);
      break;
    case TraceKind::BulkOut:
      std::snprintf(head, sizeof head, "OUT %02X", e.endpoint);
      break;
    case TraceKind::BulkIn:
      std::snprintf(head, sizeof head, "IN %02X", e.endpoint);
      break;
    case TraceKind::Pipe:
      std::snprintf(head, sizeof head, "PIPE %02X op=%u", e.endpoint, e.request);
      break;
  }
  std::string text = head;
  char tail[48];
  std::snprintf(tail, sizeof tail, " -> %d", e.result);
  text += tail;
  if (!e.bytes.empty()) {
    text += " :";
    for (uint8_t b : e.bytes) {
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02X", b);
      text += hex;
    }
    // The transfer was longer than the bytes kept with it, so the dots mark the dump as cut.
    if (e.length > e.bytes.size()) text += " ...";
  }
  if (e.repeat > 1) text += " x" + std::to_string(e.repeat);
  return text;
}

}  // namespace kvrxsim
