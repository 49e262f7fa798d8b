#!/usr/bin/env bash
# TCP throughput through the user-space adapter, beside the same transfer through a TUN
# adapter in the same run. Two of our nodes (tarnex-netnode) on a veth pair between two
# network namespaces; node b always runs on a TUN adapter with iperf3 on its mesh address.
# Node a runs first on the user-space adapter (iperf3 reaches it through the node's loopback
# relay, so the figure includes that extra local hop), then on a TUN adapter. Node a sends;
# with "reverse" it receives (iperf3 -R). Run on demand (as root), never as a test:
#   bench/netstack/throughput.sh BUILD_DIR [SECONDS] [reverse]
set -euo pipefail
TARN_BUILD_DIR="$(cd "${1:?usage: throughput.sh BUILD_DIR [SECONDS]}" && pwd)"
SECONDS_PER_RUN="${2:-10}"
IPERF_DIRECTION=()
case "${3:-}" in
  "") ;;
  reverse) IPERF_DIRECTION=(-R) ;;
  *) echo "usage: throughput.sh BUILD_DIR [SECONDS] [reverse]" >&2; exit 2 ;;
esac
source "$(dirname "$0")/../../tests/e2e/lib.sh"
umask 077
e2e_require_root
for p in wg iperf3; do e2e_require "$p"; done
NODE="$(e2e_bin tarnex-netnode)"

# run_pair userspace|tun: prints the rate in Mbit/s.
run_pair() {
  local kind="$1" a b ia ib pa pb target port
  e2e_ns a "${kind:0:2}a"
  e2e_ns b "${kind:0:2}b"
  e2e_link "$a" 198.18.62.1/24 "$b" 198.18.62.2/24
  ia="n${E2E_ID}${kind:0:1}a" ib="n${E2E_ID}${kind:0:1}b"
  if [ "$kind" = userspace ]; then
    e2e_run "$a" "$kind-a" "$NODE" --name "$ia" --address 100.64.62.1 --network 100.64.0.0/10 \
      --userspace --relay tcp:127.0.0.1:9001=100.64.62.2:5201
    target=127.0.0.1 port=9001
  else
    e2e_run "$a" "$kind-a" "$NODE" --name "$ia" --address 100.64.62.1 --network 100.64.0.0/10
    target=100.64.62.2 port=5201
  fi
  pa="$E2E_LAST_PID"
  e2e_run "$b" "$kind-b" "$NODE" --name "$ib" --address 100.64.62.2 --network 100.64.0.0/10
  pb="$E2E_LAST_PID"
  e2e_wait_for 10 test -S "/var/run/wireguard/$ia.sock"
  e2e_wait_for 10 test -S "/var/run/wireguard/$ib.sock"
  wg genkey >"$E2E_TMP/$kind-a.key"
  wg genkey >"$E2E_TMP/$kind-b.key"
  ip netns exec "$a" wg set "$ia" private-key "$E2E_TMP/$kind-a.key" listen-port 51820 \
    peer "$(wg pubkey <"$E2E_TMP/$kind-b.key")" allowed-ips 100.64.62.2/32 endpoint 198.18.62.2:51820
  ip netns exec "$b" wg set "$ib" private-key "$E2E_TMP/$kind-b.key" listen-port 51820 \
    peer "$(wg pubkey <"$E2E_TMP/$kind-a.key")" allowed-ips 100.64.62.1/32 endpoint 198.18.62.1:51820
  if [ "$kind" = tun ]; then
    ip -n "$a" addr add 100.64.62.1/10 dev "$ia"
    ip -n "$a" link set "$ia" mtu 1420 up
  fi
  ip -n "$b" addr add 100.64.62.2/10 dev "$ib"
  ip -n "$b" link set "$ib" mtu 1420 up
  e2e_run "$b" "$kind-iperf" iperf3 -s -B 100.64.62.2
  e2e_wait_tcp "$b" 100.64.62.2 5201
  local bps
  bps="$(ip netns exec "$a" iperf3 -c "$target" -p "$port" -t "$SECONDS_PER_RUN" "${IPERF_DIRECTION[@]}" -J |
    awk -F: '/"bits_per_second"/{v=$2} END{gsub(/[ ,]/,"",v); print v}')"
  printf '%d\n' "$((${bps%.*} / 1000000))"
  kill -TERM "$pa" "$pb"
  wait "$pa" "$pb" 2>/dev/null || true
}

# Not in a subshell, so the cleanup of lib.sh learns of every namespace and process.
run_pair userspace >"$E2E_TMP/userspace.txt"
run_pair tun >"$E2E_TMP/tun.txt"
read -r user_mbps <"$E2E_TMP/userspace.txt"
read -r tun_mbps <"$E2E_TMP/tun.txt"
printf 'user-space adapter: %6d Mbit/s\n' "$user_mbps"
printf 'TUN adapter:        %6d Mbit/s\n' "$tun_mbps"
awk -v u="$user_mbps" -v t="$tun_mbps" 'BEGIN{ if (t > 0) printf "ratio:              %.2fx\n", u / t }'
