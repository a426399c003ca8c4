#!/usr/bin/env bash
# Makes the Wine prefix the rig's guest runs the Windows edition in, here on the host where
# wineboot takes seconds (under the guest's emulation it would take minutes), with the machine's
# own Wine, the same that the guest runs from the host's root. Cached in OUT/prefix; made again
# when Wine or this script changes. Prints the prefix's path.
#
# No virtual desktop (unlike the Windows stage's prefix): each Wine window is an X window of its
# own whose name is the Windows title, so that the guest's steps find the product's windows and
# boxes by title with xdotool, as they find the Linux edition's.
#
# usage: wine-prefix.sh OUT
set -euo pipefail

OUT="$(realpath -m "$1")"
PREFIX="$OUT/prefix"
KEY="$( (wine --version 2>/dev/null; dpkg-query -W -f='${Version}\n' wine64 libwine 2>/dev/null; sha256sum "${BASH_SOURCE[0]}") | sha256sum | cut -d' ' -f1)"
if [ -f "$PREFIX/system.reg" ] && [ "$(cat "$OUT/prefix.key" 2>/dev/null)" = "$KEY" ]; then
  echo "$PREFIX"
  exit 0
fi

start=$SECONDS
rm -rf "$PREFIX" "$OUT/prefix.key"
mkdir -p "$OUT"
export WINEPREFIX="$PREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# No display: wineboot needs none, and the test command's Xvfb is not the guest's.
unset DISPLAY
wineboot --init > /dev/null 2>&1 || true
# No menu entries or file associations for what runs in the prefix.
wine reg add 'HKCU\Software\Wine\DllOverrides' /v winemenubuilder.exe /d '' /f > /dev/null
# Direct3D without 3D: the guest's X server has no OpenGL, and without it Wine's CreateDXGIFactory
# fails, which JUCE 7.0.5 does not check (VBlankDispatcher::reconfigureDisplays reads through the
# null factory: the program dies at its first window). No3d gives DXGI an adapter that draws
# nothing, as Windows' basic display adapter would; the program draws with GDI either way.
wine reg add 'HKCU\Software\Wine\Direct3D' /v renderer /d no3d /f > /dev/null
wineserver -w
[ -f "$PREFIX/system.reg" ] || { echo "wine-prefix: wineboot made no prefix in $PREFIX" >&2; exit 1; }
echo "$KEY" > "$OUT/prefix.key"
echo "wine-prefix: made $PREFIX in $((SECONDS - start)) s ($(du -sm "$PREFIX" | cut -f1) MB)" >&2
echo "$PREFIX"
