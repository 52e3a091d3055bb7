#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, clang with its
# libFuzzer runtime for the fuzz preset, and a locale with a decimal comma for
# the tests that check that numbers ignore the process locale. Idempotent: when
# everything is present it only asks dpkg and locale and returns.
set -euo pipefail
packages=(cmake ninja-build g++ pkg-config libusb-1.0-0-dev libgtest-dev libgmock-dev libbenchmark-dev
          clang libclang-rt-14-dev locales
          # Readers the file-writer tests check FITS and TIFF files with.
          fitsverify python3-astropy libtiff-tools python3-tifffile
          # The reference writers of the file benchmark; the library links neither.
          libcfitsio-dev libtiff-dev
          # The programmer's GUI (Qt 6 Widgets and Test) and a font for its offscreen tests.
          qt6-base-dev qt6-base-dev-tools libgl-dev fonts-dejavu-core
          # The libusb suite: an emulated usbfs device for the real libusb.
          umockdev libumockdev-dev
          # The standard tools that make the Intel HEX files the flash tests program.
          binutils srecord)
test_locale=de_DE.UTF-8
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
have_locale() { locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; }
if [ ${#missing[@]} -eq 0 ] && have_locale; then
  exit 0
fi
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
export DEBIAN_FRONTEND=noninteractive
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $SUDO apt-get update -qq || true
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if ! have_locale; then
  echo "Generating locale: $test_locale"
  $SUDO sed -i "s/^# *\\($test_locale UTF-8\\)/\\1/" /etc/locale.gen
  grep -q "^$test_locale UTF-8" /etc/locale.gen || echo "$test_locale UTF-8" | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen >/dev/null
fi
