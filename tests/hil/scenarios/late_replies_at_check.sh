# The unit waits in its bootloader and answers two replies late in the check: the ping that makes
# sure it is still there (the 2nd identify block: the check's first look opens the device and asks
# without a ping) 1.6 s after it was asked, the identify right after it 0.9 s after. The first is
# later than the product's read time-out, the second later than a drain would wait. The check must
# read the unit's own model and version (2.7): it offers the update instead of "Failed to download
# firmware list ... The device firmware version has changed", and no read made right after a block
# gets the reply to an earlier one. Then the update, and a check that finds it up to date.
CATALOGUE=upgrade
UNIT="--model tikka2 --version 2.7 --start bootloader --fault late:1600@identify#2 --fault late:900@identify#3"
TIME_LIMIT=420

steps() {
  wait_main_window 120
  wait_for_unit_on_bus
  check_for_updates
  answer_offer "New firmware available" u "Firmware update successful"
  expect_up_to_date
}

host_checks() {
  expect_fault_fired "delayed reply by 1600 ms" &&
  expect_fault_fired "delayed reply by 900 ms" &&
  expect_reads_in_step &&
  expect_image_installed
}
