# Tikka II on 2.7, the list offers 3.0: upgrade, then a second check finds it up to date.
CATALOGUE=upgrade
UNIT="--model tikka2 --version 2.7"
TIME_LIMIT=420

steps() {
  wait_main_window 120
  wait_for_unit_on_bus
  check_for_updates
  answer_offer "New firmware available" u "Firmware update successful"
  expect_up_to_date
}

host_checks() {
  expect_image_installed
}
