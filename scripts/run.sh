#!/usr/bin/env bash
# The README's run command: installs what is missing, builds the simulator edition in build/
# and starts it. Without a display it runs the scripted walkthrough of the real window under
# Xvfb instead, prints every dialog, saves a picture of each step, and exits 0 only when the
# simulated device ends on the new firmware.
set -euo pipefail

cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD_DIR="${QUENROW_BUILD_DIR:-$ROOT/build}"
BUILD_TYPE="${QUENROW_BUILD_TYPE:-Release}"
TARGET=QuenrowFirmwareUpdateSimulator

bash scripts/install-deps.sh

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  cmake -S "$ROOT" -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE"
fi
cmake --build "$BUILD_DIR" --target "$TARGET"

# juce_add_gui_app puts the program under <target>_artefacts/<configuration>/.
CONFIG=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$BUILD_DIR/CMakeCache.txt")
APP="$BUILD_DIR/simulator/${TARGET}_artefacts/${CONFIG:-$BUILD_TYPE}/Quenrow Firmware Update Simulator"

if [ -n "${DISPLAY:-}" ]; then
  exec "$APP"
fi

SHOTS="$BUILD_DIR/screenshots"
rm -rf "$SHOTS"
mkdir -p "$SHOTS"
echo "No display: walking through an upgrade of the simulated Tikka II under Xvfb."
echo "Screenshots go to $SHOTS"
status=0
xvfb-run -a -s "-screen 0 1024x768x24" "$APP" --walkthrough "$SHOTS" || status=$?
echo "Screenshots in $SHOTS:"
ls -1 "$SHOTS"
exit $status
