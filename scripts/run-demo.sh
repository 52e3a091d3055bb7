#!/usr/bin/env bash
# Installs what is missing, builds, and runs the capture sample on simulated
# cameras (override the set with KVRX_SIMULATION, the frame count with $1).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target kvrxcapture
export KVRX_SIMULATION="${KVRX_SIMULATION:-usb:gsense400:S400A;usb:gsense4040:S4040B}"
exec ./build/default/apps/kvrxcapture "${1:-5}"
