#!/usr/bin/env bash
# The remote-desktop agent at 1920 × 1080 on an Xvfb of its own, the agent held to one
# processor (and to four where the goals ask for it), the X server and the viewer on others:
#  - the frame path without a display (tarn_remote_bench), on one core and on four;
#  - an unchanged frame, capture plus diff (goal at most 1.5 ms), and a desktop-like full
#    change, capture, diff and compress (goal at most 15 ms), on one core and on four;
#  - a 400 × 300 window moving each frame, end to end through a session on a Unix socket
#    (goal at least 30 frames a second with the agent under half a core), at 30 and at 60
#    frames a second, and in the same run the anchor: x11vnc on the same display, loaded by
#    our own RFB client at the same rates, with its CPU share and the X server's.
# Run on demand, never as a test:
#   bench/remote/x11_bench.sh BUILD_DIR [SECONDS]
set -euo pipefail
BUILD="$(cd "${1:?usage: x11_bench.sh BUILD_DIR [SECONDS]}" && pwd)"
SECONDS_PER_RUN="${2:-10}"
X11_BENCH="$BUILD/bench/remote/tarn_remote_x11_bench"
CORE_BENCH="$BUILD/bench/remote/tarn_remote_bench"
[ -x "$X11_BENCH" ] || { echo "no $X11_BENCH: build it first" >&2; exit 1; }
command -v Xvfb >/dev/null || { echo "Xvfb is not installed" >&2; exit 1; }

TMP="$(mktemp -d /tmp/tarn-x11-bench-XXXXXX)"
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$TMP"
}
trap cleanup EXIT

# The processors this script may use: the agent's one, its four, and the rest for the X
# server and the viewer (shared with the agent's when there are too few).
mapfile -t CPUS < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
if [ "${#CPUS[@]}" -lt 6 ]; then
  echo "note: ${#CPUS[@]} processors; the X server and the viewer share the agent's" >&2
  ONE="${CPUS[0]}"
  FOUR="$(IFS=,; echo "${CPUS[*]:0:4}")"
  OTHERS="$(IFS=,; echo "${CPUS[*]}")"
else
  ONE="${CPUS[0]}"
  FOUR="$(IFS=,; echo "${CPUS[*]:0:4}")"
  OTHERS="$(IFS=,; echo "${CPUS[*]:4}")"
fi
echo "agent on processor $ONE (four: $FOUR); X server and viewer on $OTHERS"

# The server picks a free display number and writes it once it takes clients.
taskset -c "$OTHERS" Xvfb -displayfd 3 -noreset -nolisten tcp -screen 0 1920x1080x24 \
  3>"$TMP/display" 2>"$TMP/xvfb.log" &
XVFB=$!
PIDS+=("$XVFB")
for _ in $(seq 100); do [ -s "$TMP/display" ] && break; sleep 0.1; done
[ -s "$TMP/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$TMP/display")"
unset XAUTHORITY
echo "Xvfb $DISPLAY at 1920x1080"

# stop PID: ends the process, forcibly when it has not gone within three seconds.
stop() {
  kill "$1" 2>/dev/null || return 0
  for _ in $(seq 30); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# field LINE KEY: the value of KEY=value in LINE.
field() { tr ' ' '\n' <<<"$1" | sed -n "s/^$2=//p"; }
# verdict VALUE OP GOAL: "met" or "MISSED".
verdict() { awk -v v="$1" -v g="$3" -v op="$2" 'BEGIN{ok = op=="<=" ? v<=g : v>=g; print ok ? "met" : "MISSED"}'; }

if [ -x "$CORE_BENCH" ]; then
  for cpus in "$ONE" "$FOUR"; do
    echo "== the frame path without a display, processors $cpus"
    taskset -c "$cpus" "$CORE_BENCH" --benchmark_repetitions=3 \
      --benchmark_report_aggregates_only=true --benchmark_color=false 2>&1 |
      grep -E '_median|thread|goal|raw DEFLATE'
  done
fi

echo "== capture on the display"
declare -A CAPTURE
for cpus in "$ONE" "$FOUR"; do
  CAPTURE[$cpus]="$(taskset -c "$cpus" "$X11_BENCH" capture)"
  echo "processors $cpus: ${CAPTURE[$cpus]}"
done

# moving_ours FPS: the agent at FPS frames a second, one viewer for SECONDS_PER_RUN.
moving_ours() {
  local sock="$TMP/agent.sock" agent line
  taskset -c "$ONE" "$X11_BENCH" agent "$sock" "$1" 2>>"$TMP/agent.log" &
  agent=$!
  PIDS+=("$agent")
  line="$(taskset -c "$OTHERS" "$X11_BENCH" view "$sock" "$SECONDS_PER_RUN" "$agent" "$XVFB")"
  wait "$agent" 2>/dev/null || true
  echo "$line"
}

# moving_anchor FPS: x11vnc on the same display and processor, our RFB client at FPS.
moving_anchor() {
  local port vnc line
  port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
  taskset -c "$ONE" x11vnc -display "$DISPLAY" -rfbport "$port" -localhost -nopw -forever \
    -shared -quiet -noxrecord >>"$TMP/x11vnc.log" 2>&1 &
  vnc=$!
  PIDS+=("$vnc")
  line="$(taskset -c "$OTHERS" "$X11_BENCH" rfb-view "$port" "$1" "$SECONDS_PER_RUN" "$vnc" "$XVFB")"
  stop "$vnc"
  echo "$line"
}

echo "== a 400x300 window moving 60 times a second, ${SECONDS_PER_RUN}s a run"
declare -A OURS ANCHOR
# Not in a subshell, so that the cleanup learns of every process.
for fps in 30 60; do
  moving_ours "$fps" >"$TMP/line"
  OURS[$fps]="$(cat "$TMP/line")"
  echo "ours at $fps fps:   ${OURS[$fps]}"
  if command -v x11vnc >/dev/null; then
    moving_anchor "$fps" >"$TMP/line"
    ANCHOR[$fps]="$(cat "$TMP/line")"
    echo "x11vnc at $fps fps: ${ANCHOR[$fps]}"
  fi
done

echo "== goals"
for cpus in "$ONE" "$FOUR"; do
  line="${CAPTURE[$cpus]}"
  u="$(field "$line" unchanged_ms)" f="$(field "$line" full_ms)" t="$(field "$line" threads)"
  echo "processors $cpus ($t compressing threads): unchanged frame $u ms (goal <= 1.5):" \
    "$(verdict "$u" "<=" 1.5); full change $f ms (goal <= 15): $(verdict "$f" "<=" 15)," \
    "of which CPU $(field "$line" full_cpu_ms) ms"
done
line="${OURS[60]}"
fps="$(field "$line" fps)" cpu="$(field "$line" cpu_share)"
echo "moving window: $fps frames/s (goal >= 30): $(verdict "$fps" ">=" 30);" \
  "agent $cpu of a core (goal < 0.5): $(verdict "$cpu" "<=" 0.5)"
if [ -n "${ANCHOR[30]:-}" ]; then
  for fps in 30 60; do
    for who in ours x11vnc; do
      if [ "$who" = ours ]; then line="${OURS[$fps]}"; else line="${ANCHOR[$fps]}"; fi
      echo "at $fps requested, $who: $(field "$line" fps) frames/s," \
        "$(field "$line" cpu_share) of a core ($(field "$line" cpu_ms_per_frame) ms a frame)," \
        "X server $(field "$line" x_cpu_share) of a core"
    done
  done
fi
