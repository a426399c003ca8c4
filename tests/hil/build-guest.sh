#!/usr/bin/env bash
# Builds the guest of the hardware-in-the-loop rig from installed Debian packages:
#   OUT/vmlinuz          Debian 12's own kernel (linux-image-amd64, fetched with apt-get download)
#   OUT/initramfs.cpio   busybox, the kernel modules the rig needs (resolved through modules.dep),
#                        the product binary (and the product's other programs given after the
#                        helpers, in /opt/quenrow too) with its shared-library closure, Xvfb, xdotool, xwd,
#                        systemd-udevd with its rules, ALSA's configuration, fonts, tinyproxy,
#                        iproute2's ip, and our helpers.
# Nothing is installed on the host: the kernel package is unpacked below OUT/cache.
# Rebuilt only when one of its inputs changed.
#
# usage: build-guest.sh OUT PRODUCT ATTACH TLS_WARMUP [PROGRAM...]
set -euo pipefail

OUT="$1"; PRODUCT="$2"; ATTACH="$3"; WARMUP="$4"
shift 4
PROGRAMS=("$@")
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
CACHE="$OUT/cache"
mkdir -p "$OUT" "$CACHE"

# --- kernel: the image linux-image-amd64 depends on, unpacked into the cache -----------------
KPKG="$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ { print $2; exit }')"
[ -n "$KPKG" ] || { echo "build-guest: cannot resolve linux-image-amd64 (run apt-get update)" >&2; exit 1; }
KVER="${KPKG#linux-image-}"
KROOT="$CACHE/$KPKG"
if [ ! -f "$KROOT/boot/vmlinuz-$KVER" ]; then
  echo "build-guest: fetching $KPKG"
  rm -rf "$KROOT" "$CACHE"/*.deb
  (cd "$CACHE" && apt-get download "$KPKG" 2>&1 | grep -v "^W: Download is performed unsandboxed" || true)
  deb="$(ls "$CACHE"/"$KPKG"_*.deb)"
  dpkg-deb -x "$deb" "$KROOT.tmp"
  depmod -b "$KROOT.tmp" "$KVER"
  mv "$KROOT.tmp" "$KROOT"
  rm -f "$deb"
fi
cp -f "$KROOT/boot/vmlinuz-$KVER" "$OUT/vmlinuz"

# --- cache key: every input of the image ---------------------------------------------------
KEY="$( (echo "$KPKG"; sha256sum "$PRODUCT" "$ATTACH" "$WARMUP" ${PROGRAMS[@]+"${PROGRAMS[@]}"} "$HERE/build-guest.sh" "$HERE/guest/init.sh" "$HERE/guest/steps.sh") | sha256sum | cut -d' ' -f1)"
if [ -f "$OUT/initramfs.cpio" ] && [ "$(cat "$OUT/initramfs.key" 2>/dev/null)" = "$KEY" ]; then
  exit 0
fi
echo "build-guest: building initramfs"

ROOT="$OUT/root"
rm -rf "$ROOT"
mkdir -p "$ROOT"/{usr/bin,usr/sbin,usr/lib,usr/lib64,usr/share,etc,proc,sys,dev,tmp,run,root,mnt/hil,var/lib/xkb,opt/quenrow,hil}
# Debian 12 is merged-/usr: keep the same layout so that ldd's paths and the udev rules' paths hold.
ln -s usr/bin "$ROOT/bin"; ln -s usr/sbin "$ROOT/sbin"; ln -s usr/lib "$ROOT/lib"; ln -s usr/lib64 "$ROOT/lib64"

# Copies files to the same path inside the image, following symlinks.
copy_file() {
  local f
  for f in "$@"; do
    [ -e "$ROOT$f" ] && continue
    mkdir -p "$ROOT$(dirname "$f")"
    cp -L "$f" "$ROOT$f"
  done
}

# Copies a program (or library) with every shared library ldd finds for it.
copy_with_libs() {
  local f lib
  for f in "$@"; do
    copy_file "$f"
    for lib in $(ldd "$f" 2>/dev/null | awk '/=> \// { print $3 } /^\t\/lib/ { print $1 }'); do
      copy_file "$lib"
    done
  done
}

# busybox: every applet as a symlink.
copy_file /bin/busybox
for applet in $(/bin/busybox --list); do
  [ -e "$ROOT/usr/bin/$applet" ] || ln -s busybox "$ROOT/usr/bin/$applet"
done

# Kernel modules with their dependencies, then a modules.dep / modules.alias of just these.
MODULES=(vhci-hcd usbip-core usbcore snd-usb-audio snd-usbmidi-lib snd-rawmidi snd-seq snd-seq-midi
         snd-seq-midi-event 9p 9pnet_virtio virtio_pci virtio_net virtio-rng overlay)
for m in "${MODULES[@]}"; do
  # "insmod PATH [OPTIONS]": PATH may hold spaces (the checkout's folder), the options never do.
  modprobe -d "$KROOT" -S "$KVER" --show-depends "$m" | sed -n 's/^insmod \(.*\.ko\(\.[a-z]*\)\?\)\( .*\)\?$/\1/p'
done | sort -u | while read -r ko; do
  rel="${ko#"$KROOT"}"
  mkdir -p "$ROOT/usr$(dirname "$rel")"
  cp "$ko" "$ROOT/usr$rel"
done
cp "$KROOT/lib/modules/$KVER"/modules.{order,builtin,builtin.modinfo} "$ROOT/usr/lib/modules/$KVER/"
depmod -b "$ROOT" "$KVER"

# The product, unchanged, with its closure (libcurl-gnutls and its TLS chain among it) and the
# libraries JUCE opens with dlopen.
cp "$PRODUCT" "$ROOT/opt/quenrow/"
copy_with_libs "$PRODUCT"
for program in ${PROGRAMS[@]+"${PROGRAMS[@]}"}; do
  cp "$program" "$ROOT/opt/quenrow/"
  copy_with_libs "$program"
done
for lib in libX11.so.6 libXext.so.6 libXcursor.so.1 libXinerama.so.1 libXrender.so.1 libXrandr.so.2; do
  copy_with_libs "/usr/lib/x86_64-linux-gnu/$lib"
done

# X: Xvfb and the keyboard compiler it runs, xdotool to drive the window, xwd for screenshots.
copy_with_libs /usr/bin/Xvfb /usr/bin/xkbcomp /usr/bin/xdotool /usr/bin/xwd
cp -rL /usr/share/X11 "$ROOT/usr/share/"
mkdir -p "$ROOT/usr/share/fonts/truetype"
cp -rL /usr/share/fonts/truetype/dejavu "$ROOT/usr/share/fonts/truetype/"
cp -rL /etc/fonts "$ROOT/etc/"

# udev: libusb hears of new devices only through its events.
copy_with_libs /usr/bin/udevadm
mkdir -p "$ROOT/usr/lib/systemd" "$ROOT/usr/lib/udev" "$ROOT/etc/udev"
ln -s ../../bin/udevadm "$ROOT/usr/lib/systemd/systemd-udevd"
cp -r /usr/lib/udev/rules.d "$ROOT/usr/lib/udev/"
[ -f /etc/udev/udev.conf ] && cp /etc/udev/udev.conf "$ROOT/etc/udev/"

# A CONNECT proxy for the proxy scenario (tinyproxy, with its error pages), and iproute2's ip, whose
# policy rules (uidrange) busybox's ip lacks: they keep root's direct route to the firmware server shut.
copy_with_libs /usr/bin/tinyproxy /usr/sbin/ip
cp -rL /usr/share/tinyproxy "$ROOT/usr/share/"

# ALSA's configuration (alsa-lib reads it before opening the sequencer).
cp -rL /usr/share/alsa "$ROOT/usr/share/"

# Our helpers: the vhci attach loop (static) and the TLS warm-up with the product's libcurl.
cp "$ATTACH" "$ROOT/usr/bin/quenrow-hil-attach"
copy_with_libs "$WARMUP"
cp "$WARMUP" "$ROOT/usr/bin/quenrow-hil-tls-warmup"
cp "$HERE/guest/init.sh" "$ROOT/init"
cp "$HERE/guest/steps.sh" "$ROOT/hil/steps.sh"
chmod 755 "$ROOT/init"

# Name service: root and one ordinary user (a desktop user: in group audio, like a seat's owner,
# but no udev rule of ours, so usbfs nodes stay root's 0664), host names from /etc/hosts.
cat > "$ROOT/etc/passwd" <<'PASSWD'
root:x:0:0:root:/root:/bin/sh
quenrow:x:1000:1000:Quenrow rig user:/home/quenrow:/bin/sh
nobody:x:65534:65534:nobody:/nonexistent:/bin/false
PASSWD
cat > "$ROOT/etc/group" <<'GROUP'
root:x:0:
audio:x:29:quenrow
quenrow:x:1000:
nogroup:x:65534:
GROUP
mkdir -p "$ROOT/home/quenrow"
echo "hosts: files" > "$ROOT/etc/nsswitch.conf"
mkdir -p "$ROOT/etc/ssl/certs"

# Uncompressed: under TCG the kernel would spend seconds inflating it.
(cd "$ROOT" && find . | /bin/busybox cpio -o -H newc 2>/dev/null) > "$OUT/initramfs.cpio.tmp"
mv "$OUT/initramfs.cpio.tmp" "$OUT/initramfs.cpio"
echo "$KEY" > "$OUT/initramfs.key"
rm -rf "$ROOT"
echo "build-guest: $(du -m "$OUT/initramfs.cpio" | cut -f1) MB initramfs for kernel $KVER"
