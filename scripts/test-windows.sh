#!/usr/bin/env bash
# The test command's Windows stage: cross-builds the Windows edition (libraries from Debian's
# sources, cached outside the clone), its setup program and its tests, then runs them under
# Debian's Wine in a fresh Wine prefix under Xvfb (build-windows/, ctest -L windows):
# the unit and window tests, the system's proxy through a real CONNECT proxy, the cause line of a
# failed download, the simulator edition's walkthrough, and the setup program (signed with a
# throw-away certificate, its signatures checked): install, first start, uninstall, and both
# with the program running. Artefacts: build-windows/artefacts/windows.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
BUILD_DIR="${QUENROW_WINDOWS_BUILD_DIR:-$ROOT/build-windows}"
start=$SECONDS

# A throw-away code-signing authority and certificate (its key behind a password), made once per
# build folder: the stage signs as the maker would, and checks each signature against it.
signing="$BUILD_DIR/signing"
if [ ! -f "$signing/code-signing.pem" ]; then
  rm -rf "$signing"
  mkdir -p "$signing"
  openssl req -x509 -newkey rsa:3072 -nodes -days 3650 -subj "/CN=Quenrow throw-away code-signing CA" \
          -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign \
          -keyout "$signing/ca-key.pem" -out "$signing/ca.pem" 2>/dev/null
  openssl req -newkey rsa:3072 -subj "/O=Quenrow/CN=Quenrow (throw-away signature)" \
          -passout pass:throw-away -keyout "$signing/code-signing-key.pem" -out "$signing/code-signing.csr" 2>/dev/null
  printf 'basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=codeSigning\n' > "$signing/code-signing.ext"
  openssl x509 -req -days 3650 -in "$signing/code-signing.csr" -CA "$signing/ca.pem" -CAkey "$signing/ca-key.pem" \
          -CAcreateserial -extfile "$signing/code-signing.ext" -out "$signing/code-signing.pem" 2>/dev/null
fi
export QUENROW_SIGN_CERT="$signing/code-signing.pem" QUENROW_SIGN_KEY="$signing/code-signing-key.pem"
export QUENROW_SIGN_KEY_PASSWORD=throw-away QUENROW_SIGN_CA="$signing/ca.pem"

bash scripts/package-windows.sh quenrow_tests quenrow_gui_tests QuenrowFirmwareUpdateSimulator quenrow_product_probe \
     quenrow_cause_probe
built=$SECONDS

# Wine wants a display of its own: one X server for the whole stage.
(cd "$BUILD_DIR" && xvfb-run -a -s "-screen 0 1280x800x24" ctest --output-on-failure -L windows)
echo "Windows stage: $((built - start)) s to build, $((SECONDS - built)) s under Wine"
