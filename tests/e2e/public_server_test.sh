#!/usr/bin/env bash
# A node's internet through a public server: a WireGuard server (Debian's wireguard-go) in a
# namespace of its own that masquerades into the "world", offered by tarnex-control, which
# adds each connecting node as the server's peer through the server's UAPI socket. The node
# chooses the server through its local API: the world sees the node's requests come from the
# server's address, the node's DNS servers are the server's; choosing none leaves the node's
# routes and DNS file exactly as they were. A location the control server refuses leaves
# nothing configured.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/mesh_lib.sh"

mesh_require
e2e_require wireguard-go
e2e_require wg

mesh_open_world
W="$MESH_W"
mesh_world_host A pc 1
mesh_world_host S srv 5

# The server: its tunnel network 10.66.0.0/24, masquerading into the world.
SRV_IF="p${E2E_ID}s"
wg genkey >"$E2E_TMP/srv.key"
SRV_PUB="$(wg pubkey <"$E2E_TMP/srv.key")"
e2e_run "$S" server wireguard-go -f "$SRV_IF"
e2e_wait_for 10 test -S "/var/run/wireguard/$SRV_IF.sock"
ip netns exec "$S" wg set "$SRV_IF" private-key "$E2E_TMP/srv.key" listen-port 51820
ip -n "$S" addr add 10.66.0.1/24 dev "$SRV_IF"
ip -n "$S" link set "$SRV_IF" mtu 1420 up
ip netns exec "$S" sysctl -qw net.ipv4.ip_forward=1
ip netns exec "$S" nft -f - <<NFT
table ip nat {
  chain post {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "$(mesh_if "$S" 198.18.5.2)" masquerade
  }
}
NFT

cat >"$E2E_TMP/exits.json" <<JSON
[{"exit": {"id": 7, "country_code": "DE", "city": "Berlin"},
  "private_key": "", "addresses": [], "dns": ["10.66.0.1"],
  "peer_public_key": "$SRV_PUB", "endpoint": "198.18.5.2:51820",
  "allowed_ips": ["0.0.0.0/0"],
  "uapi": "/var/run/wireguard/$SRV_IF.sock", "pool": "10.66.0.0/24"}]
JSON
e2e_run "$W" control "$MESH_CONTROL_BIN" --listen 198.18.0.1:8080 \
  --account "$MESH_ACCOUNT:$MESH_PASSWORD" --poll 1 --exits "$E2E_TMP/exits.json"
e2e_wait_tcp "$A" 198.18.0.1 8080 20

mesh_node_own_etc a "$A"
NETNS_ETC="$E2E_TMP/etc-a"

routes_before="$(ip -n "$A" route show table all | grep -v '^local\|^broadcast\|^multicast\|fe80' | sort)"
dns_before="$(cat "$NETNS_ETC/resolv.conf")"

api() { ip netns exec "$A" curl -sS --max-time 60 -H 'Content-Type: application/json' -o "$E2E_TMP/reply" -w '%{http_code}' "$@"; }
echo_ip() { ip netns exec "$A" curl -sS --max-time 5 http://198.18.0.1:8080/ip; }
routes_now() { ip -n "$A" route show table all | grep -v '^local\|^broadcast\|^multicast\|fe80' | sort; }

[ "$(echo_ip)" = 198.18.1.2 ] || e2e_fail "the world should see the node's own address first"

# A location the control server does not offer: its text, and nothing configured.
code="$(api -X POST -d '{"id": 99, "country_code": "FR", "city": "Paris"}' \
  http://127.0.0.1:41821/exit)"
[ "$code" = 502 ] || { e2e_show_logs; e2e_fail "refused location answered $code"; }
grep -q 'that public server is not offered' "$E2E_TMP/reply" ||
  e2e_fail "refusal text: $(cat "$E2E_TMP/reply")"
[ "$(routes_now)" = "$routes_before" ] || e2e_fail "a refused location left routes behind"
[ "$(echo_ip)" = 198.18.1.2 ] || e2e_fail "a refused location changed the path"

# The public server: the world sees the server's address, DNS goes to the server's.
code="$(api -X POST -d '{"id": 7, "country_code": "DE", "city": "Berlin"}' \
  http://127.0.0.1:41821/exit)"
[ "$code" = 200 ] || { e2e_show_logs; e2e_fail "choosing the public server answered $code: $(cat "$E2E_TMP/reply")"; }
grep -q '"running":true' "$E2E_TMP/reply" || e2e_fail "status after the choice: $(cat "$E2E_TMP/reply")"
seen_from_server() { [ "$(echo_ip)" = 198.18.5.2 ]; }
seen_from_server || sleep 2
seen_from_server || {
  ip -n "$A" route show table all >&2; ip -n "$A" addr >&2; ip netns exec "$S" wg show >&2
  e2e_show_logs; e2e_fail "the world does not see the server's address"
}
grep -q 'nameserver 10.66.0.1' "$NETNS_ETC/resolv.conf" ||
  e2e_fail "DNS file during the tunnel: $(cat "$NETNS_ETC/resolv.conf")"
ip netns exec "$S" wg show "$SRV_IF" peers | grep -q . || e2e_fail "the server has no peer"
server_connected() {
  ip netns exec "$A" curl -sS --max-time 5 http://127.0.0.1:41821/status | grep -q '"connected":true'
}
e2e_wait_for 20 server_connected

# None: the node's own routes and DNS, exactly.
code="$(api -X POST -d '{"id": 0, "country_code": "", "city": ""}' http://127.0.0.1:41821/exit)"
[ "$code" = 200 ] || e2e_fail "switching off answered $code"
[ "$(routes_now)" = "$routes_before" ] || {
  diff <(printf '%s\n' "$routes_before") <(routes_now) >&2 || true
  e2e_fail "routes differ after switching off"
}
[ "$(cat "$NETNS_ETC/resolv.conf")" = "$dns_before" ] ||
  e2e_fail "DNS file after switching off: $(cat "$NETNS_ETC/resolv.conf")"
[ "$(echo_ip)" = 198.18.1.2 ] || e2e_fail "after switching off the world sees $(echo_ip)"
e2e_log "ok ($SECONDS s): a public server carries the node's traffic and leaves nothing behind"
