#!/usr/bin/env bash
# A public server through what happens to the PC around it (the scene of
# public_server_lib.sh):
# - the public-server adapter's link goes down and up, which takes its routes away, while the
#   control server answers 503 to every sync and to every tunnel request: the health check on
#   its own clock puts the routes back on the running tunnel, the status says running only
#   once they are back, and the world sees the server again;
# - the service is killed: the server's DNS entry and the host routes stay behind; the next
#   start takes them away before the tunnel comes back, with one DNS entry, and switching the
#   public server off then leaves the node's routes and DNS file exactly as they were.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/mesh_lib.sh"
source "$(dirname "$0")/public_server_lib.sh"

ps_scene --test-api
LOG="$E2E_TMP/node-a.log"
PUB=NEXLOR-Tarn-Pub
routes_before="$(ps_routes)"
dns_before="$(cat "$NETNS_ETC/resolv.conf")"
fail_with_logs() {
  ip -n "$A" route show table all >&2 || true
  ps_status >&2 || true
  e2e_show_logs
  e2e_fail "$@"
}
# in_use: the tunnel runs, and the world sees the node's requests come from the server.
in_use() { [ "$(ps_exit_field running)" = True ] && ps_seen_from_server; }

ps_choose

synced_since() { (($(date -d "$(ps_status | python3 -c 'import json, sys; print(json.load(sys.stdin)["last_sync"])')" +%s) > $1)); }

# The link goes down and up while the control server fails.
mesh_unavailable /api/v1/map
mesh_unavailable /api/v1/exits/connect
mesh_flap_without_syncs "$LOG" "$A" "$PUB" "the public server"
grep -q " public server: the routes through $PUB are gone; putting them back$" "$LOG" ||
  fail_with_logs "no word of the routes that went"
mesh_test_api DELETE /test/faults

# Killed: the DNS entry and the host routes stay behind.
e2e_stop "$MESH_PID_A" KILL
e2e_wait_for 10 sh -c "! ip -n '$A' link show dev '$PUB'"
grep -q "^nameserver 10.66.0.1 # interface $PUB$" "$NETNS_ETC/resolv.conf" ||
  fail_with_logs "no DNS entry left: $(cat "$NETNS_ETC/resolv.conf")"
ip -n "$A" route show 198.18.5.2 | grep -q via || fail_with_logs "no host route to the server left"

# The next start takes them away first; the tunnel comes back with one DNS entry.
mesh_node_in_etc a "$A"
e2e_wait_for 20 grep -q ' public server: took away the routes and DNS servers an earlier run left$' "$LOG"
e2e_wait_for 30 in_use
[ "$(grep -c '^nameserver 10.66.0.1 ' "$NETNS_ETC/resolv.conf")" = 1 ] ||
  fail_with_logs "DNS file after the start: $(cat "$NETNS_ETC/resolv.conf")"

code="$(ps_api -X POST -d '{"id": 0, "country_code": "", "city": ""}' http://127.0.0.1:41821/exit)"
[ "$code" = 200 ] || fail_with_logs "switching off answered $code"
[ "$(ps_routes)" = "$routes_before" ] || {
  diff <(printf '%s\n' "$routes_before") <(ps_routes) >&2 || true
  fail_with_logs "routes differ after switching off"
}
[ "$(cat "$NETNS_ETC/resolv.conf")" = "$dns_before" ] ||
  fail_with_logs "DNS file after switching off: $(cat "$NETNS_ETC/resolv.conf")"
e2e_log "ok ($SECONDS s): a public server survives a link flap and a kill and leaves nothing behind"
