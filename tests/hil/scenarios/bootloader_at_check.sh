# The unit waits in its bootloader when the check starts: the check goes the bootloader way and
# the upgrade completes.
CATALOGUE=upgrade
UNIT="--model tikka2 --version 2.7 --start bootloader"
TIME_LIMIT=420

steps() {
  wait_main_window 120
  check_for_updates
  # A bootloader that reports erased firmware is upgraded at once, without the question.
  expect_dialog "New firmware available|Firmware update successful" 300
  if [ "$DIALOG_TITLE" = "New firmware available" ]; then
    answer u
    expect_dialog "Firmware update successful" 300
  fi
  answer Escape
  check_for_updates
  expect_dialog "Up to date" 90
  answer Escape
}

host_checks() {
  expect_state flashMatchesImage yes &&
  expect_state unusedCodePagesErased yes &&
  expect_version_is_image
}
