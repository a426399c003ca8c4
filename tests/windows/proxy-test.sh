#!/usr/bin/env bash
# The system's proxy under Wine: Debian's tinyproxy on this machine's loopback is the CONNECT
# proxy; the unit tests' SystemProxyUnderWine cases set it only in the Wine prefix's Internet
# settings and read its log to tell a tunnel from a direct connection.
set -euo pipefail
tests="$1"
work="$(mktemp -d)"
proxy_pid=""
cleanup() { [ -z "$proxy_pid" ] || kill "$proxy_pid" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# A port nothing listens on (ss from iproute2).
port=""
while [ -z "$port" ] || ss -ltn | grep -q ":$port "; do port="$(shuf -i 20000-60000 -n 1)"; done
user_line=""
if [ "$(id -u)" -eq 0 ]; then user_line="User nobody
Group nogroup"; fi
cat > "$work/tinyproxy.conf" <<CONF
$user_line
Port $port
Listen 127.0.0.1
Timeout 30
LogFile "$work/tinyproxy.log"
LogLevel Connect
MaxClients 20
Allow 127.0.0.1
CONF
: > "$work/tinyproxy.log"
chmod 666 "$work/tinyproxy.log"
chmod 755 "$work"
tinyproxy -d -c "$work/tinyproxy.conf" > "$work/tinyproxy.out" 2>&1 &
proxy_pid=$!
for _ in $(seq 100); do
  ss -ltn 2>/dev/null | grep -q "127.0.0.1:$port " && break
  kill -0 "$proxy_pid" 2>/dev/null || { echo "tinyproxy did not start: $(cat "$work/tinyproxy.out")"; exit 1; }
  sleep 0.1
done
echo "tinyproxy on 127.0.0.1:$port"

status=0
QUENROW_TEST_PROXY="127.0.0.1:$port" QUENROW_TEST_PROXY_LOG="$(winepath -w "$work/tinyproxy.log")" \
  wine "$tests" --gtest_filter='SystemProxyUnderWine.*' || status=$?
echo "== tunnels in tinyproxy's log"
grep 'CONNECT' "$work/tinyproxy.log" || true
exit $status
