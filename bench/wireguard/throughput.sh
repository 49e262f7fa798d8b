#!/usr/bin/env bash
# TCP throughput through two of our WireGuard devices (tarnex-wg) and, in the same run,
# through two wireguard-go devices, each pair on its own veth pair between two network
# namespaces. Prints both rates, their ratio and each device's peak resident memory under
# that load. Run on demand (as root), never as a test:
#   bench/wireguard/throughput.sh BUILD_DIR [SECONDS]
set -euo pipefail
TARN_BUILD_DIR="$(cd "${1:?usage: throughput.sh BUILD_DIR [SECONDS]}" && pwd)"
SECONDS_PER_RUN="${2:-10}"
source "$(dirname "$0")/../../tests/e2e/lib.sh"
umask 077
e2e_require_root
for p in wg iperf3 wireguard-go; do e2e_require "$p"; done
WG_BIN="$(e2e_bin tarnex-wg)"

# peak_rss PID: the process's peak resident set in KiB.
peak_rss() { awk '/^VmHWM:/{print $2}' "/proc/$1/status"; }

# run_pair KIND: prints "Mbit/s rss_a_kib rss_b_kib".
run_pair() {
  local kind="$1" a b ia ib pa pb ka kb
  e2e_ns a "${kind:0:2}a"
  e2e_ns b "${kind:0:2}b"
  e2e_link "$a" 198.18.41.1/24 "$b" 198.18.41.2/24
  ia="b${E2E_ID}${kind:0:1}a" ib="b${E2E_ID}${kind:0:1}b"
  for side in a b; do
    local ns ifname
    if [ "$side" = a ]; then ns="$a" ifname="$ia"; else ns="$b" ifname="$ib"; fi
    if [ "$kind" = ours ]; then
      e2e_run "$ns" "$kind-$side" "$WG_BIN" "$ifname"
    else
      e2e_run "$ns" "$kind-$side" wireguard-go -f "$ifname"
    fi
    if [ "$side" = a ]; then pa="$E2E_LAST_PID"; else pb="$E2E_LAST_PID"; fi
    e2e_wait_for 10 test -S "/var/run/wireguard/$ifname.sock"
  done
  wg genkey >"$E2E_TMP/$kind-a.key"
  wg genkey >"$E2E_TMP/$kind-b.key"
  ka="$(wg pubkey <"$E2E_TMP/$kind-a.key")"
  kb="$(wg pubkey <"$E2E_TMP/$kind-b.key")"
  ip netns exec "$a" wg set "$ia" private-key "$E2E_TMP/$kind-a.key" listen-port 51820 \
    peer "$kb" allowed-ips 198.19.41.2/32 endpoint 198.18.41.2:51820
  ip netns exec "$b" wg set "$ib" private-key "$E2E_TMP/$kind-b.key" listen-port 51820 \
    peer "$ka" allowed-ips 198.19.41.1/32 endpoint 198.18.41.1:51820
  ip -n "$a" addr add 198.19.41.1/24 dev "$ia"
  ip -n "$b" addr add 198.19.41.2/24 dev "$ib"
  ip -n "$a" link set "$ia" mtu 1420 up
  ip -n "$b" link set "$ib" mtu 1420 up
  ip netns exec "$a" ping -c 1 -W 3 198.19.41.2 >/dev/null
  e2e_run "$b" "$kind-iperf" iperf3 -s -1 -B 198.19.41.2
  sleep 0.5
  local bps
  bps="$(ip netns exec "$a" iperf3 -c 198.19.41.2 -t "$SECONDS_PER_RUN" -J |
    awk -F: '/"bits_per_second"/{v=$2} END{gsub(/[ ,]/,"",v); print v}')"
  printf '%d %s %s\n' "$((${bps%.*} / 1000000))" "$(peak_rss "$pa")" "$(peak_rss "$pb")"
  kill -TERM "$pa" "$pb"
  wait "$pa" "$pb" 2>/dev/null || true
}

# Not in a subshell, so the cleanup of lib.sh learns of every namespace and process.
run_pair ours >"$E2E_TMP/ours.txt"
run_pair wireguard-go >"$E2E_TMP/go.txt"
read -r ours_mbps ours_a ours_b <"$E2E_TMP/ours.txt"
read -r go_mbps go_a go_b <"$E2E_TMP/go.txt"
printf 'ours:         %6d Mbit/s   peak RSS %d KiB / %d KiB\n' "$ours_mbps" "$ours_a" "$ours_b"
printf 'wireguard-go: %6d Mbit/s   peak RSS %d KiB / %d KiB\n' "$go_mbps" "$go_a" "$go_b"
awk -v o="$ours_mbps" -v g="$go_mbps" 'BEGIN{ if (g > 0) printf "ratio:        %.2fx\n", o / g }'
