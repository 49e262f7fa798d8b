#!/usr/bin/env bash
# A flood of handshake initiations from many source addresses against one of our devices
# that carries an established tunnel: the device answers the flood with cookie replies, the
# tunnel keeps carrying TCP (its rate during the flood is printed beside the rate before),
# and the device's memory stays bounded.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/wireguard_lib.sh"
e2e_require python3
wg_setup ours
wg_ping "$WG_A" 198.19.40.2

# The flooding host hangs off b; every address of 198.18.48.0/22 is local to it.
e2e_ns FLOOD fl
e2e_link "$WG_B" 198.18.45.1/24 "$FLOOD" 198.18.45.2/24
ip -n "$FLOOD" route add local 198.18.48.0/22 dev lo
ip -n "$WG_B" route add 198.18.48.0/22 via 198.18.45.2

# rate CLIENT_NS IP SECONDS: Mbit/s of one TCP transfer to an iperf3 server on IP.
rate() {
  e2e_run "$WG_B" "iperf-$RANDOM" iperf3 -s -1 -B "$2"
  e2e_wait_for 10 wg_listening "$WG_B" 5201
  ip netns exec "$1" iperf3 -c "$2" -t "$3" -J >"$E2E_TMP/rate.json" || {
    e2e_show_logs
    e2e_fail "no TCP through the tunnel"
  }
  awk -F: '/"bits_per_second"/{v=$2} END{gsub(/[ ,]/,"",v); printf "%d\n", v / 1000000}' \
    "$E2E_TMP/rate.json"
}
rss_kib() { awk '/^VmRSS:/{print $2}' "/proc/$WG_PID_B/status"; }

before="$(rate "$WG_A" 198.19.40.2 3)"
rss_before="$(rss_kib)"
e2e_run "$FLOOD" flood python3 "$(dirname "$0")/handshake_flood.py" 198.18.45.1 51821 \
  "$WG_PUB_B" 198.18.48.1 1000 400000 10
flood_pid="$E2E_LAST_PID"
sleep 1
during="$(rate "$WG_A" 198.19.40.2 4)"
rss_during="$(rss_kib)"
wait "$flood_pid" || e2e_fail "the flood program failed: $(cat "$E2E_TMP/flood.log")"
report="$(cat "$E2E_TMP/flood.log")"
rss_after="$(awk '/^VmHWM:/{print $2}' "/proc/$WG_PID_B/status")"
wg_ping "$WG_A" 198.19.40.2
e2e_log "flood: $report"
e2e_log "tunnel: $before Mbit/s before, $during Mbit/s during the flood" \
  "($(awk -v b="$before" -v d="$during" 'BEGIN{ if (b > 0) printf "%.0f%%", 100 * d / b }'))"
e2e_log "memory of the flooded device: $rss_before KiB before, $rss_during KiB during, peak $rss_after KiB"

replies="$(sed -n 's/.*cookie_replies=\([0-9]*\).*/\1/p' <<<"$report")"
[ "${replies:-0}" -gt 0 ] || { e2e_show_logs; e2e_fail "no cookie replies under the flood"; }
[ "$during" -gt 0 ] || e2e_fail "the tunnel carried nothing during the flood"
# Bounded: the flood's queue and tables are capped, so memory grows by little.
[ "$rss_after" -lt $((rss_before + 65536)) ] || e2e_fail "memory grew from $rss_before to $rss_after KiB"
e2e_log "ok: flood answered with cookies, tunnel kept working"
