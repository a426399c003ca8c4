#!/usr/bin/env bash
# Signs each Windows program given (Authenticode, SHA-256, with osslsigncode) with the maker's
# certificate when the environment names one, and leaves the files alone when it does not:
#   QUENROW_SIGN_CERT               the code-signing certificate, with its chain (PEM or DER)
#   QUENROW_SIGN_KEY                its private key (PEM or DER)
#   QUENROW_SIGN_KEY_PASSWORD       the key's password, if it has one (optional)
#   QUENROW_SIGN_TIMESTAMP_URL      an RFC 3161 time-stamp server (optional): the signature then
#                                   stays valid after the certificate expires
# Run by the build for the staged programs, and by makensis for the uninstaller and the setup program.
set -euo pipefail

if [ -z "${QUENROW_SIGN_CERT:-}" ] && [ -z "${QUENROW_SIGN_KEY:-}" ]; then
  exit 0
fi
if [ -z "${QUENROW_SIGN_CERT:-}" ] || [ -z "${QUENROW_SIGN_KEY:-}" ]; then
  echo "sign.sh: QUENROW_SIGN_CERT and QUENROW_SIGN_KEY go together" >&2
  exit 1
fi

options=(-certs "$QUENROW_SIGN_CERT" -key "$QUENROW_SIGN_KEY" -h sha256 -n "Quenrow Firmware Update")
if [ -n "${QUENROW_SIGN_TIMESTAMP_URL:-}" ]; then
  options+=(-ts "$QUENROW_SIGN_TIMESTAMP_URL")
fi

for file in "$@"; do
  # The password goes through a pipe, never on a command line others can read.
  if [ -n "${QUENROW_SIGN_KEY_PASSWORD:-}" ]; then
    osslsigncode sign "${options[@]}" -readpass <(printf '%s' "$QUENROW_SIGN_KEY_PASSWORD") -in "$file" -out "$file.signed" >/dev/null
  else
    osslsigncode sign "${options[@]}" -in "$file" -out "$file.signed" >/dev/null
  fi
  mv -f "$file.signed" "$file"
  echo "signed $(basename "$file")"
done
