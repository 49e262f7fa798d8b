#!/usr/bin/env bash
# TCP throughput, in one run, through: the raw veth pair between two network namespaces (the
# ceiling), two of our WireGuard devices (tarnex-wg) with offloads, the same without them,
# and two wireguard-go devices. Each case gets its own pair of namespaces. Prints each rate,
# the ratios, each device's peak resident memory under load and the data it carried per
# CPU-second it used. Run on demand (as root), never as a test:
#   bench/wireguard/throughput.sh BUILD_DIR [SECONDS] [ROUNDS]
# ROUNDS > 1 repeats every case in turn and prints the median of each figure.
# TARN_WG_BIN names another tarnex-wg to measure (an older build, say).
set -euo pipefail
TARN_BUILD_DIR="$(cd "${1:?usage: throughput.sh BUILD_DIR [SECONDS] [ROUNDS]}" && pwd)"
SECONDS_PER_RUN="${2:-10}"
ROUNDS="${3:-1}"
source "$(dirname "$0")/../../tests/e2e/lib.sh"
umask 077
e2e_require_root
for p in wg iperf3 wireguard-go; do e2e_require "$p"; done
WG_BIN="${TARN_WG_BIN:-$(e2e_bin tarnex-wg)}"
TICKS="$(getconf CLK_TCK)"
LOAD_BEFORE="$(cut -d' ' -f1-3 /proc/loadavg)"

# peak_rss PID: the process's peak resident set in KiB.
peak_rss() { awk '/^VmHWM:/{print $2}' "/proc/$1/status"; }
# cpu_ticks PID: user and system time the process used so far, in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# listening NS PORT: whether a TCP port listens in the namespace.
listening() { ip netns exec "$1" ss -ltnH "sport = :$2" | grep -q .; }

# iperf_mbps NS IP: a TCP transfer of SECONDS_PER_RUN to an iperf3 server on IP; Mbit/s.
iperf_mbps() {
  local bps
  bps="$(ip netns exec "$1" iperf3 -c "$2" -t "$SECONDS_PER_RUN" -J |
    awk -F: '/"bits_per_second"/{v=$2} END{gsub(/[ ,]/,"",v); print v}')"
  printf '%d\n' "$((${bps%.*} / 1000000))"
}

# run_raw: prints "Mbit/s" over the bare veth pair.
run_raw() {
  local a b
  e2e_ns a "rw${ROUND}a"
  e2e_ns b "rw${ROUND}b"
  e2e_link "$a" 198.18.41.1/24 "$b" 198.18.41.2/24
  e2e_run "$b" raw-iperf iperf3 -s -1 -B 198.18.41.2
  e2e_wait_for 10 listening "$b" 5201
  iperf_mbps "$a" 198.18.41.2
  wait "$E2E_LAST_PID" 2>/dev/null || true
}

# run_pair ours|plain|wireguard-go: prints "Mbit/s rss_a rss_b cpu_a cpu_b" (KiB, CPU-seconds
# used during the transfer).
run_pair() {
  local kind="$1" a b ia ib pa pb ka kb
  e2e_ns a "${kind:0:2}${ROUND}a"
  e2e_ns b "${kind:0:2}${ROUND}b"
  e2e_link "$a" 198.18.41.1/24 "$b" 198.18.41.2/24
  ia="b${E2E_ID}${kind:0:1}a" ib="b${E2E_ID}${kind:0:1}b"
  for side in a b; do
    local ns ifname
    if [ "$side" = a ]; then ns="$a" ifname="$ia"; else ns="$b" ifname="$ib"; fi
    case "$kind" in
      ours) e2e_run "$ns" "$kind-$side" "$WG_BIN" "$ifname" ;;
      plain) e2e_run "$ns" "$kind-$side" env TARNEX_WG_OFFLOADS=off "$WG_BIN" "$ifname" ;;
      *) e2e_run "$ns" "$kind-$side" wireguard-go -f "$ifname" ;;
    esac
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
  e2e_wait_for 10 listening "$b" 5201
  local ta tb mbps
  ta="$(cpu_ticks "$pa")" tb="$(cpu_ticks "$pb")"
  mbps="$(iperf_mbps "$a" 198.19.41.2)"
  ta=$(($(cpu_ticks "$pa") - ta)) tb=$(($(cpu_ticks "$pb") - tb))
  printf '%d %s %s %s %s\n' "$mbps" "$(peak_rss "$pa")" "$(peak_rss "$pb")" \
    "$(awk -v t="$ta" -v k="$TICKS" 'BEGIN{printf "%.2f", t / k}')" \
    "$(awk -v t="$tb" -v k="$TICKS" 'BEGIN{printf "%.2f", t / k}')"
  kill -TERM "$pa" "$pb"
  wait "$pa" "$pb" 2>/dev/null || true
}

# median: the median of the numbers on standard input.
median() { sort -g | awk '{v[NR]=$1} END{print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
# col FILE N: the median of column N of FILE.
col() { awk -v n="$2" '{print $n}' "$1" | median; }

# Not in subshells, so the cleanup of lib.sh learns of every namespace and process; the
# cases alternate so that a change in the machine's load touches each of them alike.
for ((ROUND = 0; ROUND < ROUNDS; ROUND++)); do
  run_raw >>"$E2E_TMP/raw.txt"
  run_pair ours >>"$E2E_TMP/ours.txt"
  run_pair plain >>"$E2E_TMP/plain.txt"
  run_pair wireguard-go >>"$E2E_TMP/go.txt"
done
raw="$(col "$E2E_TMP/raw.txt" 1)"
report() {  # NAME FILE
  local f="$2" mbps
  mbps="$(col "$f" 1)"
  awk -v name="$1" -v m="$mbps" -v ra="$(col "$f" 2)" -v rb="$(col "$f" 3)" \
    -v ca="$(col "$f" 4)" -v cb="$(col "$f" 5)" -v s="$SECONDS_PER_RUN" 'BEGIN{
      gbit = m * s / 1000
      printf "%-18s %6d Mbit/s   peak RSS %6d / %6d KiB   CPU %5.2f / %5.2f s   ", name, m, ra, rb, ca, cb
      printf "%.2f / %.2f Gbit per CPU-second\n", (ca > 0 ? gbit / ca : 0), (cb > 0 ? gbit / cb : 0)
    }'
}
printf 'rounds: %d of %d s; load average before: %s, after: %s\n' "$ROUNDS" "$SECONDS_PER_RUN" \
  "$LOAD_BEFORE" "$(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-18s %6.0f Mbit/s\n' "raw veth" "$raw"
report "ours (offloads)" "$E2E_TMP/ours.txt"
report "ours (no offloads)" "$E2E_TMP/plain.txt"
report "wireguard-go" "$E2E_TMP/go.txt"
awk -v o="$(col "$E2E_TMP/ours.txt" 1)" -v p="$(col "$E2E_TMP/plain.txt" 1)" \
  -v g="$(col "$E2E_TMP/go.txt" 1)" -v r="$raw" 'BEGIN{
    if (g > 0) printf "ours / wireguard-go: %.2fx (no offloads %.2fx)\n", o / g, p / g
    if (r > 0) printf "ours / raw veth:     %.2f\n", o / r
  }'
# Each round's figures, for the spread.
for k in raw ours plain go; do printf '%s: %s\n' "$k" "$(awk '{print $1}' "$E2E_TMP/$k.txt" | paste -sd' ')"; done
