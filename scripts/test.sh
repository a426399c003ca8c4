#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the Windows edition's cross build first
# (the rig runs it under Wine), the normal build, then the AddressSanitizer +
# UndefinedBehaviorSanitizer build, the ThreadSanitizer unit run, the bounded fuzz runs, the
# Windows edition's tests under Wine and the Debian package (built, checked by lintian, installed,
# started, purged). Window tests run under Xvfb; the hardware-in-the-loop rig runs in the Debug stage.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

bash scripts/install-deps.sh

JOBS="${QUENROW_JOBS:-2}"

run_suite() {
  local dir="$1"; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  ninja -C "$dir" -j "$JOBS"
  # One X server for the whole run; unit tests ignore it.
  (cd "$dir" && xvfb-run -a -s "-screen 0 1280x800x24" ctest --output-on-failure --timeout 300 -j "$JOBS")
}

if [ "${QUENROW_SKIP_WINDOWS:-0}" != "1" ]; then
  # Before the Debug stage: its rig runs this product under Wine in the guest (hil_wine_check).
  # The Windows stage below builds only its tests on top.
  echo "== Windows edition: cross build (Release) =="
  bash scripts/package-windows.sh
fi

echo "== Debug build and tests =="
run_suite build -DCMAKE_BUILD_TYPE=Debug

if [ "${QUENROW_SKIP_SANITIZERS:-0}" != "1" ]; then
  echo "== AddressSanitizer + UndefinedBehaviorSanitizer build and tests =="
  export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  run_suite build-asan -DCMAKE_BUILD_TYPE=Debug -DQUENROW_SANITIZE=ON -DQUENROW_BUILD_BENCH=OFF
fi

if [ "${QUENROW_SKIP_SANITIZERS:-0}" != "1" ]; then
  # The device links and the simulator cross threads (MIDI delivery, device lists, worker):
  # their tests also run under ThreadSanitizer. Window tests stay out: JUCE 7.0.5's progress
  # window keeps its value in a plain double.
  echo "== ThreadSanitizer build and unit tests =="
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUENROW_TSAN=ON -DQUENROW_BUILD_BENCH=OFF >/dev/null
  ninja -C build-tsan -j "$JOBS" quenrow_tests qrwfw
  (cd build-tsan && TSAN_OPTIONS="halt_on_error=1" ctest --output-on-failure --timeout 300 -L unit)
fi

if [ "${QUENROW_SKIP_FUZZ:-0}" != "1" ]; then
  # Every parser of network and device input under libFuzzer, a few seconds per target.
  echo "== libFuzzer build and bounded fuzz runs =="
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENROW_FUZZ=ON >/dev/null
  ninja -C build-fuzz -j "$JOBS"
  (cd build-fuzz && ctest --output-on-failure -L fuzz)
fi

if [ "${QUENROW_SKIP_WINDOWS:-0}" != "1" ]; then
  # The Windows edition cross-built with MinGW-w64 and run under Wine: tests, walkthrough, setup program.
  echo "== Windows edition: tests, setup program, all under Wine =="
  bash scripts/test-windows.sh
fi

if [ "${QUENROW_SKIP_PACKAGE:-0}" != "1" ]; then
  # Installs the package into this machine and purges it again (root or sudo).
  echo "== Debian package: build, lintian, install, run, purge =="
  bash scripts/test-package.sh
fi

echo "Screenshots and other test artefacts: $ROOT/build/artefacts"
