#!/usr/bin/env bash
# The local API under floods that any program of the PC could make, against a real daemon
# whose tasks are held to a small limit of their own (a pids control group): many idle
# keep-alive connections, and more connections than the server holds. The daemon answers a
# normal request during and after each flood, and never ends for a task it could not start.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/mesh_lib.sh"
e2e_require python3
e2e_require curl
PIDS_ROOT=/sys/fs/cgroup/pids
[ -w "$PIDS_ROOT/tasks" ] || e2e_skip "needs a writable pids control group hierarchy"
GROUP="$PIDS_ROOT/tarn-e2e-flood-$E2E_ID"
FLOOD="$TARN_SOURCE_DIR/tests/e2e/local_api_flood.py"

flood_cleanup() {
  e2e_cleanup
  local i
  for ((i = 0; i < 50; i++)); do
    [ -d "$GROUP" ] || break
    rmdir "$GROUP" 2>/dev/null || sleep 0.1
  done
}
trap flood_cleanup EXIT

mesh_world
mesh_node a

answers() {
  ip netns exec "$MESH_A" curl -sS --max-time 10 -o /dev/null -w '%{http_code}' \
    http://127.0.0.1:41821/status | grep -qx 200
}
answers || e2e_fail "the local API does not answer before the floods"

# The daemon and what it starts get room for a few dozen tasks beyond those it has now.
mkdir "$GROUP"
tasks="$(ls "/proc/$MESH_PID_A/task" | wc -l)"
echo $((tasks + 32)) >"$GROUP/pids.max"
echo "$MESH_PID_A" >"$GROUP/cgroup.procs"

# flood N: N connections held while the daemon is asked for its status.
flood() {
  local out="$E2E_TMP/flood-$1.out"
  ip netns exec "$MESH_A" python3 "$FLOOD" "$1" 120 >"$out" 2>"$E2E_TMP/flood-$1.log" &
  local pid=$!
  E2E_PIDS+=("$pid")
  e2e_wait_for 120 grep -qx open "$out"
  answers || { e2e_show_logs; e2e_fail "$1 connections: no answer during the flood"; }
  e2e_stop "$pid"
  kill -0 "$MESH_PID_A" 2>/dev/null || { e2e_show_logs; e2e_fail "$1 connections ended the daemon"; }
  answers || { e2e_show_logs; e2e_fail "$1 connections: no answer after the flood"; }
}
for n in 150 4900; do flood "$n"; done
! grep -q "terminate called" "$E2E_TMP/node-a.log" || e2e_fail "the daemon aborted"
e2e_log "ok"
