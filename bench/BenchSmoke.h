#pragma once
// CI runs every benchmark once in a short form (KVRX_BENCH_SMOKE set) to catch
// a benchmark that crashes or lost its reference; benchmarks that move a lot of
// data or wait on the real clock shrink their work then. The figures of such a
// run mean nothing.
#include <cstdlib>

namespace kvrxbench {
inline bool Smoke() { return std::getenv("KVRX_BENCH_SMOKE") != nullptr; }
}  // namespace kvrxbench
