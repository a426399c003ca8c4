#!/usr/bin/env bash
# Builds the Windows setup program, build-windows/QuenrowFirmwareUpdate-<version>-setup.exe:
# installs what is missing, builds the libraries from Debian's sources once (cached, see
# scripts/build-windows-deps.sh), cross-compiles the product in Release and runs makensis.
# Extra targets to build may follow, as in: bash scripts/package-windows.sh quenrow_tests
#
# Signed (Authenticode, osslsigncode) when the maker's certificate is given, the programs before
# makensis packs them, then the uninstaller and the setup program (packaging/windows/sign.sh):
#   QUENROW_SIGN_CERT, QUENROW_SIGN_KEY    certificate (with its chain) and private key, PEM or DER
#   QUENROW_SIGN_KEY_PASSWORD              the key's password (optional)
#   QUENROW_SIGN_TIMESTAMP_URL             an RFC 3161 time-stamp server (optional)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
BUILD_DIR="${QUENROW_WINDOWS_BUILD_DIR:-$ROOT/build-windows}"

bash scripts/install-deps.sh
DEPS="$(bash scripts/build-windows-deps.sh | tail -n1)"

# A new certificate (or none any more) builds the setup program again.
identity=""
if [ -n "${QUENROW_SIGN_CERT:-}" ]; then
  identity="$(sha256sum < "$QUENROW_SIGN_CERT" | cut -d' ' -f1)"
fi

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchains/x86_64-w64-mingw32.cmake" \
      -DQUENROW_WINDOWS_DEPS="$DEPS" -DQUENROW_SIGNING_IDENTITY="$identity" >/dev/null
ninja -C "$BUILD_DIR" -j "${QUENROW_JOBS:-2}" quenrow_windows_installer "$@"
ls -1 "$BUILD_DIR"/QuenrowFirmwareUpdate-*-setup.exe
