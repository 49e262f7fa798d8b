#!/usr/bin/env bash
# Remote desktop between two PCs of one network: B's local web page view (the WebSocket of
# B's local API) reaches A's listener on 41823 over the mesh, A admits B with its PIN or with
# an unattended grant, the screen agent on A's X display sends frames, and B's pointer and
# keys arrive at that display. Refusals: remote control off, and three wrong PINs. The tray
# that ends on SIGTERM says goodbye to its viewer first, and so does one whose X server goes
# away, after which viewers hear that nobody shares the screen.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/mesh_lib.sh"
source "$(dirname "$0")/remote_lib.sh"

mesh_world
mesh_nodes
remote_screen
view() { remote_view b "id=$A_ID" "$@"; }

A_ID="$(api b GET /status | field peers.0.id)"
[ -n "$A_ID" ] || e2e_fail "B does not know A"

# Remote control is off on a new PC: B's service does not even dial, and A's listener says so
# to a viewer that comes anyway.
view "bye:pc-a does not allow remote control: open NEXLOR Tarn there and switch on \"Let other devices control this PC\" under Remote Desktop" ||
  { e2e_show_logs; e2e_fail "a view of a PC without remote control was not refused"; }
A_IP="$(api b GET /status | field peers.0.ip)"
ip netns exec "$MESH_B" timeout 60 python3 "$REMOTE_HERE/remote_view.py" --tcp "$A_IP:41823" \
  "bye:remote control is turned off on this PC" 2>>"$E2E_TMP/viewer.log" ||
  { e2e_show_logs; e2e_fail "A's listener did not refuse while remote control is off"; }

# The remote command shows and drives the same, through A's local API.
tx() { ip netns exec "$MESH_A" "$MESH_TARNEX_BIN" remote "$@"; }
tx | grep -qx "remote desktop: off — other devices cannot view or control this PC" ||
  e2e_fail "tarnex remote does not say remote desktop is off"
if tx pin 2>"$E2E_TMP/pin.err"; then e2e_fail "tarnex remote pin worked while off"; fi
grep -qx "error: remote control is off on this PC: turn it on with 'tarnex remote on'" "$E2E_TMP/pin.err" ||
  e2e_fail "tarnex remote pin while off: $(cat "$E2E_TMP/pin.err")"
[ -z "$(tx on)" ] || e2e_fail "tarnex remote on printed something"
[ "$(tx pin)" = "$(api a GET /status | field remote.pin)" ] || e2e_fail "tarnex remote pin shows another PIN"
# B learns that A allows remote control at its next sync.
e2e_wait_for 30 remote_status_has b '"remote":true'

# Three wrong PINs: the prompts count down, then the bye; the PIN stays the same.
pin="$(api a GET /status | field remote.pin)"
[ "${#pin}" = 6 ] || e2e_fail "A shows no PIN while remote control is on"
wrong=$(printf '%06d' $(( (10#$pin + 1) % 1000000 )))
view "pin:$wrong" "prompt:That PIN is not right. 2 more tries." "type:$wrong" \
  "prompt:That PIN is not right. 1 more try." "type:$wrong" "bye:that PIN is not right" ||
  { e2e_show_logs; e2e_fail "the wrong PINs were not refused as they should be"; }
[ "$(api a GET /status | field remote.pin)" = "$pin" ] || e2e_fail "three wrong PINs changed the PIN"
# The status that A logs on SIGUSR1 leaves its PIN out, as every other log line does.
logged="$(mesh_logged_status a)"
[ "$(printf '%s' "$logged" | field remote.enabled)" = True ] || e2e_fail "A logged no status: $logged"
! grep -nw "$pin" "$E2E_TMP/node-a.log" || e2e_fail "A's log carries its PIN"

# The right PIN (with blanks) admits B: frames come, the pointer and a key reach A's display.
spaced="${pin:0:3} ${pin:3:3}"
view "prompt:" "ping" "type:$spaced" "hello" "frame" "mouse:123,234" "key:KeyQ" "hold:2" "quit" ||
  { e2e_show_logs; e2e_fail "B could not view A with the PIN"; }
e2e_wait_for 10 grep -q "root:(123,234)" "$E2E_TMP/xev.log" ||
  e2e_fail "B's pointer did not reach A's display"
e2e_wait_for 10 grep -q "keysym 0x71, q" "$E2E_TMP/xev.log" || e2e_fail "B's key did not reach A's display"
new_pin="$(api a GET /status | field remote.pin)"
[ "$new_pin" != "$pin" ] || e2e_fail "a used PIN still works"

# Unattended access: no PIN asked; revoked, the PIN is asked again.
if tx unattended pc-b yes 2>/dev/null; then e2e_fail "tarnex remote unattended took yes"; fi
tx unattended pc-b on || e2e_fail "A did not grant B unattended access"
tx | grep -qx "unattended access: pc-b" || e2e_fail "tarnex remote does not list the grant"
tx | grep -qx "remote desktop: on — ready for viewers" || e2e_fail "tarnex remote does not say ready"
view "noprompt" "frame" "quit" || { e2e_show_logs; e2e_fail "a granted device was asked for a PIN"; }
api a POST /remote/unattended '{"device": "PC-B", "enabled": false}' >/dev/null
view "prompt:" "quit" || { e2e_show_logs; e2e_fail "a revoked device was not asked for the PIN"; }

mesh_logged_status a >/dev/null
! grep -nw -e "$pin" -e "$new_pin" "$E2E_TMP/node-a.log" || e2e_fail "A's log carries a PIN"

# The end of the user's sign-in ends the tray with SIGTERM: its viewer is told first, and the
# tray goes cleanly.
tx unattended pc-b on || e2e_fail "A did not grant B unattended access again"
view "noprompt" "frame" "touch:$E2E_TMP/viewing" "bye:the session was ended at pc-a" &
viewer=$!
e2e_wait_for 30 test -e "$E2E_TMP/viewing"
kill -TERM "$REMOTE_TRAY_PID"
wait "$REMOTE_TRAY_PID" || e2e_fail "the tray did not end cleanly on SIGTERM"
wait "$viewer" || { e2e_show_logs; e2e_fail "the tray ended its session without a goodbye"; }

# The X server goes away under a tray that serves a viewer: the viewer hears a reason before
# its stream ends, and the next viewer hears that nobody at A shares its screen.
e2e_run "$MESH_A" tray2 "$(e2e_bin tarnex-tray)" -local-api 127.0.0.1:41821
served() { view "noprompt" "frame" "quit"; }
e2e_wait_for 30 served
view "noprompt" "frame" "touch:$E2E_TMP/viewing2" "anybye" &
viewer=$!
e2e_wait_for 30 test -e "$E2E_TMP/viewing2"
kill -TERM "$REMOTE_XVFB_PID"
wait "$viewer" || { e2e_show_logs; e2e_fail "the X server's end closed the view without a reason"; }
view "bye:nobody is signed in at this PC to share its screen" ||
  { e2e_show_logs; e2e_fail "a view after the tray's display went away was not told why"; }

e2e_log "ok: remote desktop between two PCs of one network"
