#!/usr/bin/env bash
# Runs every fuzz target for long, one after the other, each over its own lasting corpus
# (build-fuzz/fuzz-corpora-long/<target>), and prints libFuzzer's final figures; then the
# bootloader link's property test (target link_property) for many more random runs than the test
# command makes: QUENROW_LINK_PROPERTY_RUNS (default 10,000,000) from a new seed each time
# (QUENROW_LINK_PROPERTY_SEED to repeat one), in a Release build of its own (build-property/).
# Usage: bash scripts/fuzz-long.sh [SECONDS_PER_TARGET (default 3600)] [TARGET...]
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

SECONDS_PER_TARGET="${1:-3600}"
shift || true
TARGETS=("$@")
if [ ${#TARGETS[@]} -eq 0 ]; then
  TARGETS=(fuzz_firmware_list fuzz_firmware_file fuzz_firmware_version fuzz_sysex_replies fuzz_bootloader_replies link_property)
fi

bash scripts/install-deps.sh
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENROW_FUZZ=ON >/dev/null
ninja -C build-fuzz -j "${QUENROW_JOBS:-2}"
build-fuzz/fuzz/quenrow_fuzz_seeds build-fuzz/fuzz-seeds >/dev/null

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

for target in "${TARGETS[@]}"; do
  if [ "$target" = link_property ]; then
    runs="${QUENROW_LINK_PROPERTY_RUNS:-10000000}"
    seed="${QUENROW_LINK_PROPERTY_SEED:-$(( $(date +%s) % 1000000000 ))}"
    cmake -S . -B build-property -G Ninja -DCMAKE_BUILD_TYPE=Release -DQUENROW_BUILD_BENCH=OFF >/dev/null
    ninja -C build-property -j "${QUENROW_JOBS:-2}" quenrow_tests
    echo "== link_property: $runs runs from seed $seed =="
    QUENROW_LINK_PROPERTY_RUNS="$runs" QUENROW_LINK_PROPERTY_SEED="$seed" \
      build-property/tests/quenrow_tests --gtest_filter='BootloaderLinkInStep.RandomRuns*'
    continue
  fi
  corpus="build-fuzz/fuzz-corpora-long/$target"
  crashes="build-fuzz/fuzz-corpora-long/$target.crashes"
  mkdir -p "$corpus" "$crashes"
  echo "== $target for $SECONDS_PER_TARGET s =="
  "build-fuzz/fuzz/$target" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 \
      -print_final_stats=1 -artifact_prefix="$crashes/" "$corpus" "build-fuzz/fuzz-seeds/$target" 2>&1 \
    | grep -E "^#[0-9]+[[:space:]]+(DONE|INITED)|^stat::|ERROR|SUMMARY" || true
  if [ -n "$(ls -A "$crashes")" ]; then
    echo "$target: findings in $crashes"
    exit 1
  fi
done
