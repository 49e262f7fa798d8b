#!/usr/bin/env bash
# GET /status from 16 keep-alive connections at 200 requests per second for 30 s against a
# real daemon (logged in to our control server, its mesh up in user-space mode), as the tray
# and the web page poll it. Prints p50, p99 and the daemon's peak resident memory; the goal
# is a p99 under 5 ms. Run on demand, never as a test:
#   bench/localapi/status_load.sh BUILD_DIR [SECONDS] [RATE] [CONNECTIONS]
set -euo pipefail
build="$(cd "${1:?usage: status_load.sh BUILD_DIR [SECONDS] [RATE] [CONNECTIONS]}" && pwd)"
seconds="${2:-30}" rate="${3:-200}" connections="${4:-16}"
control_bin="$build/tools/control/tarnex-control"
tarnex_bin="$build/cmd/tarnex/tarnex"
bench_bin="$build/bench/localapi/tarn_localapi_bench"
for b in "$control_bin" "$tarnex_bin" "$bench_bin"; do
  [ -x "$b" ] || { echo "status_load: $b is not built" >&2; exit 1; }
done

tmp="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

"$control_bin" --listen 127.0.0.1:0 --account bench@example.com:bench-pw >"$tmp/control.out" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do grep -q "listening on http" "$tmp/control.out" && break; sleep 0.1; done
url="$(grep -o 'listening on http[^ ]*' "$tmp/control.out" | head -n 1 | sed 's/^listening on //')"
[ -n "$url" ] || { cat "$tmp/control.out" >&2; exit 1; }

addr="127.0.0.1:$(free_port)"
"$tarnex_bin" up --server "$url" --email bench@example.com --password bench-pw --name bench \
  --userspace --state-dir "$tmp/state" --local-api "$addr" >"$tmp/daemon.out" 2>"$tmp/daemon.log" &
daemon=$!
pids+=("$daemon")
for _ in $(seq 200); do
  curl -sf "http://$addr/status" >/dev/null 2>&1 && break
  sleep 0.05
done
curl -sf "http://$addr/status" >/dev/null || { cat "$tmp/daemon.log" >&2; exit 1; }

"$bench_bin" --addr "$addr" --rate "$rate" --seconds "$seconds" --connections "$connections" \
  --pid "$daemon"
