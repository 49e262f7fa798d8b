#!/usr/bin/env bash
# A public server that stops (the scene of public_server_lib.sh): the node's tunnel runs, the
# server stops and comes back without the node's peer, as a restarted server does, so the old
# tunnel stays silent. The sync loop's health check rebuilds it once the tunnel is more than
# 180 s old and the server's last handshake more than 180 s ago, and not before; the rebuilt
# tunnel carries the node's traffic through the server again. The 180 s are the product's own
# rule, so this test takes a little over three minutes.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/mesh_lib.sh"
source "$(dirname "$0")/public_server_lib.sh"

LIMIT_MS=180000 # the handshake age after which the health check rebuilds
SLACK_MS=20000  # the sync period (1 s here) and the rebuild on a loaded machine
now_ms() { date +%s%3N; }
ms_of() { date -d "$1" +%s%3N; }

ps_scene
ps_choose
since="$(ms_of "$(ps_exit_field since)")"
handshake="$(ms_of "$(ps_exit_field last_handshake)")"
LOG="$E2E_TMP/node-a.log"
REBUILD='public server: no handshake for 3m0s; reconnecting'

ps_stop_server
ps_seen_from_server && e2e_fail "the world still sees the server's address after it stopped"
ps_start_server
ip netns exec "$S" wg show "$SRV_IF" peers | grep -q . && e2e_fail "the restarted server has a peer"

# The health check's notice: after the limit, and within a few syncs of it.
while ! grep -q "$REBUILD" "$LOG"; do
  (($(now_ms) < handshake + LIMIT_MS + SLACK_MS)) || {
    ps_status >&2 || true
    e2e_show_logs
    e2e_fail "no rebuild within $(((LIMIT_MS + SLACK_MS) / 1000)) s of the last handshake"
  }
  sleep 0.2
done
noticed="$(now_ms)"
for t in "$since" "$handshake"; do
  ((noticed - t > LIMIT_MS)) ||
    e2e_fail "rebuilt $((noticed - t)) ms after the tunnel was built or answered"
done
e2e_log "noticed $((noticed - handshake)) ms after the last handshake"

# Rebuilt through the control server, which gives the returned server the node's peer again.
e2e_wait_for 20 ps_connected
ip netns exec "$S" wg show "$SRV_IF" peers | grep -q . || e2e_fail "the returned server has no peer"
[ "$(ps_exit_field running)" = True ] || e2e_fail "status after the rebuild: $(ps_status)"
ps_seen_from_server || e2e_fail "after the rebuild the world sees $(ps_echo_ip || true)"
[ -z "$(ps_exit_field error)" ] || e2e_fail "error after the rebuild: $(ps_exit_field error)"
e2e_log "ok ($SECONDS s): a silent public server's tunnel is rebuilt once the server is back"
