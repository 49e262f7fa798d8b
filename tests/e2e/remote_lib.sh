# Helpers of the remote-desktop tests, sourced after mesh_lib.sh: the local API of a side, a
# member of a JSON answer, and the screen of node A (an X display, a test X client recording
# what reaches it in xev.log, and the signed-in user's screen agent registered with A).
e2e_require Xvfb
e2e_require xev
e2e_require python3
REMOTE_HERE="$(dirname "${BASH_SOURCE[0]}")"

remote_ns() { case "$1" in a) echo "$MESH_A" ;; b) echo "$MESH_B" ;; c) echo "$MESH_C" ;; esac; }

# api SIDE METHOD PATH [BODY]: one request to the side's local API.
api() {
  ip netns exec "$(remote_ns "$1")" curl -sS --max-time 40 -X "$2" \
    -H 'Content-Type: application/json' ${4:+--data "$4"} "http://127.0.0.1:41821$3"
}

# field PATH: the member (dotted path, numbers index lists) of the JSON on standard input.
field() {
  python3 -c 'import json,sys; v=json.load(sys.stdin)
for k in sys.argv[1].split("."): v=v[int(k)] if k.isdigit() else v.get(k)
print("" if v is None else v)' "$1"
}

# remote_status_has SIDE TEXT: whether the side's status contains the text.
remote_status_has() { api "$1" GET /status | grep -qF "$2"; }

# remote_screen: A's display (REMOTE_XVFB_PID) with its recording client and the tray
# (REMOTE_TRAY_PID); DISPLAY is exported.
remote_screen() {
  e2e_xvfb "$MESH_A" 800x600x24
  REMOTE_XVFB_PID=$E2E_LAST_PID
  e2e_wait_for 20 test -s "$E2E_TMP/display"
  export DISPLAY=":$(cat "$E2E_TMP/display")"
  e2e_run "$MESH_A" xev stdbuf -oL xev -root -event mouse -event keyboard
  # The signed-in user's session: a session bus and the user's own folders, and in it the
  # tray, whose screen agent serves that display.
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$E2E_TMP/bus" NO_AT_BRIDGE=1
  export XDG_RUNTIME_DIR="$E2E_TMP/run" XDG_DATA_HOME="$E2E_TMP/data" XDG_CONFIG_HOME="$E2E_TMP/config"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  e2e_run "$MESH_A" bus dbus-daemon --session --nofork --address="$DBUS_SESSION_BUS_ADDRESS"
  e2e_wait_for 10 test -S "$E2E_TMP/bus"
  e2e_run "$MESH_A" tray "$(e2e_bin tarnex-tray)" -local-api 127.0.0.1:41821
  REMOTE_TRAY_PID=$E2E_LAST_PID
  e2e_wait_for 30 remote_status_has a '"ready":true'
}

# remote_view SIDE QUERY STEP...: a view through the side's local API (remote_view.py).
remote_view() {
  local side="$1" query="$2"
  shift 2
  ip netns exec "$(remote_ns "$side")" timeout 120 python3 "$REMOTE_HERE/remote_view.py" \
    127.0.0.1:41821 "$query" "$@" 2>>"$E2E_TMP/viewer.log"
}
