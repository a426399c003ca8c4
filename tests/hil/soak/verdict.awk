# The soak's verdict over its samples (resources.log: "check-N fds=.. threads=.. rss_kb=..
# seq_user_clients=.. seq_clients=.. seq_user_ids=A,B", one line per check). Exit status 0 when flat.
#
# usage: awk -v checks=31 -v slack=512 -f verdict.awk resources.log
#   checks  how many checks the run made (every one must have its sample)
#   slack   how far, in kB, the resident memory's late plateau may lie above its early one
#
# The first check loads the TLS stack, opens the MIDI ports and allocates for good; the rule reads
# from the second on. A sample is one moment: a thread that is just ending, a socket being closed or
# heap pages glibc has not yet given back show in one sample and are gone in the next (seen: RSS
# 2 MB up for one sample on a fast machine). What leaks stays. So:
# - counts (descriptors, threads, sequencer clients): the limit is the highest after checks 2-6;
#   a count above it in two samples in a row grew (one leaked per check shows within a few checks,
#   one per upgrade from the sample after the upgrade on: the run ends with a plain check after its
#   last upgrade, so the last sample alone decides nothing); one sample above it alone is a
#   transient, named but not failed;
# - the product's sequencer clients keep their numbers from check 2 on (none closed and opened again);
# - resident memory: the plateau is the median of ten samples, which no four samples move; the
#   median of the last ten may lie at most `slack` kB above that of checks 2-11. A leak of 64 KiB
#   per check puts them ~20 checks (1.25 MB) apart.

function value(name,   i, kv) {
  for (i = 2; i <= NF; i++) { split($i, kv, "="); if (kv[1] == name) return kv[2] + 0 }
  return -1
}

# Median of v[name, from..to].
function median(name, from, to,   n, i, j, t, s) {
  n = 0
  for (i = from; i <= to; i++) s[++n] = v[name, i]
  for (i = 2; i <= n; i++) { t = s[i]; for (j = i - 1; j >= 1 && s[j] > t; j--) s[j + 1] = s[j]; s[j + 1] = t }
  return n % 2 ? s[(n + 1) / 2] : (s[n / 2] + s[n / 2 + 1]) / 2
}

BEGIN {
  names[1] = "fds"; names[2] = "threads"; names[3] = "seq_user_clients"; names[4] = "seq_clients"; names[5] = "rss_kb"
  if (checks == "") checks = 31
  if (slack == "") slack = 512
}

$1 ~ /^check-[0-9]+$/ {
  n = substr($1, 7) + 0; seen[n] = 1
  for (k = 1; k <= 5; k++) v[names[k], n] = value(names[k])
  ids[n] = $0; sub(/.*seq_user_ids=/, "", ids[n]); sub(/ .*/, "", ids[n])
}

END {
  for (n = 1; n <= checks; n++)
    if (! (n in seen)) { print "hil: FAIL no sample after check " n " (" checks " checks expected)"; exit 1 }
  bad = 0
  for (k = 1; k <= 4; k++) {
    name = names[k]; limit = 0; worst = 0; transients = ""; grew = 0
    for (n = 2; n <= 6; n++) if (v[name, n] > limit) limit = v[name, n]
    for (n = 2; n <= checks; n++) {
      if (v[name, n] > worst) worst = v[name, n]
      if (v[name, n] <= limit) continue
      if (n < checks && v[name, n + 1] > limit) { if (! grew) grew = n }
      else if (v[name, n - 1] <= limit) transients = transients " " n
    }
    printf "hil: %s after check 1: %d, highest after checks 2-6: %d, highest after checks 2-%d: %d, after check %d: %d\n",
      name, v[name, 1], limit, checks, worst, checks, v[name, checks]
    if (transients != "") print "hil: " name " above " limit " for one sample only (a transient) after check" transients
    if (grew) { print "hil: FAIL " name " grew: above " limit " from check " grew " on"; bad = 1 }
  }
  for (n = 3; n <= checks; n++)
    if (ids[n] != ids[2]) { print "hil: FAIL the product's sequencer clients were " ids[2] " after check 2 and " ids[n] " after check " n; bad = 1; break }
  if (n > checks) print "hil: the product's sequencer clients kept their numbers (" ids[2] ") from check 2 to " checks
  early = median("rss_kb", 2, 11); late = median("rss_kb", checks - 9, checks)
  highest = 0
  for (n = checks - 9; n <= checks; n++) if (v["rss_kb", n] > highest) highest = v["rss_kb", n]
  printf "hil: rss_kb after check 1: %d, median after checks 2-11: %d, median after checks %d-%d: %d (highest there %d, slack %d)\n",
    v["rss_kb", 1], early, checks - 9, checks, late, highest, slack
  if (late > early + slack) { printf "hil: FAIL resident memory grew by %d kB (median to median)\n", late - early; bad = 1 }
  exit bad
}
