#!/bin/sh
# PID 1 of the rig's guest (busybox sh). Brings up the real stack (modules, udev, network, X),
# starts the unchanged product (as root, or as the scenario's PRODUCT_USER), runs the scenario's
# steps from the share and powers off.
# The share (9p, tag "hil") holds in/ (scenario.sh, ca.crt) and receives out/ (logs, screenshots).
export PATH=/usr/bin:/usr/sbin
export HOME=/root

SHARE=/mnt/hil
USBIP_ADDRESS=10.0.2.100      # qemu guestfwd to the USB/IP unit server
FIRMWARE_ADDRESS=10.0.2.101   # qemu guestfwd to the firmware server (HTTPS)

log() { echo "[$(cut -d' ' -f1 /proc/uptime)] init: $*"; }

halt_now() {
  sync
  poweroff -f
  sleep 30
}

mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmp /tmp
mount -t tmpfs run /run
chmod 1777 /tmp

modprobe -a virtio_pci virtio-rng 9pnet_virtio 9p virtio_net || { log "cannot load virtio modules"; halt_now; }
if ! mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 hil "$SHARE"; then
  log "cannot mount the share"
  halt_now
fi
OUT="$SHARE/out"
mkdir -p "$OUT/shots"

fail_boot() {
  log "FAIL: $*"
  echo "fail: $*" > "$OUT/result"
  halt_now
}

# USB over IP, USB-MIDI and the ALSA sequencer with its rawmidi client.
modprobe -a usbcore vhci-hcd snd-usb-audio snd-seq snd-seq-midi || fail_boot "cannot load the USB and sound modules"
log "modules: $(cut -d' ' -f1 /proc/modules | tr '\n' ' ')"

# udev: libusb learns of every newly enumerated device from its events.
/usr/lib/systemd/systemd-udevd --daemon || fail_boot "systemd-udevd did not start"
udevadm trigger --action=add
udevadm settle --timeout=20
log "udev settled"

# User-mode networking: only the two forwarded addresses lead anywhere.
ip link set lo up
ip link set eth0 up
ip addr add 10.0.2.15/24 dev eth0
ip route add default via 10.0.2.2
printf '127.0.0.1 localhost\n%s firmware.quenrow.com\n' "$FIRMWARE_ADDRESS" > /etc/hosts
cp "$SHARE/in/ca.crt" /etc/ssl/certs/ca-certificates.crt || fail_boot "no test CA in the share"

# What the scenario sets: its steps, whom the product runs as (root unless it says) and what it
# changes in the guest before anything talks to the firmware server (guest_setup).
PRODUCT_USER=root
. /hil/steps.sh
. "$SHARE/in/scenario.sh"
guest_setup

# The first TLS handshake after boot is slow under TCG: make it before the product's first check.
quenrow-hil-tls-warmup "https://firmware.quenrow.com/?deviceid=16" || fail_boot "no HTTPS connection to the firmware server"
log "HTTPS to the firmware server works"

# The cable: keeps vhci's port attached, re-importing after every disconnect.
quenrow-hil-attach "$USBIP_ADDRESS" 3240 1-1 > "$OUT/attach.log" 2>&1 &

# A scenario without a desktop (DESKTOP=no) runs its programs itself: no X server, no window.
if [ "${DESKTOP:-yes}" = no ]; then
  log "no X server, no window: the scenario's steps start what they need"
  if steps; then
    pass
  fi
  halt_now
fi

# Another user's product must reach the display too (local connections only: -nolisten tcp).
X_ACCESS=""
[ "$PRODUCT_USER" = root ] || X_ACCESS=-ac
Xvfb :0 -screen 0 640x400x24 -nolisten tcp $X_ACCESS > "$OUT/xvfb.log" 2>&1 &
export DISPLAY=:0
tries=0
until xdotool getdisplaygeometry > /dev/null 2>&1; do
  tries=$((tries + 1))
  [ "$tries" -lt 300 ] || fail_boot "Xvfb did not start"
  sleep 0.1
done
log "X server up"

PRODUCT="/opt/quenrow/Quenrow Firmware Update"
if [ "$PRODUCT_USER" = root ]; then
  cd /root
  "$PRODUCT" > "$OUT/product.log" 2>&1 &
else
  # An ordinary desktop user: su sets HOME, USER and the groups from /etc/passwd and /etc/group
  # and keeps DISPLAY; exec, so that PRODUCT_PID is the product's own.
  cd /
  chown -R "$PRODUCT_USER:$PRODUCT_USER" "/home/$PRODUCT_USER"
  su "$PRODUCT_USER" -c "cd; exec \"$PRODUCT\"" > "$OUT/product.log" 2>&1 &
fi
PRODUCT_PID=$!
log "product started as $PRODUCT_USER (pid $PRODUCT_PID)"

if steps; then
  pass
fi
halt_now
