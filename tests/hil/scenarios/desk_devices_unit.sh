# Two Tikka IIs on 2.7 on one desk, each on a vhci port of its own (places 1-1 and 1-2), and the
# command-line edition with no X server: "devices" lists both with distinct places; "upgrade
# --unit 1-2" updates the second alone, with a support trace; the first's transcript then holds no
# restart request and no bootloader block, and checks find the second up to date and the first not.
CATALOGUE=upgrade
UNIT="--model tikka2 --version 2.7"
UNIT2="--model tikka2 --version 2.7"
TIME_LIMIT=480
DESKTOP=no

steps() {
  wait_for_units_at 1-1 1-2

  run_cli devices devices --json
  [ "$CLI_STATUS" = 0 ] || fail "devices exited with $CLI_STATUS"
  expect_unit_field 1-1 "$OUT/cli-devices.out" '"model": "tikka-ii", "name": "Tikka II", "firmware": "2.7", "bootloader_mode": false, "answered": true'
  expect_unit_field 1-2 "$OUT/cli-devices.out" '"model": "tikka-ii", "name": "Tikka II", "firmware": "2.7", "bootloader_mode": false, "answered": true'

  run_cli unit upgrade --unit 1-2 --yes --json --trace "$OUT/upgrade-unit.trace"
  [ "$CLI_STATUS" = 0 ] || fail "upgrade --unit 1-2 exited with $CLI_STATUS"
  grep -qF '"outcome": "upgraded"' "$OUT/cli-unit.out" || fail "upgrade --unit 1-2 did not upgrade"
  grep -q '\] usb: OUT 1-2 program-page' "$OUT/upgrade-unit.trace" || fail "the trace shows no page programmed at 1-2"
  if grep -q '\] usb: OUT 1-1 ' "$OUT/upgrade-unit.trace"; then fail "the trace shows a bootloader block to 1-1"; fi
  say "trace: $(wc -l < "$OUT/upgrade-unit.trace") lines, $(grep -c '\] usb: OUT 1-2 ' "$OUT/upgrade-unit.trace") blocks to 1-2, none to 1-1"

  run_cli check-second check --unit 1-2 --json
  [ "$CLI_STATUS" = 3 ] || fail "check --unit 1-2 exited with $CLI_STATUS, not 3 (up to date)"
  run_cli check-first check --unit 1-1 --json
  [ "$CLI_STATUS" = 0 ] || fail "check --unit 1-1 exited with $CLI_STATUS, not 0 (newer firmware published)"
  grep -qF '"firmware": "2.7", "bootloader_mode": false' "$OUT/cli-check-first.out" || fail "the first unit is not on 2.7"
  return 0
}

host_checks() {
  expect_untouched && expect_version_requests 1 && expect_state version 0x0107 &&
  second_unit expect_image_installed
}
