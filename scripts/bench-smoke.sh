#!/usr/bin/env bash
# Runs every benchmark of a build once in a short form (KVRX_BENCH_SMOKE=1: a
# few iterations, little data), so that a benchmark that crashes, fails or lost
# its reference fails the test command. Measure with the bench preset's
# programs themselves, not with this.
#   scripts/bench-smoke.sh [build folder]   (default build/bench, the bench preset's)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/bench}/bench"
shopt -s nullglob
sources=(bench/*_bench.cpp)
[ ${#sources[@]} -gt 0 ] || { echo "no benchmarks in bench/"; exit 1; }
for src in "${sources[@]}"; do
  name=$(basename "$src" .cpp)
  bin="$build/$name"
  [ -x "$bin" ] || { echo "benchmark $name was not built in ${build%/bench} (cmake --build --preset bench)"; exit 1; }
  echo "== $name"
  # The benchmarks through the real libusb need umockdev's emulated device node.
  wrapper=()
  [[ "$name" == libusb_* ]] && wrapper=(umockdev-wrapper)
  out=$(KVRX_BENCH_SMOKE=1 "${wrapper[@]}" "$bin" --benchmark_min_time=0.001 2>&1) || {
    echo "$out"
    echo "== $name failed"
    exit 1
  }
  # A benchmark that skips with an error still exits 0.
  if grep -q 'ERROR OCCURRED' <<<"$out"; then
    echo "$out"
    echo "== $name reported an error"
    exit 1
  fi
done
echo "== benchmarks: all ran"
