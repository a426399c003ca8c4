# The unit waits in its bootloader and the product runs as an ordinary user without the udev rule:
# usbfs nodes are root's 0664, so opening the unit is refused (LIBUSB_ERROR_ACCESS). The check must
# say it cannot talk to the unit, not that none is there, and must leave the unit alone.
CATALOGUE=upgrade
UNIT="--model tikka2 --version 2.7 --start bootloader"
PRODUCT_USER=quenrow
TIME_LIMIT=300

steps() {
  wait_main_window 120
  wait_for_unit_on_bus
  expect_product_uid 1000
  ls -l /dev/bus/usb/*/* 2>&1 | tee -a "$OUT/steps.log"
  check_for_updates
  expect_dialog "Failed to communicate with device" 90
  answer Escape
}

host_checks() {
  expect_state state bootloader &&
  expect_state bulkTransfers 0
}
