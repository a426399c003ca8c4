# Tikka II on 2.7, the list offers 3.0: upgrade, then a second check finds it up to date.
CATALOGUE=upgrade
UNIT="--model tikka2 --version 2.7"
TIME_LIMIT=420

steps() {
  wait_main_window 120
  check_for_updates
  expect_dialog "New firmware available" 90
  answer u
  expect_dialog "Firmware update successful" 300
  answer Escape
  check_for_updates
  expect_dialog "Up to date" 90
  answer Escape
}

host_checks() {
  expect_image_installed
}
