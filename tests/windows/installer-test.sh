#!/usr/bin/env bash
# The setup program under Wine: a silent install puts the program, its Start-menu shortcut and
# its Add/Remove Programs entry in place; the installed program starts, shows its window, answers
# "Check for updates..." with "No device connected" and ends with 0 on "Close" (ProductProbe);
# the command-line edition beside it answers "check --json" with no device; a silent uninstall
# leaves none of it behind.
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
[ ! -e "$install_dir" ] || fail "left behind: $(find "$install_dir")"
[ ! -e "$shortcut" ] || fail "left behind: $shortcut"
if wine reg query "$uninstall_key" >/dev/null 2>&1; then fail "left behind: $uninstall_key"; fi
echo "nothing left behind: no install folder, no shortcut, no uninstall entry"
