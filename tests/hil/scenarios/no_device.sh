# No unit on the cable: the check says so. Proves the guest (kernel, udev, ALSA, X, TLS) on its own,
# and that the idle product's device-list polls leave the sequencer's clients alone.
CATALOGUE=upgrade
UNIT=""
TIME_LIMIT=240

steps() {
  wait_main_window 120
  # ~3 s of idling with the window up: a dozen device-list polls.
  expect_steady_seq_clients 15 0.2
  check_for_updates
  expect_dialog "No device connected" 60
  answer Escape
}
