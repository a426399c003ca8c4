# The unit waits in its bootloader when the check starts: the check goes the bootloader way and
# the upgrade completes.
CATALOGUE=upgrade
UNIT="--model tikka2 --version 2.7 --start bootloader"
TIME_LIMIT=420

steps() {
  wait_main_window 120
  wait_for_unit_on_bus
  check_for_updates
  upgrade_asked_or_not
  expect_up_to_date
}

host_checks() {
  expect_image_installed
}
