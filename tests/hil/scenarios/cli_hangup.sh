# The command-line edition on a terminal that is closed during the flash write: "upgrade --yes
# --json" runs on a pty of its own (quenrow-hil-pty), which is closed under it the moment its
# progress line shows the write past its start (10 % or more: the version record is erased by
# then). The kernel hangs the terminal up (SIGHUP, and EIO for every later write to it) and a
# second SIGHUP follows, as the shell's. The update finishes, the unit restarts on 3.0, the program
# exits 0 with "stop": "after-write" in its JSON (standard output is a file), and a following
# "check --json" finds the unit up to date.
CATALOGUE=upgrade
UNIT="--model tikka2 --version 2.7"
TIME_LIMIT=420
DESKTOP=no

CLI=/opt/quenrow/quenrow-firmware-update-cli
PTY=/opt/quenrow/quenrow-hil-pty

# Waits until the unit's USB-MIDI ports are in the sequencer's list (the cable is plugged in by
# /init just before the steps).
wait_for_unit() {
  local deadline=$(( $(date +%s) + ${1:-60} ))
  until grep -q "Tikka II" /proc/asound/seq/clients 2>/dev/null; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "the unit's MIDI ports did not appear"
    sleep 0.2
  done
  say "unit's MIDI ports up: $(grep 'Tikka II' /proc/asound/seq/clients | head -n 1)"
}

steps() {
  local ended start
  wait_for_unit 60

  say "quenrow-firmware-update-cli upgrade --yes --json on a terminal, closed once the write is under way"
  start="$(now)"
  ended="$("$PTY" --log "$OUT/pty.log" --hangup-when '^ ?[1-9][0-9]% Updating device firmware to 3\.0\.\.\.$' \
             --stdout "$OUT/cli-upgrade.json" --time-limit 300 -- "$CLI" upgrade --yes --json)"
  PTY_STATUS=$?
  say "the program ended with \"$ended\" after $(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }') s (pty helper status $PTY_STATUS)"
  tr '\r' '\n' < "$OUT/pty.log" | grep -v '^ *$' | tail -n 12 | sed 's/^/    terminal: /' | tee -a "$OUT/steps.log"
  sed 's/^/    out: /' "$OUT/cli-upgrade.json" | tee -a "$OUT/steps.log"
  [ "$PTY_STATUS" = 0 ] || fail "the terminal was not closed during the write (the program ended first, or the helper failed)"
  [ "$ended" = "exit 0" ] || fail "upgrade ended with \"$ended\", not exit 0"
  grep -qF '"outcome": "upgraded"' "$OUT/cli-upgrade.json" || fail "the JSON does not say upgraded"
  grep -qF '"stop": "after-write"' "$OUT/cli-upgrade.json" || fail "the JSON does not say the stop came during the write"

  say "quenrow-firmware-update-cli check --json"
  env -u DISPLAY "$CLI" check --json > "$OUT/cli-check.out" 2> "$OUT/cli-check.err"
  CLI_STATUS=$?
  sed 's/^/    out: /' "$OUT/cli-check.out" | tee -a "$OUT/steps.log"
  [ "$CLI_STATUS" = 3 ] || fail "check exited with $CLI_STATUS, not 3 (up to date)"
  grep -qF '"device": {"model": "tikka-ii", "name": "Tikka II", "firmware": "3.0", "bootloader_mode": false}' "$OUT/cli-check.out" \
    || fail "check did not report the unit on 3.0"
  return 0
}

host_checks() {
  expect_image_installed
}
