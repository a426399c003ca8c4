#!/usr/bin/env bash
# Builds the Windows setup program, build-windows/QuenrowFirmwareUpdate-<version>-setup.exe:
# installs what is missing, builds the libraries from Debian's sources once (cached, see
# scripts/build-windows-deps.sh), cross-compiles the product in Release and runs makensis.
# Extra targets to build may follow, as in: bash scripts/package-windows.sh quenrow_tests
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
BUILD_DIR="${QUENROW_WINDOWS_BUILD_DIR:-$ROOT/build-windows}"

bash scripts/install-deps.sh
DEPS="$(bash scripts/build-windows-deps.sh | tail -n1)"

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/x86_64-w64-mingw32.cmake" \
      -DQUENROW_WINDOWS_DEPS="$DEPS" >/dev/null
ninja -C "$BUILD_DIR" -j "${QUENROW_JOBS:-2}" quenrow_windows_installer "$@"
ls -1 "$BUILD_DIR"/QuenrowFirmwareUpdate-*-setup.exe
