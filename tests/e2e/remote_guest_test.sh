#!/usr/bin/env bash
# Remote desktop by Tarn ID and PIN from a PC of another account: C asks the control server
# for a session with A, both PCs admit each other as guests, C's local web page view reaches
# A's listener (C's service answers A's PIN prompt itself), C's pointer arrives at A's
# display, and the guest reaches nothing of A but the remote-desktop port. Two sessions of the
# guest at once: each view lives as long as its own session.
source "$(dirname "$0")/lib.sh"
MESH_CONTROL_EXTRA="--account guest@example.com:guest-pw"
source "$(dirname "$0")/mesh_lib.sh"
source "$(dirname "$0")/remote_lib.sh"

mesh_world
mesh_nodes
# C: a PC of another account, straight on the world's network.
e2e_ns MESH_C nc
e2e_link "$MESH_W" 198.18.3.1/24 "$MESH_C" 198.18.3.2/24
ip -n "$MESH_C" route add default via 198.18.3.1
ip netns exec "$MESH_C" "$MESH_TARNEX_BIN" up --server http://198.18.0.1:8080 \
  --email guest@example.com --password guest-pw --name pc-c --state-dir "$E2E_TMP/state-c" \
  --tun "m${E2E_ID}c" >"$E2E_TMP/node-c.out" 2>"$E2E_TMP/node-c.log" &
E2E_PIDS+=("$!")
e2e_wait_for 30 grep -q "^NEXLOR Tarn is up: " "$E2E_TMP/node-c.out"

remote_screen
api a POST /remote '{"enabled": true}' >/dev/null
e2e_wait_for 30 remote_status_has a '"tarn_id":"'
A_TID="$(api a GET /status | field node.tarn_id)"
A_IP="$(api a GET /status | field node.ip)"
# Something else of A's that A's own network may reach on its mesh address.
e2e_run "$MESH_A" web python3 -m http.server 8000 --bind "$A_IP"
e2e_wait_tcp "$MESH_B" "$A_IP" 8000 20

# The PIN: checked by the control server against A's proof, and only six digits are sent.
pin="$(api a GET /status | field remote.pin)"
[ "$(api c POST /remote/connect "{\"tarn_id\": \"$A_TID\", \"pin\": \"12345\"}" | field error)" = "the PIN is six digits" ] ||
  e2e_fail "a five-digit PIN was not refused"
wrong=$(printf '%06d' $(( (10#$pin + 1) % 1000000 )))
[ "$(api c POST /remote/connect "{\"tarn_id\": \"$A_TID\", \"pin\": \"$wrong\"}" | field error)" = "that Tarn ID or PIN is not right" ] ||
  e2e_fail "a wrong PIN was not refused"
reply="$(api c POST /remote/connect "{\"tarn_id\": \"$A_TID\", \"pin\": \"$pin\"}")"
session="$(echo "$reply" | field session)"
[ -n "$session" ] && [ "$session" != 0 ] || { e2e_show_logs; e2e_fail "no session for Tarn ID [$A_TID]: $reply"; }
[ "$(echo "$reply" | field name)" = pc-a ] || e2e_fail "the session names $reply"

# The view: C's service answers the first PIN prompt, the page sees the screen at once.
remote_view c "session=$session" "hello" "frame" "mouse:321,123" "hold:15" "quit" &
viewer=$!
e2e_wait_for 60 grep -q "root:(321,123)" "$E2E_TMP/xev.log" ||
  { e2e_show_logs; e2e_fail "C's pointer did not reach A's display"; }
api a GET /status | grep -q '"guest":true' || e2e_fail "A does not list the guest session"
# A second view of the session: A has made a new PIN since the first, so C's service does
# not send the used one again (A would count it as wrong) but leaves the prompt to the page.
remote_view c "session=$session" "prompt:" "quit" ||
  { e2e_show_logs; e2e_fail "C's second view was not asked for the PIN"; }
! grep -n "typed a wrong PIN" "$E2E_TMP/node-a.log" || e2e_fail "A counted a wrong PIN"
# The guest reaches A's remote-desktop port and nothing else of A's.
ip netns exec "$MESH_C" bash -c "exec 3<>/dev/tcp/$A_IP/41823" || e2e_fail "the guest cannot reach 41823"
if ip netns exec "$MESH_C" timeout 5 bash -c "exec 3<>/dev/tcp/$A_IP/8000" 2>/dev/null; then
  e2e_fail "the guest reached another port of A"
fi
wait "$viewer" || { e2e_show_logs; e2e_fail "C's view of A ended badly"; }
# The last view closed: the session ends at once, with the control server too.
e2e_wait_for 30 bash -c "! ip netns exec '$MESH_C' curl -s http://127.0.0.1:41821/status | grep -q '\"sessions\"'"
# Two sessions of the guest (two tabs on C): each view lives as long as its own session. The
# second view comes while C is A's guest through the first, maybe before A's sync has brought
# its session, and must not be tied to the first.
a_pin() { api a GET /status | field remote.pin; }
pin_changed() { [ "$(a_pin)" != "$1" ]; }
a_lists() { api a GET /status | python3 -c 'import json,sys
sys.exit(0 if any(s["id"] == int(sys.argv[1]) for s in json.load(sys.stdin)["remote"].get("sessions") or []) else 1)' "$1"; }
a_forgot() { ! a_lists "$1"; }
synced_since() { [ "$(api a GET /status | field last_sync)" != "$1" ]; }
# A session with A's PIN of now, once a sync of A's that began after now has given the control
# server that PIN's proof.
connect() {
  local i
  for i in 1 2; do e2e_wait_for 30 synced_since "$(api a GET /status | field last_sync)"; done
  api c POST /remote/connect "{\"tarn_id\": \"$A_TID\", \"pin\": \"$(a_pin)\"}" | field session
}
first_pin="$(a_pin)"
first="$(connect)"
[ -n "$first" ] || { e2e_show_logs; e2e_fail "no session for the first of two views"; }
remote_view c "session=$first" "hello" "holduntil:$E2E_TMP/first-done" "quit" &
first_viewer=$!
e2e_wait_for 30 pin_changed "$first_pin"  # the first view was admitted with it
second="$(connect)"
[ -n "$second" ] && [ "$second" != "$first" ] || { e2e_show_logs; e2e_fail "no second session: $second"; }
remote_view c "session=$second" "hello" "holduntil:$E2E_TMP/second-done" "ping" "quit" &
second_viewer=$!
e2e_wait_for 30 remote_status_has a '"active":2'
touch "$E2E_TMP/first-done"
wait "$first_viewer" || { e2e_show_logs; e2e_fail "the first of two views ended badly"; }
# The first session ends with the control server; A's sync drops it and cuts its view only.
e2e_wait_for 30 a_forgot "$first"
a_lists "$second" || e2e_fail "A no longer lists the second session"
touch "$E2E_TMP/second-done"
wait "$second_viewer" || { e2e_show_logs; e2e_fail "the second view was cut with the first session"; }
! grep -n "session $second for .* cut" "$E2E_TMP/node-a.log" || e2e_fail "A cut the view of a live session"

e2e_log "ok: remote desktop by Tarn ID and PIN from another account"
