# The mesh scene shared by mesh_nat_test.sh and mesh_relay_test.sh: a "world" namespace with
# tarnex-control (control server, relay and STUN responder on 198.18.0.1), two home routers
# that masquerade their LAN behind their own world address (Linux keeps the source port,
# so the mapping does not depend on the destination, while only replies are let in),
# and one PC behind each router running the daemon in the foreground ("tarnex up" with its
# login options) on a real TUN adapter, whose address the netsh stand-in configures.
# Each daemon serves its local API on its namespace's loopback; mesh_status reads its status
# record from GET /status (and mesh_logged_status the one it logs on SIGUSR1), mesh_path a
# peer's path from it. TCP transfers come from wireguard_lib.sh (wg_transfer).
# Usage: source lib.sh; source mesh_lib.sh; mesh_world; [mesh_block]; mesh_nodes; ...
source "$(dirname "${BASH_SOURCE[0]}")/wireguard_lib.sh"

MESH_ACCOUNT=mesh@example.com
MESH_PASSWORD=mesh-pw

mesh_require() {
  e2e_require_root
  e2e_require nft
  e2e_require ping
  e2e_require iperf3
  e2e_require curl
  e2e_require python3
  [ -w /dev/net/tun ] || e2e_skip "needs /dev/net/tun"
  MESH_CONTROL_BIN="$(e2e_bin tarnex-control)"
  MESH_TARNEX_BIN="$(e2e_bin tarnex)"
}

# mesh_if NS ADDR: the interface of NS that has ADDR.
mesh_if() { ip -n "$1" -o -4 addr show | awk -v a="$2/" 'index($4, a) == 1 {print $2}'; }

# mesh_router NS WAN_ADDR: forwarding, masquerade out of the WAN interface, and unsolicited
# datagrams from the WAN dropped before they are tracked, as home routers do (a tracked one
# would hold the mapping's port, so the router would pick another port for the LAN host).
mesh_router() {
  local ns="$1" wan
  wan="$(mesh_if "$ns" "$2")"
  ip netns exec "$ns" sysctl -qw net.ipv4.ip_forward=1
  ip -n "$ns" route add default via "${2%.*}.1"
  ip netns exec "$ns" nft -f - <<NFT
table ip nat {
  chain post {
    type nat hook postrouting priority srcnat; policy accept;
    oifname "$wan" masquerade
  }
  chain in {
    type filter hook input priority filter; policy accept;
    iifname "$wan" ct state new drop
  }
}
NFT
}

# mesh_world_dns: the world drops what goes to the name server that scripts/offline names, so
# that every lookup a daemon makes waits for an answer that never comes, as on a network whose
# DNS is broken.
mesh_world_dns() { ip -n "$MESH_W" route add blackhole 198.18.0.53/32; }

mesh_world() {
  mesh_require
  e2e_ns MESH_W world
  e2e_ns MESH_RA ra
  e2e_ns MESH_RB rb
  e2e_ns MESH_A na
  e2e_ns MESH_B nb
  e2e_link "$MESH_W" 198.18.1.1/24 "$MESH_RA" 198.18.1.2/24
  e2e_link "$MESH_W" 198.18.2.1/24 "$MESH_RB" 198.18.2.2/24
  e2e_link "$MESH_RA" 198.19.1.1/24 "$MESH_A" 198.19.1.2/24
  e2e_link "$MESH_RB" 198.19.2.1/24 "$MESH_B" 198.19.2.2/24
  ip -n "$MESH_W" addr add 198.18.0.1/32 dev lo
  ip netns exec "$MESH_W" sysctl -qw net.ipv4.ip_forward=1
  mesh_world_dns
  mesh_router "$MESH_RA" 198.18.1.2
  mesh_router "$MESH_RB" 198.18.2.2
  ip -n "$MESH_A" route add default via 198.19.1.1
  ip -n "$MESH_B" route add default via 198.19.2.1

  e2e_run "$MESH_W" control "$MESH_CONTROL_BIN" --listen 198.18.0.1:8080 \
    --relay-listen 198.18.0.1:3478 --stun-listen 198.18.0.1:3479 \
    --account "$MESH_ACCOUNT:$MESH_PASSWORD" --poll 1 --test-api ${MESH_CONTROL_EXTRA:-}
  e2e_wait_tcp "$MESH_A" 198.18.0.1 8080 20
}

# mesh_open_world: a world namespace MESH_W without home routers, for the tests of public
# servers and via: tarnex-control's address 198.18.0.1 on its loopback, forwarding on.
# mesh_world_host VAR NAME N then links a host to it at 198.18.N.2/24, its default route
# through the world at 198.18.N.1.
mesh_open_world() {
  e2e_ns MESH_W world
  ip -n "$MESH_W" addr add 198.18.0.1/32 dev lo
  ip netns exec "$MESH_W" sysctl -qw net.ipv4.ip_forward=1
  mesh_world_dns
}
# mesh_world_web NS: a web host of the world apart from the control server, 198.18.0.2:8080,
# that answers GET /ip with the caller's address (tarnex-control's echo route alone); waits
# until NS reaches it.
mesh_world_web() {
  ip -n "$MESH_W" addr add 198.18.0.2/32 dev lo
  e2e_run "$MESH_W" web "$MESH_CONTROL_BIN" --listen 198.18.0.2:8080
  e2e_wait_tcp "$1" 198.18.0.2 8080 20
}
mesh_world_host() {
  local var="$1" name="$2" n="$3"
  e2e_ns "$var" "$name"
  e2e_link "$MESH_W" "198.18.$n.1/24" "${!var}" "198.18.$n.2/24"
  ip -n "${!var}" route add default via "198.18.$n.1"
}

# mesh_node_own_etc SIDE NS: starts the side's daemon as mesh_node does, in NS and with an
# /etc of its own (a copy bound in a mount namespace of its own, its DNS file at
# $E2E_TMP/etc-SIDE/resolv.conf), so that the daemon can replace the DNS file by renaming,
# which a file bound over /etc/resolv.conf (as `ip netns exec` makes it) refuses. Its pid is
# in MESH_PID_<SIDE>.
mesh_node_own_etc() {
  local etc="$E2E_TMP/etc-$1"
  cp -a /etc "$etc" 2>/dev/null || true
  printf 'nameserver 198.18.0.53\n' >"$etc/resolv.conf"
  mesh_node_in_etc "$1" "$2" --server http://198.18.0.1:8080 \
    --email "$MESH_ACCOUNT" --password "$MESH_PASSWORD" --name "pc-$1"
}
# mesh_node_in_etc SIDE NS [OPTION...]: starts the side's daemon again in its own /etc as it
# is now, from its saved state (as after a crash), with the options; the log goes on.
mesh_node_in_etc() {
  local side="$1" ns="$2" out="$E2E_TMP/node-$1.out"
  shift 2
  : >"$out"
  ip netns exec "$ns" unshare -m sh -c 'mount --bind "$1" /etc && shift && exec "$@"' sh \
    "$E2E_TMP/etc-$side" "$MESH_TARNEX_BIN" up "$@" \
    --state-dir "$E2E_TMP/state-$side" --tun "m${E2E_ID}$side" \
    >"$out" 2>>"$E2E_TMP/node-$side.log" &
  E2E_PIDS+=("$!")
  printf -v "MESH_PID_${side^^}" '%s' "$!"
  e2e_wait_for 30 grep -q "^NEXLOR Tarn is up: " "$out"
}

# mesh_test_api METHOD PATH [BODY]: tarnex-control's test interface (--test-api), which
# answers only its own machine, so the call goes from the world's loopback.
mesh_test_api() {
  local body="${3:-}"
  [ -n "$body" ] || body='{}'
  ip netns exec "$MESH_W" curl -sS --fail --max-time 5 --interface 127.0.0.1 -X "$1" \
    -H 'Content-Type: application/json' -d "$body" "http://198.18.0.1:8080$2" >/dev/null
}
# mesh_unavailable PATH: every later request of PATH gets 503 until mesh_test_api DELETE
# /test/faults.
mesh_unavailable() {
  mesh_test_api POST /test/fault \
    "{\"path\": \"$1\", \"status\": 503, \"body\": \"{\\\"error\\\":\\\"maintenance\\\"}\", \"count\": -1}"
}

# mesh_flap_without_syncs LOG NS DEVICE WHAT: once LOG shows a sync refused with 503 (the test
# made the control server fail), takes DEVICE in NS down and up, waits until the test's in_use
# holds again and checks with its synced_since that no sync got through meanwhile.
mesh_flap_without_syncs() {
  local log="$1" ns="$2" dev="$3" what="$4" since
  e2e_wait_for 10 grep -q ' sync: control: .*503' "$log"
  since="$(date +%s)"
  ip -n "$ns" link set dev "$dev" down
  ip -n "$ns" link set dev "$dev" up
  e2e_wait_for 10 in_use
  e2e_log "$what back $(($(date +%s) - since)) s after the link flap"
  ! synced_since "$since" || fail_with_logs "a sync got through the 503s"
}

# mesh_block / mesh_unblock: drop UDP between the two routers' world addresses in the world
# (the routers still reach the control server, the relay and STUN).
mesh_block() {
  ip netns exec "$MESH_W" nft -f - <<'NFT'
table inet cut {
  chain forward {
    type filter hook forward priority filter; policy accept;
    ip saddr 198.18.1.0/24 ip daddr 198.18.2.0/24 meta l4proto udp drop
    ip saddr 198.18.2.0/24 ip daddr 198.18.1.0/24 meta l4proto udp drop
  }
}
NFT
}
mesh_unblock() { ip netns exec "$MESH_W" nft delete table inet cut; }

# mesh_node SIDE [OPTION...]: starts the side's daemon ("tarnex up" with the options, logging
# in at its first start) and waits until it is up; its pid is in MESH_PID_<SIDE>, its mesh
# address in MESH_IP_<SIDE>.
mesh_node() {
  local side="$1" ns out
  shift
  if [ "$side" = a ]; then ns="$MESH_A"; else ns="$MESH_B"; fi
  out="$E2E_TMP/node-$side.out"
  # Emptied here, not by the program's own redirection: until the started job has opened it,
  # the wait below would read a restarted side's last run.
  : >"$out"
  ip netns exec "$ns" "$MESH_TARNEX_BIN" up --server http://198.18.0.1:8080 \
    --email "$MESH_ACCOUNT" --password "$MESH_PASSWORD" --name "pc-$side" \
    --state-dir "$E2E_TMP/state-$side" --tun "m${E2E_ID}$side" "$@" \
    >"$out" 2>"$E2E_TMP/node-$side.log" &
  E2E_PIDS+=("$!")
  printf -v "MESH_PID_${side^^}" '%s' "$!"
  e2e_wait_for 30 grep -q "^NEXLOR Tarn is up: " "$out"
  printf -v "MESH_IP_${side^^}" '%s' "$(awk '/^NEXLOR Tarn is up: / {print $5}' "$out")"
}

mesh_nodes() {
  mesh_node a
  mesh_node b
  e2e_wait_for 30 mesh_peer_known a
  e2e_wait_for 30 mesh_peer_known b
}

# mesh_status SIDE: the side's status record, asked for afresh through its local API
# (GET /status on the namespace's own loopback, as the tray asks for it).
mesh_status() {
  local ns
  if [ "$1" = a ]; then ns="$MESH_A"; else ns="$MESH_B"; fi
  ip netns exec "$ns" curl -sS --max-time 5 http://127.0.0.1:41821/status
}

# mesh_logged_status SIDE: the status record the daemon writes to its log on SIGUSR1.
mesh_logged_status() {
  local side="$1" pid log n i
  if [ "$side" = a ]; then pid="$MESH_PID_A"; else pid="$MESH_PID_B"; fi
  log="$E2E_TMP/node-$side.log"
  n="$(grep -c ' status: ' "$log" || true)"
  kill -USR1 "$pid"
  for ((i = 0; i < 100; i++)); do
    [ "$(grep -c ' status: ' "$log" || true)" -gt "$n" ] && break
    sleep 0.05
  done
  grep ' status: ' "$log" | tail -n 1 | sed 's/^.* status: //'
}

# mesh_peer_named SIDE NAME: whether the side's status lists exactly one peer, named NAME.
mesh_peer_named() {
  mesh_status "$1" | python3 -c '
import json, sys
peers = json.load(sys.stdin)["peers"] or []
sys.exit(0 if [p["name"] for p in peers] == [sys.argv[1]] else 1)' "$2"
}

mesh_peer_known() { mesh_status "$1" | grep -q '"peers":\[{'; }

# mesh_path SIDE: the path of the side's one peer ("direct 198.18.2.2:4000", "relay").
mesh_path() { mesh_status "$1" | grep -o '"path":"[^"]*"' | head -n 1 | sed 's/^"path":"//; s/"$//'; }

# mesh_wait_path SECONDS SIDE REGEX: waits until the side's path matches.
mesh_wait_path() {
  local limit="$1" side="$2" want="$3" i
  for ((i = 0; i < limit * 5; i++)); do
    if mesh_path "$side" | grep -Eq "$want"; then return 0; fi
    sleep 0.2
  done
  mesh_status a >&2 || true
  mesh_status b >&2 || true
  e2e_show_logs
  e2e_fail "node $side: path is \"$(mesh_path "$side")\", not /$want/, after ${limit}s"
}

# mesh_ping NS IP: pings across the mesh. The first handshake may be lost (a relayed one
# before the peer's own hello reached the relay) and WireGuard retries it after 5 s, so the
# first answer is waited for before three pings must come back.
mesh_ping() {
  e2e_wait_for 15 ip netns exec "$1" ping -c 1 -W 1 "$2"
  wg_ping "$1" "$2"
}
