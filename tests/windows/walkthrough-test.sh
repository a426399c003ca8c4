#!/usr/bin/env bash
# The simulator edition's scripted walkthrough under Wine, the unit's MIDI ports named as Windows 10
# names them (the names the product must find there); screenshots in $QUENROW_WINE_ARTEFACTS/walkthrough.
set -euo pipefail
app="$1"
shots="${QUENROW_WINE_ARTEFACTS:?}/walkthrough"
rm -rf "$shots"
mkdir -p "$shots"
status=0
wine "$app" --port-names windows-classic --walkthrough "$(winepath -w "$shots")" || status=$?
echo "Screenshots in $shots:"
ls -1 "$shots"
exit $status
