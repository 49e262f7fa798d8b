#!/usr/bin/env bash
# The user-space adapter and network sharing between two of our WireGuard devices (tarnex-netnode).
# Node a runs on the user-space adapter, with loopback relays into its user-space network;
# node b runs on a TUN interface and shares its network, which reaches a "world" namespace.
# Checked: a few megabytes both ways between a and b's mesh address; an HTTP fetch from a to
# the world through b with b's sharing counters; a refused destination resetting a without a
# counted flow; a UDP flow to port 53 ending after its (shortened) idle time.
source "$(dirname "$0")/lib.sh"
e2e_require_root
for p in wg iperf3 curl python3; do e2e_require "$p"; done
[ -w /dev/net/tun ] || e2e_skip "needs /dev/net/tun"
NODE="$(find "$TARN_BUILD_DIR" -type f -name tarnex-netnode -perm -u+x -print -quit)"
[ -n "$NODE" ] || e2e_skip "tarnex-netnode is not part of this build"

e2e_ns NS_A nsa
e2e_ns NS_B nsb
e2e_ns NS_W nsw
e2e_link "$NS_A" 198.18.60.1/24 "$NS_B" 198.18.60.2/24
e2e_link "$NS_B" 198.18.61.1/24 "$NS_W" 198.18.61.2/24
IF_A="u${E2E_ID}a"
IF_B="t${E2E_ID}b"
STATS="$E2E_TMP/b-stats.json"
wg genkey >"$E2E_TMP/a.key"
wg genkey >"$E2E_TMP/b.key"

# The world: a web server, and a UDP echo on port 53.
mkdir -p "$E2E_TMP/www"
head -c 200000 /dev/urandom | base64 >"$E2E_TMP/www/page.txt"
e2e_run "$NS_W" www python3 -m http.server 8080 --bind 198.18.61.2 --directory "$E2E_TMP/www"
e2e_run "$NS_W" dns python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("198.18.61.2", 53))
while True:
    data, addr = s.recvfrom(2048)
    s.sendto(data, addr)'
e2e_wait_tcp "$NS_W" 198.18.61.2 8080

e2e_run "$NS_B" node-b "$NODE" --name "$IF_B" --address 100.64.60.2 --network 100.64.0.0/10 \
  --share --stats "$STATS" --dns-idle 2s
e2e_run "$NS_A" node-a "$NODE" --name "$IF_A" --address 100.64.60.1 --network 100.64.0.0/10 \
  --userspace \
  --relay tcp:127.0.0.1:9001=100.64.60.2:5201 \
  --relay tcp:127.0.0.1:9080=198.18.61.2:8080 \
  --relay tcp:127.0.0.1:9081=198.18.61.2:8081 \
  --relay udp:127.0.0.1:9053=198.18.61.2:53
e2e_wait_for 10 test -S "/var/run/wireguard/$IF_A.sock"
e2e_wait_for 10 test -S "/var/run/wireguard/$IF_B.sock"
ip -n "$NS_B" addr add 100.64.60.2/10 dev "$IF_B"
ip -n "$NS_B" link set "$IF_B" mtu 1420 up
ip netns exec "$NS_A" wg set "$IF_A" private-key "$E2E_TMP/a.key" listen-port 51820 \
  peer "$(wg pubkey <"$E2E_TMP/b.key")" allowed-ips 100.64.60.2/32,0.0.0.0/0 \
  endpoint 198.18.60.2:51820
ip netns exec "$NS_B" wg set "$IF_B" private-key "$E2E_TMP/b.key" listen-port 51820 \
  peer "$(wg pubkey <"$E2E_TMP/a.key")" allowed-ips 100.64.60.1/32 endpoint 198.18.60.1:51820

stat_of() { grep -o "\"$1\":[0-9]*" "$STATS" | cut -d: -f2; }
stat_is() { [ "$(stat_of "$1")" = "$2" ]; }
fail() {
  cat "$STATS" >&2 || true
  e2e_show_logs
  e2e_fail "$*"
}
# await_stat MESSAGE NAME VALUE: waits until a sharing counter has the value, or fails with the
# message. The node writes its counters every 100 ms, later on a loaded machine, so a check
# right after an event may still read the counters from before it.
await_stat() {
  local message="$1" i
  for ((i = 0; i < 100; i++)); do
    if stat_is "$2" "$3"; then return 0; fi
    sleep 0.1
  done
  fail "$message"
}

# a to b's mesh address, both ways.
e2e_run "$NS_B" iperf iperf3 -s -B 100.64.60.2
e2e_wait_tcp "$NS_B" 100.64.60.2 5201
for reverse in "" -R; do
  ip netns exec "$NS_A" iperf3 -c 127.0.0.1 -p 9001 -n 4M $reverse >"$E2E_TMP/iperf.out" 2>&1 ||
    { cat "$E2E_TMP/iperf.out" >&2; fail "TCP transfer ${reverse:-up} through the user-space adapter"; }
done
[ "$(stat_of total)" = 0 ] || fail "traffic for b itself counted as shared"

# a fetches from the world through b.
ip netns exec "$NS_A" curl -sS -m 20 -o "$E2E_TMP/fetched.txt" http://127.0.0.1:9080/page.txt ||
  fail "HTTP through b's network sharing"
cmp -s "$E2E_TMP/www/page.txt" "$E2E_TMP/fetched.txt" || fail "the page arrived changed"
# The flow counted, then ended (flows is 0 before the flow as well as after it).
await_stat "one forwarded flow expected" total 1
await_stat "the forwarded flow did not end" flows 0
stat_is total 1 || fail "one forwarded flow expected"
[ "$(stat_of tx_bytes)" -gt "$(stat -c %s "$E2E_TMP/www/page.txt")" ] || fail "tx_bytes too small"
[ "$(stat_of rx_bytes)" -gt 0 ] || fail "rx_bytes not counted"

# A refused destination resets a and is not counted.
if ip netns exec "$NS_A" curl -sS -m 20 http://127.0.0.1:9081/ >"$E2E_TMP/refused.out" 2>&1; then
  fail "a refused destination answered"
fi
e2e_wait_for 10 grep -q "dial tcp 198.18.61.2:8081: connection refused" "$E2E_TMP/node-a.log"
[ "$(stat_of total)" = 1 ] || fail "a refused flow was counted"

# A UDP flow to port 53 ends after its idle time.
answer="$(ip netns exec "$NS_A" python3 -c '
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(10)
s.sendto(b"query", ("127.0.0.1", 9053))
print(s.recvfrom(2048)[0].decode())')" || fail "no UDP answer through b"
[ "$answer" = query ] || fail "UDP answer was $answer"
await_stat "the UDP flow was not counted" total 2
await_stat "the UDP flow did not end after its idle time" flows 0
e2e_log "ok: user-space adapter and network sharing"
