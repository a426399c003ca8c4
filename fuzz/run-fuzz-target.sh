#!/usr/bin/env bash
# Runs one libFuzzer target for a bounded time over a working corpus that starts from the seeds.
# Usage: run-fuzz-target.sh TARGET SEED_DIR CORPUS_DIR SECONDS [extra libFuzzer flags]
set -euo pipefail
target="$1"; seeds="$2"; corpus="$3"; seconds="$4"; shift 4

rm -rf "$corpus"
mkdir -p "$corpus"
artefacts="$corpus.crashes"
mkdir -p "$artefacts"

# A report (crash, leak, sanitizer finding, time-out) ends the run with a non-zero status.
"$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
          -artifact_prefix="$artefacts/" "$@" "$corpus" "$seeds"
