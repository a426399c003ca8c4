#!/usr/bin/env bash
# The simulator edition's scripted walkthrough under Wine; screenshots in $QUENROW_WINE_ARTEFACTS/walkthrough.
set -euo pipefail
app="$1"
shots="${QUENROW_WINE_ARTEFACTS:?}/walkthrough"
rm -rf "$shots"
mkdir -p "$shots"
status=0
wine "$app" --walkthrough "$(winepath -w "$shots")" || status=$?
echo "Screenshots in $shots:"
ls -1 "$shots"
exit $status
