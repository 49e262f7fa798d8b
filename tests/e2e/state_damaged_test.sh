#!/usr/bin/env bash
# A state file damaged beyond its backup copy holds the PC's identity: the service (in
# anonymous mode, as installed) starts without registering over it, says why in its log, its
# status record and `tarnex status`, keeps both files aside under names with their time and
# leaves them as they were, also across a restart. Logging out leaves the identity; the PC then
# registers afresh with a new Tarn ID, and the kept copies stay.
# A state file that decodes but holds no identity ("{}", "null") is as damaged: beside a good
# backup the service comes up with the backup's identity, and a save afterwards keeps that
# identity in both files; alone, `tarnex up` says why instead of asking for a first login.
# A fresh PC whose state folder is full registers one node however often it tries, says in its
# status that it cannot save the state, and keeps that node once the folder has room.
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

# daemon_start [PREFIX...]: the service in anonymous mode on $state, its command after PREFIX
# (a program that runs it, such as one that mounts a folder first).
daemon_start() {
  ip netns exec "$N" "$@" env TARNEX_SERVER=http://127.0.0.1:8080 "$TARNEX" daemon \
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

# ---- "{}" and "null" beside a good backup: the backup's identity, kept through a save.
api() {
  ip netns exec "$N" curl -sS --max-time 10 -H 'Content-Type: application/json' \
    -o "$E2E_TMP/reply" -w '%{http_code}' "$@"
}
# field FILE KEY: a member of a state file ("" when it has none).
field() { python3 -c 'import json, sys; print((json.load(open(sys.argv[1])) or {}).get(sys.argv[2], ""))' "$1" "$2"; }
node_of_status() {
  ip netns exec "$N" curl -sS --max-time 5 http://127.0.0.1:41821/status |
    python3 -c 'import json, sys; print(json.load(sys.stdin)["node"]["id"])'
}
state="$E2E_TMP/state-empty"
daemon_start
e2e_wait_for 20 grep -q " this PC's Tarn ID is " "$E2E_TMP/daemon.log"
e2e_wait_for 20 test -s "$state/state.json.bak"  # the first sync saved once more
daemon_stop
key="$(field "$state/state.json" private_key)"
node="$(field "$state/state.json" node_id)"
nodes_before="$(nodes)"
for empty in '{}' null; do
  printf '%s' "$empty" >"$state/state.json"
  daemon_start
  [ "$(node_of_status)" = "$node" ] || e2e_fail "with $empty the service runs as node $(node_of_status), not $node"
  code="$(api -X POST -d '{"enabled": false}' http://127.0.0.1:41821/share)"
  [ "$code" = 200 ] || e2e_fail "saving with $empty answered $code: $(cat "$E2E_TMP/reply")"
  for f in state.json state.json.bak; do
    [ "$(field "$state/$f" private_key)" = "$key" ] || e2e_fail "with $empty, $f lost the key: $(cat "$state/$f")"
  done
  grep -qlx -- "$empty" "$state"/state.json.damaged-* || e2e_fail "$empty was not kept aside: $(ls "$state")"
  daemon_stop
done
[ "$(nodes)" = "$nodes_before" ] || e2e_fail "a node was registered over the backup's identity"
rm -f "$state"/state.json.bak
printf '{}' >"$state/state.json"
expect_up() {
  local out rc=0
  out="$(ip netns exec "$N" "$TARNEX" up --userspace --state-dir "$state" 2>&1)" || rc=$?
  [ "$rc" = 1 ] || e2e_fail "tarnex up with {} alone: exit $rc: $out"
  printf '%s\n' "$out" | grep -q "^error: this PC's identity could not be read: state.json: it holds no identity .*\. To log in again, give the control server and your account: --server URL --email E$" ||
    e2e_fail "tarnex up with {} alone says: $out"
}
expect_up

# ---- A fresh PC whose state folder is full: one node, "cannot save the state" in its status.
state="$E2E_TMP/state-full"
mkdir -m 0700 "$state"
: >"$E2E_TMP/daemon.log"
nodes_before="$(nodes)"
# The folder is a small file system of the service's own mount namespace, full from the start;
# the test reaches it through the service's root.
daemon_start unshare -m sh -c 'mount -t tmpfs -o size=64k,mode=0700 tmpfs "$1" &&
  { dd if=/dev/zero of="$1/filler" bs=4k 2>/dev/null || true; } && shift && exec "$@"' sh "$state"
last_error() {
  ip netns exec "$N" curl -sS --max-time 5 http://127.0.0.1:41821/status |
    python3 -c 'import json, sys; print(json.load(sys.stdin).get("last_error", ""))'
}
cannot_save() { last_error | grep -q '^cannot save the state: .*No space left on device'; }
attempts_made() { [ "$(grep -c ' tarn id: cannot save the state: ' "$E2E_TMP/daemon.log")" -ge "$1" ]; }
e2e_wait_for 20 cannot_save
# Two attempts, at once and 5 s later, then room before the third, 10 s after that.
e2e_wait_for 20 attempts_made 2
[ "$(nodes)" = $((nodes_before + 1)) ] || e2e_fail "the full folder made $(($(nodes) - nodes_before)) nodes"
tarnex status >"$E2E_TMP/status" || true
grep -q '^last error: cannot save the state: ' "$E2E_TMP/status" ||
  e2e_fail "tarnex status does not say why: $(cat "$E2E_TMP/status")"
rm "/proc/$DAEMON_PID/root$state/filler"
e2e_wait_for 20 grep -q " this PC's Tarn ID is " "$E2E_TMP/daemon.log"
[ "$(nodes)" = $((nodes_before + 1)) ] || e2e_fail "the saved registration is another node"
test -s "/proc/$DAEMON_PID/root$state/state.json" || e2e_fail "nothing saved once there was room"
daemon_stop
e2e_log "ok ($SECONDS s): a damaged or empty identity is kept, told and never registered over; a full folder makes one node"
