#!/usr/bin/env bash
# The scene of the web viewer's page test against real daemons: the two PCs of one network
# of remote_desktop_test.sh, A's X display showing the bitmap PATTERN as its background (in
# the colours FG and BG) with a test X client recording input, remote control on at A, and
# both local APIs reachable from this namespace on loopback ports (netns_forward.py).
# Prints KEY=VALUE lines and then "ready" on standard output, and keeps the scene until its
# standard input closes; everything is cleaned up then.
#
#   remote_viewer_scene.sh PATTERN.xbm FG BG      (TARN_BUILD_DIR names the build folder)
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/mesh_lib.sh"
source "$(dirname "$0")/remote_lib.sh"

mesh_world
mesh_nodes
remote_screen
ip netns exec "$MESH_A" xsetroot -bitmap "$1" -fg "$2" -bg "$3"
api a POST /remote '{"enabled": true}' >/dev/null
e2e_wait_for 30 remote_status_has b '"remote":true'

# forward SIDE: a loopback port here for the side's local API.
forward() {
  local ns port_file="$E2E_TMP/forward-$1"
  ns="$(remote_ns "$1")"
  python3 "$REMOTE_HERE/netns_forward.py" "$ns" 41821 >"$port_file" 2>>"$E2E_TMP/forward.log" &
  E2E_PIDS+=("$!")
  e2e_wait_for 10 test -s "$port_file"
  echo "127.0.0.1:$(cat "$port_file")"
}

echo "A_API=$(forward a)"
echo "B_API=$(forward b)"
echo "A_ID=$(api b GET /status | field peers.0.id)"
echo "A_IP=$MESH_IP_A"
echo "B_NS=$MESH_B"
echo "XEV_LOG=$E2E_TMP/xev.log"
echo "LOGS=$E2E_TMP"
echo ready
cat >/dev/null
