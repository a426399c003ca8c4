# Tikka II on 2.7 while the list's newest is 2.5: the downgrade offer, a completed downgrade,
# then a second check finds it up to date.
CATALOGUE=downgrade
UNIT="--model tikka2 --version 2.7"
TIME_LIMIT=420

steps() {
  wait_main_window 120
  check_for_updates
  expect_dialog "Different firmware available" 90
  answer d
  expect_dialog "Firmware update successful" 300
  answer Escape
  check_for_updates
  expect_dialog "Up to date" 90
  answer Escape
}

host_checks() {
  expect_image_installed
}
