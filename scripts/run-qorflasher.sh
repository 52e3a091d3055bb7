#!/usr/bin/env bash
# Installs what is missing, builds, and starts QorFlasher on simulated USB
# cameras of three types: a GSENSE400, a GSENSE4040 and an IMX183 (override the
# set with KVRX_SIMULATION). Their EEPROMs and serial numbers persist in
# build/qorflasher-demo/state, so what is programmed stays programmed; --reset
# starts from the factory. The rest of the arguments go to the program (Qt's
# own options). It needs a display: X11 or Wayland, or QT_QPA_PLATFORM=vnc to
# serve the window to a VNC viewer on port 5900.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]]; then
  echo "run-qorflasher.sh: no display. Run it in a desktop session, or serve the window over VNC:" >&2
  echo "  QT_QPA_PLATFORM=vnc:size=1100x480 $0   # then connect a VNC viewer to localhost:5900" >&2
  exit 1
fi
./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target QorFlasher
folder=build/qorflasher-demo
if [[ "${1:-}" == "--reset" ]]; then
  rm -rf "$folder"
  shift
fi
mkdir -p "$folder"
export KVRX_SIMULATION="${KVRX_SIMULATION:-usb:gsense400:S400A;usb:gsense4040:S4040B;usb:imx183:S183C}"
export KVRX_SIMULATION_STATE="$PWD/$folder/state"
cd "$folder"
exec ../default/apps/programmer/QorFlasher "$@"
