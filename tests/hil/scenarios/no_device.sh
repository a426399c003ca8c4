# No unit on the cable: the check says so. Proves the guest (kernel, udev, ALSA, X, TLS) on its own.
CATALOGUE=upgrade
UNIT=""
TIME_LIMIT=240

steps() {
  wait_main_window 120
  check_for_updates
  expect_dialog "No device connected" 60
  answer Escape
}
