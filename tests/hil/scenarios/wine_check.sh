# The Windows edition (cross-built, Release) under Wine in the guest: the machine's own Wine, run
# from the host's root over 9p in a prefix made on the host, over the guest's snd-usb-audio and
# ALSA sequencer, whose ports Wine's MIDI driver hands to WinMM as "<client> - <port>" ("Tikka II -
# Tikka II Commands"). A Tikka II on 2.7: the check offers 3.0 with the unit's own version, a second
# check does the same, then Close. The boxes' texts are read through Win32 (the box reader) as well
# as their titles through X.
# Ends at the check: under Wine the bootloader cannot be reached (Wine's winusb.dll is stubs and
# libusb's Windows backend lists no device there), so an upgrade could only fail.
CATALOGUE=upgrade
UNIT="--model tikka2 --version 2.7"
WINE=yes
TIME_LIMIT=540

# Wine's MIDI driver lists the sequencer's ports once, when the program first asks WinMM: the unit
# must be enumerated before the product starts (Windows itself would announce it later).
before_product() {
  wait_for_seq_client "Tikka II" 90
}

steps() {
  wait_main_window 300
  check_for_updates
  expect_dialog "New firmware available" 120
  expect_box_text "The current firmware of your Tikka II is FW 2.7"
  expect_box_text "New firmware available: FW 3.0"
  click_box_button Close
  check_for_updates
  expect_dialog "New firmware available" 120
  expect_box_text "is FW 2.7"
  click_box_button Close
  # 139: the process dies of SIGSEGV in Wine's teardown once Wine's ALSA MIDI driver has listed
  # the sequencer's ports; a plain WinMM program that only lists them ends so too.
  close_product 60 "0 139"
}

# The unit was asked over MIDI and never left its firmware.
host_checks() {
  expect_state state firmware &&
  expect_state bulkTransfers 0 &&
  expect_version_requests 2
}
