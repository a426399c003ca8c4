#!/usr/bin/env bash
# The Debian package as a user gets it: build it (lintian must report no error), install it with
# apt-get into this machine, check what it put where, start the installed program under Xvfb,
# see its window, close it with its "Close" button, run the command-line edition with no display,
# purge the package and check that nothing of it is left. Needs root (or sudo). Safe to run
# again, also with the package still installed.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"

PKG=quenrow-firmware-update
BIN=/usr/bin/$PKG
CLI=/usr/bin/$PKG-cli
RULE=/lib/udev/rules.d/60-quenrow-bootloader.rules
TITLE="Quenrow Firmware Update"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive

fail() { echo "PACKAGE TEST FAILED: $*" >&2; exit 1; }

installed() { dpkg-query -W -f='${Status}' "$PKG" 2>/dev/null | grep -q "install ok installed"; }

purge() { $SUDO apt-get purge -y -qq "$PKG" >/dev/null; }

start=$(date +%s)

PKGLOG="$(mktemp)"
bash scripts/package.sh | tee "$PKGLOG"
DEB="$(tail -n 1 "$PKGLOG")"
rm -f "$PKGLOG"
[ -f "$DEB" ] || fail "no package built"
[ "$(basename "$DEB")" = "${PKG}_1.3.0_amd64.deb" ] || fail "package named $(basename "$DEB")"

field() { dpkg-deb -f "$DEB" "$1"; }
[ "$(field Section)" = "sound" ] || fail "section is $(field Section)"
depends="$(field Depends)"
echo "Depends: $depends"
[[ "$depends" == *libusb-1.0-0* ]] || fail "Depends lacks libusb"

# A package left by an earlier (interrupted) run goes first; so does this run's on failure.
if installed; then echo "removing the package left by an earlier run"; purge; fi
trap 'if installed; then purge || true; fi' EXIT

echo "== apt-get install ./$(basename "$DEB") =="
(cd "$(dirname "$DEB")" && $SUDO apt-get install -y -qq "./$(basename "$DEB")" >/dev/null)
installed || fail "not installed after apt-get install"

LIST="$(mktemp)"
dpkg -L "$PKG" > "$LIST"

# What a user's desktop and udev rely on.
for program in "$BIN" "$CLI"; do
  [ -x "$program" ] || fail "$program missing"
  sections="$(readelf -S "$program")"
  [[ "$sections" == *.symtab* || "$sections" == *.debug_* ]] && fail "$program is not stripped"
  [ -f "/usr/share/man/man1/$(basename "$program").1.gz" ] || fail "no manual page for $(basename "$program")"
done
man -w "$(basename "$CLI")" >/dev/null 2>&1 || ! command -v man >/dev/null || fail "man does not find $(basename "$CLI")"
METAINFO=/usr/share/metainfo/com.quenrow.firmwareupdate.metainfo.xml
for program in "$BIN" "$CLI"; do
  grep -q "<binary>$(basename "$program")</binary>" "$METAINFO" || fail "the metainfo does not name $(basename "$program")"
done
# Clean but for the check of its web address, which needs the network.
appstreamcli validate --pedantic --no-net "$METAINFO" || fail "appstreamcli finds fault with $METAINFO"
DESKTOP=/usr/share/applications/$PKG.desktop
exec_cmd="$(sed -n 's/^Exec=//p' "$DESKTOP" | cut -d' ' -f1)"
[ "$(command -v "$exec_cmd")" = "$BIN" ] || fail "desktop Exec '$exec_cmd' does not start $BIN"
icon="$(sed -n 's/^Icon=//p' "$DESKTOP")"
for size in 16 24 32 48 64 128 256; do
  png=/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png
  [ -f "$png" ] || fail "icon $png missing"
  [[ "$(file -b "$png")" == "PNG image data, $size x $size,"* ]] || fail "$png is not a $size px PNG"
done
[ -f /usr/share/icons/hicolor/scalable/apps/$icon.svg ] || fail "scalable icon missing"
[ -f "$RULE" ] || fail "$RULE missing"
grep -q 'ATTR{idVendor}=="28e9", ATTR{idProduct}=="a1e4"' "$RULE" || fail "rule does not match 28e9:a1e4"
grep -q 'TAG+="uaccess"' "$RULE" || fail "rule does not tag uaccess"
# udev orders rules by file name; 73-seat-late.rules turns the uaccess tag into the user's ACL.
[[ "$(basename "$RULE")" < "73-seat-late.rules" ]] || fail "$(basename "$RULE") sorts after 73-seat-late.rules"

echo "== the installed program under Xvfb =="
xvfb-run -a -s "-screen 0 1280x800x24" bash -s "$BIN" "$TITLE" <<'XEOF' || fail "window check failed"
set -euo pipefail
bin="$1"; title="$2"
"$bin" >/tmp/quenrow-package-test.log 2>&1 &
pid=$!
wid=""
for _ in $(seq 1 150); do
  wid="$(xdotool search --onlyvisible --name "^${title}\$" 2>/dev/null | head -n 1 || true)"
  [ -n "$wid" ] && break
  kill -0 "$pid" 2>/dev/null || { echo "program exited before showing its window (another instance running?)"; cat /tmp/quenrow-package-test.log; exit 1; }
  sleep 0.2
done
[ -n "$wid" ] || { echo "no window named '$title'"; kill "$pid"; exit 1; }
info="$(xwininfo -id "$wid")"
width="$(sed -n 's/.*Width: //p' <<<"$info")"
height="$(sed -n 's/.*Height: //p' <<<"$info")"
echo "window $wid '$title': ${width}x${height}"
[[ "$info" == *"Map State: IsViewable"* ]] || { echo "window not viewable"; kill "$pid"; exit 1; }
# The window carries the packaged icon (64 x 64) for task bars and switchers.
icon="$(xprop -id "$wid" -notype 32c _NET_WM_ICON)"
[[ "$icon" == "_NET_WM_ICON = 64, 64,"* ]] || { echo "window has no 64 px icon: ${icon:0:60}"; kill "$pid"; exit 1; }
echo "window shows the 64 px icon"
# The "Close" button sits at (75, 95) with size (width - 150) x (height - 130).
xdotool mousemove --window "$wid" $((width / 2)) $((95 + (height - 130) / 2)) click 1
for _ in $(seq 1 50); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.2
done
if kill -0 "$pid" 2>/dev/null; then echo "program still running after Close"; kill "$pid"; exit 1; fi
wait "$pid" || { echo "program exited with $?"; cat /tmp/quenrow-package-test.log; exit 1; }
echo "closed with its Close button, exit status 0"
XEOF

echo "== the command-line edition, no display, no device =="
set +e
json="$(env -u DISPLAY -u WAYLAND_DISPLAY "$CLI" check --json 2>/tmp/quenrow-package-cli.log)"
status=$?
set -e
echo "$CLI check --json: exit $status"
echo "$json"
[ "$status" -eq 4 ] || { cat /tmp/quenrow-package-cli.log; fail "check without a device exited with $status, not 4 (no device)"; }
[[ "$json" == '{"command": "check", "outcome": "no-device", "exit_code": 4, "device": null, '* ]] || fail "unexpected JSON: $json"
"$CLI" --version | grep -qx "$(basename "$CLI") 1.3.0" || fail "$CLI --version"

echo "== apt-get purge $PKG =="
purge
installed && fail "still installed after purge"
left=0
while IFS= read -r path; do
  [ "$path" = "/." ] && continue
  if [ -d "$path" ]; then
    # Shared directories stay (other packages own them); the package's own must be gone.
    dpkg -S "$path" >/dev/null 2>&1 || { echo "left behind: $path/"; left=1; }
  elif [ -e "$path" ] || [ -L "$path" ]; then
    echo "left behind: $path"; left=1
  fi
done < "$LIST"
rm -f "$LIST"
[ "$left" -eq 0 ] || fail "files of the package remain after purge"
[ -e "$RULE" ] && fail "udev rule remains"

echo "PACKAGE TEST PASSED in $(( $(date +%s) - start )) s"
