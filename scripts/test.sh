#!/usr/bin/env bash
# Installs what is missing, configures, builds and runs every suite, for each
# preset named (default: the plain build and the AddressSanitizer build).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan)
for p in "${presets[@]}"; do
  cmake --preset "$p" >/dev/null
  cmake --build --preset "$p"
  ctest --preset "$p"
done
