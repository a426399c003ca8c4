#!/bin/sh
# PID 1 of the rig's guest (busybox sh). Brings up the real stack (modules, udev, network, X),
# starts the unchanged product (as root, or as the scenario's PRODUCT_USER; the Windows edition
# under Wine when the scenario says WINE=yes), runs the scenario's steps from the share and powers off.
# The share (9p, tag "hil") holds in/ (scenario.sh, ca.crt, rig.env) and receives out/ (logs,
# screenshots). A scenario with HOST_ROOT=yes also gets the host's root, read-only (9p, tag
# "hostroot"), at /host: see mount_host_root.
export PATH=/usr/bin:/usr/sbin
export HOME=/root

SHARE=/mnt/hil
USBIP_ADDRESS=10.0.2.100      # qemu guestfwd to the USB/IP unit server
USBIP2_ADDRESS=10.0.2.103     # ... to the second unit's server (scenarios with UNIT2)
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

# The host's root as a second system beside the guest's own, for programs the initramfs does not
# carry (Wine): chroot /host runs them with the guest's kernel interfaces and devices (/proc, /sys,
# /dev, /run), X socket folder, /etc/hosts and CA store bound in, and the share at its host path.
# /host is an overlay: the host's root (9p, read-only) below, a tmpfs of the guest's above, so that
# every host path reads as on the host (the checkout and its build may lie anywhere, /tmp and
# paths with spaces included) while what the programs write (Wine's server folder in /tmp, HOME)
# stays in the guest. No guest folder is bound over a host folder the programs need: only the
# kernel's and the X socket's. The 9p side is cached (cache=loose): nothing changes the host's
# files while a guest runs, and it lets the page cache read ahead. /etc/hosts and the CA store are
# bound files: change them in place, not with sed -i.
HOST_LAYERS=/mnt/host-layers
mount_host_root() {
  local d
  mkdir -p "$HOST_LAYERS" /host
  mount -t tmpfs host-changes "$HOST_LAYERS" &&
  mkdir -p "$HOST_LAYERS/host" "$HOST_LAYERS/upper" "$HOST_LAYERS/work" ||
    fail_boot "cannot make the host root's writable layer"
  mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,ro,cache=loose hostroot "$HOST_LAYERS/host" ||
    fail_boot "cannot mount the host's root"
  modprobe overlay || fail_boot "cannot load the overlay module"
  mount -t overlay -o "lowerdir=$HOST_LAYERS/host,upperdir=$HOST_LAYERS/upper,workdir=$HOST_LAYERS/work" \
    host-root /host || fail_boot "cannot lay the guest's layer over the host's root"
  for d in proc sys dev run; do
    mount -o rbind "/$d" "/host/$d" || fail_boot "cannot bind /$d into the host root"
  done
  # Xvfb makes its socket here later; the folder must be root's and sticky before it starts.
  mkdir -p /tmp/.X11-unix /host/tmp/.X11-unix && chmod 1777 /tmp/.X11-unix &&
  mount -o bind /tmp/.X11-unix /host/tmp/.X11-unix || fail_boot "cannot bind the X socket folder into the host root"
  # The share after the guest's folders, which would hide it where it lies below one of them; its
  # host path exists below the overlay.
  [ -d "/host$HOST_SHARE" ] || fail_boot "the host root has no $HOST_SHARE"
  mount -o bind "$SHARE" "/host$HOST_SHARE" || fail_boot "cannot bind the share to $HOST_SHARE"
  mount -o bind /etc/hosts /host/etc/hosts &&
  mount -o bind /etc/ssl/certs /host/etc/ssl/certs || fail_boot "cannot bind /etc/hosts and the CA store"
  mkdir -p /host/tmp/host-home
  log "host root at /host (overlay), share at $HOST_SHARE"
}

# Runs a program of the host's root; HOME in its /tmp, written in the guest's layer.
in_host_root() {
  chroot /host /usr/bin/env HOME=/tmp/host-home PATH=/usr/bin:/bin "$@"
}

# Runs a Windows program under the host's Wine in the run's prefix (made on the host, see wine-prefix.sh).
wine_run() {
  in_host_root WINEPREFIX="$WINE_PREFIX" WINEDEBUG="$WINEDEBUG_CHANNELS" WINEDLLOVERRIDES="mscoree,mshtml=" wine "$@"
}

# What the scenario sets: its steps, whom the product runs as (root unless it says) and what it
# changes in the guest before anything talks to the firmware server (guest_setup); then what the
# host says about this run (rig.env).
PRODUCT_USER=root
WINE=no
. /hil/steps.sh
. "$SHARE/in/scenario.sh"
. "$SHARE/in/rig.env"
[ "$HOST_ROOT" = yes ] && mount_host_root
guest_setup

# The first TLS handshake after boot is slow under TCG: make it before the product's first check.
quenrow-hil-tls-warmup "https://firmware.quenrow.com/?deviceid=16" || fail_boot "no HTTPS connection to the firmware server"
log "HTTPS to the firmware server works"

# The cable: keeps vhci's port attached, re-importing after every disconnect. Two units each keep
# a port of their own (0 and 1 of the high-speed hub: places 1-1 and 1-2), as two cables stay in
# their sockets while their units restart.
if [ "${UNITS:-1}" = 2 ]; then
  quenrow-hil-attach "$USBIP_ADDRESS" 3240 1-1 0 > "$OUT/attach.log" 2>&1 &
  quenrow-hil-attach "$USBIP2_ADDRESS" 3240 1-1 1 > "$OUT/attach2.log" 2>&1 &
else
  quenrow-hil-attach "$USBIP_ADDRESS" 3240 1-1 > "$OUT/attach.log" 2>&1 &
fi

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

# What the scenario waits for before the product starts (the Windows edition under Wine lists MIDI
# ports once, when it starts).
before_product

PRODUCT="/opt/quenrow/Quenrow Firmware Update"
if [ "$WINE" = yes ]; then
  [ "$PRODUCT_USER" = root ] || fail_boot "the Windows edition runs as root only in the rig"
  # Wine itself first (wineserver, the session's services, explorer with the desktop's display
  # driver): the box reader says "watching" only once the desktop is ready, and then reads the
  # product's boxes for the steps. Timed apart from the product's own start.
  wine_started="$(now)"
  wine_run "$WINE_BOXES" watch > "$OUT/boxes.log" 2> "$OUT/box-reader.log" &
  tries=0
  until grep -q '^watching' "$OUT/boxes.log" 2>/dev/null; do
    tries=$((tries + 1))
    [ "$tries" -lt 3000 ] || fail_boot "Wine did not start the box reader within 600 s"
    sleep 0.2
  done
  log "Wine up: the box reader runs $(awk -v a="$wine_started" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }') s after it was started"
  cd /root
  wine_run "$WINE_PRODUCT" > "$OUT/product.log" 2>&1 &
elif [ "$PRODUCT_USER" = root ]; then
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
