# Tikka II on 2.7 while the list's newest is 2.5: the downgrade offer, a completed downgrade,
# then a second check finds it up to date.
CATALOGUE=downgrade
UNIT="--model tikka2 --version 2.7"
TIME_LIMIT=420

steps() {
  wait_main_window 120
  wait_for_unit_on_bus
  check_for_updates
  answer_offer "Different firmware available" d "Firmware update successful"
  expect_up_to_date
}

host_checks() {
  expect_image_installed
}
