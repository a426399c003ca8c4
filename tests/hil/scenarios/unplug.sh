# The cable comes out in the middle of writing the flash: the update fails; the unit comes back
# (in its bootloader) and the next check and upgrade complete.
CATALOGUE=upgrade
# The upgrade of pages 4..20 takes 1362 bulk transfers: the test pass ends at ~650, the write pass
# runs from ~654 to the end, so transfer 1000 falls in the middle of writing the flash.
UNIT="--model tikka2 --version 2.7 --fault unplug@1000 --replug-after-ms 2000"
TIME_LIMIT=540

steps() {
  local plugs
  wait_main_window 120
  wait_for_unit_on_bus
  plugs="$(unit_plugs)"
  check_for_updates
  answer_offer "New firmware available" u "Firmware update failed"
  # The job took the unit into its bootloader (one plug), the cable came out and goes back in
  # (another): the next check waits for that, however soon the failure was reported.
  wait_for_unit_on_bus $((plugs + 2)) 60
  check_for_updates
  upgrade_asked_or_not
}

host_checks() {
  expect_image_installed
}
