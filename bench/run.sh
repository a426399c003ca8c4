#!/usr/bin/env bash
# The benchmark table: a Release build of its own in build-release/, then one run of
# quenrow_bench_table (under Xvfb when there is no display). Prints a table of ratios.
set -euo pipefail

cd "$(dirname "$0")/.."
bash scripts/install-deps.sh

cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DQUENROW_BUILD_BENCH=ON -DQUENROW_BUILD_TESTS=OFF >/dev/null
ninja -C build-release quenrow_bench_table

if [ -n "${DISPLAY:-}" ]; then
  exec build-release/bench/quenrow_bench_table
else
  exec xvfb-run -a -s "-screen 0 1280x800x24" build-release/bench/quenrow_bench_table
fi
