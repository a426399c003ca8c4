#!/usr/bin/env bash
# A failed download's cause line, where a Windows owner can read it (the product's own network
# client with its default output, in a GUI program as the product is, against a server address
# nothing answers):
#   1. started from a console window with no console and no standard handles of its own, as
#      Windows starts a GUI program from cmd.exe: the line shows in that console (attached for it);
#   2. started with its standard error handed over (a pipe): the line goes there;
#   3. in the debugger output (OutputDebugString), which Wine prints on its +seh channel.
# Wine gives a console only to a program on a terminal: script(1) provides one.
set -euo pipefail
probe="$1"
url="https://127.0.0.1:1/"
line="Could not fetch https://127.0.0.1:1/?deviceid=16: Couldn't connect to server"
fail() { echo "FAILED: $*"; exit 1; }
# The console's screen, without its cursor and colour sequences.
plain() { sed -e 's/\x1b\[[0-9;?]*[a-zA-Z]//g' -e 's/\r//g'; }

echo "== 1. from a console window, detached"
# A wide terminal, so that the console does not wrap the line.
console="$(script -qec "stty cols 500; wine cmd /c \"$(winepath -w "$probe")\" --detached $url" /dev/null | plain)"
echo "$console"
grep -qF "$line" <<<"$console" || fail "the console does not show the cause line"

echo "== 2. standard error handed over"
errors="$(wine "$probe" "$url" 2>&1 >/dev/null | plain)"
echo "$errors" | grep -F "Could not fetch" || true
grep -qF "$line" <<<"$errors" || fail "standard error does not carry the cause line"

echo "== 3. the debugger output"
debug="$(WINEDEBUG=warn+seh wine "$probe" "$url" 2>&1 >/dev/null | grep -a 'OutputDebugString' || true)"
echo "$debug"
grep -qF "$line" <<<"$debug" || fail "the debugger output does not carry the cause line"
echo "the cause line shows in the console, on standard error and in the debugger output"
