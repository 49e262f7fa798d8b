#!/usr/bin/env bash
# Two nodes behind NATs whose UDP to each other is blocked: the mesh runs through the relay.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/mesh_lib.sh"

mesh_world
mesh_block
mesh_nodes
mesh_ping "$MESH_A" "$MESH_IP_B"
mesh_wait_path 10 a '^relay$'
mesh_wait_path 10 b '^relay$'
wg_transfer "$MESH_A" "$MESH_B" "$MESH_IP_B" ""
wg_transfer "$MESH_A" "$MESH_B" "$MESH_IP_B" -R
grep -q "relay connected" "$E2E_TMP/status-a" || e2e_fail "node a is not registered with the relay"
e2e_log "ok: relayed mesh, paths \"$(mesh_path a)\" and \"$(mesh_path b)\""
