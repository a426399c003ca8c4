#!/usr/bin/env bash
# Builds the Release Debian package in build-release/ and checks it with lintian.
# Prints the package's path as the last line. Fails when lintian reports an error.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/install-deps.sh

JOBS="${QUENROW_JOBS:-2}"
BUILD="$ROOT/build-release"

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DQUENROW_BUILD_TESTS=OFF -DQUENROW_BUILD_BENCH=OFF \
      -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON -DQUENROW_UDEV_RULES_DIR=/lib/udev/rules.d >/dev/null
ninja -C "$BUILD" -j "$JOBS" QuenrowFirmwareUpdate quenrow_cli quenrow_package_files

# The package holds only the two programs and the files above, so installing does not build "all"
# (CMAKE_SKIP_INSTALL_ALL_DEPENDENCY): the simulator and tools stay unbuilt here.
rm -f "$BUILD"/quenrow-firmware-update_*.deb
(cd "$BUILD" && cpack -G DEB >/dev/null)

DEB="$(ls "$BUILD"/quenrow-firmware-update_*_amd64.deb)"
echo "== lintian $(basename "$DEB") =="
lintian --fail-on error --display-info "$DEB"
echo "lintian: no errors"
echo "$DEB"
