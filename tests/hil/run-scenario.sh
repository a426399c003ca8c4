#!/usr/bin/env bash
# Runs one scenario of the hardware-in-the-loop rig: the unchanged product in a qemu guest on
# Debian's kernel, a virtual unit served over USB/IP from this host, the firmware server behind
# HTTPS with a throw-away CA. Passes when the guest's steps all went through and the unit ends
# as the scenario says. Artefacts (PNG screenshots, console log, unit transcript) land in
# BUILD/artefacts/hil/NAME.
#
# usage: run-scenario.sh SCENARIO.sh
# environment (set by ctest): QUENROW_HIL_BUILD (build dir), QUENROW_HIL_PRODUCT, QUENROW_HIL_ATTACH,
#   QUENROW_HIL_TLS_WARMUP, QUENROW_HIL_FIRMWARE_SERVER, QUENROW_HIL_USBIP_UNIT;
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
TIME_LIMIT=300
host_checks() { :; }
# shellcheck source=/dev/null
. "$SCENARIO_FILE"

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

wait_for_file() {
  local file="$1" what="$2" tries=0
  until [ -s "$file" ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || { echo "hil: $what did not start" >&2; exit 1; }
    sleep 0.1
  done
}

wait_for_port() {
  local port="$1" what="$2" tries=0
  until ss -Hltn "sport = :$port" | grep -q .; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || { echo "hil: $what is not listening on $port" >&2; exit 1; }
    sleep 0.1
  done
}

# --- the guest image (cached) -------------------------------------------------------------
bash "$HERE/build-guest.sh" "$GUEST" "$QUENROW_HIL_PRODUCT" "$QUENROW_HIL_ATTACH" "$QUENROW_HIL_TLS_WARMUP"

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

# --- the virtual unit ------------------------------------------------------------------------
UNIT_PORT="$(free_port)"
UNIT_PID=""
if [ -n "$UNIT" ]; then
  [ -x "${QUENROW_HIL_USBIP_UNIT:-}" ] || { echo "hil: no USB/IP unit server built" >&2; exit 1; }
  # shellcheck disable=SC2086
  "$QUENROW_HIL_USBIP_UNIT" --listen "$UNIT_PORT" $UNIT --state-dir "$WORK/unit" \
    --expect-image "$WORK/expected.fw" > "$WORK/unit.log" 2>&1 &
  UNIT_PID=$!
  PIDS+=($UNIT_PID)
  wait_for_port "$UNIT_PORT" "the USB/IP unit server"
fi

# --- the guest ----------------------------------------------------------------------------------
cp "$SCENARIO_FILE" "$WORK/share/in/scenario.sh"
note "guest starts (accel $ACCEL, unit port $UNIT_PORT, https port $TLS_PORT)"
GUEST_STARTED=$(date +%s)
set +e
# The guest reaches only the two forwarded addresses; each connection gets a relay of its own
# (guestfwd's tcp: form would carry every connection over one host connection).
# virtio-rng feeds the guest's CRNG from the host, as a desktop's hardware would: without it the
# CRNG is ready only ~24 s after boot under TCG and the first TLS handshake waits for it.
timeout --kill-after=5 "$TIME_LIMIT" qemu-system-x86_64 \
  -machine "pc,accel=$ACCEL" -m 1536 -smp 2 \
  -nodefaults -display none -no-reboot -monitor none \
  -serial "file:$WORK/console.log" \
  -kernel "$GUEST/vmlinuz" -initrd "$GUEST/initramfs.cpio" \
  -append "console=ttyS0 panic=-1 rdinit=/init" \
  -fsdev "local,id=hil,path=$WORK/share,security_model=none" \
  -device virtio-9p-pci,fsdev=hil,mount_tag=hil \
  -netdev "user,id=net0,restrict=on,guestfwd=tcp:10.0.2.100:3240-cmd:socat STDIO TCP:127.0.0.1:$UNIT_PORT,guestfwd=tcp:10.0.2.101:443-cmd:socat STDIO TCP:127.0.0.1:$TLS_PORT" \
  -device virtio-net-pci,netdev=net0 \
  -device virtio-rng-pci \
  > "$WORK/qemu.log" 2>&1
QEMU_STATUS=$?
set -e
GUEST_SECONDS=$(( $(date +%s) - GUEST_STARTED ))

# The unit writes its transcript and flash on SIGTERM.
if [ -n "$UNIT_PID" ]; then
  kill -TERM "$UNIT_PID" 2>/dev/null || true
  wait "$UNIT_PID" 2>/dev/null || true
fi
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
cp "$OUT"/*.log "$ART/" 2>/dev/null || true
cp "$WORK"/unit/*.txt "$WORK/unit.log" "$ART/" 2>/dev/null || true

state_value() {
  sed -n "s/^$1=//p" "$WORK/unit/state.txt" 2>/dev/null | tail -n 1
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

# The whole image is in flash, the rest of the code range erased, the version record the image's.
expect_image_installed() {
  expect_state flashMatchesImage yes &&
  expect_state unusedCodePagesErased yes &&
  expect_version_is_image
}

RESULT="$(cat "$OUT/result" 2>/dev/null || echo "no result (guest did not finish: qemu status $QEMU_STATUS)")"
echo "hil: guest steps: $RESULT"
[ "$RESULT" = pass ] || FAILED=1
if [ "$FAILED" = 0 ]; then
  check host_checks
fi

if [ "$FAILED" != 0 ]; then
  echo "---- steps ----"; cat "$OUT/steps.log" 2>/dev/null || true
  echo "---- console (last 60 lines) ----"; tail -n 60 "$WORK/console.log" 2>/dev/null || true
fi
[ -f "$WORK/unit/state.txt" ] && echo "hil: unit bulk transfers: $(state_value bulkTransfers)"
note "guest ran ${GUEST_SECONDS} s; artefacts in $ART"
exit "$FAILED"
