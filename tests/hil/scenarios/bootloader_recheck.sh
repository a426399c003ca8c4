# The unit waits in its bootloader (an update was cut short) and answers the version request of
# the first `check --json` 1.5 s late, later than the product's read time-out: that run reports
# a failure, and the unit keeps the late reply in its endpoint for whichever program opens it
# next. Three more `check --json` runs follow, each a new process of the command-line edition
# with no X server: every one must report the unit's own firmware (2.7, in its bootloader), and
# no read right after a block may get another block's reply. A link that opened with nothing
# owed took the stale reply for its first answer ("No device connected", then "firmware 0.16").
CATALOGUE=upgrade
UNIT="--model tikka2 --version 2.7 --start bootloader --fault late:1500@version#1"
TIME_LIMIT=420
DESKTOP=no

CLI=/opt/quenrow/quenrow-firmware-update-cli
OWN_FIRMWARE='"device": {"model": "tikka-ii", "name": "Tikka II", "firmware": "2.7", "bootloader_mode": true}'

# Waits until the kernel lists the unit's bootloader, 28e9:a1e4 (the cable is plugged in by
# /init just before the steps).
wait_for_bootloader() {
  local deadline=$(( $(date +%s) + ${1:-60} ))
  until grep -qx a1e4 /sys/bus/usb/devices/*/idProduct 2>/dev/null; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "the unit's bootloader did not appear"
    sleep 0.2
  done
  say "the unit's bootloader is on the bus"
}

# Runs `check --json` as a new process, standard output and error in cli-NAME.out and
# cli-NAME.err; CLI_STATUS is its exit status. No DISPLAY: there is no X server to reach.
check_run() {
  local name="$1" start
  start="$(now)"
  say "quenrow-firmware-update-cli check --json ($name)"
  env -u DISPLAY "$CLI" check --json > "$OUT/cli-$name.out" 2> "$OUT/cli-$name.err"
  CLI_STATUS=$?
  say "exit status $CLI_STATUS after $(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }') s"
  sed 's/^/    out: /' "$OUT/cli-$name.out" | tee -a "$OUT/steps.log"
  sed 's/^/    err: /' "$OUT/cli-$name.err" | tee -a "$OUT/steps.log"
}

steps() {
  pidof Xvfb > /dev/null && fail "an X server runs"
  wait_for_bootloader 60

  # Its version reply comes after the read gave up: a failure, but never another firmware.
  check_run first
  if [ "$CLI_STATUS" = 0 ] || [ "$CLI_STATUS" = 3 ]; then
    grep -qF "$OWN_FIRMWARE" "$OUT/cli-first.out" || fail "the first check reported a firmware the unit does not hold"
  fi

  for run in second third fourth; do
    check_run "$run"
    [ "$CLI_STATUS" = 0 ] || fail "the $run check exited with $CLI_STATUS, not 0 (newer firmware available)"
    grep -qF "$OWN_FIRMWARE" "$OUT/cli-$run.out" || fail "the $run check did not report the unit's own firmware, 2.7 in its bootloader"
    grep -qF '"outcome": "newer-available"' "$OUT/cli-$run.out" || fail "the $run check did not offer 3.0"
  done
  return 0
}

host_checks() {
  expect_fault_fired "delayed reply by 1500 ms" &&
  expect_reads_in_step &&
  expect_state version 0x0107
}
