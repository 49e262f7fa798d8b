#!/usr/bin/env bash
# The tray on a desktop of its own: an X display and a session bus, a notification server and
# the reader of the tray's exported menu (tray_menu.py, as a notification area reads it), with
# a real daemon and control server in a namespace. The menu is checked for each state of the
# daemon, and the actions run through clicks of the exported items: the first-run page, a
# second tray, logging in through the dialogs, disconnect and connect, a public server, another
# device's network, copying the address, the start-up entry, the daemon going away and coming
# back, logging out, and Quit (with a dialog open).
source "$(dirname "$0")/lib.sh"
e2e_require_root
e2e_require Xvfb
e2e_require xdotool
e2e_require xclip
e2e_require dbus-daemon
PY=/usr/bin/python3 # Debian's, with its D-Bus and GLib modules
"$PY" -c 'import dbus, dbus.mainloop.glib, gi' 2>/dev/null || e2e_skip "needs python3-dbus and python3-gi"

TARNEX="$(e2e_bin tarnex)"
CONTROL="$(e2e_bin tarnex-control)"
TRAY="$(e2e_bin tarnex-tray)"
MENU="$(dirname "$0")/tray_menu.py"
e2e_ns NS tray
SERVER=http://127.0.0.1:8080
ACCOUNT=desk@example.com
API_B=127.0.0.1:41822

key() { head -c 32 /dev/urandom | base64; }
cat >"$E2E_TMP/exits.json" <<JSON
[{"exit": {"id": 4, "country_code": "DE", "city": "Frankfurt"}, "private_key": "$(key)",
  "addresses": ["10.2.0.2/32"], "dns": [], "peer_public_key": "$(key)",
  "endpoint": "127.0.0.1:51820", "allowed_ips": ["0.0.0.0/0"]}]
JSON
e2e_run "$NS" control "$CONTROL" --listen 127.0.0.1:8080 --account "$ACCOUNT:desk-pw" --poll 1 \
  --exits "$E2E_TMP/exits.json"
e2e_wait_tcp "$NS" 127.0.0.1 8080 20
start_daemon() {
  e2e_run "$NS" daemon "$TARNEX" daemon --tarn-id=false --userspace --state-dir "$E2E_TMP/state-a"
  DAEMON_PID=$E2E_LAST_PID
  e2e_wait_tcp "$NS" 127.0.0.1 41821 20
}
start_daemon

# The user's desktop: display, session bus, notification server, the user's folders, and a
# browser that notes what it was given.
# The X server runs in the tray's namespace, and so does every X client (e2e_xvfb).
e2e_xvfb "$NS" 1024x768x24
e2e_wait_for 30 test -s "$E2E_TMP/display"  # it compiles its key map first
xdo() { ip netns exec "$NS" xdotool "$@"; }
export DISPLAY=":$(head -n 1 "$E2E_TMP/display")"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$E2E_TMP/bus"
dbus-daemon --session --nofork --address="$DBUS_SESSION_BUS_ADDRESS" >"$E2E_TMP/bus.log" 2>&1 &
E2E_PIDS+=("$!")
e2e_wait_for 10 test -S "$E2E_TMP/bus"
export NO_AT_BRIDGE=1
export XDG_RUNTIME_DIR="$E2E_TMP/run" XDG_DATA_HOME="$E2E_TMP/data" XDG_CONFIG_HOME="$E2E_TMP/config"
mkdir -m 700 "$XDG_RUNTIME_DIR"
printf '#!/bin/sh\necho "$1" >> %s\n' "$E2E_TMP/browsed" >"$E2E_TMP/browser"
chmod +x "$E2E_TMP/browser"
export BROWSER="$E2E_TMP/browser"
# The user's default handler of web addresses, as xdg-open looks it up on a display.
mkdir -p "$XDG_DATA_HOME/applications" "$XDG_CONFIG_HOME"
printf '[Desktop Entry]\nType=Application\nName=Test browser\nExec=%s %%u\nMimeType=x-scheme-handler/http;\n' \
  "$E2E_TMP/browser" >"$XDG_DATA_HOME/applications/test-browser.desktop"
printf '[Default Applications]\nx-scheme-handler/http=test-browser.desktop\nx-scheme-handler/https=test-browser.desktop\n' \
  >"$XDG_CONFIG_HOME/mimeapps.list"
"$PY" "$MENU" notifications "$E2E_TMP/notices" &
E2E_PIDS+=("$!")
e2e_wait_for 10 test -e "$E2E_TMP/notices"

# wait_menu REGEX: waits until a line of the menu matches it as a whole; the menu is then in
# $E2E_TMP/menu, and has REGEX checks the same menu for another line.
wait_menu() { "$PY" "$MENU" wait "$1" 30 >"$E2E_TMP/menu" 2>&1 || menu_fail "no line $1"; }
has() { grep -Eqx -- "$1" "$E2E_TMP/menu"; }
menu_fail() { e2e_fail "$1; the menu: $(grep -v '\[hidden\]' "$E2E_TMP/menu"); tray: $(cat "$E2E_TMP/tray.log")"; }
click() { "$PY" "$MENU" click "$1" || menu_fail "cannot click $1"; }
noticed() { grep -Fqx -- "NEXLOR Tarn|$1" "$E2E_TMP/notices"; }
# window TITLE: focuses the window of that title once it is shown.
window() {
  e2e_wait_for 30 xdo search --name "^$1\$"
  xdo windowfocus --sync "$(xdo search --name "^$1\$" | head -n 1)"
}

# The tray in the POSIX locale, that of a shell without LANG: its texts are UTF-8 all the same,
# and its dialogs carry their titles in every form that the window manager and xdotool read.
run_tray() { ip netns exec "$NS" env LC_ALL=C "$TRAY" -server "$SERVER" "$@"; }
run_tray >"$E2E_TMP/tray.log" 2>&1 &
TRAY_PID=$!
E2E_PIDS+=("$TRAY_PID")

# ---- Not logged in: the first run opens the page (no window program beside the tray).
wait_menu 'NEXLOR Tarn — not logged in \[disabled\]'
for line in 'Log in…' 'Devices \[hidden\]' 'Connect \[hidden\]' 'Log out… \[hidden\]' \
  'Public server \[hidden\]' 'Open NEXLOR Tarn' 'Start when I sign in \[ \]' \
  "About NEXLOR Tarn $("$TARNEX" version | cut -d' ' -f2)" 'Quit'; do
  has "$line" || menu_fail "no line $line"
done
grep -qx 'http://127.0.0.1:41821/' "$E2E_TMP/browsed" 2>/dev/null ||
  e2e_wait_for 20 grep -qx 'http://127.0.0.1:41821/' "$E2E_TMP/browsed" || true
grep -qx 'http://127.0.0.1:41821/' "$E2E_TMP/browsed" 2>/dev/null || menu_fail "the page was not opened"
grep -q . "$XDG_DATA_HOME/Nexlor Tarn/welcomed" || e2e_fail "no first-run marker"
# Open, without the window program beside the tray: the page again.
click 'Open NEXLOR Tarn'
opened_twice() { [ "$(grep -cx 'http://127.0.0.1:41821/' "$E2E_TMP/browsed")" -eq 2 ]; }
e2e_wait_for 20 opened_twice
"$PY" "$MENU" icon >"$E2E_TMP/icon"
[ "$(head -n 1 "$E2E_TMP/icon")" = nexlor-tarn-disconnected ] || e2e_fail "not the grey icon"

# A second tray in the same session ends at once with 0.
status=0
timeout 20 ip netns exec "$NS" "$TRAY" >"$E2E_TMP/tray2.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || e2e_fail "the second tray: exit $status"

# ---- Logging in through the dialogs: the e-mail as typed, the name given.
click 'Log in…'
window 'NEXLOR Tarn — Log in'
xdo type --delay 5 ' Desk@Example.com '
xdo key Tab
xdo type --delay 5 'desk-pw'
xdo key Return
window 'NEXLOR Tarn — Device name'
xdo key ctrl+a BackSpace
xdo type --delay 5 'tray-pc'
xdo key Return
wait_menu "This device: tray-pc · 100\\.64\\.[0-9.]+"
has "Signed in as $ACCOUNT · switch account…" || menu_fail "not signed in"
has 'NEXLOR Tarn — (Connected|Connecting…) \[disabled\]' || menu_fail "not connected"
has 'Network: .+ · 0 other devices \[disabled\]' || menu_fail "no network line"
has '  No other devices yet' || menu_fail "no empty peer list"
ip="$(sed -n 's/^This device: tray-pc · \(100\.64\.[0-9.]*\)$/\1/p' "$E2E_TMP/menu")"
e2e_wait_for 10 grep -Eq "^NEXLOR Tarn\\|Connected as tray-pc \\($ip\\) on .+" "$E2E_TMP/notices"
"$PY" "$MENU" icon >"$E2E_TMP/icon"
grep -Eqx 'nexlor-tarn-(connected|connecting)' "$E2E_TMP/icon" || e2e_fail "not the connected icon"

# ---- Disconnect and connect from the menu, and the daemon's own change seen by the poll.
click Disconnect
wait_menu 'NEXLOR Tarn — Disconnected \[disabled\]'
has Connect || menu_fail "no Connect"
click Connect
wait_menu 'NEXLOR Tarn — (Connected|Connecting…) \[disabled\]'
ip netns exec "$NS" "$TARNEX" down >/dev/null
wait_menu 'NEXLOR Tarn — Disconnected \[disabled\]'
ip netns exec "$NS" "$TARNEX" up >/dev/null
wait_menu 'NEXLOR Tarn — (Connected|Connecting…) \[disabled\]'

# ---- Copying this device's address.
click "This device: tray-pc · $ip"
e2e_wait_for 10 noticed "Address copied: $ip"
clipboard() { ip netns exec "$NS" xclip -o -selection clipboard; }
[ "$(clipboard)" = "$ip" ] || e2e_fail "the clipboard holds $(clipboard)"

# ---- A public server: the control server's location, then off.
wait_menu '  Frankfurt, Germany \[ \]'
click 'Frankfurt, Germany'
wait_menu 'Public server: Frankfurt, Germany — .+'
has '  Frankfurt, Germany \[x\]' || menu_fail "the location is not checked"
has '  Off — normal internet connection \[ \]' || menu_fail "off is still checked"
click 'Off — normal internet connection'
wait_menu 'Public server: off'

# ---- Another device's network: a second PC that shares its own.
e2e_run "$NS" node-b "$TARNEX" up --server "$SERVER" --email "$ACCOUNT" --password desk-pw \
  --name pc-b --userspace --state-dir "$E2E_TMP/state-b" --local-api "$API_B"
wait_menu "  pc-b — 100\\.64\\.[0-9.]+ · (online|connected)( · direct| · via relay)?"
has 'Network: .+ · 1 other device \[disabled\]' || menu_fail "the peer is not counted"
ip netns exec "$NS" "$TARNEX" share --local-api "$API_B" on >/dev/null
wait_menu "  pc-b · 100\\.64\\.[0-9.]+ \\[ \\]"
click "$(sed -n 's/^  \(pc-b · 100\.64\.[0-9.]*\) \[ \]$/\1/p' "$E2E_TMP/menu")"
wait_menu "Using pc-b's network — .+"
has "  pc-b · 100\\.64\\.[0-9.]+ \\[x\\]" || menu_fail "the device is not checked"
click "Off — this PC's own connection"
wait_menu "Use a device's network: off"

# ---- The start-up entry.
click 'Start when I sign in'
wait_menu 'Start when I sign in \[x\]'
grep -Fqx "Exec=$TRAY" "$XDG_CONFIG_HOME/autostart/nexlor-tarn-tray.desktop" ||
  e2e_fail "the entry: $(cat "$XDG_CONFIG_HOME/autostart/nexlor-tarn-tray.desktop")"
click 'Start when I sign in'
wait_menu 'Start when I sign in \[ \]'
[ ! -e "$XDG_CONFIG_HOME/autostart/nexlor-tarn-tray.desktop" ] || e2e_fail "the entry stayed"

# ---- The daemon goes away and comes back.
kill -TERM "$DAEMON_PID"
wait "$DAEMON_PID" || true
wait_menu 'NEXLOR Tarn — service not running \[disabled\]'
has "Signed in as $ACCOUNT · switch account… \\[disabled\\]" || menu_fail "login is not disabled"
start_daemon
wait_menu "This device: tray-pc · $ip"

# ---- Logging out after the question.
click 'Log out…'
window 'NEXLOR Tarn'
xdo key Return
wait_menu 'NEXLOR Tarn — not logged in \[disabled\]'

# ---- Quit ends the tray with 0, also while one of its dialogs is open.
click 'Log in…'
window 'NEXLOR Tarn — Log in'
click Quit
tray_ended() { ! kill -0 "$TRAY_PID" 2>/dev/null || grep -q '^State:.*zombie' "/proc/$TRAY_PID/status"; }
e2e_wait_for 20 tray_ended
status=0
wait "$TRAY_PID" || status=$?
[ "$status" -eq 0 ] || e2e_fail "the tray after Quit: exit $status"
e2e_log "ok"
