#!/usr/bin/env bash
# The test hosts themselves: two namespaces joined by a veth pair reach each other, and a
# process started in one is cleaned up with it.
source "$(dirname "$0")/lib.sh"
e2e_require_root
e2e_require ping

e2e_ns a host1
e2e_ns b host2
e2e_link "$a" 198.18.0.1/30 "$b" 198.18.0.2/30
ip netns exec "$a" ping -c 1 -W 2 198.18.0.2 >/dev/null || e2e_fail "no ping across the veth pair"

e2e_run "$b" listener bash -c 'exec 3<>/dev/null; sleep 60'
e2e_wait_for 5 kill -0 "$E2E_LAST_PID"
e2e_log "ok"
