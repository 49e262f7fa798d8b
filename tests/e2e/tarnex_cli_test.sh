#!/usr/bin/env bash
# The command line's entry as a user meets it: usage and exit statuses, option errors, the
# first-run and password errors of up, and the daemon in the foreground (idle without an
# identity, its status record on SIGUSR1, stopped by Ctrl+C). Nothing here reaches a network.
source "$(dirname "$0")/lib.sh"

TARNEX="$(e2e_bin tarnex)"
state="$E2E_TMP/state"

# expect STATUS STDERR_PATTERN COMMAND...: runs the command and checks its exit status and
# that standard error matches.
expect() {
  local want="$1" pattern="$2" got=0
  shift 2
  "$@" >"$E2E_TMP/out" 2>"$E2E_TMP/err" </dev/null || got=$?
  [ "$got" -eq "$want" ] || e2e_fail "$*: exit $got, not $want; stderr: $(cat "$E2E_TMP/err")"
  grep -Eq -- "$pattern" "$E2E_TMP/err" ||
    e2e_fail "$*: stderr does not match /$pattern/: $(cat "$E2E_TMP/err")"
}

expect 2 '^Usage:$' "$TARNEX"
expect 0 '^  tarnex up      \[--server URL' "$TARNEX" help
expect 0 '^Common flags: --state-dir DIR' "$TARNEX" --help
expect 2 '^Usage:$' "$TARNEX" Up
expect 2 '^Usage:$' "$TARNEX" -help
expect 2 '^invalid value "abc" for option -mtu: not a whole number$' "$TARNEX" up --mtu abc
expect 0 '^  -server string$' "$TARNEX" up -h
expect 1 '^error: first run: ' "$TARNEX" up --state-dir "$state"
expect 1 '^error: --password is required when not running in a terminal$' \
  "$TARNEX" up --server http://127.0.0.1:1 --email a@example.com --state-dir "$state"
"$TARNEX" version | grep -Eq '^tarnex [0-9]' || e2e_fail "version: $("$TARNEX" version)"
[ ! -e "$state/state.json" ] || e2e_fail "a failed command wrote a state file"

# The daemon without an identity and without anonymous registration stays idle.
"$TARNEX" daemon --tarn-id=false --state-dir "$state" --userspace >"$E2E_TMP/daemon.out" \
  2>"$E2E_TMP/daemon.log" &
pid=$!
E2E_PIDS+=("$pid")
e2e_wait_for 10 grep -q ' idle: no identity yet, waiting for login$' "$E2E_TMP/daemon.log"
kill -USR1 "$pid"
e2e_wait_for 10 grep -q ' status: {"version":' "$E2E_TMP/daemon.log"
grep ' status: ' "$E2E_TMP/daemon.log" | grep -q '"state":"needs_login","logged_in":false,"running":false' ||
  e2e_fail "status: $(grep ' status: ' "$E2E_TMP/daemon.log")"
kill -INT "$pid"
wait "$pid" || e2e_fail "tarnex daemon did not end cleanly after Ctrl+C"
grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ' "$E2E_TMP/daemon.log" ||
  e2e_fail "log lines lack the date and time: $(head -n 1 "$E2E_TMP/daemon.log")"
! grep -q 'tarn id' "$E2E_TMP/daemon.log" || e2e_fail "--tarn-id=false still registered"
e2e_log "ok: tarnex command line"
