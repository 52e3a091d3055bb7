#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every suite, for each
# preset named (default: the plain build, the AddressSanitizer build and the
# fuzz targets). The fuzz preset runs each target over its seed corpus and
# then for a short fixed time (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan fuzz)
for p in "${presets[@]}"; do
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p"
  if [ "$p" = fuzz ]; then
    ./scripts/fuzz.sh
  else
    ctest --preset "$p"
  fi
done
