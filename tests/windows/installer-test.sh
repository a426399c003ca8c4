#!/usr/bin/env bash
# The setup program under Wine: a silent install puts the program, its Start-menu shortcut and
# its Add/Remove Programs entry in place; with QUENROW_SIGN_CA (the stage signs with a throw-away
# certificate) the setup program, both installed programs and the uninstaller carry valid
# signatures; the installed program starts, shows its window, answers "Check for updates..."
# with "No device connected" and ends with 0 on "Close" (ProductProbe); the command-line edition
# beside it answers "check --json" with no device; a silent uninstall leaves none of it behind.
# Then the same with the program running, found by the lock it holds (Wine would delete a running
# program, Windows does not): an interactive uninstall asks to close it (Cancel changes nothing,
# Retry asks again while it runs, and goes on once it is closed); a silent install over it and a
# silent uninstall leave their work to the next start of Windows (wineboot --restart here), after
# which nothing is left. Last, the uninstaller asks to close a running command-line edition.
set -euo pipefail
setup="$1"
probe="$2"
artefacts="${QUENROW_WINE_ARTEFACTS:?}/installer"
rm -rf "$artefacts"
mkdir -p "$artefacts"

drive_c="${WINEPREFIX:?}/drive_c"
install_dir="$drive_c/Program Files/Quenrow Firmware Update"
program="$install_dir/Quenrow Firmware Update.exe"
cli="$install_dir/quenrow-firmware-update-cli.exe"
shortcut="$drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs/Quenrow Firmware Update.lnk"
uninstall_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\QuenrowFirmwareUpdate'

fail() { echo "FAILED: $*"; exit 1; }
session_manager='HKLM\System\CurrentControlSet\Control\Session Manager'
product_pid=""
# A failed step may leave the program or a setup window open, and with them the test's output.
trap 'status=$?; [ "$status" -eq 0 ] || wineserver -k 2>/dev/null || true' EXIT

registry_value() {
  wine reg query "$uninstall_key" /v "$1" 2>/dev/null | tr -d '\r' | awk -v name="$1" '$1 == name { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
}

echo "== silent install"
wine "$setup" /S
wineserver -w
[ -f "$program" ] || fail "no $program"
[ -f "$cli" ] || fail "no $cli"
[ -f "$install_dir/uninstall.exe" ] || fail "no uninstaller"
[ -f "$shortcut" ] || fail "no Start-menu shortcut $shortcut"
echo "installed: $(cd "$install_dir" && ls -1 | tr '\n' ' ')"
echo "shortcut: $shortcut"
for value in DisplayName DisplayVersion Publisher DisplayIcon UninstallString QuietUninstallString; do
  echo "uninstall entry $value: $(registry_value "$value")"
done
[ "$(registry_value DisplayName)" = "Quenrow Firmware Update" ] || fail "DisplayName"
[ "$(registry_value DisplayVersion)" = "1.3.0" ] || fail "DisplayVersion"
[ "$(registry_value Publisher)" = "Quenrow" ] || fail "Publisher"

if [ -n "${QUENROW_SIGN_CA:-}" ]; then
  echo "== signatures (throw-away certificate)"
  for file in "$setup" "$program" "$cli" "$install_dir/uninstall.exe"; do
    osslsigncode verify -CAfile "$QUENROW_SIGN_CA" -in "$file" >"$artefacts/verify.txt" 2>&1 ||
      { cat "$artefacts/verify.txt"; fail "no valid signature on $(basename "$file")"; }
    echo "$(basename "$file"): $(grep -m1 'Signature verification' "$artefacts/verify.txt")"
  done
  if osslsigncode verify -CAfile "$QUENROW_SIGN_CA" -in "$probe" >/dev/null 2>&1; then fail "an unsigned program passed"; fi
  echo "$(basename "$probe") (not signed): refused, as it must be"
else
  echo "== signatures: not checked (QUENROW_SIGN_CA not set)"
fi

echo "== the installed program"
wine "$probe" 'C:\Program Files\Quenrow Firmware Update\Quenrow Firmware Update.exe' "$(winepath -w "$artefacts")"
wineserver -w
for picture in "$artefacts"/*.bmp; do
  bmptopnm "$picture" 2>/dev/null | pnmtopng >"${picture%.bmp}.png" && rm "$picture"
done

echo "== the installed command-line edition"
set +e
json="$(wine "$cli" check --json 2>"$artefacts/cli-stderr.txt" | tr -d '\r')"
status=$?
set -e
echo "quenrow-firmware-update-cli.exe check --json: exit $status"
echo "$json"
[ "$status" -eq 4 ] || fail "check without a device exited with $status, not 4 (no device)"
[[ "$json" == '{"command": "check", "outcome": "no-device", "exit_code": 4, "device": null, '* ]] || fail "unexpected JSON: $json"

echo "== silent uninstall"
wine "$install_dir/uninstall.exe" /S
# The uninstaller runs from a copy of itself in the temporary folder: wait for it to end.
wineserver -w
expect_nothing_left() {
  [ ! -e "$install_dir" ] || fail "left behind: $(find "$install_dir")"
  [ ! -e "$shortcut" ] || fail "left behind: $shortcut"
  if wine reg query "$uninstall_key" >/dev/null 2>&1; then fail "left behind: $uninstall_key"; fi
  echo "nothing left behind: no install folder, no shortcut, no uninstall entry"
}
expect_nothing_left

start_program() {
  wine "$program" >>"$artefacts/program.log" 2>&1 &
  product_pid=$!
  wine "$probe" wait-window "Quenrow Firmware Update" 60000 || fail "the program did not show its window"
  echo "the program runs"
}
close_program() {
  wine "$probe" close-window "Quenrow Firmware Update" 20000 || fail "the program did not close"
  wait "$product_pid" || true
  product_pid=""
  echo "the program is closed"
}
pending_operations() {
  wine reg query "$session_manager" /v PendingFileRenameOperations 2>/dev/null | tr -d '\r' | grep -a PendingFileRenameOperations || true
}

echo "== uninstalling while the program runs: the question"
wine "$setup" /S
wineserver -w
start_program
wine "$install_dir/uninstall.exe" &
wine "$probe" wait-box "is running" 30000 || fail "no question about the running program"
echo "pressing Cancel"
wine "$probe" press-box "is running" 2
sleep 1
[ -f "$program" ] && [ -f "$install_dir/uninstall.exe" ] && [ -f "$shortcut" ] || fail "Cancel removed something"
wine reg query "$uninstall_key" >/dev/null 2>&1 || fail "Cancel removed the uninstall entry"
echo "Cancel: everything still installed"

wine "$install_dir/uninstall.exe" &
wine "$probe" wait-box "is running" 30000 >/dev/null || fail "no question the second time"
echo "pressing Retry while it still runs"
wine "$probe" press-box "is running" 4
wine "$probe" wait-box "is running" 30000 >/dev/null || fail "Retry went on while the program runs"
echo "asked again; closing the program, then Retry"
close_program
wine "$probe" press-box "is running" 4
wine "$probe" press-window "Quenrow Firmware Update Uninstall" 1 30000 || fail "no confirmation page"
for _ in $(seq 300); do [ -e "$install_dir" ] || break; sleep 0.1; done
wine "$probe" press-window "Quenrow Firmware Update Uninstall" 1 30000 || fail "no Close button"
wineserver -w
expect_nothing_left

echo "== installing over the running program and uninstalling it, silently"
wine "$setup" /S
wineserver -w
start_program
status=0
wine "$setup" /S || status=$?
# 3010, "a restart is needed" (Wine passes its lowest byte: 194).
[ "$status" -eq 194 ] || fail "the install over a running copy ended with $status, not 3010"
[ -f "$program.new" ] || fail "no new program waiting beside the running one"
pending_operations | grep -aqF 'Quenrow Firmware Update.exe.new' || fail "the replacement is not scheduled: $(pending_operations)"
echo "install over the running program: exit 3010, the new program waits for the restart"

wine "$install_dir/uninstall.exe" /S
# It runs from a copy of itself, while the program keeps Wine busy: its last step is the entry.
for _ in $(seq 60); do wine reg query "$uninstall_key" >/dev/null 2>&1 || break; sleep 0.5; done
[ -f "$program" ] || fail "the running program's file went (Windows would refuse)"
[ ! -e "$program.new" ] || fail "the waiting new program stayed"
[ ! -e "$shortcut" ] || fail "left behind: $shortcut"
if wine reg query "$uninstall_key" >/dev/null 2>&1; then fail "left behind: $uninstall_key"; fi
[ ! -e "$install_dir/uninstall.exe" ] || fail "left behind: the uninstaller"
pending_operations | grep -aqF 'Quenrow Firmware Update\Quenrow Firmware Update.exe\0\0' ||
  fail "the program's deletion is not scheduled: $(pending_operations)"
echo "uninstall while it runs: shortcut and entry gone, the program and its folder scheduled for the restart"
echo "$(pending_operations)" > "$artefacts/pending-operations.txt"

close_program
wineboot --restart
wineserver -w
[ -z "$(pending_operations)" ] || fail "operations left pending after the restart: $(pending_operations)"
expect_nothing_left

echo "== a running command-line edition, found by its marker"
wine "$setup" /S
wineserver -w
# A proxy that takes the connection and never answers keeps "list" waiting for the firmware list.
ready="$artefacts/stalled-proxy.port"
rm -f "$ready"
python3 - "$ready" <<'PY' &
import socket, sys, time
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(1)
open(sys.argv[1] + ".tmp", "w").write(str(server.getsockname()[1]))
import os; os.rename(sys.argv[1] + ".tmp", sys.argv[1])
connection, _ = server.accept()
open(sys.argv[1] + ".taken", "w").close()
time.sleep(120)
PY
proxy_pid=$!
for _ in $(seq 100); do [ -f "$ready" ] && break; sleep 0.1; done
https_proxy="http://127.0.0.1:$(cat "$ready")" wine "$cli" list --model tikka-ii >>"$artefacts/cli-running.log" 2>&1 &
cli_pid=$!
for _ in $(seq 300); do [ -f "$ready.taken" ] && break; sleep 0.1; done
[ -f "$ready.taken" ] || fail "the command-line edition never asked the proxy"
echo "the command-line edition runs (waiting on the proxy)"
wine "$install_dir/uninstall.exe" &
wine "$probe" wait-box "quenrow-firmware-update-cli is running" 30000 || fail "no question about the running command-line edition"
wine "$probe" press-box "is running" 2
sleep 1
[ -f "$cli" ] && [ -f "$install_dir/uninstall.exe" ] || fail "Cancel removed something"
echo "the uninstaller asked to close it; Cancel: everything still installed"
kill "$proxy_pid" 2>/dev/null || true
wait "$cli_pid" || true
wine "$install_dir/uninstall.exe" /S
wineserver -w
expect_nothing_left
