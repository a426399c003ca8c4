#!/usr/bin/env bash
# Installs every Debian 12 package the project needs. Safe to run again; quick when all is present.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  juce-modules-source juce-tools
  libusb-1.0-0-dev libcurl4-gnutls-dev libasound2-dev nettle-dev
  # The system CA store libcurl-gnutls reads (the package depends on it; a test empties it).
  ca-certificates
  libfreetype-dev libfontconfig1-dev libx11-dev libxext-dev libxinerama-dev libxrandr-dev libxcursor-dev
  libcpp-httplib-dev libssl-dev
  # JSON for the command-line edition's output (header-only; the Windows build takes the same header).
  nlohmann-json3-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev zlib1g-dev
  xvfb xauth fonts-dejavu-core
  # The real-binary tests read the JSON back with Python's strict parser and drive a pty.
  python3
  librsvg2-bin lintian file x11-utils
  # The package test validates the AppStream metainfo (appstreamcli).
  appstream
  # Hardware-in-the-loop rig: a qemu guest on Debian's kernel (fetched with apt-get download),
  # a busybox initramfs with udev and modules (kmod resolves their dependencies), X driving and
  # screenshots, a throw-away CA, a relay per guest connection (socat), free ports (ss), a CONNECT
  # proxy in the guest (tinyproxy-bin: the program alone, no service) and policy routes (iproute2).
  qemu-system-x86 busybox-static udev kmod xdotool x11-apps netpbm openssl socat iproute2 tinyproxy-bin
  # Fuzzing: libFuzzer from clang 14.
  clang libclang-rt-14-dev llvm
  # The Windows edition: MinGW-w64 (posix threads), zlib for it, the libraries' Debian sources
  # (apt-get source needs dpkg-dev; Nettle's assembly m4), NSIS for the setup program, Wine to run it all.
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 libz-mingw-w64-dev
  dpkg-dev m4 nsis wine wine64
  # Authenticode signatures for the Windows programs and setup program, and their check.
  osslsigncode
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
