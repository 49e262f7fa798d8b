#!/usr/bin/env bash
# Two PCs behind NATs run the daemon ("tarnex up"): they log in, bring the mesh up on real TUN
# adapters, reach each other directly after hole punching, with ping and TCP both ways; when
# the direct path is cut while a TCP connection runs, both fall back to the relay and keep the
# connection, and they go direct again when the path comes back. The paths are read from each
# daemon's own status record. A PC that restarts (Ctrl+C, then kill -9) is reached again within
# seconds: the other side drops the old path as soon as the map shows the new endpoints.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/mesh_lib.sh"

mesh_world
mesh_nodes

# The adapters got their addresses through the netsh stand-in.
for side in a b; do
  if [ "$side" = a ]; then ns="$MESH_A" ip="$MESH_IP_A"; else ns="$MESH_B" ip="$MESH_IP_B"; fi
  ip -n "$ns" -o -4 addr show dev "m${E2E_ID}$side" | grep -q " $ip/10 " ||
    e2e_fail "adapter of $side has no $ip/10: $(ip -n "$ns" -o -4 addr show)"
done

# (a) A direct path through both NATs.
mesh_wait_path 20 a '^direct 198\.18\.2\.2:[0-9]+$'
mesh_wait_path 20 b '^direct 198\.18\.1\.2:[0-9]+$'
mesh_ping "$MESH_A" "$MESH_IP_B"
mesh_ping "$MESH_B" "$MESH_IP_A"
wg_transfer "$MESH_A" "$MESH_B" "$MESH_IP_B" ""
wg_transfer "$MESH_B" "$MESH_A" "$MESH_IP_A" ""
mesh_status a | grep -q '"state":"connected"' || e2e_fail "a is not connected: $(mesh_status a)"
# Each one's status, through its local API, lists the other as its one peer.
mesh_peer_named a pc-b || e2e_fail "a's peers: $(mesh_status a)"
mesh_peer_named b pc-a || e2e_fail "b's peers: $(mesh_status b)"
# The record the daemon logs on request is the same one.
mesh_logged_status a | grep -q '"path":"direct ' || e2e_fail "a's logged status: $(mesh_logged_status a)"
e2e_log "ok: direct paths \"$(mesh_path a)\" and \"$(mesh_path b)\""

# (b) Cut the direct path while a TCP connection runs; the PCs keep it over the relay.
e2e_run "$MESH_B" iperf-long iperf3 -s -1 -B "$MESH_IP_B"
e2e_wait_for 10 wg_listening "$MESH_B" 5201
e2e_run "$MESH_A" iperf-client iperf3 -c "$MESH_IP_B" -t 75 -b 2M
client=$E2E_LAST_PID
# The path is cut once the test's data flows: its control and data connections are up.
iperf_running() { (($(ip netns exec "$MESH_B" ss -tnH state established "sport = :5201" | wc -l) >= 2)); }
e2e_wait_for 10 iperf_running
mesh_block
e2e_log "direct path cut"
# A direct path stays fresh for 45 s after the peer was last heard directly.
mesh_wait_path 60 a '^relay$'
mesh_wait_path 10 b '^relay$'
mesh_status a | grep -q '"relay_connected":true' || e2e_fail "a: relay not connected"
e2e_log "ok: fell back to the relay"
sleep 3
mesh_unblock
e2e_log "direct path back"
mesh_wait_path 20 a '^direct 198\.18\.2\.2:[0-9]+$'
mesh_wait_path 20 b '^direct 198\.18\.1\.2:[0-9]+$'
e2e_log "ok: direct again"
if ! wait "$client"; then
  e2e_show_logs
  e2e_fail "the TCP connection did not survive the cut"
fi
grep -q "iperf Done" "$E2E_TMP/iperf-client.log" || e2e_fail "iperf3 did not finish"
e2e_log "ok: the TCP connection lasted through the cut and the return"

# (c) Ctrl+C takes the mesh down: the daemon ends, its adapter goes.
kill -INT "$MESH_PID_A"
wait "$MESH_PID_A" || e2e_fail "tarnex up did not end cleanly after Ctrl+C"
grep -q " down$" "$E2E_TMP/node-a.log" || e2e_fail "no \"down\" in the log of a"
! ip -n "$MESH_A" link show "m${E2E_ID}a" >/dev/null 2>&1 || e2e_fail "the adapter of a is still there"
e2e_log "ok: stopped"

# (d) A comes back from its saved state, after Ctrl+C and after kill -9: B searches for it as
# soon as the map shows its new endpoints, instead of waiting 45 s for the old path to go stale.
# first_ping_after: seconds until A's first ping of B is answered (at most 30).
first_ping_after() {
  local start=$SECONDS
  while ((SECONDS - start < 30)); do
    ip netns exec "$MESH_A" ping -c 1 -W 1 "$MESH_IP_B" >/dev/null 2>&1 && break
  done
  echo $((SECONDS - start))
}
restart_a() {
  : >"$E2E_TMP/node-a.out"
  ip netns exec "$MESH_A" "$MESH_TARNEX_BIN" up --state-dir "$E2E_TMP/state-a" \
    --tun "m${E2E_ID}a" >"$E2E_TMP/node-a.out" 2>>"$E2E_TMP/node-a.log" &
  MESH_PID_A=$!
  E2E_PIDS+=("$MESH_PID_A")
  e2e_wait_for 30 grep -q "^NEXLOR Tarn is up: " "$E2E_TMP/node-a.out"
}
for how in Ctrl+C kill; do
  restart_a
  took="$(first_ping_after)"
  e2e_log "after $how A's first ping came back in ${took}s"
  [ "$took" -lt 15 ] || { e2e_show_logs; e2e_fail "after $how A was away for ${took}s"; }
  if [ "$how" = Ctrl+C ]; then
    e2e_stop "$MESH_PID_A" KILL
    e2e_wait_for 10 sh -c "! ip -n '$MESH_A' link show 'm${E2E_ID}a'"
  fi
done
e2e_log "ok: a restarted PC is reached again at once"
