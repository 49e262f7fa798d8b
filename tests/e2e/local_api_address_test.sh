#!/usr/bin/env bash
# The local API listens on the loopback address only, and its port is known however its
# address was written: PC A serves it at localhost:47132 and refuses every shared program that
# would forward to that port (by any loopback address), so that neither peer B nor another
# account of A (through A's mesh address) reaches it as the service; a program forwarded to
# A's own LAN address and the API's port reaches nothing. An address off the loopback is
# refused when the daemon starts, with a clear text, and nothing listens on it.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/mesh_lib.sh"
e2e_require jq
e2e_require setpriv

API=127.0.0.1:47132
mesh_world
# A's own address on an office network, where programs may be shared to.
lan_a="$(mesh_if "$MESH_A" 198.19.1.2)"
ip -n "$MESH_A" addr add 192.168.77.1/24 dev "$lan_a"
mesh_node a --local-api localhost:47132
mesh_node b
e2e_wait_for 30 mesh_peer_known b

# api_a METHOD PATH [BODY]: A's local API at its address; the code in CODE, the body in BODY.
api_a() {
  local out
  out="$(ip netns exec "$MESH_A" curl -sS --max-time 10 -w '\n%{http_code}' -X "$1" \
    -H 'Content-Type: application/json' ${3:+--data-binary "$3"} "http://$API$2")" || out=$'\n000'
  CODE="${out##*$'\n'}"
  BODY="${out%$'\n'*}"
}
api_a GET /status
[ "$CODE" = 200 ] && [ "$(jq -r .logged_in <<<"$BODY")" = true ] ||
  e2e_fail "A's local API at localhost:47132 answered $CODE: $BODY"
! ip netns exec "$MESH_A" curl -sS --max-time 5 -o /dev/null "http://192.168.77.1:47132/status" 2>/dev/null ||
  e2e_fail "A's local API answers on its LAN address"

# ---- Programs that would forward to the API's port, by any loopback address: refused.
while read -r body; do
  api_a POST /services/add "$body"
  [ "$CODE" = 409 ] && [ "$(jq -r .error <<<"$BODY")" = "NEXLOR Tarn uses port 47132 of this PC itself" ] ||
    e2e_fail "add $body answered $CODE: $BODY"
done <<'EOF'
{"name": "api", "port": 5000, "target_port": 47132}
{"name": "api", "port": 5000, "host": "127.0.0.1", "target_port": 47132}
{"name": "api", "port": 5000, "host": "127.0.0.2", "target_port": 47132}
{"name": "api", "port": 47132}
EOF
# To A's own LAN address: allowed, since only the office device there could answer; nothing
# of A's answers there.
api_a POST /services/add '{"name": "lan", "port": 5001, "host": "192.168.77.1", "target_port": 47132}'
[ "$CODE" = 200 ] || e2e_fail "add lan answered $CODE: $BODY"
api_a GET /status
[ "$(jq -c '[.services[].port]' <<<"$BODY")" = '[5001]' ] || e2e_fail "A shares $(jq -c .services <<<"$BODY")"

# ---- Who tries to reach the API through the mesh: B, and another account of A through A's
# own mesh address. Nothing answers as the service.
pin_before="$(jq -r '.remote.pin // ""' <<<"$BODY")"
reaches() { # NS AS PORT: whether a POST /remote/pin through A's mesh address is answered
  local as=()
  [ "$2" = other ] && as=(setpriv --reuid nobody --regid nogroup --clear-groups --)
  ip netns exec "$1" "${as[@]}" curl -s --max-time 5 -o /dev/null -w '%{http_code}' -X POST \
    -H 'Content-Type: application/json' -H "Host: $API" "http://$MESH_IP_A:$3/remote/pin" |
    grep -qv '^000$'
}
while read -r ns who port; do
  if reaches "${!ns}" "$who" "$port"; then
    e2e_show_logs
    e2e_fail "$who in $ns reached A's local API through $MESH_IP_A:$port"
  fi
done <<'EOF'
MESH_B root 5000
MESH_B root 5001
MESH_B root 47132
MESH_A other 5000
MESH_A other 5001
MESH_A other 47132
EOF
api_a GET /status
[ "$(jq -r '.remote.pin // ""' <<<"$BODY")" = "$pin_before" ] || e2e_fail "a new PIN was made"
e2e_wait_for 20 bash -c "ip netns exec '$MESH_A' curl -s 'http://$API/status' |
  jq -e '.services[0].error | startswith(\"192.168.77.1 is not answering on port 47132\")'"
e2e_log "ok: the local API at localhost:47132 is out of the mesh's reach"

# ---- Addresses off the loopback: refused at start, as an option the daemon cannot take.
tarnex="$MESH_TARNEX_BIN"
while read -r address; do
  for command in "daemon --tarn-id=false" up; do
    code=0
    # shellcheck disable=SC2086
    ip netns exec "$MESH_A" timeout 20 "$tarnex" $command --local-api "$address" \
      --state-dir "$E2E_TMP/refused" --userspace >"$E2E_TMP/refused.out" 2>&1 || code=$?
    [ "$code" = 2 ] && grep -qF "the local API listens only on this PC's loopback address" "$E2E_TMP/refused.out" ||
      e2e_fail "tarnex $command --local-api $address: $code $(cat "$E2E_TMP/refused.out")"
    [ ! -e "$E2E_TMP/refused" ] || e2e_fail "tarnex $command --local-api $address made its state folder"
  done
done <<'EOF'
0.0.0.0:47133
[::]:47133
:47133
192.168.77.1:47133
100.64.0.9:47133
tarn-pc:47133
EOF
! ip netns exec "$MESH_A" ss -Hltn 'sport = :47133' | grep -q . || e2e_fail "something listens on 47133"
e2e_log "ok: local API addresses off the loopback are refused at start"
