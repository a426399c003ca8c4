# One application run with 30 checks and 2 upgrades: the unit on 2.7 is upgraded to 3.0 at the
# first check; the server then publishes 3.1 (the "soak" catalogue does once a file was fetched),
# which checks 2 to 29 are offered and decline, and check 30 installs. After every check the
# guest samples the product's open file descriptors, threads, resident memory and the ALSA
# sequencer's clients (resources.log, seq-clients.log).
#
# Flat means: from the second check on (the first one loads the TLS stack, opens the MIDI ports
# and allocates for good), no count ever exceeds the highest count seen after checks 2 to 6 (a
# descriptor, thread or sequencer client leaked per check or per upgrade shows at once), the
# product's sequencer clients keep their numbers (none is closed and opened again), and the
# resident memory of the last 10 samples stays within RSS_SLACK_KB of the highest after checks 2
# to 11 (between checks it swings by about 250 kB as glibc keeps or returns heap pages; a leak of
# a list, an image or a TLS session per check would grow it).
CATALOGUE=soak
UNIT="--model tikka2 --version 2.7"
TIME_LIMIT=1000
RSS_SLACK_KB=512

steps() {
  local n=2
  wait_main_window 120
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
}

host_checks() {
  expect_image_installed &&
  expect_flat_resources "$ART/resources.log" "$RSS_SLACK_KB"
}

# Reads the samples (see the top of this file) and fails unless they are flat.
expect_flat_resources() {
  awk -v slack="$2" '
    function value(name,   i, kv) {
      for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == name) return kv[2] + 0 }
      return -1
    }
    $1 ~ /^check-/ {
      n = substr($1, 7) + 0; checks++
      for (k = 1; k <= 5; k++) { name = names[k]; v[name, n] = value(name) }
      ids[n] = $0; sub(/.*seq_user_ids=/, "", ids[n]); sub(/ .*/, "", ids[n])
    }
    BEGIN { names[1] = "fds"; names[2] = "threads"; names[3] = "seq_user_clients"; names[4] = "seq_clients"; names[5] = "rss_kb" }
    END {
      if (checks != 30) { print "hil: FAIL " checks " samples after checks, expected 30"; exit 1 }
      bad = 0
      for (k = 1; k <= 4; k++) {
        name = names[k]; limit = 0
        for (n = 2; n <= 6; n++) if (v[name, n] > limit) limit = v[name, n]
        worst = 0
        for (n = 2; n <= 30; n++) if (v[name, n] > worst) worst = v[name, n]
        printf "hil: %s after check 1: %d, highest after checks 2-6: %d, highest after checks 2-30: %d, after check 30: %d\n", name, v[name, 1], limit, worst, v[name, 30]
        if (worst > limit) { print "hil: FAIL " name " grew"; bad = 1 }
      }
      for (n = 3; n <= 30; n++)
        if (ids[n] != ids[2]) { print "hil: FAIL the product'"'"'s sequencer clients were " ids[2] " after check 2 and " ids[n] " after check " n; bad = 1; break }
      if (n > 30) print "hil: the product'"'"'s sequencer clients kept their numbers (" ids[2] ") from check 2 to 30"
      early = 0; late = 0
      for (n = 2; n <= 11; n++) if (v["rss_kb", n] > early) early = v["rss_kb", n]
      for (n = 21; n <= 30; n++) if (v["rss_kb", n] > late) late = v["rss_kb", n]
      printf "hil: rss_kb after check 1: %d, highest after checks 2-11: %d, highest after checks 21-30: %d (slack %d)\n", v["rss_kb", 1], early, late, slack
      if (late > early + slack) { print "hil: FAIL resident memory grew by " late - early " kB"; bad = 1 }
      exit bad
    }
  ' "$1"
}
