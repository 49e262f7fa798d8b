#!/usr/bin/env bash
# Two PCs behind NATs whose UDP to each other is blocked: the daemons' mesh runs through the
# relay, with ping and TCP both ways.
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
mesh_status a | grep -q '"relay_connected":true' || e2e_fail "a is not registered with the relay"
e2e_log "ok: relayed mesh, paths \"$(mesh_path a)\" and \"$(mesh_path b)\""
