#!/usr/bin/env bash
# The local API of a real daemon (run as root) while another account of the PC floods it: 300
# connections with 20 pipelined page requests each that it never reads, 300 connections whose
# headers never end, and 300 whose body trickles after the guard refused them. Root and the
# user at the screen are answered every second of each flood. Then one request of root with a
# header value, and one with a trailer value, of 70,000 bytes: each is refused, the daemon
# stays up and answers the next request, while 65,000 bytes are served.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/mesh_lib.sh"
source "$(dirname "$0")/accounts_lib.sh"
[ -x /usr/bin/python3 ] || e2e_skip "needs /usr/bin/python3, which another account can run"
# The other account runs the flood from a copy of its own: the source tree may be closed to it
# (a clone in a private temporary folder).
chmod 755 "$E2E_TMP"
cp "$TARN_SOURCE_DIR/tests/e2e/server_flood.py" "$E2E_TMP/"
FLOOD="$E2E_TMP/server_flood.py"

mesh_world
accounts_make
mesh_node a

as() {
  case "$1" in
    root) shift; "$@" ;;
    *) local who="$1"; shift; setpriv --reuid "$who" --regid "$who" --init-groups -- "$@" ;;
  esac
}
# status WHO: the code of WHO's GET /status.
status() {
  ip netns exec "$MESH_A" bash -c "$(declare -f as); as $1 curl -sS --max-time 3 -o /dev/null \
    -w '%{http_code}' http://127.0.0.1:41821/status" 2>/dev/null || echo 000
}
[ "$(status root)" = 200 ] || e2e_fail "the local API does not answer before the floods"

for mode in pipelined slow-headers slow-body-403; do
  out="$E2E_TMP/flood-$mode.out"
  ip netns exec "$MESH_A" setpriv --reuid "$OTHER_USER" --regid "$OTHER_USER" --init-groups -- \
    /usr/bin/python3 "$FLOOD" hold 127.0.0.1:41821 300 "$mode" >"$out" 2>"$E2E_TMP/flood-$mode.log" &
  pid=$!
  E2E_PIDS+=("$pid")
  e2e_wait_for 60 grep -qx open "$out"
  for second in $(seq 10); do
    for who in root "$SCREEN_USER"; do
      code="$(status "$who")"
      [ "$code" = 200 ] || {
        e2e_show_logs
        e2e_fail "$mode: second $second: $who's GET /status got $code"
      }
    done
    sleep 1
  done
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null || true
  kill -0 "$MESH_PID_A" 2>/dev/null || { e2e_show_logs; e2e_fail "$mode ended the daemon"; }
  e2e_log "$mode: root and the screen's user answered all through"
done

# field KIND SIZE PATH WANT: one request of root with a field of that size is answered WANT,
# and the daemon answers the next request. (A trailer comes with the body {}, which
# POST /share reads: sharing stays off.)
field() {
  local code
  code="$(ip netns exec "$MESH_A" python3 "$FLOOD" field 127.0.0.1:41821 "$1" "$2" "$3")"
  [ "$code" = "$4" ] || { e2e_show_logs; e2e_fail "a $1 value of $2 bytes got $code, not $4"; }
  kill -0 "$MESH_PID_A" 2>/dev/null || { e2e_show_logs; e2e_fail "a $1 value of $2 bytes ended the daemon"; }
  [ "$(status root)" = 200 ] || { e2e_show_logs; e2e_fail "no answer after a $1 value of $2 bytes"; }
}
field header 70000 /status 431
field trailer 70000 /share 400
field header 65000 /status 200
field trailer 65000 /share 200
! grep -q "terminate called" "$E2E_TMP/node-a.log" || e2e_fail "the daemon aborted"
e2e_log "ok"
