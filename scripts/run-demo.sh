#!/usr/bin/env bash
# Installs what is missing, builds, runs the capture sample on simulated
# cameras (override the set with KVRX_SIMULATION, the frame count with $1),
# then the image-path sample: one HDR frame of the GSENSE4040, merged and
# written as FITS and TIFF files into build/demo-images.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target kvrxcapture kvrxhdr
export KVRX_SIMULATION="${KVRX_SIMULATION:-usb:gsense400:S400A;usb:gsense4040:S4040B;fibre:gsense4040:F4040A;fibre:gsense400:F400B;vq:imx183:SB183A}"
./build/default/apps/kvrxcapture "${1:-5}"
mkdir -p build/demo-images
exec ./build/default/apps/kvrxhdr build/demo-images
