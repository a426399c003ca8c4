# The unit answers late twice while the flash is written: the reply to the 3rd "program page" comes
# 1.5 s after it was asked for, the CRC verdict of the 4th written page 3 s after (the 21st CRC check:
# 17 in the test pass, then pages 1-4 of the write pass). Both are later than the link's read
# time-out and its drain window, and every reply the unit makes meanwhile queues behind the late
# one. The update completes, no page is programmed without its own CRC verdict (checked for every
# scenario from the transcript), and a second check finds the unit up to date.
CATALOGUE=upgrade
UNIT="--model tikka2 --version 2.7 --fault late:1500@program#3 --fault late:3000@crc#21"
TIME_LIMIT=420

steps() {
  wait_main_window 120
  wait_for_unit_on_bus
  check_for_updates
  answer_offer "New firmware available" u "Firmware update successful"
  expect_up_to_date
}

host_checks() {
  expect_fault_fired "delayed reply by 1500 ms" &&
  expect_fault_fired "delayed reply by 3000 ms" &&
  expect_image_installed
}
