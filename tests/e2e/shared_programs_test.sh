#!/usr/bin/env bash
# Shared programs between two nodes on real TUN adapters, a port already taken on A's mesh
# address, and the file-sharing rule in A's nftables: the current peer only, gone when the
# service stops.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/mesh_lib.sh"
source "$(dirname "$0")/shared_programs_lib.sh"

sp_scene

# The network-sharing line of the command line, and its usage error.
line="$(ip netns exec "$MESH_A" "$MESH_TARNEX_BIN" share)"
[[ "$line" == "sharing: on — other devices may use this PC's network ("*" connections now, "*" in total)" ]] ||
  e2e_fail "tarnex share: $line"
code=0
ip netns exec "$MESH_A" "$MESH_TARNEX_BIN" share sideways 2>"$E2E_TMP/share.err" || code=$?
[ "$code" = 2 ] && grep -qx 'error: usage: tarnex share on|off' "$E2E_TMP/share.err" ||
  e2e_fail "tarnex share sideways: $code $(cat "$E2E_TMP/share.err")"

# A program of A that listens on its mesh address itself (and not on 127.0.0.1).
e2e_run "$MESH_A" taken python3 "$SP_TCP" serve "$MESH_IP_A" 8083
e2e_wait_tcp "$MESH_A" "$MESH_IP_A" 8083 10
out="$(sp_api a /services/add '{"name": "taken", "port": 8083, "target_port": 18081}')"
[ "$(tail -n 1 <<<"$out")" = 200 ] || e2e_fail "add taken: $out"
e2e_wait_for 20 test -n "$(sp_service error 8083)"
[ "$(sp_service error 8083)" = "port 8083 is already used on this PC; share it on another port" ] ||
  e2e_fail "taken port: $(sp_service error 8083)"

# The file-sharing rule admits B's address only.
fs_rule() {
  ip netns exec "$MESH_A" nft -j list table inet tarn 2>/dev/null | python3 -c '
import json, sys
rules = [i["rule"] for i in json.load(sys.stdin)["nftables"] if "rule" in i]
for r in rules:
    print(r.get("comment", ""), json.dumps(r["expr"], sort_keys=True))'
}
# fs_admits IP: the table holds exactly one rule, the file-sharing one, admitting IP to 445.
fs_admits() {
  local rules
  rules="$(fs_rule)"
  [ "$(wc -l <<<"$rules")" = 1 ] && grep -q '^Nexlor Tarn file sharing ' <<<"$rules" &&
    grep -q "\"right\": \"$1\"" <<<"$rules" && grep -q '"right": 445' <<<"$rules"
}
out="$(sp_api a /fileshare '{"enabled": true}')"
[ "$(tail -n 1 <<<"$out")" = 200 ] || e2e_fail "file sharing on: $out"
fs_admits "$MESH_IP_B" || e2e_fail "the rule: $(fs_rule)"
ip netns exec "$MESH_A" nft list table inet tarn >&2

# The service stops: no rule is left.
kill -INT "$MESH_PID_A"
wait "$MESH_PID_A" || e2e_fail "node A did not stop cleanly"
[ -z "$(fs_rule)" ] || e2e_fail "rules left after the service stopped: $(fs_rule)"
e2e_log "ok: shared programs and the file-sharing rule on TUN adapters"
