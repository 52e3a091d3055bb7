#!/usr/bin/env bash
# Installs what is missing, builds, and runs modepatch on simulated cameras in
# a folder of its own (build/modepatch-demo): a GSENSE4040 whose binning modes
# need fixing, a GSENSE400 and a GSENSE4040 whose capability record cannot be
# read. Arguments go to modepatch (--update to fix, answering y or n per
# camera). The cameras' EEPROMs persist in the folder's state/, so a check
# after an update says "Already correct"; --reset starts from the factory.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake --preset default >/dev/null
cmake --build --preset default --target modepatch
folder=build/modepatch-demo
if [[ "${1:-}" == "--reset" ]]; then
  rm -rf "$folder"
  shift
fi
mkdir -p "$folder"
export KVRX_SIMULATION="${KVRX_SIMULATION:-usb:gsense4040:S4040A,modes=binning;usb:gsense400:S400B;usb:gsense4040:S4040C,capread=short}"
export KVRX_SIMULATION_STATE="$PWD/$folder/state"
cd "$folder"
exec ../default/apps/modepatch "$@"
