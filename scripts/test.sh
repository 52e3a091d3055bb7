#!/usr/bin/env bash
# Installs what is missing, checks the style of the tracked sources, then
# configures, builds and runs every suite for each preset named (default: the
# plain build, the AddressSanitizer build, the ThreadSanitizer build, the fuzz
# targets and the benchmarks). The fuzz preset runs each target over its seed
# corpus and then for a fixed time (scripts/fuzz.sh); the bench preset runs
# each benchmark once in a short form (scripts/bench-smoke.sh), so that a
# broken benchmark fails here, not when someone next measures.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
presets=("$@")
if [ ${#presets[@]} -eq 0 ]; then
  presets=(default asan tsan fuzz bench)
  ./scripts/check-format.sh
fi
for p in "${presets[@]}"; do
  start=$SECONDS
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p"
  case "$p" in
    fuzz) ./scripts/fuzz.sh ;;
    bench) ./scripts/bench-smoke.sh ;;
    *) ctest --preset "$p" ;;
  esac
  echo "== preset $p: $((SECONDS - start)) s"
done
