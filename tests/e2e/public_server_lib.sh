# The public-server scene shared by public_server_test.sh and public_server_rebuild_test.sh: a
# WireGuard server (Debian's wireguard-go) in a namespace of its own (S, 198.18.5.2) that
# masquerades its tunnel network 10.66.0.0/24 into the "world"; tarnex-control offers it as
# location 7 (Berlin) and adds each connecting node as the server's peer through the server's
# UAPI socket; a web host (198.18.0.2) tells callers their address; one PC (A, 198.18.1.2)
# runs the daemon with an /etc of its own.
# Usage: source lib.sh; source mesh_lib.sh; source public_server_lib.sh;
# ps_scene [CONTROL_OPTION...]; ...
ps_scene() {
  mesh_require
  e2e_require wireguard-go
  e2e_require wg

  mesh_open_world
  W="$MESH_W"
  mesh_world_host A pc 1
  mesh_world_host S srv 5
  SRV_IF="p${E2E_ID}s"
  wg genkey >"$E2E_TMP/srv.key"
  ps_start_server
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
  "peer_public_key": "$(wg pubkey <"$E2E_TMP/srv.key")", "endpoint": "198.18.5.2:51820",
  "allowed_ips": ["0.0.0.0/0"],
  "uapi": "/var/run/wireguard/$SRV_IF.sock", "pool": "10.66.0.0/24"}]
JSON
  e2e_run "$W" control "$MESH_CONTROL_BIN" --listen 198.18.0.1:8080 \
    --account "$MESH_ACCOUNT:$MESH_PASSWORD" --poll 1 --exits "$E2E_TMP/exits.json" "$@"
  e2e_wait_tcp "$A" 198.18.0.1 8080 20
  mesh_world_web "$A"

  mesh_node_own_etc a "$A"
  NETNS_ETC="$E2E_TMP/etc-a"
}

# ps_start_server: the server with its key, port and address and no peer; its pid in
# PS_SERVER_PID. Also after ps_stop_server, as a server that was restarted.
ps_start_server() {
  e2e_run "$S" server wireguard-go -f "$SRV_IF"
  PS_SERVER_PID="$E2E_LAST_PID"
  e2e_wait_for 10 test -S "/var/run/wireguard/$SRV_IF.sock"
  ip netns exec "$S" wg set "$SRV_IF" private-key "$E2E_TMP/srv.key" listen-port 51820
  ip -n "$S" addr add 10.66.0.1/24 dev "$SRV_IF"
  ip -n "$S" link set "$SRV_IF" mtu 1420 up
}

# ps_stop_server: ends the server; its interface and UAPI socket go with it.
ps_stop_server() {
  e2e_stop "$PS_SERVER_PID"
  e2e_wait_for 10 ps_server_gone
}
ps_server_gone() {
  ! test -S "/var/run/wireguard/$SRV_IF.sock" && ! ip -n "$S" link show "$SRV_IF" >/dev/null 2>&1
}

ps_api() {
  ip netns exec "$A" curl -sS --max-time 60 -H 'Content-Type: application/json' \
    -o "$E2E_TMP/reply" -w '%{http_code}' "$@"
}
ps_status() { ip netns exec "$A" curl -sS --max-time 5 http://127.0.0.1:41821/status; }
# ps_echo_ip: the node's address as a web host of the world sees it; ps_control_sees: as the
# control server sees it.
ps_echo_ip() { ip netns exec "$A" curl -sS --max-time 5 http://198.18.0.2:8080/ip; }
ps_control_sees() { ip netns exec "$A" curl -sS --max-time 5 http://198.18.0.1:8080/ip; }
ps_routes() { ip -n "$A" route show table all | grep -v '^local\|^broadcast\|^multicast\|fe80' | sort; }
ps_seen_from_server() { [ "$(ps_echo_ip)" = 198.18.5.2 ]; }
ps_connected() { ps_status | grep -q '"connected":true'; }
# ps_exit_field NAME: a member of the node's public-server status.
ps_exit_field() {
  ps_status | python3 -c '
import json, sys
print((json.load(sys.stdin).get("exit") or {}).get(sys.argv[1], ""))' "$1"
}

# ps_choose: chooses location 7 and waits until the world sees the node's requests come from
# the server and the server's handshake is in the status.
ps_choose() {
  local code
  code="$(ps_api -X POST -d '{"id": 7, "country_code": "DE", "city": "Berlin"}' \
    http://127.0.0.1:41821/exit)"
  [ "$code" = 200 ] ||
    { e2e_show_logs; e2e_fail "choosing the public server answered $code: $(cat "$E2E_TMP/reply")"; }
  grep -q '"running":true' "$E2E_TMP/reply" || e2e_fail "status after the choice: $(cat "$E2E_TMP/reply")"
  ps_seen_from_server || sleep 2
  ps_seen_from_server || {
    ip -n "$A" route show table all >&2; ip -n "$A" addr >&2; ip netns exec "$S" wg show >&2
    e2e_show_logs; e2e_fail "the world does not see the server's address"
  }
  e2e_wait_for 20 ps_connected
}
