# The shared-program scene on the mesh scene of mesh_lib.sh: node A shares a program of its
# own (on 127.0.0.1) and one of a device on its office network (a third namespace, 10.77.0.2),
# node B reaches both at A's mesh address and transfers data both ways; the counters match;
# A removes a share: B's next connection is refused, an open one completes. Bad input and a
# port taken on A are refused or shown with their texts.
# Usage: source lib.sh; source mesh_lib.sh; source shared_programs_lib.sh; sp_scene [OPTION...]
SP_TCP="$(dirname "${BASH_SOURCE[0]}")/tcp_upper.py"

# sp_api SIDE PATH BODY: POSTs BODY to the side's local API; prints the reply's body and
# then its status code on a line of its own.
sp_api() {
  local ns
  if [ "$1" = a ]; then ns="$MESH_A"; else ns="$MESH_B"; fi
  ip netns exec "$ns" curl -sS --max-time 10 -H 'Content-Type: application/json' \
    -d "$3" -w '\n%{http_code}\n' "http://127.0.0.1:41821$2"
}

# sp_expect_refusal BODY TEXT: /services/add answers 409 with exactly that error text.
sp_expect_refusal() {
  local out
  out="$(sp_api a /services/add "$1")"
  [ "$(tail -n 1 <<<"$out")" = 409 ] || e2e_fail "add $1: $out"
  python3 -c 'import json, sys; sys.exit(json.loads(sys.argv[1])["error"] != sys.argv[2])' \
    "$(head -n 1 <<<"$out")" "$2" || e2e_fail "add $1: $(head -n 1 <<<"$out"), not \"$2\""
}

# sp_service FIELD PORT: a member of A's shared program on PORT, from its status.
sp_service() {
  mesh_status a | python3 -c '
import json, sys
for s in json.load(sys.stdin)["services"] or []:
    if s["port"] == int(sys.argv[2]):
        print(s.get(sys.argv[1], ""))' "$1" "$2"
}

# sp_send PORT SIZE [GATE]: B sends through A's mesh address and checks the answer.
sp_send() { ip netns exec "$MESH_B" python3 "$SP_TCP" send "$MESH_IP_A" "$@"; }

sp_scene() {
  mesh_world
  e2e_ns SP_OFFICE office
  e2e_link "$MESH_A" 10.77.0.1/24 "$SP_OFFICE" 10.77.0.2/24
  e2e_run "$MESH_A" program python3 "$SP_TCP" serve 127.0.0.1 18081
  e2e_run "$SP_OFFICE" device python3 "$SP_TCP" serve 10.77.0.2 18082
  e2e_wait_tcp "$MESH_A" 127.0.0.1 18081 10
  e2e_wait_tcp "$MESH_A" 10.77.0.2 18082 10
  mesh_node a "$@"
  mesh_node b
  e2e_wait_for 30 mesh_peer_known a
  e2e_wait_for 30 mesh_peer_known b

  # Outside the rules: each refused with its own text, nothing shared.
  sp_expect_refusal '{"name": " ", "port": 80}' "give the program a name"
  sp_expect_refusal '{"name": "x", "port": 41822}' "NEXLOR Tarn uses that port itself"
  sp_expect_refusal '{"name": "x", "port": 70000}' "the port must be between 1 and 65535"
  sp_expect_refusal '{"name": "x", "port": 80, "scheme": "ftp"}' \
    "the kind must be http, https, printer or empty"
  sp_expect_refusal '{"name": "x", "port": 80, "host": "office-pc"}' \
    "enter the office device's address as four numbers, like 192.168.1.50"
  sp_expect_refusal '{"name": "x", "port": 80, "host": "198.18.0.1"}' \
    "only addresses on the office network can be shared (192.168.x.x, 10.x.x.x or 172.16–31.x.x)"
  [ "$(mesh_status a | python3 -c 'import json, sys; print(json.load(sys.stdin)["services"])')" = "[]" ] ||
    e2e_fail "refused programs were shared"

  local out
  out="$(sp_api a /services/add '{"name": "own", "port": 8081, "target_port": 18081}')"
  [ "$(tail -n 1 <<<"$out")" = 200 ] || e2e_fail "add own: $out"
  out="$(sp_api a /services/add \
    '{"name": "office", "port": 8082, "host": "10.77.0.2", "target_port": 18082}')"
  [ "$(tail -n 1 <<<"$out")" = 200 ] || e2e_fail "add office: $out"

  # The first connection that answers; refused ones never reach a listener, so they count
  # nowhere. Then three transfers each, up to 256 KiB.
  local port sent size
  for port in 8081 8082; do
    e2e_wait_for 30 sp_send "$port" 10
    sent=1
    for size in 1 65536 262144; do
      sp_send "$port" "$size" || { e2e_show_logs; e2e_fail "transfer of $size bytes via $port"; }
      sent=$((sent + 1))
    done
    e2e_wait_for 10 test "$(sp_service flows "$port")" = 0
    [ "$(sp_service total "$port")" = "$sent" ] ||
      e2e_fail "port $port counted $(sp_service total "$port") connections, not $sent"
    [ -z "$(sp_service error "$port")" ] || e2e_fail "port $port: $(sp_service error "$port")"
  done

  # Removing: an open connection completes, the next one is refused.
  local gate="$E2E_TMP/gate"
  sp_send 8081 5000 "$gate" &
  local held=$!
  e2e_wait_for 20 test -e "$gate.open"
  e2e_wait_for 10 test "$(sp_service flows 8081)" = 1
  out="$(sp_api a /services/remove '{"port": 8081}')"
  [ "$(tail -n 1 <<<"$out")" = 200 ] || e2e_fail "remove: $out"
  local code=0
  sp_send 8081 10 || code=$?
  [ "$code" = 3 ] || e2e_fail "a connection after the removal was not refused ($code)"
  touch "$gate"
  wait "$held" || e2e_fail "the connection open at the removal did not complete"
  out="$(sp_api a /services/remove '{"port": 8081}')"
  [ "$(tail -n 1 <<<"$out")" = 409 ] && grep -q '"no program is shared on port 8081"' <<<"$out" ||
    e2e_fail "removing again: $out"
  sp_send 8082 100 || e2e_fail "the office device's share stopped with the other"
}
