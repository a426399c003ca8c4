#!/usr/bin/env bash
# A fresh Wine prefix for one run of the Windows stage ($WINEPREFIX, under the build folder).
set -euo pipefail
: "${WINEPREFIX:?}"
wineserver -k 2>/dev/null || true
rm -rf "$WINEPREFIX"
mkdir -p "$WINEPREFIX"
start=$SECONDS
wineboot --init
# Every program in one virtual desktop (a single X window): with no window manager, Wine waits
# for each hidden top-level window to be withdrawn, about 2 s per window, and a progress window
# with its drop shadows closed 10 s late.
wine reg add 'HKCU\Software\Wine\Explorer' /v Desktop /d Default /f >/dev/null
wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 1280x800 /f >/dev/null
wineserver -w
echo "Wine prefix $WINEPREFIX made in $((SECONDS - start)) s"
