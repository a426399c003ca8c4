#!/usr/bin/env bash
# A fresh Wine prefix for one run of the Windows stage ($WINEPREFIX, under the build folder).
set -euo pipefail
: "${WINEPREFIX:?}"
wineserver -k 2>/dev/null || true
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
start=$SECONDS
wineboot --init
wineserver -w
echo "Wine prefix $WINEPREFIX made in $((SECONDS - start)) s"
