#!/usr/bin/env bash
# tarnex-backup serve while one device holds its whole share of connections with snapshots
# that announce 1 GiB and come at half a byte a second: every one is cut once it falls behind
# the body pace (in about half a minute, not in the hours its length would allow), and another
# device stores and lists all the while. Then requests with a header value and a trailer value
# of 70,000 bytes are refused, and the store answers the next request.
source "$(dirname "$0")/lib.sh"
e2e_require_root
e2e_require python3
e2e_require curl
BK="$(e2e_bin tarnex-backup)"
FLOOD="$TARN_SOURCE_DIR/tests/e2e/server_flood.py"

e2e_ns NS store
for a in 127.0.0.2 127.0.0.5; do ip -n "$NS" addr add "$a/8" dev lo; done
e2e_run "$NS" store "$BK" serve --root "$E2E_TMP/store" --listen 127.0.0.1:41822 \
  --allow 127.0.0.2=17:device --allow 127.0.0.5=18:flooder
e2e_wait_tcp "$NS" 127.0.0.1 41822 10

# served: device 17 stores a chunk and lists its snapshots.
served() {
  local put list
  put="$(ip netns exec "$NS" curl -sS --max-time 5 -o /dev/null -w '%{http_code}' \
    --interface 127.0.0.2 -X PUT --data-binary 'a chunk' \
    "http://127.0.0.1:41822/b/17/chunks/$(printf 'c%.0s' $(seq 64))" 2>/dev/null)" || put=000
  list="$(ip netns exec "$NS" curl -sS --max-time 5 -o /dev/null -w '%{http_code}' \
    --interface 127.0.0.2 http://127.0.0.1:41822/b/17/snapshots 2>/dev/null)" || list=000
  [ "$put" = 204 ] && [ "$list" = 200 ]
}
served || { e2e_show_logs; e2e_fail "device 17 is not served before the flood"; }

out="$E2E_TMP/flood.out"
ip netns exec "$NS" python3 "$FLOOD" hold 127.0.0.1:41822 64 snapshot --from 127.0.0.5 --no-reopen \
  >"$out" 2>"$E2E_TMP/flood.log" &
E2E_PIDS+=("$!")
e2e_wait_for 20 grep -qx open "$out"
for second in $(seq 90); do
  served || { e2e_show_logs; e2e_fail "second $second of the flood: device 17 was not served"; }
  grep -q "^all cut after" "$out" && break
  sleep 1
done
grep -q "^all cut after" "$out" || { e2e_show_logs; e2e_fail "the trickling snapshots were not cut"; }
e2e_log "the flood's 64 snapshots: $(cat "$out" | tail -n 1)"

# (A trailer comes with the body {} of a request for missing chunks, which its route reads.)
for kind in header trailer; do
  want=431
  [ "$kind" = trailer ] && want=400
  code="$(ip netns exec "$NS" python3 "$FLOOD" field 127.0.0.1:41822 "$kind" 70000 \
    /b/17/missing --from 127.0.0.2)"
  [ "$code" = "$want" ] || { e2e_show_logs; e2e_fail "a $kind value of 70,000 bytes got $code, not $want"; }
  kill -0 "$E2E_LAST_PID" 2>/dev/null || { e2e_show_logs; e2e_fail "a $kind value of 70,000 bytes ended the store"; }
  served || { e2e_show_logs; e2e_fail "no answer after a $kind value of 70,000 bytes"; }
done
! grep -q "terminate called" "$E2E_TMP/store.log" || e2e_fail "the store aborted"
e2e_log "ok"
