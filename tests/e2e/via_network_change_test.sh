#!/usr/bin/env bash
# Via says what it does while the PC's network changes under it and the control server fails
# (the scene of via_lib.sh; A uses B's network):
# - A's own address changes (its default route goes with the old one and is put back): while A
#   has no default route its status says via is not active, and once it has one again the host
#   routes to the control server and the relay follow it, A syncs again and the world sees B;
# - the control server answers 503 to every sync while A's mesh adapter goes down and up: the
#   health check on its own clock puts the routes back without a sync, and the status says
#   active only once the world sees B again.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/mesh_lib.sh"
source "$(dirname "$0")/via_lib.sh"

via_scene --test-api
LINK_A="$(mesh_if "$A" 198.18.1.2)"

via_inactive() { [ "$(field '(s.get("via") or {}).get("active")')" = False ]; }
choose_b

# A new address of A's own: the old one and the default route with it go, then come back.
ip -n "$A" addr del 198.18.1.2/24 dev "$LINK_A"
ip -n "$A" addr add 198.18.1.3/24 dev "$LINK_A"
e2e_wait_for 5 via_inactive
waits_for_network() {
  via_inactive &&
    field '(s.get("via") or {}).get("error", "")' | grep -q '^this PC has no network connection of its own'
}
e2e_wait_for 5 waits_for_network
moved="$(date +%s)"
ip -n "$A" route add default via 198.18.1.1
# Within one health period the routes follow the default route and via is back.
e2e_wait_for 10 in_use
ip -n "$A" route get 198.18.0.1 | grep -q "dev $LINK_A" ||
  fail_with_logs "the control server's host route: $(ip -n "$A" route get 198.18.0.1)"
e2e_wait_for 10 synced_since "$moved"
e2e_log "via back $(($(date +%s) - moved)) s after the default route"
grep -q " use network: the routes through $TUN_A are gone; putting them back$" "$LOG_A" ||
  fail_with_logs "no word of the routes that went"

# Syncs fail with 503 while the mesh adapter goes down and up: the routes come back all the
# same, and status and traffic agree.
mesh_unavailable /api/v1/map
mesh_flap_without_syncs "$LOG_A" "$A" "$TUN_A" via
e2e_log "ok ($SECONDS s): via follows a new address and comes back from a link flap without syncs"
