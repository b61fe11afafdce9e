#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the program need.
# Safe to run twice: it asks apt only for packages that are missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config lld python3
  clang-16 libclang-rt-16-dev
  libgtest-dev libgmock-dev libbenchmark-dev libfftw3-dev libkissfft-dev
  libimgui-dev libsdl2-dev libgl-dev libfreetype-dev fonts-noto-cjk
  libbrotli-dev brotli python3-fonttools
  python3-mido sox sndfile-programs
  librsvg2-bin chromium python3-html5lib python3-lxml
  xvfb xauth xdotool stress-ng
  libpng-dev libgtk-3-dev fonts-noto-core fonts-noto-mono
  libcurl4-openssl-dev libssl-dev libcpp-httplib-dev openssl dbus
  libgmp-dev libmpfr-dev valgrind
  libstk-dev
  portaudio19-dev libpulse-dev pulseaudio pulseaudio-utils libasound2-plugins libasound2-dev
  pipewire pipewire-bin pipewire-pulse wireplumber libpipewire-0.3-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
echo "Installing: ${missing[*]}"
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
