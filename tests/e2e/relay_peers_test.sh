#!/usr/bin/env bash
# tarnex-control's relay against nodes of real accounts (relay_nodes.py): frames pass between
# two nodes of one account only, never between accounts nor from or to an anonymous PC that
# shares no session with the other; a hello sent again from another address is answered but
# moves nothing while the node's own address still sends.
source "$(dirname "$0")/lib.sh"
e2e_require_root
e2e_require python3

CONTROL="$(e2e_bin tarnex-control)"
e2e_ns NS relay
e2e_run "$NS" control "$CONTROL" --listen 127.0.0.1:8080 --relay-listen 127.0.0.1:3478 \
  --account ann@example.com:pw --account bob@example.com:pw
e2e_wait_tcp "$NS" 127.0.0.1 8080 20

ip netns exec "$NS" python3 "$(dirname "$0")/relay_nodes.py" http://127.0.0.1:8080 \
  >"$E2E_TMP/cases.log" 2>&1 || { e2e_show_logs; e2e_fail "the relay's nodes failed"; }
while read -r case want; do
  got="$(awk -v c="$case" '$1 == c {print $2}' "$E2E_TMP/cases.log")"
  [ "$got" = "$want" ] || { e2e_show_logs; e2e_fail "$case: ${got:-no answer}, not $want"; }
done <<'EOF'
ann1-to-ann2 reached
ann2-to-ann1 reached
ann1-to-bob dropped
bob-to-ann1 dropped
anon-to-ann1 dropped
ann1-to-anon dropped
ann1-to-ann2-after-replay reached
replayer-as-ann2-to-ann1 dropped
EOF
e2e_log "ok: the relay forwards only between linked nodes, and a replayed hello moves nothing"
