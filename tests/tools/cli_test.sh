#!/usr/bin/env bash
# The real quenrow-firmware-update-cli binary with no display and no unit on this machine: usage
# and help, the no-device answer in both forms with its exit status, and the dynamic loader's
# word that no X library is ever loaded (the in-process tests cover every other case).
set -u
CLI=${1:?usage: cli_test.sh PATH_TO_QUENROW_FIRMWARE_UPDATE_CLI}
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
failures=0

fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# expect STATUS STREAM TEXT -- arguments...: exit status and a text on stdout or stderr
expect() {
    local status=$1 stream=$2 text=$3; shift 4
    local rc
    env -u DISPLAY -u WAYLAND_DISPLAY LD_DEBUG=files LD_DEBUG_OUTPUT="$WORK/ld" "$CLI" "$@" >"$WORK/out" 2>"$WORK/err"; rc=$?
    [ "$rc" -eq "$status" ] || fail "'$*' exited $rc, expected $status: $(cat "$WORK/out" "$WORK/err")"
    grep -qF -- "$text" "$WORK/$stream" || fail "'$*' did not print '$text' on std$stream: $(cat "$WORK/$stream")"
    if grep -q "libX11" "$WORK"/ld.* 2>/dev/null; then fail "'$*' loaded an X library"; fi
    rm -f "$WORK"/ld.*
}

expect 0 out "Usage: quenrow-firmware-update-cli COMMAND"     -- --help
expect 0 out "Usage: quenrow-firmware-update-cli upgrade"     -- upgrade --help
expect 0 out "quenrow-firmware-update-cli 1.3.0"              -- --version
expect 2 err "Usage: quenrow-firmware-update-cli COMMAND"     --
expect 2 err "unknown command 'flash'"                        -- flash
expect 2 err "--model must be cadenzor or tikka-ii"           -- list --model tikka3
expect 4 out "No device connected"                            -- check
expect 4 out '{"command": "check", "outcome": "no-device", "exit_code": 4, "device": null, "newest": null,' -- check --json
expect 4 err "No Quenrow device detected over USB."           -- check --json
expect 4 out '"outcome": "no-device"'                         -- upgrade --yes --json
mkdir "$WORK/package"
expect 4 out "No device connected"                            -- upgrade --from "$WORK/package" --yes

[ "$failures" -eq 0 ] && echo "quenrow-firmware-update-cli: all cases passed"
exit $(( failures > 0 ))
