#!/usr/bin/env bash
# A node's internet through another node: A chooses B, which shares its network. A web host
# in the world sees A's requests come from B's address, A's DNS servers are the via ones and
# B's sharing counts the flows, while A's syncs with the control server keep A's own path.
# B switches sharing off: the flows it carries end at once (a UDP stream that the world goes
# on sending no longer reaches A), A learns it at its next sync, goes back to its own line
# with the reason in its via status, and nothing of A's leaves through B any more; when B
# shares again, via comes back by itself. B is killed: via goes back to A's own line once
# what A sends gets no answer, long before B's handshake is old. Via off leaves A's routes and
# DNS file exactly as they were before via.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/mesh_lib.sh"
source "$(dirname "$0")/via_lib.sh"

via_scene
control_sees() { ip netns exec "$A" curl -sS --max-time 3 http://198.18.0.1:8080/ip; }
# via_field NAME: a member of A's via status ("" when there is no via status).
via_field() {
  status "$A" | python3 -c '
import json, sys
via = json.load(sys.stdin).get("via") or {}
v = via.get(sys.argv[1], "")
print(json.dumps(v) if isinstance(v, bool) else v)' "$1"
}
# via_device_shares: whether A's via status shows its device sharing its network.
via_device_shares() {
  status "$A" | python3 -c '
import json, sys
device = (json.load(sys.stdin).get("via") or {}).get("device") or {}
sys.exit(0 if device.get("share_net") else 1)'
}

routes_before="$(routes_now)"
dns_before="$(cat "$DNS_A")"
[ "$(echo_ip)" = 198.18.1.2 ] || e2e_fail "the world should see A's own address first"

# Via B: the world sees B's address, DNS goes to the via servers.
code="$(api "$A" -X POST -d "{\"id\": $B_ID}" http://127.0.0.1:41821/via)"
[ "$code" = 200 ] || { e2e_show_logs; e2e_fail "choosing B answered $code: $(cat "$E2E_TMP/reply")"; }
grep -q '"active":true' "$E2E_TMP/reply" || e2e_fail "status after the choice: $(cat "$E2E_TMP/reply")"
for ((i = 0; i < 10; i++)); do seen_from_b && break; sleep 0.5; done
seen_from_b || {
  ip -n "$A" -4 route show >&2
  for ns in "$A" "$B"; do
    status "$ns" | python3 -c '
import json, sys
s = json.load(sys.stdin)
print({k: s.get(k) for k in ("via", "share")}, [{k: p.get(k) for k in ("name", "path", "connected", "last_handshake", "rx_bytes", "tx_bytes", "share_net")} for p in s["peers"] or []])' >&2 || true
  done
  e2e_show_logs
  e2e_fail "the world sees $(echo_ip || true), not B's address"
}
grep -q 'nameserver 1.1.1.1' "$DNS_A" || e2e_fail "A's DNS file during via: $(cat "$DNS_A")"
[ "$(control_sees)" = 198.18.1.2 ] ||
  e2e_fail "during via the control server sees A at $(control_sees || true), not A's own address"
[ "$(routes_now)" != "$routes_before" ] || e2e_fail "via left A's routes as they were"
status "$B" | python3 -c '
import json, sys
share = json.load(sys.stdin)["share"]
sys.exit(0 if share["enabled"] and share["total"] > 0 else 1)' ||
  e2e_fail "B's sharing status counts no flow: $(status "$B")"

# A UDP stream through B: a sender of the world answers A's one datagram with one every 50 ms
# for as long as it runs; A counts what reaches it.
e2e_run "$W" udp-stream python3 -c '
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("198.18.0.2", 9999))
_, peer = s.recvfrom(64)
while True:
    try:
        s.sendto(b"tick", peer)
    except OSError:
        pass
    time.sleep(0.05)'
e2e_run "$A" udp-reader python3 -c '
import os, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(0.5)
while True:  # until the sender, which may not listen yet, answers
    s.sendto(b"hello", ("198.18.0.2", 9999))
    try:
        s.recv(64)
        break
    except socket.timeout:
        pass
s.settimeout(None)
n = 1
while True:
    s.recv(64)
    n += 1
    with open(sys.argv[1] + ".new", "w") as f:
        f.write(str(n))
    os.replace(sys.argv[1] + ".new", sys.argv[1])' "$E2E_TMP/udp-count"
udp_count() { cat "$E2E_TMP/udp-count" 2>/dev/null || echo 0; }
share_field() { status "$B" | python3 -c "import json, sys; print(json.load(sys.stdin)['share']['$1'])"; }
streaming() { [ "$(udp_count)" -gt 5 ] && [ "$(share_field flows)" -ge 1 ]; }
e2e_wait_for 20 streaming

# B stops sharing: the stream ends there, and nothing of A's leaves through B any more.
code="$(api "$B" -X POST -d '{"enabled": false}' http://127.0.0.1:41821/share)"
[ "$code" = 200 ] || e2e_fail "switching sharing off answered $code: $(cat "$E2E_TMP/reply")"
status "$B" | python3 -c 'import json, sys; sys.exit(json.load(sys.stdin)["share"]["enabled"])' ||
  e2e_fail "B's sharing status: $(status "$B")"
no_flows() { [ "$(share_field flows)" = 0 ]; }
e2e_wait_for 3 no_flows
sleep 0.3  # what was on its way has arrived
count="$(udp_count)" sent="$(share_field tx_bytes)"
sleep 1
[ "$(udp_count)" = "$count" ] || e2e_fail "the stream still reaches A with sharing off: $count, then $(udp_count)"
[ "$(share_field tx_bytes)" = "$sent" ] || e2e_fail "B still forwards: $sent, then $(share_field tx_bytes) bytes"
# A's syncs still reach the control server, so A learns it: via goes back to A's own line
# with the reason in its status, and the choice stays.
device_stopped_sharing() { [ -n "$(via_field device)" ] && ! via_device_shares; }
e2e_wait_for 30 device_stopped_sharing
via_refused() { [ "$(via_field active)" = false ] && via_field error | grep -q '^pc-b does not share its network: '; }
e2e_wait_for 15 via_refused
[ "$(routes_now)" = "$routes_before" ] || e2e_fail "A's routes while B does not share: $(routes_now)"
[ "$(echo_ip)" = 198.18.1.2 ] || e2e_fail "with sharing off the world sees $(echo_ip || true), not A"
# B shares again: via comes back by itself.
code="$(api "$B" -X POST -d '{"enabled": true}' http://127.0.0.1:41821/share)"
[ "$code" = 200 ] || e2e_fail "switching sharing on answered $code: $(cat "$E2E_TMP/reply")"
e2e_wait_for 30 via_active
e2e_wait_for 10 seen_from_b

# B is killed: its last handshake stays fresh for minutes, but what A sends it gets nothing
# back, so via goes back to A's own line within WireGuard's keepalive and rekey timeouts and B
# no longer counts as connected.
e2e_stop "$MESH_PID_B" KILL
killed_at=$SECONDS
gone_silent() {
  # Traffic for B to answer.
  ip netns exec "$A" curl -sS --max-time 1 http://198.18.0.2:8080/ip >/dev/null 2>&1 || true
  [ "$(via_field active)" = false ] && [ "$(via_field connected)" = false ] &&
    via_field error | grep -q '^pc-b is not answering; '
}
e2e_wait_for 90 gone_silent
# Via came back just now, so the rule of the handshake's age would take three minutes.
[ $((SECONDS - killed_at)) -lt 90 ] ||
  e2e_fail "A saw B gone only after $((SECONDS - killed_at)) s: $(status "$A")"
[ "$(echo_ip)" = 198.18.1.2 ] || e2e_fail "with B gone the world sees $(echo_ip || true), not A"

# Via off: A's own routes and DNS file, exactly.
via_off_as_before "$routes_before" "$dns_before"
[ "$(echo_ip)" = 198.18.1.2 ] || e2e_fail "after via off the world sees $(echo_ip)"
e2e_log "ok ($SECONDS s): via carries A's traffic through B and leaves nothing behind"
