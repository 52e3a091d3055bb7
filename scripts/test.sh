#!/usr/bin/env bash
# Installs what is missing, checks the style of the tracked sources, then
# configures, builds and runs every suite for each preset named (default: the
# plain build, the AddressSanitizer build, the ThreadSanitizer build, the fuzz
# targets and the benchmarks). The fuzz preset runs each target over its seed
# corpus and then for a fixed time (scripts/fuzz.sh); the bench preset runs
# each benchmark once in a short form (scripts/bench-smoke.sh), so that a
# broken benchmark fails here, not when someone next measures.
#
# The whole run builds only what its stages run: the benchmarks are built in
# the plain build's tree (its optimised libraries serve them as well as the
# bench preset's, for a run that only checks that each works), and the fuzz
# stage builds its targets without the programs. Each stage prints its time.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
presets=("$@")
whole=0
if [ ${#presets[@]} -eq 0 ]; then
  presets=(default asan tsan fuzz bench)
  whole=1
  start=$SECONDS
  ./scripts/check-format.sh
  echo "== style: $((SECONDS - start)) s"
fi
total=$SECONDS
for p in "${presets[@]}"; do
  start=$SECONDS
  case "$p" in
    default)
      if [ "$whole" -eq 1 ]; then
        cmake --preset default -DKVRX_BUILD_BENCH=ON >/dev/null
      else
        cmake --preset default >/dev/null
      fi
      cmake --build --preset default
      ctest --preset default
      ;;
    fuzz)
      cmake --preset fuzz >/dev/null
      cmake --build --preset fuzz --target kvrx_fuzz_targets
      ./scripts/fuzz.sh
      ;;
    bench)
      if [ "$whole" -eq 1 ]; then
        ./scripts/bench-smoke.sh build/default
      else
        cmake --preset bench >/dev/null
        cmake --build --preset bench --target kvrx_benchmarks
        ./scripts/bench-smoke.sh build/bench
      fi
      ;;
    *)
      cmake --preset "$p" >/dev/null
      cmake --build --preset "$p"
      ctest --preset "$p"
      ;;
  esac
  echo "== preset $p: $((SECONDS - start)) s"
done
echo "== all stages: $((SECONDS - total)) s"
