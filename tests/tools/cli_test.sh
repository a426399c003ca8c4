#!/usr/bin/env bash
# The real quenrow-firmware-update-cli binary with no display and no unit on this machine: usage
# and help, the no-device answer in both forms with its exit status, and the dynamic loader's
# word that no X library is ever loaded (the in-process tests cover every other case).
set -u
CLI=$(realpath "${1:?usage: cli_test.sh PATH_TO_QUENROW_FIRMWARE_UPDATE_CLI}")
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

# expect_json STATUS FIELD VALUE -- arguments...: exit status, and standard output is one JSON
# object that Python's parser takes (strict: no raw control characters, UTF-8 only) with FIELD = VALUE
expect_json() {
    local status=$1 field=$2 value=$3; shift 4
    local rc
    env -u DISPLAY -u WAYLAND_DISPLAY "$CLI" "$@" >"$WORK/out" 2>"$WORK/err"; rc=$?
    [ "$rc" -eq "$status" ] || fail "'$*' exited $rc, expected $status: $(cat "$WORK/out" "$WORK/err")"
    python3 - "$WORK/out" "$field" "$value" <<'PY' || fail "'$*': $(cat "$WORK/out")"
import json, sys
path, field, value = sys.argv[1:]
try:
    with open(path, "rb") as f:
        found = json.loads(f.read().decode("utf-8")).get(field)
except ValueError as error:
    sys.exit(f"not one JSON object: {error}")
if found != value:
    sys.exit(f"{field} is {found!r}, not {value!r}")
PY
}

# Hostile text in the arguments comes back whole in the JSON object.
BELL=$'bell\a'
QUOTES=$'say "x\\y" \u2028 \x1b[31m end'
expect_json 2 message "unexpected argument '$BELL'"            -- check --json "$BELL"
expect_json 2 message "unexpected argument '$QUOTES'"          -- check --json "$QUOTES"
expect_json 2 message "unknown option --$BELL"                 -- list --json --model tikka-ii "--$BELL"
expect_json 2 message "--from: no folder 'pkg/$QUOTES'"        -- upgrade --json --from "pkg/$QUOTES"

# Arguments that are not UTF-8, and a relative folder inside a folder whose name is not: exit 2
# before anything is fetched or written, here or in the folder above.
mkdir "$WORK/scratch" "$WORK/scratch/"$'x\200y'
cd "$WORK/scratch"
expect_json 2 message "argument 5 is not valid Unicode text (the value of --to)" -- fetch --model tikka-ii --to $'pkg\200' --json
expect_json 2 message "argument 3 is not valid Unicode text (the value of --from)" -- upgrade --from $'pkg/x\x80yz' --yes --json
cd "$WORK/scratch/"$'x\200y'
expect_json 2 message "--to: the current folder's name is not valid Unicode text; give the folder as a full path" -- fetch --model tikka-ii --to pkg --json
cd "$WORK"
[ "$(ls -A "$WORK/scratch")" = $'x\200y' ] || fail "something was written beside the folders: $(ls -A "$WORK/scratch")"
[ -z "$(ls -A "$WORK/scratch/"$'x\200y')" ] || fail "something was written: $(ls -A "$WORK/scratch/"$'x\200y')"

# expect_closed STATUS STREAM -- arguments...: with standard output (out) or error (err) a pipe
# whose reader has gone, a write is a failed write, not the end: the exit status is the outcome's
# (not 141, SIGPIPE's), within the time limit.
expect_closed() {
    local status=$1 stream=$2; shift 3
    python3 - "$status" "$stream" "$CLI" "$@" <<'PY' || fail "'$*' with std$stream closed"
import os, subprocess, sys
status, stream, cli, *arguments = sys.argv[1:]
reader, writer = os.pipe()
os.close(reader)
environment = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
ends = {"stdout": writer, "stderr": subprocess.DEVNULL} if stream == "out" else {"stdout": subprocess.DEVNULL, "stderr": writer}
# The child starts with SIGPIPE at its default action (restore_signals): the program ignores it itself.
found = subprocess.run([cli, *arguments], stdin=subprocess.DEVNULL, env=environment, timeout=120, **ends).returncode
if found != int(status):
    sys.exit(f"exited {found}, expected {status}")
PY
}

expect_closed 0 out -- --help
expect_closed 4 out -- check --json
expect_closed 4 err -- check --json
expect_closed 2 err -- check --bogus

[ "$failures" -eq 0 ] && echo "quenrow-firmware-update-cli: all cases passed"
exit $(( failures > 0 ))
