# A Cadenzor on an old firmware answers only the old error-data request (over real ALSA): the
# check asks for a bootloader upgrade first and leaves the unit alone.
CATALOGUE=cadenzor
UNIT="--model cadenzor --version 2.7 --old-firmware"
TIME_LIMIT=300

steps() {
  wait_main_window 120
  wait_for_unit_on_bus
  check_for_updates
  expect_dialog "Upgrade bootloader first" 90
  answer Escape
}

host_checks() {
  expect_state state firmware &&
  expect_state bulkTransfers 0
}
