#!/usr/bin/env bash
# A PC on a network whose DNS never answers (the world drops every lookup, as a captive or
# broken network or a firewall does) keeps answering while its mesh adapter flaps under via:
# after one flap and through a storm of them, A's status answers within a second each time,
# via's routes come back, and A stops within two seconds.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/mesh_lib.sh"
source "$(dirname "$0")/via_lib.sh"

via_scene
choose_b
# The daemon looks up its STUN servers' names through the world's name server, which never
# answers: nothing else in the scene would show that a lookup hangs.
ip netns exec "$A" sh -c 'timeout 3 getent hosts stun.example.invalid; [ $? = 124 ]' ||
  e2e_fail "the world's name server answers: this test needs one that does not"

# status_within: A's status record arrives within a second.
status_within() {
  ip netns exec "$A" curl -sS --fail --max-time 1 -o /dev/null http://127.0.0.1:41821/status
}
flap() {
  ip -n "$A" link set dev "$TUN_A" down
  ip -n "$A" link set dev "$TUN_A" up
}

flap
status_within || fail_with_logs "after one flap A's status did not answer within 1 s"
e2e_wait_for 20 in_use

for ((i = 1; i <= 100; i++)); do
  flap
  if ((i % 10 == 0)); then
    status_within || fail_with_logs "after $i flaps A's status did not answer within 1 s"
  fi
done
status_within || fail_with_logs "after the storm A's status did not answer within 1 s"
# A repair that fell in the storm failed, and the next comes after via's pause of 30 s.
for ((i = 0; i < 120; i++)); do
  in_use && break
  sleep 0.5
done
in_use || fail_with_logs "via's routes were not put back after the storm"

start="$(date +%s%N)"
e2e_stop "$MESH_PID_A" TERM
took=$((($(date +%s%N) - start) / 1000000))
((took < 2000)) || fail_with_logs "A took $took ms to stop"
e2e_log "ok ($SECONDS s): status answered through a storm of flaps, and A stopped in $took ms"
