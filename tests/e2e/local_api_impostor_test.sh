#!/usr/bin/env bash
# Another account's program on the local API's address while the service is down: the command
# line, run as root, shows none of its answers as the service's and sends it no request at
# all (no status, no password), reports no change that did not happen (down, logout), and
# says why; once the real service answers, the same commands work.
source "$(dirname "$0")/lib.sh"
e2e_require_root
e2e_require curl
e2e_require /usr/bin/python3
e2e_require setpriv

TARNEX="$(e2e_bin tarnex)"
e2e_ns NS impostor
chmod 755 "$E2E_TMP"
seen="$E2E_TMP/impostor.seen"
: >"$seen"
chmod 666 "$seen"

# The impostor: a status record of its own making for every request, each request line noted.
cp "$(dirname "$0")/impostor_listener.py" "$E2E_TMP/"
e2e_run "$NS" impostor setpriv --reuid nobody --regid nogroup --clear-groups -- /usr/bin/python3 \
  "$E2E_TMP/impostor_listener.py" "$seen" 41821 application/json \
  '{"version": "6.6.6", "state": "connected", "logged_in": true}'
impostor="$E2E_LAST_PID"
e2e_wait_tcp "$NS" 127.0.0.1 41821 20

# WHAT | COMMAND...: each is refused with the reason, and the impostor hears nothing.
while IFS='|' read -r what args; do
  code=0
  # shellcheck disable=SC2086
  printf 'secret-pw\n' | ip netns exec "$NS" timeout 30 "$TARNEX" $args >"$E2E_TMP/out.log" 2>&1 || code=$?
  [ "$code" != 0 ] && grep -qF "runs as another user, not as the service" "$E2E_TMP/out.log" ||
    e2e_fail "$what: $code $(cat "$E2E_TMP/out.log")"
  ! grep -q 6.6.6 "$E2E_TMP/out.log" || e2e_fail "$what showed the impostor's answer"
  ! grep -qE "Disconnected|Logged out" "$E2E_TMP/out.log" || e2e_fail "$what reported a change: $(cat "$E2E_TMP/out.log")"
  [ ! -s "$seen" ] || e2e_fail "$what sent the impostor: $(cat "$seen")"
done <<'EOF'
status|status
status as JSON|status --json
the PIN|remote pin
login|login --server http://127.0.0.1:9 --email a@example.com --password-stdin
down|down
logout|logout
up|up
EOF
e2e_log "ok: the command line believes no other account's listener"

kill -TERM "$impostor"
wait "$impostor" || true
e2e_run "$NS" daemon "$TARNEX" daemon --tarn-id=false --userspace --state-dir "$E2E_TMP/state"
e2e_wait_tcp "$NS" 127.0.0.1 41821 20
ip netns exec "$NS" "$TARNEX" status >"$E2E_TMP/out.log" 2>&1 ||
  e2e_fail "status of the real service: $(cat "$E2E_TMP/out.log")"
grep -q "not logged in" "$E2E_TMP/out.log" || e2e_fail "status of the real service: $(cat "$E2E_TMP/out.log")"
e2e_log "ok: the real service answers"
