#!/usr/bin/env bash
# The test command's Windows stage: cross-builds the Windows edition (libraries from Debian's
# sources, cached outside the clone), its setup program and its tests, then runs them under
# Debian's Wine in a fresh Wine prefix under Xvfb (build-windows/, ctest -L windows):
# the unit and window tests, the simulator edition's walkthrough, and the setup program's
# silent install, first start and silent uninstall. Artefacts: build-windows/artefacts/windows.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
BUILD_DIR="${QUENROW_WINDOWS_BUILD_DIR:-$ROOT/build-windows}"
start=$SECONDS

bash scripts/package-windows.sh quenrow_tests quenrow_gui_tests QuenrowFirmwareUpdateSimulator quenrow_product_probe
built=$SECONDS

# Wine wants a display of its own: one X server for the whole stage.
(cd "$BUILD_DIR" && xvfb-run -a -s "-screen 0 1280x800x24" ctest --output-on-failure -L windows)
echo "Windows stage: $((built - start)) s to build, $((SECONDS - built)) s under Wine"
