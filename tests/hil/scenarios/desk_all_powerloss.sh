# Two Tikka IIs on 2.7 at places 1-1 and 1-2; the first loses power while the 5th page of its
# write pass is programmed (it restarts with that page half written and its version record erased,
# so it stays in its bootloader). "upgrade --all --yes" reports the first failed by its place,
# still updates the second, and exits 7; the next "upgrade --all --yes" finishes the first
# (without valid firmware it is updated unasked) and skips the second, up to date.
CATALOGUE=upgrade
UNIT="--model tikka2 --version 2.7 --fault powerloss@program#5"
UNIT2="--model tikka2 --version 2.7"
TIME_LIMIT=600
DESKTOP=no

steps() {
  wait_for_units_at 1-1 1-2

  run_cli first upgrade --all --yes --json
  [ "$CLI_STATUS" = 7 ] || fail "the first run exited with $CLI_STATUS, not 7 (the first unit's update failed)"
  grep -qF '"outcome": "not-all-updated", "exit_code": 7' "$OUT/cli-first.out" || fail "the first run did not say not every unit was updated"
  expect_unit_field 1-1 "$OUT/cli-first.out" '"before": "2.7",'
  expect_unit_field 1-1 "$OUT/cli-first.out" '"outcome": "failed", "exit_code": 7'
  expect_unit_field 1-2 "$OUT/cli-first.out" '"before": "2.7", "after": "3.0", "outcome": "upgraded"'

  # The first is back on the bus in its bootloader, without valid firmware.
  wait_for_units_at 1-1 1-2
  run_cli devices devices --json
  expect_unit_field 1-1 "$OUT/cli-devices.out" '"firmware": null, "bootloader_mode": true'

  run_cli second upgrade --all --yes --json
  [ "$CLI_STATUS" = 0 ] || fail "the second run exited with $CLI_STATUS"
  expect_unit_field 1-1 "$OUT/cli-second.out" '"before": null, "after": "3.0", "outcome": "upgraded"'
  expect_unit_field 1-2 "$OUT/cli-second.out" '"before": "3.0", "after": "3.0", "outcome": "up-to-date"'
  return 0
}

host_checks() {
  expect_fault_fired "power lost while page" && expect_image_installed &&
  second_unit expect_image_installed
}
