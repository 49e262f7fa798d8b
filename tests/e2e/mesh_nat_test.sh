#!/usr/bin/env bash
# Two nodes behind NATs reach each other directly after hole punching; when the direct path
# is cut while a TCP connection runs, they fall back to the relay and keep the connection,
# and they go direct again when the path comes back. Prints the time from both nodes
# knowing each other's candidates to the first direct packet.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/mesh_lib.sh"

# mesh_ms LOG REGEX: the time in ms of the log's first line that matches (lines start with
# seconds.milliseconds).
mesh_ms() { grep -E -m1 "$2" "$1" | cut -d' ' -f1 | tr -d .; }

mesh_world
mesh_nodes

# (a) A direct path through both NATs.
mesh_wait_path 20 a '^direct 198\.18\.2\.2:[0-9]+$'
mesh_wait_path 20 b '^direct 198\.18\.1\.2:[0-9]+$'
mesh_ping "$MESH_A" "$MESH_IP_B"
mesh_ping "$MESH_B" "$MESH_IP_A"
wg_transfer "$MESH_A" "$MESH_B" "$MESH_IP_B" ""
e2e_log "ok: direct paths \"$(mesh_path a)\" and \"$(mesh_path b)\""

log_a="$E2E_TMP/node-a.log" log_b="$E2E_TMP/node-b.log"
# Each node's candidates reached the other once it logged them with a public address.
known_a="$(mesh_ms "$log_a" 'candidates of node [0-9]+: 198\.18\.2\.2')"
known_b="$(mesh_ms "$log_b" 'candidates of node [0-9]+: 198\.18\.1\.2')"
direct_a="$(mesh_ms "$log_a" 'magic: node [0-9]+ (direct via|punched through from)')"
direct_b="$(mesh_ms "$log_b" 'magic: node [0-9]+ (direct via|punched through from)')"
[ -n "$known_a" ] && [ -n "$known_b" ] && [ -n "$direct_a" ] && [ -n "$direct_b" ] ||
  e2e_fail "the logs do not show when candidates were known and paths went direct"
both=$((known_a > known_b ? known_a : known_b))
first=$((direct_a < direct_b ? direct_a : direct_b))
printf 'mesh: from both nodes knowing the candidates to the first direct packet: %d ms\n' \
  $((first - both))

# (c) Cut the direct path while a TCP connection runs; the nodes keep it over the relay.
e2e_run "$MESH_B" iperf-long iperf3 -s -1 -B "$MESH_IP_B"
e2e_wait_tcp "$MESH_B" "$MESH_IP_B" 5201 10
wait "$E2E_LAST_PID" 2>/dev/null || true
e2e_run "$MESH_B" iperf-long iperf3 -s -1 -B "$MESH_IP_B"
sleep 0.5
e2e_run "$MESH_A" iperf-client iperf3 -c "$MESH_IP_B" -t 75 -b 2M
client=$E2E_LAST_PID
sleep 3
mesh_block
e2e_log "direct path cut"
# A direct path stays fresh for 45 s after the peer was last heard directly.
mesh_wait_path 60 a '^relay$'
mesh_wait_path 10 b '^relay$'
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
