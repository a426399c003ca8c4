#!/usr/bin/env bash
# Builds the libraries of the Windows edition from Debian's own source packages, cross-compiled
# for x86_64-w64-mingw32 (posix threads), static, into a cached prefix outside the clone, and
# prints that prefix on its last line. The prefix is named after this script and the source
# versions, so a changed script or a new Debian version builds afresh; a finished prefix is
# reused as it is. Nothing is downloaded but Debian's source packages (apt-get source).
#
#   libusb-1.0     the bootloader link (WinUSB backend)
#   curl           the network client: Schannel (the system's TLS and certificate store), https
#   libpng1.6, libjpeg-turbo   JUCE's image loaders (Debian's JUCE takes them from the system)
#   nettle         SHA-256 of the firmware file, as on Linux
#   openssl        the loopback test server's HTTPS and the throw-away CA (tests only)
#   cpp-httplib    the loopback test server, header-only as its upstream ships it
#   googletest     from /usr/src/googletest (Debian's googletest package)
# zlib is Debian's libz-mingw-w64-dev.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
HOST=x86_64-w64-mingw32
JOBS="${QUENROW_JOBS:-2}"
TOOLCHAIN="$ROOT/cmake/toolchains/x86_64-w64-mingw32.cmake"
SOURCE_PACKAGES=(libusb-1.0 curl libpng1.6 libjpeg-turbo nettle openssl cpp-httplib)

log() { echo "[windows-deps] $*" >&2; }

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# apt-get source needs a deb-src entry for the archive the machine installs from. Missing ones
# are added for every entry of this release (its suites "<codename>", "<codename>-updates", ...).
ensure_deb_src() {
  if apt-get source --print-uris -qq "${SOURCE_PACKAGES[0]}" >/dev/null 2>&1; then
    return
  fi
  local codename
  codename="$(. /etc/os-release && echo "$VERSION_CODENAME")"
  local added
  added="$(mktemp)"
  # One-line format (/etc/apt/sources.list and *.list).
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    awk -v c="$codename" '
      $1 == "deb" {
        rest = $0; sub(/^deb[ \t]+/, "", rest); options = ""
        if (rest ~ /^\[/) { options = substr(rest, 1, index(rest, "]")) " "; rest = substr(rest, index(rest, "]") + 1) }
        split(rest, field, " ")
        if (field[2] == c || index(field[2], c "-") == 1) print "deb-src " options rest
      }' "$file" >>"$added" || true
  done
  if [ -s "$added" ]; then
    $SUDO cp "$added" /etc/apt/sources.list.d/quenrow-deb-src.list
  fi
  # deb822 format (*.sources): copy each stanza of this release with Types: deb-src.
  : >"$added"
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    [ "$(basename "$file")" = quenrow-deb-src.sources ] && continue
    awk -v c="$codename" '
      function flush() {
        if (stanza != "" && isdeb && ours) { sub(/Types:[^\n]*/, "Types: deb-src", stanza); printf "%s\n", stanza }
        stanza = ""; isdeb = 0; ours = 0
      }
      /^[[:space:]]*$/ { flush(); next }
      /^#/ { next }
      {
        stanza = stanza $0 "\n"
        if ($1 == "Types:") for (i = 2; i <= NF; i++) if ($i == "deb") isdeb = 1
        if ($1 == "Suites:") for (i = 2; i <= NF; i++) if ($i == c || index($i, c "-") == 1) ours = 1
      }
      END { flush() }' "$file" >>"$added"
  done
  if [ -s "$added" ]; then
    $SUDO cp "$added" /etc/apt/sources.list.d/quenrow-deb-src.sources
  fi
  rm -f "$added"
  log "added deb-src entries; apt-get update"
  $SUDO apt-get update -qq
  apt-get source --print-uris -qq "${SOURCE_PACKAGES[0]}" >/dev/null
}

# Every version of a source package the archive lists, newest first.
source_versions() {
  apt-cache showsrc "$1" 2>/dev/null \
    | awk -v p="$1" '/^Package:/ { pkg = $2 } /^Version:/ && pkg == p { print $2 }' \
    | sort -u | sort -r -V
}

ensure_deb_src

key_input="$(cat "${BASH_SOURCE[0]}" "$TOOLCHAIN")"
for pkg in "${SOURCE_PACKAGES[@]}"; do
  versions="$(source_versions "$pkg" | tr '\n' ' ')"
  [ -n "$versions" ] || { log "no source package $pkg in the archive's lists"; exit 1; }
  key_input+=$'\n'"$pkg=$versions"
done
key_input+=$'\n'"googletest=$(dpkg-query -W -f='${Version}' googletest)"
key_input+=$'\n'"zlib=$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)"
key_input+=$'\n'"gcc=$($HOST-gcc-posix -dumpfullversion)"
KEY="$(printf '%s' "$key_input" | sha256sum | cut -c1-16)"

CACHE="${XDG_CACHE_HOME:-$HOME/.cache}/quenrow"
PREFIX="$CACHE/mingw64-$KEY"

if [ -f "$PREFIX/.complete" ]; then
  log "cached: $PREFIX"
  echo "$PREFIX"
  exit 0
fi

WORK="$CACHE/work-$KEY"
mkdir -p "$PREFIX/lib/pkgconfig" "$PREFIX/include" "$PREFIX/.built" "$WORK"

export CC="$HOST-gcc-posix" CXX="$HOST-g++-posix" AR="$HOST-ar" RANLIB="$HOST-ranlib" \
       RC="$HOST-windres" WINDRES="$HOST-windres" STRIP="$HOST-strip"
export CFLAGS="-O2" CPPFLAGS="-I$PREFIX/include" LDFLAGS="-L$PREFIX/lib"
# Only the prefix's own .pc files; the machine's Linux ones must never leak in.
export PKG_CONFIG_LIBDIR="$PREFIX/lib/pkgconfig" PKG_CONFIG_PATH=""
CONFIGURE_COMMON=(--host="$HOST" --prefix="$PREFIX" --enable-static --disable-shared)
CMAKE_COMMON=(-G Ninja -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release
              -DCMAKE_INSTALL_PREFIX="$PREFIX" -DQUENROW_WINDOWS_DEPS="$PREFIX"
              -DCMAKE_C_COMPILER_LAUNCHER= -DCMAKE_CXX_COMPILER_LAUNCHER=)

# Unpacks a source package into $WORK and prints its folder: the newest version that the
# archive serves (a mirror may list a security update whose files it no longer has).
fetch() {
  local pkg="$1" dir="$WORK/src-$1" version
  for version in $(source_versions "$pkg"); do
    rm -rf "$dir" && mkdir -p "$dir"
    if (cd "$dir" && apt-get source -qq "$pkg=$version" >&2); then
      echo "$pkg $version" >>"$PREFIX/.built/sources"
      find "$dir" -mindepth 1 -maxdepth 1 -type d | head -n1
      return 0
    fi
    log "$pkg $version could not be fetched; trying an older version"
  done
  return 1
}

# Runs build_<name> once; a stamp keeps a finished library across an interrupted run.
build() {
  local name="$1"
  if [ -f "$PREFIX/.built/$name" ]; then return; fi
  local start=$SECONDS
  log "building $name"
  # In a subshell of its own, so that set -e holds inside (it would not on the left of ||).
  local status=0
  set +e
  (set -e; "build_$name") >"$WORK/$name.log" 2>&1
  status=$?
  set -e
  if [ $status -ne 0 ]; then
    log "$name failed; see $WORK/$name.log"
    tail -n 30 "$WORK/$name.log" >&2
    exit 1
  fi
  log "$name: $((SECONDS - start)) s"
  touch "$PREFIX/.built/$name"
}

build_libusb() {
  local src; src="$(fetch libusb-1.0)" || return 1
  cd "$src"
  ./configure "${CONFIGURE_COMMON[@]}" --disable-examples-build --disable-tests-build
  make -j"$JOBS" -C libusb
  make -C libusb install
  make install-pkgconfigDATA
}

build_zlib_pc() {
  # libz-mingw-w64-dev ships the library without a .pc file; curl and libpng find it by this one.
  cat >"$PREFIX/lib/pkgconfig/zlib.pc" <<EOF
prefix=/usr/$HOST
Name: zlib
Description: zlib compression library (libz-mingw-w64-dev)
Version: $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev | sed 's/[+-].*//')
Libs: -L\${prefix}/lib -l:libz.a
Cflags: -I\${prefix}/include
EOF
}

build_curl() {
  local src; src="$(fetch curl)" || return 1
  cd "$src"
  # https only, on Schannel; no other protocol, TLS library or optional dependency.
  ./configure "${CONFIGURE_COMMON[@]}" --with-schannel --with-zlib \
      --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
      --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smtp --disable-gopher \
      --disable-smb --disable-mqtt --disable-manual --disable-docs --disable-alt-svc --disable-hsts \
      --without-brotli --without-zstd --without-libidn2 --without-libpsl --without-nghttp2 \
      --without-librtmp --without-libssh2 --without-ngtcp2 --without-nghttp3 --without-quiche \
      --without-libgsasl
  make -j"$JOBS" -C lib
  make -C lib install
  make -C include install
  make install-pkgconfigDATA
}

build_libpng() {
  local src; src="$(fetch libpng1.6)" || return 1
  cd "$src"
  ./configure "${CONFIGURE_COMMON[@]}"
  # The library alone: no tools, tests or manual pages.
  make -j"$JOBS" libpng16.la
  make install-libLTLIBRARIES install-pkgincludeHEADERS install-nodist_pkgincludeHEADERS install-pkgconfigDATA
  # The unversioned names (png.h, libpng.pc, libpng.a) as upstream's full install links them.
  ln -sf libpng16/png.h libpng16/pngconf.h libpng16/pnglibconf.h "$PREFIX/include/"
  ln -sf libpng16.a "$PREFIX/lib/libpng.a"
  ln -sf libpng16.pc "$PREFIX/lib/pkgconfig/libpng.pc"
}

build_libjpeg() {
  local src; src="$(fetch libjpeg-turbo)" || return 1
  cmake -S "$src" -B "$WORK/libjpeg-build" "${CMAKE_COMMON[@]}" \
      -DENABLE_SHARED=OFF -DENABLE_STATIC=ON -DWITH_TURBOJPEG=OFF -DWITH_SIMD=OFF -DWITH_JAVA=OFF
  ninja -C "$WORK/libjpeg-build" -j"$JOBS" jpeg-static
  # Library, public headers and .pc file only (no tools, no docs).
  cp "$WORK/libjpeg-build/libjpeg.a" "$PREFIX/lib/"
  cp "$src/jpeglib.h" "$src/jmorecfg.h" "$src/jerror.h" "$WORK/libjpeg-build/jconfig.h" "$PREFIX/include/"
  # JUCE defines JPEG_INTERNALS, so jpeglib.h includes jpegint.h: Debian's package installs it, upstream does not.
  cp "$src/jpegint.h" "$PREFIX/include/"
  cp "$WORK/libjpeg-build/pkgscripts/libjpeg.pc" "$PREFIX/lib/pkgconfig/"
  # jconfig.h leaves out its boolean typedef once rpcndr.h was read (windows.h), but JUCE includes
  # jpeglib.h inside a namespace after windows.h and names that namespace's boolean: always define it.
  sed -i 's/^#ifndef __RPCNDR_H__.*$/#if 1 \/* quenrow: always, see build-windows-deps.sh *\//' "$PREFIX/include/jconfig.h"
  grep -q 'typedef unsigned char boolean' "$PREFIX/include/jconfig.h"
}

build_nettle() {
  local src; src="$(fetch nettle)" || return 1
  cd "$src"
  # SHA-256 only needs libnettle: no public-key part (no GMP), no documentation; fat selects
  # the SHA-extension code at run time, as Debian's build does.
  ./configure "${CONFIGURE_COMMON[@]}" --disable-public-key --disable-documentation \
      --disable-openssl --enable-fat --disable-gcov
  make -j"$JOBS" libnettle.a
  # By hand: "make install" would run autoheader, as Debian's patches leave configure.ac newer.
  make install-headers
  cp libnettle.a "$PREFIX/lib/"
  cp nettle.pc "$PREFIX/lib/pkgconfig/"
}

build_openssl() {
  local src; src="$(fetch openssl)" || return 1
  cd "$src"
  # Libraries only, for the test server and test CA.
  ./Configure mingw64 --prefix="$PREFIX" --libdir=lib no-shared no-tests no-ui-console \
      CC="$CC" AR="$AR" RANLIB="$RANLIB" RC="$RC"
  make -j"$JOBS" build_libs
  make install_dev
}

build_httplib() {
  local src; src="$(fetch cpp-httplib)" || return 1
  # Debian splits the header into a shared library; Windows builds use upstream's single header.
  cp "$src/httplib.h" "$PREFIX/include/httplib.h"
  grep -q 'inline' "$PREFIX/include/httplib.h"
  # Found by pkg-config under Debian's name, with Debian's defines (less Brotli).
  cat >"$PREFIX/lib/pkgconfig/cpp-httplib.pc" <<EOF2
prefix=$PREFIX
Name: cpp-httplib
Description: A C++ HTTP/HTTPS server and client library (header-only)
Version: $(sed -n 's/^#define CPPHTTPLIB_VERSION "\(.*\)"/\1/p' "$src/httplib.h")
Requires: openssl zlib
Libs: -lws2_32 -lcrypt32
Cflags: -I\${prefix}/include -DCPPHTTPLIB_OPENSSL_SUPPORT -DCPPHTTPLIB_ZLIB_SUPPORT
EOF2
}

build_googletest() {
  cmake -S /usr/src/googletest -B "$WORK/googletest-build" "${CMAKE_COMMON[@]}" -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON
  ninja -C "$WORK/googletest-build" -j"$JOBS" install
}

total_start=$SECONDS
build zlib_pc
build libusb
build curl
build libpng
build libjpeg
build nettle
build openssl
build httplib
build googletest
touch "$PREFIX/.complete"
rm -rf "$WORK"
# Prefixes and work folders of other keys are out of date now.
find "$CACHE" -mindepth 1 -maxdepth 1 \( -name 'mingw64-*' -o -name 'work-*' \) ! -name "mingw64-$KEY" -exec rm -rf {} +
log "done in $((SECONDS - total_start)) s: $PREFIX"
echo "$PREFIX"
