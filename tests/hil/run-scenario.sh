#!/usr/bin/env bash
# Runs one scenario of the hardware-in-the-loop rig: the unchanged product in a qemu guest on
# Debian's kernel, a virtual unit served over USB/IP from this host, the firmware server behind
# HTTPS with a throw-away CA. Passes when the guest's steps all went through and the unit ends
# as the scenario says. Artefacts (PNG screenshots, console log, unit transcript) land in
# BUILD/artefacts/hil/NAME.
#
# usage: run-scenario.sh SCENARIO.sh
# Exits 77 (ctest's skip) when the scenario needs what was not built (the Windows edition).
# A scenario with UNIT2 gets a second unit, its own server on a vhci port of its own (place 1-2;
# the first is at 1-1); its artefacts are named unit2-*.
# environment (set by ctest): QUENROW_HIL_BUILD (build dir), QUENROW_HIL_PRODUCT, QUENROW_HIL_ATTACH,
#   QUENROW_HIL_TLS_WARMUP, QUENROW_HIL_FIRMWARE_SERVER, QUENROW_HIL_USBIP_UNIT, QUENROW_HIL_PROGRAMS
#   (the product's other programs for the guest, separated by ";"); for scenarios under Wine
#   QUENROW_HIL_WINDOWS_PRODUCT (the Windows edition's .exe) and QUENROW_HIL_WINE_BOXES;
#   optional QUENROW_HIL_WINEDEBUG (Wine's debug channels there, e.g. +timestamp,+loaddll);
#   optional QUENROW_HIL_ACCEL (default tcg; "kvm:tcg" tries KVM first — on this machine kind a KVM
#   guest hung before its first console line, so emulation is the default).
set -euo pipefail

SCENARIO_FILE="$(realpath "$1")"
NAME="$(basename "$SCENARIO_FILE" .sh)"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
BUILD="$QUENROW_HIL_BUILD"
GUEST="$BUILD/hil/guest"
WORK="$BUILD/hil/run/$NAME"
ART="$BUILD/artefacts/hil/$NAME"
ACCEL="${QUENROW_HIL_ACCEL:-tcg}"
STARTED=$(date +%s)

# What a scenario sets (see scenarios/*.sh).
CATALOGUE=upgrade
UNIT=""
UNIT2=""         # a second unit (its server's options, as UNIT's), on a vhci port of its own: place 1-2
TIME_LIMIT=300
IMPOSTOR=no      # yes: a second firmware server whose certificate comes from a CA the guest does not trust
HOST_ROOT=no     # yes: this host's root, read-only over 9p, at /host in the guest (see init.sh)
WINE=no          # yes: the product is the Windows edition, under the host's Wine in the host root
WINEDEBUG_CHANNELS=-all   # Wine's debug channels for the product (its log: product.log)
host_checks() { :; }
# shellcheck source=/dev/null
. "$SCENARIO_FILE"

if [ "$WINE" = yes ]; then
  HOST_ROOT=yes
  if [ "${QUENROW_SKIP_WINDOWS:-0}" = 1 ]; then
    echo "hil: SKIP $NAME: the Windows edition is skipped (QUENROW_SKIP_WINDOWS=1)"
    exit 77
  fi
  if [ ! -f "${QUENROW_HIL_WINDOWS_PRODUCT:-}" ]; then
    echo "hil: SKIP $NAME: no Windows edition at \"${QUENROW_HIL_WINDOWS_PRODUCT:-}\""
    echo "hil:   (bash scripts/package-windows.sh builds it; cmake -DQUENROW_HIL_WINDOWS_PRODUCT=... names another)"
    exit 77
  fi
  if [ ! -f "${QUENROW_HIL_WINE_BOXES:-}" ]; then
    echo "hil: SKIP $NAME: no box reader (needs x86_64-w64-mingw32-gcc, which scripts/install-deps.sh installs)"
    exit 77
  fi
  command -v wine > /dev/null || { echo "hil: SKIP $NAME: no wine on this host (scripts/install-deps.sh installs it)"; exit 77; }
fi

rm -rf "$WORK" "$ART"
mkdir -p "$WORK/share/in" "$WORK/share/out" "$WORK/unit" "$ART/shots"

PIDS=()
cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${PIDS[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT

note() { echo "[hil $NAME +$(( $(date +%s) - STARTED ))s] $*"; }

# A port nobody listens on (the unit server needs one given; the others pick their own).
free_port() {
  local port
  while :; do
    port=$(( 20000 + RANDOM % 30000 ))
    ss -Hltn "sport = :$port" | grep -q . || { echo "$port"; return; }
  done
}

# A server is up once it wrote its port (or listens): polled, at most 30 s on a busy machine.
wait_for_file() {
  local file="$1" what="$2" tries=0
  until [ -s "$file" ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 300 ] || { echo "hil: $what did not start within 30 s" >&2; exit 1; }
    sleep 0.1
  done
}

# A value as one word of the guest's shell (rig.env), whatever the path holds: spaces, quotes.
shell_word() {
  printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"
}

# A value inside a qemu option list, where a comma separates options: a comma in it is doubled.
qemu_value() {
  printf '%s' "${1//,/,,}"
}

wait_for_port() {
  local port="$1" what="$2" tries=0
  until ss -Hltn "sport = :$port" | grep -q .; do
    tries=$((tries + 1))
    [ "$tries" -lt 300 ] || { echo "hil: $what is not listening on $port within 30 s" >&2; exit 1; }
    sleep 0.1
  done
}

# --- the guest image (cached) -------------------------------------------------------------
IFS=';' read -r -a PROGRAMS <<< "${QUENROW_HIL_PROGRAMS:-}"
bash "$HERE/build-guest.sh" "$GUEST" "$QUENROW_HIL_PRODUCT" "$QUENROW_HIL_ATTACH" "$QUENROW_HIL_TLS_WARMUP" ${PROGRAMS[@]+"${PROGRAMS[@]}"}

# --- a throw-away CA and the firmware server's certificate --------------------------------
TLS="$WORK/tls"
mkdir -p "$TLS"
# RSA: the guest's side of an RSA certificate check is far cheaper than ECDSA's under emulation,
# and the product's connect time-out covers the handshake.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 \
  -subj "/CN=Quenrow rig test CA" -keyout "$TLS/ca.key" -out "$TLS/ca.crt" 2>/dev/null
openssl req -newkey rsa:2048 -nodes \
  -subj "/CN=firmware.quenrow.com" -keyout "$TLS/server.key" -out "$TLS/server.csr" 2>/dev/null
openssl x509 -req -in "$TLS/server.csr" -CA "$TLS/ca.crt" -CAkey "$TLS/ca.key" -CAcreateserial -days 2 \
  -extfile <(printf 'subjectAltName=DNS:firmware.quenrow.com\nextendedKeyUsage=serverAuth\n') \
  -out "$TLS/server.crt" 2>/dev/null
cp "$TLS/ca.crt" "$WORK/share/in/ca.crt"

# --- firmware server: HTTPS on loopback with the certificate above ---------------------------
"$QUENROW_HIL_FIRMWARE_SERVER" --catalogue "$CATALOGUE" --port-file "$WORK/https.port" \
  --certificate "$TLS/server.crt" --key "$TLS/server.key" \
  --image-file "$WORK/expected.fw" > "$WORK/firmware-server.log" 2>&1 &
PIDS+=($!)
wait_for_file "$WORK/https.port" "the firmware server"
TLS_PORT="$(cat "$WORK/https.port")"

# --- the impostor: the same catalogue under the same name, certified by a CA nobody trusts ------
IMPOSTOR_PORT=""
if [ "$IMPOSTOR" = yes ]; then
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 \
    -subj "/CN=Quenrow rig impostor CA" -keyout "$TLS/impostor-ca.key" -out "$TLS/impostor-ca.crt" 2>/dev/null
  openssl x509 -req -in "$TLS/server.csr" -CA "$TLS/impostor-ca.crt" -CAkey "$TLS/impostor-ca.key" -CAcreateserial -days 2 \
    -extfile <(printf 'subjectAltName=DNS:firmware.quenrow.com\nextendedKeyUsage=serverAuth\n') \
    -out "$TLS/impostor.crt" 2>/dev/null
  "$QUENROW_HIL_FIRMWARE_SERVER" --catalogue "$CATALOGUE" --port-file "$WORK/impostor.port" \
    --certificate "$TLS/impostor.crt" --key "$TLS/server.key" > "$WORK/impostor-server.log" 2>&1 &
  PIDS+=($!)
  wait_for_file "$WORK/impostor.port" "the impostor server"
  IMPOSTOR_PORT="$(cat "$WORK/impostor.port")"
fi

# --- the virtual unit ------------------------------------------------------------------------
UNIT_PORT="$(free_port)"
UNIT_PID=""
if [ -n "$UNIT" ]; then
  [ -x "${QUENROW_HIL_USBIP_UNIT:-}" ] || { echo "hil: no USB/IP unit server built" >&2; exit 1; }
  # shellcheck disable=SC2086
  "$QUENROW_HIL_USBIP_UNIT" --listen "$UNIT_PORT" $UNIT --state-dir "$WORK/unit" \
    --expect-image "$WORK/expected.fw" > "$WORK/unit.log" 2>&1 &
  UNIT_PID=$!
  PIDS+=("$UNIT_PID")
  wait_for_port "$UNIT_PORT" "the USB/IP unit server"
fi

# A second unit: its own server, state folder and forwarded address (see init.sh).
UNIT2_PORT=""
UNIT2_PID=""
if [ -n "$UNIT2" ]; then
  [ -n "$UNIT" ] || { echo "hil: UNIT2 needs UNIT" >&2; exit 1; }
  UNIT2_PORT="$(free_port)"
  while [ "$UNIT2_PORT" = "$UNIT_PORT" ]; do UNIT2_PORT="$(free_port)"; done
  mkdir -p "$WORK/unit2"
  # shellcheck disable=SC2086
  "$QUENROW_HIL_USBIP_UNIT" --listen "$UNIT2_PORT" $UNIT2 --state-dir "$WORK/unit2" \
    --expect-image "$WORK/expected.fw" > "$WORK/unit2.log" 2>&1 &
  UNIT2_PID=$!
  PIDS+=("$UNIT2_PID")
  wait_for_port "$UNIT2_PORT" "the second USB/IP unit server"
fi

# --- what the guest is told: rig.env in the share, read by its init --------------------------------
# The share is also at its host path inside the host root, so that programs run there find their
# files under the same names as here.
{
  echo "HOST_ROOT=$HOST_ROOT"
  echo "HOST_SHARE=$(shell_word "$WORK/share")"
  echo "UNITS=$([ -n "$UNIT2" ] && echo 2 || echo 1)"
} > "$WORK/share/in/rig.env"
QEMU_HOST_ROOT=()
if [ "$HOST_ROOT" = yes ]; then
  # multidevs=remap: the host's root spans several file systems, whose inode numbers would collide.
  QEMU_HOST_ROOT=(-fsdev "local,id=hostroot,path=/,security_model=none,readonly=on,multidevs=remap"
                  -device virtio-9p-pci,fsdev=hostroot,mount_tag=hostroot)
fi

# --- Wine: a prefix made here, a copy of it per run in the share -----------------------------------
if [ "$WINE" = yes ]; then
  wine_started=$(date +%s)
  PREFIX_TEMPLATE="$(bash "$HERE/wine-prefix.sh" "$BUILD/hil/wine")"
  # Hard links: Wine writes the registry as new files (renamed over the old), nothing else it keeps.
  cp -al "$PREFIX_TEMPLATE" "$WORK/share/wine-prefix"
  for reg in "$WORK"/share/wine-prefix/*.reg; do
    rm "$reg"
    cp "$PREFIX_TEMPLATE/$(basename "$reg")" "$reg"
  done
  WINEDEBUG_CHANNELS="${QUENROW_HIL_WINEDEBUG:-$WINEDEBUG_CHANNELS}"
  {
    echo "WINE_PRODUCT=$(shell_word "$QUENROW_HIL_WINDOWS_PRODUCT")"
    echo "WINE_BOXES=$(shell_word "$QUENROW_HIL_WINE_BOXES")"
    echo "WINE_PREFIX=$(shell_word "$WORK/share/wine-prefix")"
    echo "WINEDEBUG_CHANNELS=$(shell_word "$WINEDEBUG_CHANNELS")"
  } >> "$WORK/share/in/rig.env"
  note "Wine prefix ready in $(( $(date +%s) - wine_started )) s (template $PREFIX_TEMPLATE)"
fi

# --- the guest ----------------------------------------------------------------------------------
cp "$SCENARIO_FILE" "$WORK/share/in/scenario.sh"
note "guest starts (accel $ACCEL, unit port $UNIT_PORT, https port $TLS_PORT)"
GUEST_STARTED=$(date +%s)
# The guest reaches only the forwarded addresses; each connection gets a relay of its own
# (guestfwd's tcp: form would carry every connection over one host connection). The relays set
# TCP_NODELAY ("nodelay"; ",," is a comma inside a qemu option): a request that reaches socat in
# two reads leaves it in two writes, and Nagle would hold the second until the server's ACK of
# the first, up to 40 ms when that ACK is delayed.
# virtio-rng feeds the guest's CRNG from the host, as a desktop's hardware would: without it the
# CRNG is ready only ~24 s after boot under TCG and the first TLS handshake waits for it.
FORWARDS="guestfwd=tcp:10.0.2.100:3240-cmd:socat STDIO TCP:127.0.0.1:$UNIT_PORT,,nodelay"
FORWARDS+=",guestfwd=tcp:10.0.2.101:443-cmd:socat STDIO TCP:127.0.0.1:$TLS_PORT,,nodelay"
if [ -n "$UNIT2_PORT" ]; then
  FORWARDS+=",guestfwd=tcp:10.0.2.103:3240-cmd:socat STDIO TCP:127.0.0.1:$UNIT2_PORT,,nodelay"
fi
if [ -n "$IMPOSTOR_PORT" ]; then
  # Its relay logs each connection, so that the host can tell the guest did reach it. qemu splits
  # the command into words as a shell would (quotes hold a path with spaces together).
  FORWARDS+=",guestfwd=tcp:10.0.2.102:443-cmd:socat -d -d -lf $(qemu_value "$(shell_word "$WORK/impostor-relay.log")") STDIO TCP:127.0.0.1:$IMPOSTOR_PORT,,nodelay"
fi
set +e
timeout --kill-after=5 "$TIME_LIMIT" qemu-system-x86_64 \
  -machine "pc,accel=$ACCEL" -m 1536 -smp 2 \
  -nodefaults -display none -no-reboot -monitor none \
  -serial "file:$WORK/console.log" \
  -kernel "$GUEST/vmlinuz" -initrd "$GUEST/initramfs.cpio" \
  -append "console=ttyS0 panic=-1 rdinit=/init" \
  -fsdev "local,id=hil,path=$(qemu_value "$WORK/share"),security_model=none" \
  -device virtio-9p-pci,fsdev=hil,mount_tag=hil \
  "${QEMU_HOST_ROOT[@]}" \
  -netdev "user,id=net0,restrict=on,$FORWARDS" \
  -device virtio-net-pci,netdev=net0 \
  -device virtio-rng-pci \
  > "$WORK/qemu.log" 2>&1
QEMU_STATUS=$?
set -e
GUEST_SECONDS=$(( $(date +%s) - GUEST_STARTED ))

# The units write their transcripts and flash on SIGTERM.
for pid in $UNIT_PID $UNIT2_PID; do
  kill -TERM "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
done
cleanup
trap - EXIT

# --- artefacts ----------------------------------------------------------------------------------
OUT="$WORK/share/out"
for xwd in "$OUT"/shots/*.xwd; do
  [ -e "$xwd" ] || continue
  xwdtopnm "$xwd" 2>/dev/null | pnmtopng > "$ART/shots/$(basename "$xwd" .xwd).png" 2>/dev/null || true
done
# A page to watch the run step by step.
{
  echo "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>hil $NAME</title></head><body>"
  echo "<h1>$NAME</h1><pre>$(sed 's/&/\&amp;/g; s/</\&lt;/g' "$OUT/steps.log" 2>/dev/null)</pre>"
  for png in "$ART"/shots/*.png; do
    [ -e "$png" ] || continue
    echo "<h3>$(basename "$png" .png)</h3><img src=\"shots/$(basename "$png")\">"
  done
  echo "</body></html>"
} > "$ART/index.html"
cp "$WORK/console.log" "$WORK/qemu.log" "$WORK/firmware-server.log" "$ART/" 2>/dev/null || true
cp "$WORK/impostor-server.log" "$WORK/impostor-relay.log" "$ART/" 2>/dev/null || true
cp "$OUT"/*.log "$ART/" 2>/dev/null || true
cp "$WORK"/unit/*.txt "$WORK/unit.log" "$ART/" 2>/dev/null || true
for f in "$WORK"/unit2/*.txt "$WORK/unit2.log"; do
  if [ -e "$f" ]; then cp "$f" "$ART/unit2-$(basename "$f" | sed 's/^unit2\.log$/unit.log/')"; fi
done

# The rig's pace, from the unit's transcript (host clock, 0.1 ms): a transfer is the time from one
# bulk URB's arrival to the next one's (the completion's way to the guest, libusb, the product, the
# next submit's way back: one USB/IP round trip), split into command-to-read (the product only
# submits the read) and reply-to-next-command (the product also handles the reply and builds the
# next block); an exchange is a command and its reply, from one command block to the next.
# Intervals touching a fault, a time-out or a restart (>= 500 ms) are left out. Written to
# timing.txt; empty when the scenario made no bulk transfers.
transfer_timing() {
  awk '
    function stats(name, v, n,   i, j, t, sum) {
      if (n == 0) return
      for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j >= 1 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
      for (i = 1; i <= n; i++) sum += v[i]
      printf "%s: %d, median %.1f ms, p90 %.1f ms, p99 %.1f ms, max %.1f ms, mean %.2f ms\n", name, n,
        v[int(n * 0.5) + 1], v[int(n * 0.9) + 1], v[int(n * 0.99) + 1], v[n], sum / n
    }
    / usb (out|in) unit / {
      clean = $0 !~ /unlinked|held back|never completes|lost|reply to #/
      if (clean && last != "" && $1 - last < 500) {
        tr[++nt] = $1 - last
        if (/ usb in /) oi[++noi] = $1 - last; else io[++nio] = $1 - last
      }
      if (/ usb out / && clean && lastOut != "" && insSinceOut == 1 && $1 - lastOut < 500) ex[++ne] = $1 - lastOut
      if (/ usb out /) { lastOut = clean ? $1 : ""; insSinceOut = 0 } else if (clean) insSinceOut++; else lastOut = ""
      last = clean ? $1 : ""
      next
    }
    { last = ""; lastOut = "" }
    END {
      stats("bulk transfers", tr, nt); stats("  command to read", oi, noi); stats("  reply to next command", io, nio)
      stats("command exchanges", ex, ne)
    }
  ' "$1"
}

# STATE_DIR: the unit whose state and transcript the checks below read (unit2 for the second).
STATE_DIR="$WORK/unit"
state_value() {
  sed -n "s/^$1=//p" "$STATE_DIR/state.txt" 2>/dev/null | tail -n 1
}

# Runs a check on the second unit: second_unit expect_image_installed
second_unit() {
  local saved="$STATE_DIR" status=0
  STATE_DIR="$WORK/unit2"
  echo "hil: the second unit (place 1-2):"
  "$@" || status=$?
  STATE_DIR="$saved"
  return "$status"
}

# Nothing but the model and version queries reached the unit: no restart request over MIDI, no
# bootloader block.
expect_untouched() {
  local restarts blocks
  restarts="$(grep -c "sysex to device unit 0 f0 00 3b 6c 1e 5b 62 f7" "$STATE_DIR/transcript.txt" 2>/dev/null || true)"
  blocks="$(grep -c " usb out unit " "$STATE_DIR/transcript.txt" 2>/dev/null || true)"
  if [ "${restarts:-0}" = 0 ] && [ "${blocks:-0}" = 0 ]; then echo "hil: the unit got no restart request and no bootloader block"
  else echo "hil: FAIL the unit got ${restarts:-0} restart requests and ${blocks:-0} bootloader blocks"; return 1; fi
}

FAILED=0
check() {
  if "$@"; then :; else FAILED=1; fi
}
expect_state() {
  local value; value="$(state_value "$1")"
  if [ "$value" = "$2" ]; then echo "hil: unit $1=$value"
  else echo "hil: FAIL unit $1 is \"$value\", expected \"$2\""; return 1; fi
}
expect_version_is_image() {
  local version expected
  version="$(state_value version)"; expected="$(state_value expectedVersion)"
  if [ -n "$expected" ] && [ "$version" = "$expected" ]; then echo "hil: unit version $version = image's"
  else echo "hil: FAIL unit version \"$version\", image's \"$expected\""; return 1; fi
}

# At least N version requests reached the unit over MIDI.
expect_version_requests() {
  local count
  count="$(grep -c "sysex to device unit 0 f0 00 3b 6c 09 36 7a f7" "$STATE_DIR/transcript.txt" 2>/dev/null || true)"
  if [ "${count:-0}" -ge "$1" ]; then echo "hil: the unit got $count version requests over MIDI"
  else echo "hil: FAIL the unit got ${count:-0} version requests over MIDI, expected $1 or more"; return 1; fi
}

expect_fault_fired() {
  if grep -q "FAULT unit 0 .*$1" "$STATE_DIR/transcript.txt" 2>/dev/null; then echo "hil: fault fired: $1"
  else echo "hil: FAIL no fault \"$1\" in the unit's transcript"; return 1; fi
}

# A reply the unit made for an earlier block names it ("reply to #N"); a read that directly follows
# a block (its transfer index one more) must get that block's reply.
expect_reads_in_step() {
  awk '
    $3 == "usb" && $4 == "out" { outs[substr($7, 2)] = 1 }
    $3 == "usb" && $4 == "in" && match($0, /reply to #[0-9]+/) {
      read = substr($7, 2); answered = substr($0, RSTART + 10, RLENGTH - 10)
      if ((read - 1) in outs && answered != read - 1) {
        bad++; print "hil: FAIL read #" read " right after block #" (read - 1) " got the reply to #" answered
      }
    }
    END { if (bad == 0) print "hil: every read right after a block got that block'"'"'s reply"; exit bad > 0 }
  ' "$STATE_DIR/transcript.txt"
}

# No "program page" block unless a CRC check sent after the page's last chunk was answered with a
# match and that answer reached the host before it. The transcript names the block a held-back or
# queued reply answers ("reply to #N"); any other reply answers the block before it.
expect_programs_verified() {
  awk '
    $3 == "usb" && $4 == "out" {
      n = substr($7, 2); lastOut = n
      if ($9 == "0x70") { verified = 0; checks = "" }
      if ($9 == "0x81") { verified = 0; checks = " "; pageSent = 1 }
      if ($9 == "0x30" && pageSent) checks = checks n " "
      if ($9 == "0x37") {
        programs++
        if (! verified) { bad++; print "hil: FAIL program block #" n " without its page'"'"'s own CRC verdict" }
      }
    }
    $3 == "usb" && $4 == "in" && $10 == "[000000c7]" {
      answered = lastOut
      if (match($0, /reply to #[0-9]+/)) answered = substr($0, RSTART + 10, RLENGTH - 10)
      if (index(checks, " " answered " ")) verified = 1
    }
    END {
      if (programs > 0) print "hil: " programs " program blocks, " (bad + 0) " without their own CRC verdict"
      exit bad > 0
    }
  ' "$STATE_DIR/transcript.txt"
}

# The whole image is in flash, the rest of the code range erased, the version record the image's.
expect_image_installed() {
  expect_state flashMatchesImage yes &&
  expect_state unusedCodePagesErased yes &&
  expect_version_is_image
}

RESULT="$(cat "$OUT/result" 2>/dev/null || echo "no result (guest did not finish: qemu status $QEMU_STATUS)")"
echo "hil: guest steps: $RESULT"
[ "$RESULT" = pass ] || FAILED=1
if [ -f "$WORK/unit/transcript.txt" ]; then
  check expect_programs_verified
fi
if [ -f "$WORK/unit2/transcript.txt" ]; then
  check second_unit expect_programs_verified
fi
if [ "$FAILED" = 0 ]; then
  check host_checks
fi

if [ "$FAILED" != 0 ]; then
  echo "---- steps ----"; cat "$OUT/steps.log" 2>/dev/null || true
  echo "---- console (last 60 lines) ----"; tail -n 60 "$WORK/console.log" 2>/dev/null || true
fi
if [ -f "$WORK/unit/state.txt" ]; then
  echo "hil: unit bulk transfers: $(state_value bulkTransfers)"
  transfer_timing "$WORK/unit/transcript.txt" > "$ART/timing.txt" 2>/dev/null || true
  sed 's/^/hil: /' "$ART/timing.txt"
fi
if [ -f "$WORK/unit2/state.txt" ]; then
  echo "hil: second unit bulk transfers: $(second_unit state_value bulkTransfers | tail -n 1)"
fi
note "guest ran ${GUEST_SECONDS} s; artefacts in $ART"
exit "$FAILED"
