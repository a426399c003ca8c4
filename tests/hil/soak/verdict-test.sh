#!/usr/bin/env bash
# The soak's verdict (verdict.awk) on recorded sample series: a flat run of the real rig passes,
# also with one sample's resident memory 2 MB high (as a fast machine showed after checks 12 and 27)
# or a thread or descriptor there for one sample; the run of a product changed to leak 64 KiB per
# check fails (also when one early sample reads high), as do a leak of exactly 64 KiB per check,
# a descriptor or thread leaked per check, one leaked by the last upgrade, a sequencer client
# opened anew and a missing sample. samples/ holds the two recorded runs (resources.log of the
# soak scenario).
set -euo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
FLAT="$HERE/samples/flat.log"
LEAK="$HERE/samples/leak-64k-per-check.log"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT

# Adds PER * (N - 1) to FIELD in the sample after check N: a leak of PER per check.
leak() {
  awk -v field="$1" -v per="$2" '
    $1 ~ /^check-/ {
      n = substr($1, 7) + 0
      for (i = 2; i <= NF; i++) if (index($i, field "=") == 1) $i = field "=" (substr($i, length(field) + 2) + per * (n - 1))
    }
    { print }'
}

# Adds BY to FIELD in the samples after the checks listed in AT ("12 27"; "30+" is 30 and later).
bump() {
  awk -v field="$1" -v at=" $2 " -v by="$3" '
    $1 ~ /^check-/ {
      n = substr($1, 7) + 0; hit = index(at, " " n " ") > 0
      split(at, list, " "); for (i in list) if (list[i] ~ /\+$/ && n >= list[i] + 0) hit = 1
      if (hit) for (i = 2; i <= NF; i++) if (index($i, field "=") == 1) $i = field "=" (substr($i, length(field) + 2) + by)
    }
    { print }'
}

failures=0
# expect pass|fail NAME < samples
expect() {
  local want="$1" name="$2" got status
  cat > "$WORK/samples.log"
  set +e
  awk -v checks=31 -v slack=512 -f "$HERE/verdict.awk" "$WORK/samples.log" > "$WORK/verdict.txt"
  status=$?
  set -e
  got=pass; [ "$status" = 0 ] || got=fail
  if [ "$got" = "$want" ]; then
    echo "ok: $name: $got"
  else
    echo "FAIL: $name: $got, expected $want"; sed 's/^/    /' "$WORK/verdict.txt"; failures=$((failures + 1))
  fi
}

expect pass "flat run"                                  < "$FLAT"
bump rss_kb "12 27" 2048 < "$FLAT" | expect pass "memory 2 MB high in two single samples"
bump rss_kb "5 9 14 18 23 27" 2048 < "$FLAT" | expect pass "memory 2 MB high in six single samples"
bump threads "15" 1 < "$FLAT"       | expect pass "a thread for one sample"
bump fds "31" 1 < "$FLAT"           | expect pass "a descriptor in the last sample only"
expect fail "product leaking 64 KiB per check"          < "$LEAK"
# That run read 2 MB high after checks 7 and 25: without the late one, the early one must not hide the leak.
sed '/^check-25 /s/rss_kb=[0-9]*/rss_kb=26700/' "$LEAK" | expect fail "the same leak behind one early high sample"
bump rss_kb "22+" 1024 < "$FLAT"    | expect fail "memory 1 MB up for good from check 22"
bump fds "7 8" 1 < "$FLAT"          | expect fail "a descriptor for two samples"
bump fds "30+" 1 < "$FLAT"          | expect fail "a descriptor leaked by the last upgrade"
leak rss_kb 64 < "$FLAT"            | expect fail "memory 64 KiB more per check, exactly"
leak fds 1 < "$FLAT"                | expect fail "a descriptor leaked per check"
leak threads 1 < "$FLAT"            | expect fail "a thread leaked per check"
sed '/^check-20 /s/seq_user_ids=[^ ]*/seq_user_ids=200,201/' "$FLAT" | expect fail "a sequencer client opened anew"
grep -v '^check-17 ' "$FLAT"        | expect fail "a missing sample"

[ "$failures" = 0 ] || { echo "$failures case(s) failed"; exit 1; }
echo "all cases passed"
