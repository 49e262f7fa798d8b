# The via scene shared by the via tests: a "world" with tarnex-control (198.18.0.1, polls every
# second) and a web host that tells callers their address (198.18.0.2), and two PCs linked to
# it, A (198.18.1.2) and B (198.18.2.2), each running the daemon with an /etc of its own; A
# waits until it sees B sharing its network, B's id in B_ID. A's log is LOG_A, its mesh
# adapter TUN_A.
# Usage: source lib.sh; source mesh_lib.sh; source via_lib.sh; via_scene [CONTROL_OPTION...]
via_scene() {
  mesh_require
  mesh_open_world
  W="$MESH_W"
  mesh_world_host A pca 1
  mesh_world_host B pcb 2

  e2e_run "$W" control "$MESH_CONTROL_BIN" --listen 198.18.0.1:8080 \
    --account "$MESH_ACCOUNT:$MESH_PASSWORD" --poll 1 "$@"
  e2e_wait_tcp "$A" 198.18.0.1 8080 20
  mesh_world_web "$A"

  mesh_node_own_etc a "$A"
  mesh_node_own_etc b "$B"
  DNS_A="$E2E_TMP/etc-a/resolv.conf"
  LOG_A="$E2E_TMP/node-a.log"
  TUN_A="m${E2E_ID}a"
  e2e_wait_for 30 sharing_peer
  B_ID="$(sharing_peer)"
}

status() { ip netns exec "$1" curl -sS --max-time 5 http://127.0.0.1:41821/status; }
# api NS CURL_ARGS...: a local API call in NS; prints the HTTP status, the reply in $E2E_TMP/reply.
api() {
  local ns="$1"
  shift
  ip netns exec "$ns" curl -sS --max-time 60 -H 'Content-Type: application/json' \
    -o "$E2E_TMP/reply" -w '%{http_code}' "$@"
}
# echo_ip: A's address as the web host sees it.
echo_ip() { ip netns exec "$A" curl -sS --max-time 3 http://198.18.0.2:8080/ip; }
routes_now() { ip -n "$A" route show table all | grep -v '^local\|^broadcast\|^multicast\|fe80' | sort; }
# field EXPR: a value of A's status record (Python, `s` is the record).
field() { status "$A" | python3 -c "import json, sys; s = json.load(sys.stdin); print($1)"; }
via_active() { [ "$(field '(s.get("via") or {}).get("active")')" = True ]; }
seen_from_b() { [ "$(echo_ip 2>/dev/null)" = 198.18.2.2 ]; }
# in_use: A's traffic goes through B and its status says so.
in_use() { via_active && seen_from_b; }
# synced_since SECONDS: A's last successful sync came after that time (seconds since 1970).
synced_since() { (($(date -d "$(field 's["last_sync"]')" +%s) > $1)); }
# fail_with_logs MESSAGE: fails with A's routes, its status and every log.
fail_with_logs() {
  ip -n "$A" -4 route show >&2 || true
  status "$A" >&2 || true
  e2e_show_logs
  e2e_fail "$@"
}
# choose_b: A uses B's network, and waits until its traffic goes through B.
choose_b() {
  local code
  code="$(api "$A" -X POST -d "{\"id\": $B_ID}" http://127.0.0.1:41821/via)"
  [ "$code" = 200 ] || fail_with_logs "choosing B answered $code: $(cat "$E2E_TMP/reply")"
  e2e_wait_for 20 in_use
}
# sharing_peer: the id of A's one peer when it shares its network.
sharing_peer() {
  status "$A" | python3 -c '
import json, sys
peers = json.load(sys.stdin)["peers"] or []
sys.exit(0 if len(peers) == 1 and peers[0].get("share_net") and print(peers[0]["id"]) is None else 1)'
}
# via_off_as_before ROUTES DNS: switches A's via off; A's routes and DNS file must then be
# exactly these.
via_off_as_before() {
  local code
  code="$(api "$A" -X POST -d '{"id": 0}' http://127.0.0.1:41821/via)"
  [ "$code" = 200 ] || e2e_fail "via off answered $code: $(cat "$E2E_TMP/reply")"
  [ "$(routes_now)" = "$1" ] || {
    diff <(printf '%s\n' "$1") <(routes_now) >&2 || true
    e2e_show_logs
    e2e_fail "A's routes differ after via off"
  }
  [ "$(cat "$DNS_A")" = "$2" ] || e2e_fail "A's DNS file after via off: $(cat "$DNS_A")"
}
