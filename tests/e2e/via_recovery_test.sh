#!/usr/bin/env bash
# Via stays what it says through what happens to the mesh adapter under it. A uses B's
# network; then:
# - the control server refuses A's token: A signs in again as the same node, its mesh adapter
#   and via's routes stay, the world still sees B's address;
# - A's mesh adapter goes down and up, which takes its routes away: the health check puts them
#   back;
# - A is killed: its via DNS lines and the control server's host route stay behind; the next
#   start takes them away before via comes back, and via off leaves A's routes and DNS file
#   exactly as they were before via;
# - the control server gives A another address: A's mesh is built afresh and via is put back.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/mesh_lib.sh"
source "$(dirname "$0")/via_lib.sh"

via_scene --test-api

REFUSE='{"path": "/api/v1/map", "status": 401, "body": "{\"error\":\"token refused\"}", "count": -1}'
tun_index() { ip -n "$A" -o link show dev "$TUN_A" | cut -d: -f1; }
routes_before="$(routes_now)"
dns_before="$(cat "$DNS_A")"
choose_b
routes_via="$(routes_now)"

# A refused token: the same node signs in again with a new relay token; nothing moves.
index="$(tun_index)"
mesh_test_api POST /test/fault "$REFUSE"
e2e_wait_for 20 grep -q ' sync: control: unauthorized: token refused; signing in again$' "$LOG_A"
mesh_test_api DELETE /test/faults
refused_until="$(date +%s)"
e2e_wait_for 20 synced_since "$refused_until"
! grep -q 'identity changed' "$LOG_A" || fail_with_logs "the same node counted as a new identity"
[ "$(tun_index)" = "$index" ] || fail_with_logs "the mesh adapter was made anew"
in_use || fail_with_logs "after signing in again A's traffic no longer goes through B"
[ "$(routes_now)" = "$routes_via" ] || {
  diff <(printf '%s\n' "$routes_via") <(routes_now) >&2 || true
  fail_with_logs "signing in again changed A's routes"
}

# The adapter's link goes down and up: its routes are gone, and the health check notices.
ip -n "$A" link set dev "$TUN_A" down
ip -n "$A" link set dev "$TUN_A" up
e2e_wait_for 60 in_use
grep -q " use network: the routes through $TUN_A are gone; putting them back$" "$LOG_A" ||
  fail_with_logs "no word of the routes that went"
[ "$(routes_now)" = "$routes_via" ] || {
  diff <(printf '%s\n' "$routes_via") <(routes_now) >&2 || true
  fail_with_logs "the routes put back differ"
}

# Killed: what lives outside the adapter stays behind until the next start takes it away.
e2e_stop "$MESH_PID_A" KILL
e2e_wait_for 10 sh -c "! ip -n '$A' link show dev '$TUN_A'"
grep -q "nameserver 1.1.1.1 # interface $TUN_A" "$DNS_A" || fail_with_logs "no DNS line left: $(cat "$DNS_A")"
ip -n "$A" route show 198.18.0.1 | grep -q via || fail_with_logs "no host route left"
mesh_node_in_etc a "$A"
e2e_wait_for 20 grep -q ' use network: took away the routes and DNS servers an earlier run left$' "$LOG_A"
e2e_wait_for 30 in_use
[ "$(grep -c "# interface $TUN_A" "$DNS_A")" = 2 ] || fail_with_logs "DNS file after the start: $(cat "$DNS_A")"
via_off_as_before "$routes_before" "$dns_before"

# A new address: a new identity on the mesh, built afresh with via put back.
choose_b
A_ID="$(field 's["node"]["id"]')"
mesh_test_api POST /test/node "{\"id\": $A_ID, \"ip\": \"100.64.0.200\"}"
mesh_test_api POST /test/fault "$REFUSE"
e2e_wait_for 20 grep -q " identity changed (node $A_ID, ip 100.64.0.200); restarting engine$" "$LOG_A"
mesh_test_api DELETE /test/faults
e2e_wait_for 30 in_use
[ "$(field 's["node"]["ip"]')" = 100.64.0.200 ] || fail_with_logs "A's address: $(field 's["node"]["ip"]')"
ip -n "$A" route show 0.0.0.0/1 | grep -q "dev $TUN_A" || fail_with_logs "no via route on the new adapter"
e2e_log "ok ($SECONDS s): via survives signing in again, a link flap, a kill and a new address"
