#!/usr/bin/env bash
# A state file damaged beyond its backup copy holds the PC's identity: the service (in
# anonymous mode, as installed) starts without registering over it, says why in its log, its
# status record and `tarnex status`, keeps both files aside under names with their time and
# leaves them as they were, also across a restart. Logging out leaves the identity; the PC then
# registers afresh with a new Tarn ID, and the kept copies stay.
source "$(dirname "$0")/lib.sh"
e2e_require_root
e2e_require curl
e2e_require python3

TARNEX="$(e2e_bin tarnex)"
CONTROL="$(e2e_bin tarnex-control)"
e2e_ns N pc
state="$E2E_TMP/state"
mkdir -m 0700 "$state"
printf '{"server_url": "http://127.0.0.1:8080", "node_token": "nt-' >"$state/state.json"
printf '\0\0\0\0' >"$state/state.json.bak"
chmod 0600 "$state"/state.json*
cp -a "$state" "$E2E_TMP/original"

e2e_run "$N" control "$CONTROL" --listen 127.0.0.1:8080 --test-api
e2e_wait_tcp "$N" 127.0.0.1 8080 20
nodes() {
  ip netns exec "$N" curl -sS --max-time 5 http://127.0.0.1:8080/test/nodes |
    python3 -c 'import json, sys; print(len(json.load(sys.stdin)["nodes"] or []))'
}

daemon_start() {
  ip netns exec "$N" env TARNEX_SERVER=http://127.0.0.1:8080 "$TARNEX" daemon \
    --state-dir "$state" --userspace >>"$E2E_TMP/daemon.out" 2>>"$E2E_TMP/daemon.log" &
  DAEMON_PID=$!
  E2E_PIDS+=("$DAEMON_PID")
  e2e_wait_tcp "$N" 127.0.0.1 41821 20
}
daemon_stop() {
  kill -INT "$DAEMON_PID"
  wait "$DAEMON_PID" || e2e_fail "the daemon did not end cleanly"
}
tarnex() { ip netns exec "$N" "$TARNEX" "$@"; }
# files_as_they_were: state.json and its backup hold exactly what they held at first.
files_as_they_were() {
  cmp -s "$state/state.json" "$E2E_TMP/original/state.json" &&
    cmp -s "$state/state.json.bak" "$E2E_TMP/original/state.json.bak"
}
# kept_copies: the names the two files are kept under, one a line.
kept_copies() { find "$state" -name 'state.json*.damaged-*' | sort; }

for run in 1 2; do
  daemon_start
  e2e_wait_for 10 grep -q ' idle: the saved identity could not be read (state.json: ' \
    "$E2E_TMP/daemon.log"
  tarnex status >"$E2E_TMP/status" || e2e_fail "tarnex status failed"
  grep -q '— not logged in' "$E2E_TMP/status" || e2e_fail "status: $(cat "$E2E_TMP/status")"
  grep -q "^last error: This PC's identity could not be read: state.json: .*(kept as $state/state.json.damaged-[0-9]\{8\}-[0-9]\{6\} and $state/state.json.bak.damaged-[0-9]\{8\}-[0-9]\{6\})\. Log in again, or log out to start with a new one\.$" \
    "$E2E_TMP/status" || e2e_fail "status does not say why: $(cat "$E2E_TMP/status")"
  sleep 2 # an anonymous registration would go at once
  [ "$(nodes)" = 0 ] || e2e_fail "run $run registered a node over the damaged identity"
  ! grep -q 'tarn id\|Tarn ID' "$E2E_TMP/daemon.log" || e2e_fail "run $run tried to register"
  files_as_they_were || e2e_fail "run $run changed the damaged files"
  [ "$(kept_copies | wc -l)" = 2 ] || e2e_fail "run $run kept: $(kept_copies)"
  while read -r copy; do
    cmp -s "$copy" "$E2E_TMP/original/$(basename "${copy%.damaged-*}")" ||
      e2e_fail "$copy is not the damaged file"
  done < <(kept_copies)
  daemon_stop
done

# Logging out leaves the damaged identity: a new anonymous one follows, the copies stay.
daemon_start
tarnex logout >"$E2E_TMP/logout" 2>&1 || e2e_fail "logout: $(cat "$E2E_TMP/logout")"
e2e_wait_for 20 grep -q " this PC's Tarn ID is " "$E2E_TMP/daemon.log"
[ "$(nodes)" = 1 ] || e2e_fail "no new node after the logout"
tarnex status | grep -q '^Tarn ID: ' || e2e_fail "status after the logout: $(tarnex status)"
[ "$(kept_copies | wc -l)" = 2 ] || e2e_fail "the copies after the logout: $(kept_copies)"
daemon_stop
e2e_log "ok ($SECONDS s): a damaged identity is kept, told and never registered over"
