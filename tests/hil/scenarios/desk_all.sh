# Two Tikka IIs on 2.7 at places 1-1 and 1-2, the command-line edition with no X server: "upgrade
# --all --yes" updates both in turn, each coming back from its restarts at its own place; "devices"
# then lists both on 3.0.
CATALOGUE=upgrade
UNIT="--model tikka2 --version 2.7"
UNIT2="--model tikka2 --version 2.7"
TIME_LIMIT=540
DESKTOP=no

steps() {
  wait_for_units_at 1-1 1-2

  run_cli all upgrade --all --yes --json
  [ "$CLI_STATUS" = 0 ] || fail "upgrade --all exited with $CLI_STATUS"
  grep -qF '"command": "upgrade", "outcome": "upgraded", "exit_code": 0' "$OUT/cli-all.out" || fail "the run did not end upgraded"
  expect_unit_field 1-1 "$OUT/cli-all.out" '"before": "2.7", "after": "3.0", "outcome": "upgraded"'
  expect_unit_field 1-2 "$OUT/cli-all.out" '"before": "2.7", "after": "3.0", "outcome": "upgraded"'

  wait_for_units_at 1-1 1-2
  run_cli devices devices --json
  [ "$CLI_STATUS" = 0 ] || fail "devices exited with $CLI_STATUS"
  expect_unit_field 1-1 "$OUT/cli-devices.out" '"firmware": "3.0", "bootloader_mode": false'
  expect_unit_field 1-2 "$OUT/cli-devices.out" '"firmware": "3.0", "bootloader_mode": false'
  return 0
}

host_checks() {
  expect_image_installed && second_unit expect_image_installed
}
