# The command-line edition in a guest with no X server: "upgrade --yes" takes the Tikka II from
# 2.7 to 3.0, then "check --json" finds it up to date. The dynamic loader's log shows that no X
# library was ever loaded.
CATALOGUE=upgrade
UNIT="--model tikka2 --version 2.7"
TIME_LIMIT=420
DESKTOP=no

CLI=/opt/quenrow/quenrow-firmware-update-cli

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

# Runs the edition with the arguments after NAME, standard output and error in cli-NAME.out and
# cli-NAME.err, the loader's list of every library it mapped in cli-NAME.ld.*; CLI_STATUS is its
# exit status. No DISPLAY: there is no X server to reach.
cli() {
  local name="$1" start
  shift
  start="$(now)"
  say "quenrow-firmware-update-cli $*"
  env -u DISPLAY LD_DEBUG=files LD_DEBUG_OUTPUT="$OUT/cli-$name.ld" "$CLI" "$@" > "$OUT/cli-$name.out" 2> "$OUT/cli-$name.err"
  CLI_STATUS=$?
  say "exit status $CLI_STATUS after $(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }') s"
  sed 's/^/    out: /' "$OUT/cli-$name.out" | tee -a "$OUT/steps.log"
  sed 's/^/    err: /' "$OUT/cli-$name.err" | tee -a "$OUT/steps.log"
  if grep -l "libX11" "$OUT/cli-$name.ld".* > /dev/null 2>&1; then
    fail "the command-line edition loaded an X library"
  fi
}

steps() {
  pidof Xvfb > /dev/null && fail "an X server runs"
  wait_for_unit 60

  cli upgrade upgrade --yes
  [ "$CLI_STATUS" = 0 ] || fail "upgrade exited with $CLI_STATUS"
  grep -qx "Your Tikka II has been successfully updated to FW 3.0." "$OUT/cli-upgrade.out" || fail "no success sentence"
  for step in "Downloading firmware 3.0..." "Verifying firmware 3.0..." "Updating device firmware to 3.0..." "Waiting for device to restart..."; do
    grep -qxF "$step" "$OUT/cli-upgrade.err" || fail "no progress line \"$step\""
  done

  cli check check --json
  [ "$CLI_STATUS" = 3 ] || fail "check exited with $CLI_STATUS, not 3 (up to date)"
  grep -qF '"outcome": "up-to-date"' "$OUT/cli-check.out" || fail "check did not find the unit up to date"
  grep -qF '"device": {"model": "tikka-ii", "name": "Tikka II", "firmware": "3.0", "bootloader_mode": false}' "$OUT/cli-check.out" \
    || fail "check did not report the unit on 3.0"
  return 0
}

host_checks() {
  expect_image_installed
}
