# The power goes while the 5th page of the write pass is programmed: the unit restarts with that
# page half written and its version record erased, so it stays in its bootloader. The update
# fails; the user checks again, which finds the unit in its bootloader and upgrades it.
CATALOGUE=upgrade
UNIT="--model tikka2 --version 2.7 --fault powerloss@program#5"
TIME_LIMIT=540

steps() {
  local plugs
  wait_main_window 120
  wait_for_unit_on_bus
  plugs="$(unit_plugs)"
  check_for_updates
  answer_offer "New firmware available" u "Firmware update failed"
  # Into the bootloader (one plug), back after the power loss (another); a restart the product
  # asked for after the failure adds one more before the report.
  wait_for_unit_on_bus $((plugs + 2)) 60
  check_for_updates
  upgrade_asked_or_not
  expect_up_to_date
}

host_checks() {
  expect_fault_fired "power lost while page 8 was written" &&
  expect_image_installed
}
