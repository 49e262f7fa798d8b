#!/usr/bin/env bash
# tarnex-control while one address holds 4,300 anonymous registrations whose bodies trickle:
# that address gets only its share of the connections and of the body budget, and the bodies
# are cut once they fall behind the pace, while a registered node polls POST /api/v1/map from
# another address and is answered every time. Then a header value and a trailer value of
# 70,000 bytes are refused, and the server answers the next request. Last, twenty addresses
# of one IPv6 /64 hold 4,300 such registrations, which count as one address's, while an
# account logs in from another /64 and is answered every time.
source "$(dirname "$0")/lib.sh"
e2e_require_root
e2e_require python3
e2e_require curl
CONTROL="$(e2e_bin tarnex-control)"
FLOOD="$TARN_SOURCE_DIR/tests/e2e/server_flood.py"

e2e_ns NS control
ip -n "$NS" addr add 127.0.0.2/8 dev lo
ulimit -n "$(ulimit -Hn)"  # room for what the flood opens: the bound, not the descriptors, counts
e2e_run "$NS" control "$CONTROL" --listen 127.0.0.1:8080
e2e_wait_tcp "$NS" 127.0.0.1 8080 20
token="$(ip netns exec "$NS" python3 "$FLOOD" register 127.0.0.1:8080)"
[ -n "$token" ] || e2e_fail "no node token"

# map: the code of one map poll of the registered node, from its own address.
map() {
  ip netns exec "$NS" curl -sS --max-time 5 -o /dev/null -w '%{http_code}' --interface 127.0.0.2 \
    -H "Authorization: Bearer $token" -H 'Content-Type: application/json' \
    --data '{"version":"1.0.0"}' http://127.0.0.1:8080/api/v1/map 2>/dev/null || echo 000
}
[ "$(map)" = 200 ] || e2e_fail "the node's map poll fails before the flood"

out="$E2E_TMP/flood.out"
ip netns exec "$NS" python3 "$FLOOD" hold 127.0.0.1:8080 4300 register --from 127.0.0.1 \
  >"$out" 2>"$E2E_TMP/flood.log" &
pid=$!
E2E_PIDS+=("$pid")
e2e_wait_for 120 grep -qx open "$out"
for poll in $(seq 19); do
  code="$(map)"
  [ "$code" = 200 ] || { e2e_show_logs; e2e_fail "poll $poll of 19 during the flood got $code"; }
  sleep 1
done
kill -TERM "$pid"
wait "$pid" 2>/dev/null || true
e2e_log "the node was answered in 19 of 19 polls"

for kind in header trailer; do
  code="$(ip netns exec "$NS" python3 "$FLOOD" field 127.0.0.1:8080 "$kind" 70000 /api/v1/register)"
  [ "$code" = 431 ] || { e2e_show_logs; e2e_fail "a $kind value of 70,000 bytes got $code, not 431"; }
  [ "$(map)" = 200 ] || { e2e_show_logs; e2e_fail "no answer after a $kind value of 70,000 bytes"; }
done

# The /64 flood, against a server with an account that listens on IPv6 too.
flooders=""
for i in $(seq 20); do
  ip -n "$NS" addr add "2001:db8:1:2::$(printf '%x' "$i")/64" dev lo nodad
  flooders+="${flooders:+,}2001:db8:1:2::$(printf '%x' "$i")"
done
ip -n "$NS" addr add 2001:db8:1:3::1/64 dev lo nodad
e2e_run "$NS" control6 "$CONTROL" --listen '[::]:8081' --account ann@example.com:ann-pw
e2e_wait_tcp "$NS" 127.0.0.1 8081 20
# login: the code of an account's login from another /64.
login() {
  local key
  key="$(head -c 32 /dev/urandom | base64)"
  ip netns exec "$NS" curl -sS --max-time 10 -o /dev/null -w '%{http_code}' \
    --interface 2001:db8:1:3::1 -H 'Content-Type: application/json' \
    --data "{\"email\":\"ann@example.com\",\"password\":\"ann-pw\",\"device_name\":\"pc\",\"public_key\":\"$key\",\"os\":\"linux\",\"version\":\"1.0.0\"}" \
    'http://[2001:db8:1:2::1]:8081/api/v1/register' 2>/dev/null || echo 000
}
[ "$(login)" = 200 ] || { e2e_show_logs; e2e_fail "the account's login fails before the /64 flood"; }
out6="$E2E_TMP/flood6.out"
ip netns exec "$NS" python3 "$FLOOD" hold '[2001:db8:1:2::1]:8081' 4300 register \
  --from "$flooders" >"$out6" 2>"$E2E_TMP/flood6.log" &
pid=$!
E2E_PIDS+=("$pid")
e2e_wait_for 120 grep -qx open "$out6"
for try in $(seq 10); do
  code="$(login)"
  [ "$code" = 200 ] || { e2e_show_logs; e2e_fail "login $try of 10 during the /64 flood got $code"; }
done
kill -TERM "$pid"
wait "$pid" 2>/dev/null || true
e2e_log "the account logged in 10 of 10 times during the /64 flood"
e2e_log "ok"
