#!/usr/bin/env bash
# A Windows program of this build imports only DLLs that every 64-bit Windows has in System32:
# the C/C++ runtime, zlib, libusb, libcurl and the rest are linked in statically.
set -euo pipefail
program="$1"
ALLOWED=(advapi32.dll bcrypt.dll cfgmgr32.dll comctl32.dll comdlg32.dll crypt32.dll dxgi.dll gdi32.dll
         imm32.dll iphlpapi.dll kernel32.dll msvcrt.dll normaliz.dll ole32.dll oleaut32.dll rpcrt4.dll
         secur32.dll setupapi.dll shell32.dll shlwapi.dll user32.dll version.dll wininet.dll winmm.dll
         winhttp.dll wldap32.dll ws2_32.dll wsock32.dll)
status=0
echo "DLLs imported by $(basename "$program"):"
while read -r dll; do
  lower="$(echo "$dll" | tr '[:upper:]' '[:lower:]')"
  if [[ " ${ALLOWED[*]} " == *" $lower "* ]]; then
    echo "  $dll"
  else
    echo "  $dll   <- not a DLL that ships with Windows"
    status=1
  fi
done < <(x86_64-w64-mingw32-objdump -p "$program" | awk '/DLL Name:/ { print $3 }')
exit $status
