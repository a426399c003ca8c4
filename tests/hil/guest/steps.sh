# Steps for the rig's scenarios (busybox sh, sourced by /init): drive the product's real window
# with X events, check which dialog it shows, take a screenshot of every step.
# Uses OUT (results folder on the share) and PRODUCT_PID from /init.

MAIN_TITLE="Quenrow Firmware Update"
PROGRESS_TITLE="Firmware update in progress"
# Every dialog the product can show: one that was not asked for ends the scenario at once.
KNOWN_DIALOGS="Failed to communicate with device|No device connected|Multiple devices connected|Upgrade bootloader first|Failed to download firmware list|Up to date|New firmware available|Different firmware available|Firmware update successful|Firmware update failed"

# What a scenario may change in the guest before the first HTTPS connection (the TLS warm-up):
# it runs in /init as root, before X and the product; fail_boot ends the run.
guest_setup() { :; }

# What a scenario waits for with X up, just before the product starts (/init, as root).
before_product() { :; }

SHOT_NUMBER=0
DIALOG_WINDOW=""
DIALOG_TITLE=""
BOX_LINE=""

now() { cut -d' ' -f1 /proc/uptime; }

say() {
  echo "[$(now)] step: $*" | tee -a "$OUT/steps.log"
}

# Screenshot of the whole X screen; the host turns it into PNG.
shot() {
  SHOT_NUMBER=$((SHOT_NUMBER + 1))
  xwd -root -silent -display :0 > "$OUT/shots/$(printf %02d "$SHOT_NUMBER")-$1.xwd" 2>/dev/null
}

visible_windows() {
  for w in $(xdotool search --onlyvisible --name '.' 2>/dev/null); do
    echo "  $w \"$(xdotool getwindowname "$w" 2>/dev/null)\" $(xdotool getwindowgeometry "$w" 2>/dev/null | tr '\n' ' ')"
  done
}

fail() {
  say "FAIL: $*"
  shot failure
  { echo "visible windows:"; visible_windows; } | tee -a "$OUT/steps.log"
  echo "fail: $*" > "$OUT/result"
  halt_now
}

pass() {
  say "all steps done"
  echo pass > "$OUT/result"
}

product_alive() {
  kill -0 "$PRODUCT_PID" 2>/dev/null || fail "the product exited (see product.log)"
}

# The visible window with exactly this title, if any.
window_named() {
  xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1
}

wait_main_window() {
  local deadline=$(( $(date +%s) + ${1:-60} ))
  while [ -z "$(window_named "$MAIN_TITLE")" ]; do
    product_alive
    [ "$(date +%s)" -lt "$deadline" ] || fail "the main window did not appear"
    sleep 0.2
  done
  # No settling time: the window is viewable, so X queues a click for it, and the product built its
  # components before it mapped the window; it handles the click once it reads its events.
  say "main window up"
  shot main-window
}

# Clicks "Check for updates...": the button sits at (75,35) with size (W-150)x(H-130) in the window.
check_for_updates() {
  local w geometry width height
  product_alive
  w="$(window_named "$MAIN_TITLE")"
  [ -n "$w" ] || fail "no main window to click"
  geometry="$(xdotool getwindowgeometry "$w" | awk '/Geometry:/ { print $2 }')"
  width="${geometry%x*}"; height="${geometry#*x}"
  say "click Check for updates... (window $w, ${width}x${height})"
  # --sync: returns once the pointer is there, so the click lands on the button.
  xdotool mousemove --sync --window "$w" $((width / 2)) $((35 + (height - 130) / 2))
  xdotool click 1
}

# JUCE 7.0.5 reads X events only when the X connection's socket turns readable. When another Xlib
# call on its message thread (a repaint, a pointer query) has already pulled our key or click into
# Xlib's queue, nothing wakes it until more X traffic comes, which on a real desktop is constant and
# on an idle Xvfb never comes: the input looks lost. A one-pixel pointer move is that traffic; it
# sends nothing to the product but a motion event, and never repeats the key or the click.
nudge_pointer() {
  NUDGE=$(( ${NUDGE:-1} * -1 ))
  xdotool mousemove_relative -- "$NUDGE" 0 2>/dev/null
}

# Names of every visible window, one a line, from a single xdotool run (each run costs a good
# fraction of a second under emulation).
visible_names() {
  xdotool search --onlyvisible --name '.' getwindowname %@ 2>/dev/null
}

# Waits for one of the titles ("A|B"); any other known dialog, a vanished product or the time-out fails.
# Sets DIALOG_WINDOW and DIALOG_TITLE. Screenshots the progress every 15 s while waiting.
expect_dialog() {
  local wanted="$1" timeout="${2:-60}" start names title next_shot
  start="$(date +%s)"
  next_shot=$((start + 8))
  say "waiting for \"$wanted\" (up to ${timeout} s)"
  while :; do
    product_alive
    names="$(visible_names)"
    local IFS='|'
    for title in $KNOWN_DIALOGS; do
      echo "$names" | grep -qx "$title" || continue
      unset IFS
      case "|$wanted|" in
        *"|$title|"*)
          DIALOG_TITLE="$title"
          DIALOG_WINDOW="$(window_named "$title")"
          say "dialog \"$title\" after $(( $(date +%s) - start )) s"
          dialog_ready
          shot "$(echo "$title" | tr ' A-Z' '-a-z')"
          return 0 ;;
        *)
          shot "unexpected"
          fail "expected \"$wanted\" but the product shows \"$title\"" ;;
      esac
    done
    unset IFS
    [ "$(date +%s)" -lt $((start + timeout)) ] || fail "no \"$wanted\" within ${timeout} s"
    nudge_pointer
    if [ "$(date +%s)" -ge "$next_shot" ]; then
      next_shot=$((next_shot + 15))
      if echo "$names" | grep -qx "$PROGRESS_TITLE"; then
        # With no window manager the progress window may open under the main window: raise it
        # (stacking only, as a window manager would) so that the screenshot shows it.
        xdotool windowraise "$(window_named "$PROGRESS_TITLE")" 2>/dev/null
        shot progress
      else
        shot waiting
      fi
    fi
    sleep 0.2
  done
}

# A key that lands while a dialog is still appearing is lost: wait until it is ready for keys.
dialog_ready() {
  if [ "$WINE" = yes ]; then
    wine_box_ready
  else
    wait_for_focus
  fi
}

# JUCE gives a modal box the X input focus itself once it is ready for keys: wait for that.
wait_for_focus() {
  local deadline=$(( $(date +%s) + 20 )) focus
  while :; do
    focus="$(xdotool getwindowfocus 2>/dev/null)"
    # JUCE moves the X focus and its own keyboard focus in the same call (Component::takeKeyboardFocus
    # checks XGetInputFocus): keys sent from now on reach the box. answer() presses again if one is lost.
    [ "$focus" = "$DIALOG_WINDOW" ] && return 0
    [ "$(date +%s)" -lt "$deadline" ] || fail "\"$DIALOG_TITLE\" (window $DIALOG_WINDOW) never got the keyboard focus (focus: $focus)"
    sleep 0.2
  done
}

# Under Wine nothing moves the X focus (Wine leaves that to a window manager, and there is none);
# the box is ready once Windows holds it with its buttons: the box reader (init.sh) sees it. Its
# line, the box's title and texts as Win32 reads them (the message's static text, the buttons),
# goes to BOX_LINE and the step log.
wine_box_ready() {
  local deadline=$(( $(date +%s) + 30 )) line
  while :; do
    # The last line of a box with this title and its buttons, unless a "gone" for it followed.
    line="$(awk -v title="$DIALOG_TITLE" '
      $1 == "box" && index($0, "box " $2 " \"" title "\" | ") == 1 && index($0, "| Button: ") { line = $0; id = $2 }
      $1 == "gone" && $2 == id { line = "" }
      END { print line }' "$OUT/boxes.log" 2>/dev/null)"
    if [ -n "$line" ]; then
      BOX_LINE="$line"
      say "Win32 reads: $BOX_LINE"
      # Wine draws the box after it is created: let the screenshot show it.
      sleep 1
      return 0
    fi
    [ "$(date +%s)" -lt "$deadline" ] || fail "Win32 shows no box \"$DIALOG_TITLE\" within 30 s of its X window"
    sleep 0.2
  done
}

# Fails unless the box found last (Wine) says this text, as Win32 reads it (newlines as \n).
expect_box_text() {
  case "$BOX_LINE" in
    *"$1"*) say "the box says \"$1\"" ;;
    *) fail "the box \"$DIALOG_TITLE\" does not say \"$1\": $BOX_LINE" ;;
  esac
}

# Answers the dialog expect_dialog found with a key ('u' Upgrade, 'd' Downgrade, Escape closes the
# others) and checks that it went. A box still open and still holding the X focus 5 s after a key
# gets the key again, as a person would press again (a second press on a box that is already
# closing does nothing: the box has left its modal state).
answer() {
  local key="$1" start deadline next_press
  start="$(date +%s)"
  deadline=$((start + 30)); next_press=$((start + 5))
  say "press $key in \"$DIALOG_TITLE\" (X focus on $(xdotool getwindowfocus 2>/dev/null))"
  # Sent to the box's own window, so that no focus change inside JUCE can take it elsewhere.
  xdotool key --window "$DIALOG_WINDOW" "$key"
  while visible_names | grep -qx "$DIALOG_TITLE"; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "\"$DIALOG_TITLE\" is still open 30 s after pressing $key (X focus on $(xdotool getwindowfocus 2>/dev/null))"
    if [ "$(date +%s)" -ge "$next_press" ] && [ "$(xdotool getwindowfocus 2>/dev/null)" = "$DIALOG_WINDOW" ]; then
      say "\"$DIALOG_TITLE\" still open $(( $(date +%s) - start )) s after $key: pressing it again"
      xdotool key --window "$DIALOG_WINDOW" "$key"
      next_press=$(( $(date +%s) + 5 ))
    fi
    nudge_pointer
    sleep 0.2
  done
  shot "after-$key"
}

# Clicks a button of the box expect_dialog found under Wine, with the X pointer at the centre
# Win32 gives for it (the box reader's line), as a user would, and checks that the box went.
# Not keys: Wine queues a key for Windows' keyboard focus, not for the X window it came to, and
# with no window manager the product's boxes did not get them (seen: Escape left the box open).
click_box_button() {
  local text="$1" xy deadline
  xy="$(echo "$BOX_LINE" | sed -n "s/.*| Button: \"$text\" @ \([0-9-]*\),\([0-9-]*\).*/\1 \2/p")"
  [ -n "$xy" ] || fail "the box \"$DIALOG_TITLE\" has no button \"$text\": $BOX_LINE"
  say "click \"$text\" in \"$DIALOG_TITLE\" at $xy"
  # shellcheck disable=SC2086
  xdotool mousemove --sync $xy
  xdotool click 1
  deadline=$(( $(date +%s) + 60 ))
  while visible_names | grep -qx "$DIALOG_TITLE"; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "\"$DIALOG_TITLE\" is still open 60 s after clicking \"$text\""
    sleep 0.2
  done
  say "\"$DIALOG_TITLE\" closed"
  shot "after-$(echo "$text" | tr ' A-Z' '-a-z')"
}

# Waits for the offer, answers it with a key ('u' Upgrade, 'd' Downgrade) and waits for the job's
# report, which must be the given one; ends with the report closed.
answer_offer() {
  expect_dialog "$1" 90
  answer "$2"
  expect_dialog "$3" 300
  answer Escape
}

# A check that must find the unit up to date.
expect_up_to_date() {
  check_for_updates
  expect_dialog "Up to date" 90
  answer Escape
}

# After a check of a unit whose firmware may be erased: such a unit is upgraded at once, without
# the question; otherwise the offer is answered with Upgrade. Ends with the success box closed.
upgrade_asked_or_not() {
  expect_dialog "New firmware available|Firmware update successful" 300
  if [ "$DIALOG_TITLE" = "New firmware available" ]; then
    answer u
    expect_dialog "Firmware update successful" 300
  fi
  answer Escape
}

# Clicks the main window's "Close" (at (75,95), 180x40) and waits for the product to end; fails
# unless it ends within the time-out (default 60 s) with one of the exit statuses (default 0).
close_product() {
  local w geometry width deadline status allowed="${2:-0}"
  product_alive
  w="$(window_named "$MAIN_TITLE")"
  [ -n "$w" ] || fail "no main window to close"
  geometry="$(xdotool getwindowgeometry "$w" | awk '/Geometry:/ { print $2 }')"
  width="${geometry%x*}"
  say "click Close (window $w, $geometry)"
  xdotool mousemove --sync --window "$w" $((width / 2)) 115
  xdotool click 1
  deadline=$(( $(date +%s) + ${1:-60} ))
  while [ -d "/proc/$PRODUCT_PID" ] && [ "$(awk '{ print $3 }' "/proc/$PRODUCT_PID/stat" 2>/dev/null)" != Z ]; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "the product still runs ${1:-60} s after Close"
    nudge_pointer
    sleep 0.2
  done
  wait "$PRODUCT_PID"
  status=$?
  case " $allowed " in
    *" $status "*) say "the product ended with exit status $status" ;;
    *) fail "the product ended with exit status $status" ;;
  esac
}

# How often the cable has been plugged in so far: the attach program's imports (init.sh), each a
# new enumeration of the unit (a restart into or out of the bootloader, a power loss and a replug
# each end with one).
unit_plugs() {
  local n
  n="$(grep -c ' attached on port ' "$OUT/attach.log" 2>/dev/null)"
  echo "${n:-0}"
}

UNIT_VENDOR_ID=28e9
BOOTLOADER_PRODUCT_ID=a1e4

# Waits until the unit is on the bus, plugged in at least MIN_PLUGS times in all (default 1; give
# unit_plugs from before a job plus what the job does to it, to wait for the unit to come back after
# it went), and ready for the product: in its bootloader, its USB device enumerated with its usbfs
# node and udev done with its events (libusb hears of it through them); in its firmware, its MIDI
# ports in the sequencer's list (the product lists them live). Fails after TIMEOUT s (default 60).
wait_for_unit_on_bus() {
  local plugs="${1:-1}" timeout="${2:-60}" deadline d product node
  deadline=$(( $(date +%s) + timeout ))
  say "waiting for the unit on the bus (plugged in $plugs times or more; now $(unit_plugs))"
  while :; do
    if [ "$(unit_plugs)" -ge "$plugs" ]; then
      for d in /sys/bus/usb/devices/*; do
        [ "$(cat "$d/idVendor" 2>/dev/null)" = "$UNIT_VENDOR_ID" ] || continue
        product="$(cat "$d/product" 2>/dev/null)"
        if [ "$(cat "$d/idProduct" 2>/dev/null)" = "$BOOTLOADER_PRODUCT_ID" ]; then
          node="$(printf '/dev/bus/usb/%03d/%03d' "$(cat "$d/busnum")" "$(cat "$d/devnum")")"
          [ -e "$node" ] || continue
          udevadm settle --timeout=30 || fail "udev did not settle with the unit's bootloader on the bus"
          say "unit on the bus in its bootloader: \"$product\" at $(basename "$d") ($node)"
          return 0
        elif grep -q "^Client  *[0-9]* : \"$product\"" /proc/asound/seq/clients 2>/dev/null; then
          udevadm settle --timeout=30 || fail "udev did not settle with the unit's firmware on the bus"
          say "unit on the bus in its firmware: \"$product\" at $(basename "$d"), its MIDI ports listed"
          return 0
        fi
      done
    fi
    [ "$(date +%s)" -lt "$deadline" ] || fail "the unit is not on the bus (plugged in $plugs times or more) within $timeout s; plugged in $(unit_plugs) times"
    sleep 0.2
  done
}

# Waits until the ALSA sequencer lists a client of this name (a unit's USB-MIDI ports); lists the
# clients in the step log.
wait_for_seq_client() {
  local name="$1" deadline=$(( $(date +%s) + ${2:-60} ))
  until grep -q "^Client  *[0-9]* : \"$name\"" /proc/asound/seq/clients 2>/dev/null; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "no sequencer client \"$name\" within ${2:-60} s"
    sleep 0.2
  done
  say "sequencer client \"$name\": $(grep -A 8 "^Client  *[0-9]* : \"$name\"" /proc/asound/seq/clients | grep '^  Port' | tr -s ' ' | tr '\n' ';')"
}

# Fails unless the product runs with this uid (checked in the kernel's view of its process).
expect_product_uid() {
  local uid
  uid="$(awk '/^Uid:/ { print $2 }' "/proc/$PRODUCT_PID/status" 2>/dev/null)"
  [ "$uid" = "$1" ] || fail "the product runs as uid \"$uid\", expected $1"
  say "product runs as uid $uid"
}

# Samples the ALSA sequencer's client list COUNT times, INTERVAL s apart, into seq-clients.log and
# fails unless every sample shows the same user clients, at least one of them (the product's
# listing client). A client opened and closed per device-list poll shows as samples without it.
expect_steady_seq_clients() {
  local count="$1" interval="$2" n=1 first="" clients
  [ -r /proc/asound/seq/clients ] || fail "no /proc/asound/seq/clients in the guest"
  say "sampling /proc/asound/seq/clients ${count} times, ${interval} s apart"
  while [ "$n" -le "$count" ]; do
    product_alive
    { echo "=== sample $n at $(now)"; cat /proc/asound/seq/clients; } >> "$OUT/seq-clients.log"
    clients="$(grep '^Client' /proc/asound/seq/clients | grep 'User' | tr '\n' ';')"
    [ -n "$clients" ] || fail "sample $n: no user sequencer client (the product keeps one for listing)"
    if [ -z "$first" ]; then
      first="$clients"
      say "user sequencer clients: $clients"
    elif [ "$clients" != "$first" ]; then
      fail "sample $n: sequencer clients changed to \"$clients\" from \"$first\""
    fi
    n=$((n + 1))
    sleep "$interval"
  done
  say "sequencer clients steady over $count samples"
}

# One sample of what the product holds: open file descriptors, threads, resident memory, and the
# ALSA sequencer's clients (user clients, all clients, the user clients' numbers), as a line
# "LABEL fds=N threads=N rss_kb=N seq_user_clients=N seq_clients=N seq_user_ids=A,B" in
# resources.log; the whole client table goes to seq-clients.log.
sample_resources() {
  local label="$1" fds rss threads user ids total
  product_alive
  fds="$(ls "/proc/$PRODUCT_PID/fd" 2>/dev/null | wc -l)"
  rss="$(awk '/^VmRSS:/ { print $2 }' "/proc/$PRODUCT_PID/status")"
  threads="$(awk '/^Threads:/ { print $2 }' "/proc/$PRODUCT_PID/status")"
  user="$(grep '^Client  *[0-9]' /proc/asound/seq/clients | grep -c 'User')"
  ids="$(grep '^Client  *[0-9].*User' /proc/asound/seq/clients | awk '{ printf "%s%s", (NR > 1 ? "," : ""), $2 }')"
  total="$(grep -c '^Client  *[0-9]' /proc/asound/seq/clients)"
  { echo "=== $label at $(now)"; cat /proc/asound/seq/clients; } >> "$OUT/seq-clients.log"
  echo "$label fds=$fds threads=$threads rss_kb=$rss seq_user_clients=$user seq_clients=$total seq_user_ids=${ids:-none}" >> "$OUT/resources.log"
  say "sample $label: fds=$fds threads=$threads rss_kb=$rss seq_user_clients=$user seq_clients=$total seq_user_ids=${ids:-none}"
}

# --- several units (scenarios with UNIT2): places 1-1 and 1-2 -------------------------------------

# Waits until a unit is on the bus at each PLACE given and ready for the product: in its bootloader
# with its usbfs node, in its firmware with its card's MIDI ports in the sequencer's list (as many
# "Tikka II" clients as units in their firmware); then udev has settled. Fails after 90 s.
wait_for_units_at() {
  local deadline=$(( $(date +%s) + 90 )) place d ready firmware clients
  say "waiting for units at $*"
  while :; do
    ready=yes
    firmware=0
    for place in "$@"; do
      d="/sys/bus/usb/devices/$place"
      if [ "$(cat "$d/idVendor" 2>/dev/null)" != "$UNIT_VENDOR_ID" ]; then
        ready=no
      elif [ "$(cat "$d/idProduct" 2>/dev/null)" = "$BOOTLOADER_PRODUCT_ID" ]; then
        [ -e "$(printf '/dev/bus/usb/%03d/%03d' "$(cat "$d/busnum")" "$(cat "$d/devnum")")" ] || ready=no
      else
        firmware=$((firmware + 1))
        ls -d "$d:1.0/sound/card"* > /dev/null 2>&1 || ready=no
      fi
    done
    clients="$(grep -c '^Client  *[0-9]* : "Tikka II"' /proc/asound/seq/clients 2>/dev/null)"
    [ "${clients:-0}" -ge "$firmware" ] || ready=no
    if [ "$ready" = yes ]; then
      udevadm settle --timeout=30 || fail "udev did not settle with the units on the bus"
      for place in "$@"; do
        say "  at $place: $(cat "/sys/bus/usb/devices/$place/idVendor"):$(cat "/sys/bus/usb/devices/$place/idProduct") \"$(cat "/sys/bus/usb/devices/$place/product" 2>/dev/null)\""
      done
      return 0
    fi
    [ "$(date +%s)" -lt "$deadline" ] || fail "the units at $* are not all on the bus within 90 s"
    sleep 0.2
  done
}

CLI=/opt/quenrow/quenrow-firmware-update-cli

# Runs the command-line edition with the arguments after NAME, with no display; standard output
# and error in cli-NAME.out and cli-NAME.err (and the step log); CLI_STATUS is its exit status.
run_cli() {
  local name="$1" start
  shift
  start="$(now)"
  say "quenrow-firmware-update-cli $*"
  env -u DISPLAY "$CLI" "$@" > "$OUT/cli-$name.out" 2> "$OUT/cli-$name.err"
  CLI_STATUS=$?
  say "exit status $CLI_STATUS after $(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.1f", b - a }') s"
  sed 's/^/    out: /' "$OUT/cli-$name.out" | tee -a "$OUT/steps.log"
  sed 's/^/    err: /' "$OUT/cli-$name.err" | tee -a "$OUT/steps.log"
}

# The object of the unit at PLACE in the "units" array of a JSON answer (the objects hold no others).
unit_object() {
  grep -o "{\"place\": \"$1\", [^}]*}" "$2" | head -n 1
}

# Fails unless the JSON answer in FILE has, for the unit at PLACE, this FIELD text ("outcome": "upgraded").
expect_unit_field() {
  local place="$1" file="$2" field="$3" object
  object="$(unit_object "$place" "$file")"
  case "$object" in
    *"$field"*) say "unit at $place: $field" ;;
    *) fail "unit at $place has not $field in $(basename "$file"): ${object:-no object}" ;;
  esac
}
