#!/usr/bin/env bash
# A node's internet through a public server (the scene of public_server_lib.sh). The node
# chooses the server through its local API: the world sees the node's requests come from the
# server's address, the node's DNS servers are the server's, while its syncs keep the node's
# own path; choosing none leaves the node's routes and DNS file exactly as they were. A
# location the control server refuses leaves nothing configured.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/mesh_lib.sh"
source "$(dirname "$0")/public_server_lib.sh"

ps_scene
routes_before="$(ps_routes)"
dns_before="$(cat "$NETNS_ETC/resolv.conf")"
[ "$(ps_echo_ip)" = 198.18.1.2 ] || e2e_fail "the world should see the node's own address first"

# A location the control server does not offer: its text, and nothing configured.
code="$(ps_api -X POST -d '{"id": 99, "country_code": "FR", "city": "Paris"}' \
  http://127.0.0.1:41821/exit)"
[ "$code" = 502 ] || { e2e_show_logs; e2e_fail "refused location answered $code"; }
grep -q 'that public server is not offered' "$E2E_TMP/reply" ||
  e2e_fail "refusal text: $(cat "$E2E_TMP/reply")"
[ "$(ps_routes)" = "$routes_before" ] || e2e_fail "a refused location left routes behind"
[ "$(ps_echo_ip)" = 198.18.1.2 ] || e2e_fail "a refused location changed the path"

# The public server: the world sees the server's address, DNS goes to the server's.
ps_choose
grep -q 'nameserver 10.66.0.1' "$NETNS_ETC/resolv.conf" ||
  e2e_fail "DNS file during the tunnel: $(cat "$NETNS_ETC/resolv.conf")"
ip netns exec "$S" wg show "$SRV_IF" peers | grep -q . || e2e_fail "the server has no peer"
# The syncs keep the node's own path, so they go on when the server stops answering.
[ "$(ps_control_sees)" = 198.18.1.2 ] ||
  e2e_fail "the control server sees the node at $(ps_control_sees || true) during the tunnel"

# None: the node's own routes and DNS, exactly.
code="$(ps_api -X POST -d '{"id": 0, "country_code": "", "city": ""}' http://127.0.0.1:41821/exit)"
[ "$code" = 200 ] || e2e_fail "switching off answered $code"
[ "$(ps_routes)" = "$routes_before" ] || {
  diff <(printf '%s\n' "$routes_before") <(ps_routes) >&2 || true
  e2e_fail "routes differ after switching off"
}
[ "$(cat "$NETNS_ETC/resolv.conf")" = "$dns_before" ] || {
  e2e_show_logs
  e2e_fail "DNS file after switching off: $(cat "$NETNS_ETC/resolv.conf")"
}
[ "$(ps_echo_ip)" = 198.18.1.2 ] || e2e_fail "after switching off the world sees $(ps_echo_ip)"
e2e_log "ok ($SECONDS s): a public server carries the node's traffic and leaves nothing behind"
