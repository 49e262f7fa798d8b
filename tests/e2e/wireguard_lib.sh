# WireGuard scenario shared by the wireguard*_test.sh scripts: host a runs our device
# (tarnex-wg); host b runs ours or wireguard-go. Both are configured with wg through their
# UAPI sockets. Checked: a handshake from either side, ping and TCP both ways (one transfer
# each way compared byte for byte), a new handshake after b restarts, and b following a to a
# new address (roaming).
# Usage: source lib.sh; source wireguard_lib.sh; wg_scenario ours|wireguard-go
# WG_OFFLOADS_A / WG_OFFLOADS_B (on|off, default on) set our devices' offloads on each side;
# WG_MTU (default 1420) the tunnel MTU on both.
wg_scenario() {
  local kind="$1"
  wg_setup "$kind"

  # a starts the handshake.
  wg_ping "$WG_A" 198.19.40.2
  wg_transfer "$WG_A" "$WG_B" 198.19.40.2 ""
  wg_transfer "$WG_A" "$WG_B" 198.19.40.2 -R
  wg_checked_transfer "$WG_A" "$WG_B" 198.19.40.2
  wg_checked_transfer "$WG_B" "$WG_A" 198.19.40.1

  # b comes back without a session and starts the handshake itself.
  e2e_stop "$WG_PID_B"
  e2e_wait_for 10 test ! -e "/var/run/wireguard/$WG_IF_B.sock"
  wg_start b "$kind"
  wg_ping "$WG_B" 198.19.40.1
  wg_transfer "$WG_B" "$WG_A" 198.19.40.1 ""

  # a moves to another address; b follows it there.
  local dev
  dev="$(ip -n "$WG_A" -o -4 addr show | awk '/198\.18\.40\.1\//{print $2}')"
  ip -n "$WG_A" addr del 198.18.40.1/24 dev "$dev"
  ip -n "$WG_A" addr add 198.18.40.3/24 dev "$dev"
  wg_ping "$WG_A" 198.19.40.2
  ip netns exec "$WG_B" wg show "$WG_IF_B" endpoints | grep -q "198.18.40.3:51820" || {
    ip netns exec "$WG_B" wg show "$WG_IF_B" >&2
    e2e_show_logs
    e2e_fail "b did not follow a to its new address"
  }
  wg_ping "$WG_B" 198.19.40.1
  e2e_log "ok: our device and $kind"
}

# wg_setup ours|wireguard-go: the two hosts, their keys and both devices running and
# configured; the hosts are WG_A and WG_B, the interfaces WG_IF_A and WG_IF_B.
wg_setup() {
  local kind="$1"
  e2e_require_root
  e2e_require wg
  e2e_require ping
  e2e_require iperf3
  [ -w /dev/net/tun ] || e2e_skip "needs /dev/net/tun"
  [ "$kind" = ours ] || e2e_require wireguard-go
  WG_BIN="$(e2e_bin tarnex-wg)"

  e2e_ns WG_A wga
  e2e_ns WG_B wgb
  e2e_link "$WG_A" 198.18.40.1/24 "$WG_B" 198.18.40.2/24
  WG_IF_A="w${E2E_ID}a"
  WG_IF_B="w${E2E_ID}b"
  wg genkey >"$E2E_TMP/a.key"
  wg genkey >"$E2E_TMP/b.key"
  WG_PUB_A="$(wg pubkey <"$E2E_TMP/a.key")"
  WG_PUB_B="$(wg pubkey <"$E2E_TMP/b.key")"

  wg_start a ours
  wg_start b "$kind"
}

# wg_start a|b ours|wireguard-go: starts the side's device and configures it.
wg_start() {
  local side="$1" kind="$2" ns ifname port peer peer_ip peer_port addr
  if [ "$side" = a ]; then
    ns="$WG_A" ifname="$WG_IF_A" port=51820 peer="$WG_PUB_B" peer_ip=198.18.40.2 peer_port=51821
    addr=198.19.40.1/24
  else
    ns="$WG_B" ifname="$WG_IF_B" port=51821 peer="$WG_PUB_A" peer_ip=198.18.40.1 peer_port=51820
    addr=198.19.40.2/24
  fi
  if [ "$kind" = ours ]; then
    local offloads="WG_OFFLOADS_${side^^}"
    e2e_run "$ns" "$side-$kind" env TARNEX_WG_OFFLOADS="${!offloads:-on}" "$WG_BIN" -v "$ifname"
  else
    e2e_run "$ns" "$side-$kind" env LOG_LEVEL=debug wireguard-go -f "$ifname"
  fi
  printf -v "WG_PID_${side^^}" '%s' "$E2E_LAST_PID"
  e2e_wait_for 10 test -S "/var/run/wireguard/$ifname.sock"
  ip netns exec "$ns" wg set "$ifname" private-key "$E2E_TMP/$side.key" listen-port "$port" \
    peer "$peer" allowed-ips "${addr%.*}.0/24" endpoint "$peer_ip:$peer_port"
  ip -n "$ns" addr add "$addr" dev "$ifname"
  ip -n "$ns" link set "$ifname" mtu "${WG_MTU:-1420}" up
}

wg_ping() {
  ip netns exec "$1" ping -c 3 -i 0.2 -W 2 "$2" >/dev/null || {
    e2e_show_logs
    e2e_fail "no ping from $1 to $2"
  }
}

# wg_transfer CLIENT_NS SERVER_NS SERVER_IP [-R]: 20 MB over TCP through the tunnel.
wg_transfer() {
  local client="$1" server="$2" ip="$3" reverse="$4" server_pid
  e2e_run "$server" "iperf-$RANDOM" iperf3 -s -1 -B "$ip"
  server_pid="$E2E_LAST_PID"
  e2e_wait_for 10 wg_listening "$server" 5201
  # A tunnel that stalls fails here, with the devices' logs, not at the test's time limit.
  if ! ip netns exec "$client" timeout 120 iperf3 -c "$ip" -n 20M $reverse \
    >"$E2E_TMP/transfer.out" 2>&1; then
    cat "$E2E_TMP/transfer.out" >&2
    e2e_show_logs
    e2e_fail "TCP transfer from $client to $ip failed"
  fi
  e2e_stop "$server_pid"  # gone before the next transfer's server takes the port
}

# wg_checked_transfer CLIENT_NS SERVER_NS SERVER_IP: 16 MB of random bytes over TCP through
# the tunnel, compared by SHA-256 on arrival (TCP's own checksum cannot catch bytes put in
# the wrong place before it was computed).
wg_checked_transfer() {
  local client="$1" server="$2" ip="$3" port=5202 sent got
  head -c 16M /dev/urandom >"$E2E_TMP/payload"
  sent="$(sha256sum <"$E2E_TMP/payload" | cut -d' ' -f1)"
  e2e_run "$server" "sink-$RANDOM" python3 -c '
import hashlib, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(1)
c, _ = s.accept()
h = hashlib.sha256()
while True:
    d = c.recv(1 << 20)
    if not d:
        break
    h.update(d)
open(sys.argv[3], "w").write(h.hexdigest() + "\n")
' "$ip" "$port" "$E2E_TMP/received.sha256"
  local sink="$E2E_LAST_PID"
  e2e_wait_for 10 wg_listening "$server" "$port"
  ip netns exec "$client" timeout 120 bash -c "cat '$E2E_TMP/payload' >/dev/tcp/$ip/$port" || {
    e2e_show_logs
    e2e_fail "checked transfer from $client to $ip failed"
  }
  wait "$sink" 2>/dev/null || true
  got="$(cat "$E2E_TMP/received.sha256" 2>/dev/null || true)"
  [ "$got" = "$sent" ] || {
    e2e_show_logs
    e2e_fail "bytes from $client to $ip arrived changed (sent $sent, got ${got:-nothing})"
  }
}

# wg_listening NS PORT: whether a TCP port listens in the namespace.
wg_listening() { ip netns exec "$1" ss -ltnH "sport = :$2" | grep -q .; }
