#!/usr/bin/env bash
# Shared programs with node A in user-space mode: its listeners are on the daemon's own
# network stack, the targets on A's ordinary network. The file-sharing switch touches no
# firewall there.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/mesh_lib.sh"
source "$(dirname "$0")/shared_programs_lib.sh"

sp_scene --userspace

out="$(sp_api a /fileshare '{"enabled": true}')"
[ "$(tail -n 1 <<<"$out")" = 200 ] || e2e_fail "file sharing on: $out"
! ip netns exec "$MESH_A" nft list table inet tarn >/dev/null 2>&1 ||
  e2e_fail "user-space mode wrote firewall rules"
e2e_log "ok: shared programs in user-space mode"
