#!/usr/bin/env bash
# A PC on a network whose DNS never answers (the world drops every lookup, as a captive or
# broken network or a firewall does) keeps answering while its mesh adapter flaps under via:
# after one flap via's routes come back, through a storm of flaps and after it A's status
# answers at once each time, and A stops within two seconds.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/mesh_lib.sh"
source "$(dirname "$0")/via_lib.sh"

via_scene
choose_b
# The daemon looks up its STUN servers' names through the world's name server, which never
# answers: nothing else in the scene would show that a lookup hangs.
ip netns exec "$A" sh -c 'timeout 3 getent hosts stun.example.invalid; [ $? = 124 ]' ||
  e2e_fail "the world's name server answers: this test needs one that does not"

# status_within: A's status record arrives within 3 s. It takes milliseconds on a quiet
# machine; the margin is for a loaded one, and a daemon held up by a lookup takes 8 s and more.
status_within() {
  ip netns exec "$A" curl -sS --fail --max-time 3 -o /dev/null http://127.0.0.1:41821/status
}
flap() {
  ip -n "$A" link set dev "$TUN_A" down
  ip -n "$A" link set dev "$TUN_A" up
}

flap
status_within || fail_with_logs "after one flap A's status did not answer in time"
e2e_wait_for 20 in_use

for ((i = 1; i <= 100; i++)); do
  flap
  if ((i % 10 == 0)); then
    status_within || fail_with_logs "after $i flaps A's status did not answer in time"
  fi
done
status_within || fail_with_logs "after the storm A's status did not answer in time"
for ((i = 0; i < 10; i++)); do
  status_within || fail_with_logs "$i s after the storm A's status did not answer in time"
  sleep 1
done

start="$(date +%s%N)"
kill -TERM "$MESH_PID_A"
code=0
wait "$MESH_PID_A" || code=$?
took=$((($(date +%s%N) - start) / 1000000))
[ "$code" = 0 ] || fail_with_logs "A ended with $code"
((took < 2000)) || fail_with_logs "A took $took ms to stop"
grep -q ' down$' "$LOG_A" || fail_with_logs "A did not take its mesh down"
e2e_log "ok ($SECONDS s): status answered through a storm of flaps, and A stopped in $took ms"
