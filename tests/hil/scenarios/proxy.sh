# The desktop reaches the web only through a CONNECT proxy named in the environment
# (https_proxy): tinyproxy runs in the guest as nobody, and a policy rule shuts root's own route to
# the firmware server (the product and the TLS warm-up run as root), so that only the proxy gets
# there. The product must use the proxy for the list and the file, and must still check the
# firmware server's certificate through the tunnel: after the upgrade, the proxy's way to
# firmware.quenrow.com leads to a server with the same name, certified by a CA the guest does not
# trust (as an intercepting proxy would present its own certificate), and the check must refuse it.
CATALOGUE=upgrade
UNIT="--model tikka2 --version 2.7"
IMPOSTOR=yes
TIME_LIMIT=420

FIRMWARE_SERVER_ADDRESS=10.0.2.101
IMPOSTOR_ADDRESS=10.0.2.102

guest_setup() {
  local tries=0
  cat > /tmp/tinyproxy.conf <<CONF
User nobody
Group nogroup
Port 8888
Listen 127.0.0.1
Timeout 60
LogFile "/tmp/tinyproxy.log"
LogLevel Connect
MaxClients 20
Allow 127.0.0.1
ConnectPort 443
CONF
  : > /tmp/tinyproxy.log
  chmod 666 /tmp/tinyproxy.log
  tinyproxy -d -c /tmp/tinyproxy.conf > /tmp/tinyproxy.out 2>&1 &
  until netstat -ltn 2>/dev/null | grep -q '127.0.0.1:8888 '; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || fail_boot "tinyproxy did not start: $(cat /tmp/tinyproxy.out)"
    sleep 0.1
  done

  # root (uid 0) may not reach either server itself; the proxy (nobody) may.
  /usr/sbin/ip rule add uidrange 0-0 to "$FIRMWARE_SERVER_ADDRESS/32" prohibit priority 100 &&
  /usr/sbin/ip rule add uidrange 0-0 to "$IMPOSTOR_ADDRESS/32" prohibit priority 101 ||
    fail_boot "cannot add the policy rules"
  /usr/sbin/ip rule list
  if quenrow-hil-tls-warmup "https://firmware.quenrow.com/?deviceid=16"; then
    fail_boot "root still reaches the firmware server without the proxy"
  fi
  echo "hil: without the proxy root cannot reach the firmware server (as intended)"
  export https_proxy=http://127.0.0.1:8888
}

steps() {
  wait_main_window 120
  wait_for_unit_on_bus
  check_for_updates
  answer_offer "New firmware available" u "Firmware update successful"
  expect_up_to_date

  say "the proxy's way to firmware.quenrow.com now leads to the impostor ($IMPOSTOR_ADDRESS)"
  sed -i "s/^$FIRMWARE_SERVER_ADDRESS /$IMPOSTOR_ADDRESS /" /etc/hosts
  check_for_updates
  expect_dialog "Failed to download firmware list" 90
  answer Escape
  cp /tmp/tinyproxy.log "$OUT/tinyproxy.log"
}

host_checks() {
  local tunnels
  expect_image_installed || return 1
  tunnels="$(grep -c 'Request .*CONNECT firmware.quenrow.com:443 ' "$ART/tinyproxy.log")"
  # Two warm-up requests, two lists and the file before the switch, one list after it.
  if [ "$tunnels" -ge 6 ]; then echo "hil: $tunnels tunnels through the proxy"
  else echo "hil: FAIL only $tunnels tunnels through the proxy"; return 1; fi
  if grep -q '^request /?deviceid=16' "$ART/firmware-server.log" && grep -q '^request /[^?]' "$ART/firmware-server.log"; then
    echo "hil: the firmware server served the list and the file"
  else echo "hil: FAIL the firmware server did not serve both the list and the file"; return 1; fi
  if grep -q 'starting data transfer loop' "$ART/impostor-relay.log" 2>/dev/null; then
    echo "hil: the product's tunnel reached the impostor"
  else echo "hil: FAIL nothing reached the impostor"; return 1; fi
  if grep -q '^request ' "$ART/impostor-server.log"; then
    echo "hil: FAIL the impostor got an HTTP request: its certificate was accepted"; return 1
  fi
  echo "hil: the impostor's certificate was refused before any request"
}
