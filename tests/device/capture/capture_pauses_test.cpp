// The pauses of the capture abort and of the image data path reset, read off
// the camera's packet trace, which stamps every exchange with the clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CaptureCamera.h"
#include "kvrxsim/PacketTrace.h"

namespace {

using captest::CaptureCamera;
using kvrxsim::PipeOp;
using kvrxsim::TraceEntry;
using kvrxsim::TraceKind;

bool IsCommand(const TraceEntry& e, const std::vector<uint8_t>& prefix) {
  return e.kind == TraceKind::BulkOut && e.bytes.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), e.bytes.begin());
}

// The first entry from `from` on that matches; its index, or entries.size().
template <class Match>
size_t Find(const std::vector<TraceEntry>& entries, size_t from, Match match) {
  while (from < entries.size() && !match(entries[from])) ++from;
  return from;
}

// Abort: the pipe is aborted, 20 ms later CONTROL is read and the abort bit
// raised, held 30 ms, dropped, and after 40 ms more the host image path reset
// is sent. Each pause is timed on the clock, from one exchange to the next.
TEST(CapturePauses, AbortAndImagePathResetKeepTheirPauses) {
  CaptureCamera cam("usb:gsense4040:PAU1");
  ASSERT_EQ(KVRXFrame_CaptureStart(cam.Handle(), 0), 0);
  cam.ClearTrace();
  ASSERT_EQ(KVRXFrame_CaptureAbort(cam.Handle()), 0);
  const std::vector<TraceEntry> entries = cam.Device().Trace().Entries();

  const size_t abort = Find(entries, 0, [](const TraceEntry& e) {
    return e.kind == TraceKind::Pipe && e.endpoint == 0x82 && e.request == static_cast<uint8_t>(PipeOp::Abort);
  });
  ASSERT_LT(abort, entries.size()) << "no pipe abort";
  const size_t read = Find(entries, abort, [](const TraceEntry& e) { return IsCommand(e, {0x63, 0x09}); });
  const size_t raise = Find(entries, read, [](const TraceEntry& e) { return IsCommand(e, {0x62, 0x09}); });
  const size_t drop = Find(entries, raise + 1, [](const TraceEntry& e) { return IsCommand(e, {0x62, 0x09}); });
  const size_t reset = Find(entries, drop, [](const TraceEntry& e) { return IsCommand(e, {0x01, 0x0B}); });
  ASSERT_LT(reset, entries.size());
  EXPECT_EQ(entries[raise].bytes[5] & 0xB, 0x8) << "abort bit up";
  EXPECT_EQ(entries[drop].bytes[5] & 0xB, 0x0) << "abort bit down";

  struct Pause {
    const char* what;
    size_t from, to;
    uint64_t ms;
  };
  const Pause pauses[] = {
      {"after the pipe abort", abort, read, 20},
      {"abort bit held", raise, drop, 30},
      {"settling before the host reset", drop, reset, 40},
  };
  for (const Pause& p : pauses) {
    const uint64_t elapsed = entries[p.to].timeMs - entries[p.from].timeMs;
    EXPECT_GE(elapsed, p.ms) << p.what;
    EXPECT_LT(elapsed, p.ms + 5) << p.what;
  }
}

}  // namespace
