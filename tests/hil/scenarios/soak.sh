# One application run with 31 checks and 2 upgrades: the unit on 2.7 is upgraded to 3.0 at the
# first check; the server then publishes 3.1 (the "soak" catalogue does once a file was fetched),
# which checks 2 to 29 are offered and decline, check 30 installs, and check 31 finds up to date.
# After every check the guest samples the product's open file descriptors, threads, resident memory
# and the ALSA sequencer's clients (resources.log, seq-clients.log).
#
# Flat means (the rule and its reasons: ../soak/verdict.awk, tried on recorded series by
# ../soak/verdict-test.sh): from the second check on, no count stays above the highest seen after
# checks 2 to 6 for two samples in a row, the product's sequencer clients keep their numbers, and
# the median resident memory of the last 10 samples lies within RSS_SLACK_KB of the median after
# checks 2 to 11 (one sample may read 2 MB high; a leak of a list, an image or a TLS session per
# check moves the median).
CATALOGUE=soak
UNIT="--model tikka2 --version 2.7"
TIME_LIMIT=1000
RSS_SLACK_KB=512

steps() {
  local n=2
  wait_main_window 120
  wait_for_unit_on_bus
  sample_resources "start"
  check_for_updates
  answer_offer "New firmware available" u "Firmware update successful"
  sample_resources "check-1"
  while [ "$n" -le 29 ]; do
    check_for_updates
    expect_dialog "New firmware available" 90
    answer Escape
    sample_resources "check-$n"
    n=$((n + 1))
  done
  check_for_updates
  answer_offer "New firmware available" u "Firmware update successful"
  sample_resources "check-30"
  # One more: what the last upgrade leaked must show in two samples.
  expect_up_to_date
  sample_resources "check-31"
}

host_checks() {
  expect_image_installed &&
  expect_flat_resources "$ART/resources.log" "$RSS_SLACK_KB"
}

# Reads the samples and fails unless they are flat.
expect_flat_resources() {
  awk -v checks=31 -v slack="$2" -f "$HERE/soak/verdict.awk" "$1"
}
