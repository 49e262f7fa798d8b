#!/usr/bin/env bash
# The command line's entry as a user meets it: usage and exit statuses, option errors and
# lists, the first-run and password errors of up, Ctrl+C at the password prompt, a busy service
# that is not worked around, tarnex-wg's options, and the daemon in the foreground (idle
# without an identity, its status record on SIGUSR1, stopped by Ctrl+C, by a hangup or through
# its local API). Nothing here reaches a network.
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
expect 2 '^invalid value "abc" for option --mtu: not a whole number$' "$TARNEX" up --mtu abc
expect 0 '^  --server string$' "$TARNEX" up -h
expect 1 '^error: first run: ' "$TARNEX" up --state-dir "$state"
expect 1 '^error: --password is required when not running in a terminal$' \
  "$TARNEX" up --server http://127.0.0.1:1 --email a@example.com --state-dir "$state"
"$TARNEX" version | grep -Eq '^tarnex [0-9]' || e2e_fail "version: $("$TARNEX" version)"
[ "$("$TARNEX" --version)" = "$("$TARNEX" version)" ] || e2e_fail "--version: $("$TARNEX" --version)"
[ ! -e "$state/state.json" ] || e2e_fail "a failed command wrote a state file"

# A local-API address where nothing listens, so that no command reaches a service of the machine:
# a port held bound but not listening while the test runs. A port only looked up and let go
# can be given meanwhile to a parallel test's listener, which the commands here would reach.
python3 -c 'import signal, socket
s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1], flush=True)
signal.pause()' >"$E2E_TMP/nobody.port" &
E2E_PIDS+=("$!")
e2e_wait_for 10 test -s "$E2E_TMP/nobody.port"
nobody="127.0.0.1:$(cat "$E2E_TMP/nobody.port")"

# A port for a service of the test to listen on, free now. It lies below the range the kernel
# hands out for a bind to port 0 or a connection's source, so no parallel test is given it
# before the service listens.
listen_port() {
  python3 -c 'import random, socket
low = int(open("/proc/sys/net/ipv4/ip_local_port_range").read().split()[0])
while True:
    port = random.randrange(1024, low)
    with socket.socket() as s:
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            continue
    print(port)
    break'
}

# A word or a value a command does not take is an option error, before anything is asked.
while IFS='|' read -r pattern args; do
  read -ra words <<<"$args"
  expect 2 "$pattern" "$TARNEX" "${words[@]}"
done <<EOF2
^unexpected argument: extra$|update --local-api $nobody check extra
^option after the command.s words: --local-api |update install --local-api $nobody
^unexpected argument: on$|update --local-api $nobody auto off on
^unexpected argument: extra$|status --local-api $nobody extra
^unexpected argument: 4$|via --local-api $nobody 3 4
^unexpected argument: now$|share --local-api $nobody on now
^unexpected argument: x$|exit --local-api $nobody list x
^unexpected argument: x$|debug --local-api $nobody stacks x
^unexpected argument: x$|remote --local-api $nobody pin x
^unexpected argument: x$|remote --local-api $nobody unattended 7 on x
^unexpected argument: x$|av --local-api $nobody scan quick x
^unexpected argument: x$|av --local-api $nobody auto on x
^unexpected argument: x$|backup --local-api $nobody now x
^invalid value "-1" for option --source: not a device id$|backup --local-api $nobody --source -1
^invalid value "4294967296" for option --source: not a device id$|backup --local-api $nobody --source 4294967296 snapshots
^unexpected argument: extra$|login --local-api $nobody --server http://127.0.0.1:1 --email a@example.com --password p extra
^unexpected argument: extra$|logout --local-api $nobody --state-dir $state extra
^unexpected argument: extra$|down --local-api $nobody extra
^unexpected argument: extra$|up --local-api $nobody --state-dir $state extra
^unexpected argument: extra$|daemon --local-api $nobody --state-dir $state --userspace extra
^unexpected argument: extra$|service status extra
^unexpected argument: extra$|remote-agent extra
EOF2

# The exit statuses: 0 for success and help, 1 for a command that failed, 2 for a word or an
# option the command does not take (also a sub-command's), each before anything is asked.
while IFS='#' read -r want pattern args; do
  read -ra words <<<"$args"
  expect "$want" "$pattern" "$TARNEX" "${words[@]}"
done <<EOF2
0#^Options of down:\$#down -h
0#^usage: tarnex service install\|uninstall\|start\|stop\|restart\|status \[--state-dir DIR\]\$#service --help
0#^  --state-dir string\$#service install --help
2#^error: service needs an action: install\|uninstall#service
2#^error: unknown service action "pause": use install, uninstall, start, stop, restart or status\$#service pause
2#^error: usage: tarnex share on\|off\$#share --local-api $nobody yes
2#^error: usage: tarnex rename NAME\$#rename --local-api $nobody
2#^error: unknown backup command "list" #backup --local-api $nobody list
2#^error: usage: tarnex av auto on\|off\$#av --local-api $nobody auto yes
1#^error: there is no folder /nonexistent/folder to scan\$#av --local-api $nobody scan /nonexistent/folder
1#^error: NEXLOR Tarn is not running \(#status --local-api $nobody
1#^error: NEXLOR Tarn is not running\$#down --local-api $nobody
EOF2
# Each command lists only the options it uses: down only the address of the service, while
# the daemon's options stay accepted.
"$TARNEX" down -h 2>"$E2E_TMP/err" || e2e_fail "down -h failed"
[ "$(grep -c '^  --' "$E2E_TMP/err")" -eq 1 ] && grep -q '^  --local-api string$' "$E2E_TMP/err" ||
  e2e_fail "down lists: $(cat "$E2E_TMP/err")"
"$TARNEX" login -h 2>"$E2E_TMP/err" || e2e_fail "login -h failed"
if grep -Eq '^  --(tun|mtu|userspace|verbose)' "$E2E_TMP/err"; then
  e2e_fail "login lists the daemon's options: $(cat "$E2E_TMP/err")"
fi
expect 1 '^error: NEXLOR Tarn is not running$' "$TARNEX" down --local-api "$nobody" --verbose --mtu 1400

# tarnex-wg takes its options as options: help is no interface name.
WG="$(e2e_bin tarnex-wg)"
"$WG" --help >"$E2E_TMP/out" 2>"$E2E_TMP/err" || e2e_fail "tarnex-wg --help: exit $?"
grep -q '^usage: tarnex-wg ' "$E2E_TMP/out" || e2e_fail "tarnex-wg --help: $(cat "$E2E_TMP/out")"
expect 2 '^tarnex-wg: unknown option: --bogus$' "$WG" --bogus wg0
expect 2 '^tarnex-wg: invalid MTU "1420x"$' "$WG" wg0 1420x

# Ctrl+C at the password prompt puts the terminal's echo back and ends as Ctrl+C ends a
# program: by SIGINT (status 130 in a shell). Also for up without a service, which otherwise
# waits for Ctrl+C itself.
for command in login up; do
  got="$(python3 "$(dirname "$0")/pty_interrupt.py" "Password for a@example.com: " "$TARNEX" \
    "$command" --server http://127.0.0.1:1 --email a@example.com --local-api "$nobody" \
    --state-dir "$state" --userspace)" || e2e_fail "$command at the prompt: $got"
  [ "$got" = "signal=2 status=-1 echo=on" ] || e2e_fail "$command after Ctrl+C at the prompt: $got"
done

# A service that is slow to answer is still the service: login reports its answer and neither
# registers with the control server by itself nor writes the state file.
python3 "$(dirname "$0")/slow_local_api.py" "$E2E_TMP/control.seen" >"$E2E_TMP/slow.ports" &
E2E_PIDS+=("$!")
e2e_wait_for 20 test -s "$E2E_TMP/slow.ports"
read -r api_port control_port <"$E2E_TMP/slow.ports"
expect 1 '^error: the service is busy$' "$TARNEX" login --local-api "127.0.0.1:$api_port" \
  --server "http://127.0.0.1:$control_port" --email a@example.com --password p --state-dir "$state"
[ ! -e "$E2E_TMP/control.seen" ] || e2e_fail "login went to the control server past a busy service"
[ ! -e "$state/state.json" ] || e2e_fail "login wrote the state file past a busy service"

# idle_daemon LOG [OPTION...]: starts the daemon in the foreground with no identity and no
# anonymous registration, its log in $E2E_TMP/LOG, and waits until it idles; its pid in pid.
idle_daemon() {
  local log="$E2E_TMP/$1"
  shift
  "$TARNEX" daemon --tarn-id=false --state-dir "$state" --userspace "$@" >"$E2E_TMP/daemon.out" \
    2>"$log" &
  pid=$!
  E2E_PIDS+=("$pid")
  e2e_wait_for 10 grep -q ' idle: no identity yet, waiting for login$' "$log"
}

# The daemon without an identity and without anonymous registration stays idle.
idle_daemon daemon.log
kill -USR1 "$pid"
e2e_wait_for 10 grep -q ' status: {"version":' "$E2E_TMP/daemon.log"
grep ' status: ' "$E2E_TMP/daemon.log" | grep -q '"state":"needs_login","logged_in":false,"running":false' ||
  e2e_fail "status: $(grep ' status: ' "$E2E_TMP/daemon.log")"
kill -INT "$pid"
wait "$pid" || e2e_fail "tarnex daemon did not end cleanly after Ctrl+C"
grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ' "$E2E_TMP/daemon.log" ||
  e2e_fail "log lines lack the date and time: $(head -n 1 "$E2E_TMP/daemon.log")"
! grep -q 'tarn id' "$E2E_TMP/daemon.log" || e2e_fail "--tarn-id=false still registered"

# At a terminal, a hangup (the terminal went away) stops the daemon as Ctrl+C does.
idle_daemon daemon3.log
kill -HUP "$pid"
wait "$pid" || e2e_fail "tarnex daemon did not end cleanly after a hangup: $(tail -n 3 "$E2E_TMP/daemon3.log")"

# Stopped through its local API, the daemon's process ends too, with status 0.
api="127.0.0.1:$(listen_port)"
idle_daemon daemon2.log --local-api "$api"
e2e_wait_for 10 curl -sf -o /dev/null "http://$api/status"
curl -sf -X POST -H 'Content-Type: application/json' "http://$api/stop" | grep -q '"ok":true' ||
  e2e_fail "POST /stop was not answered"
e2e_wait_for 30 sh -c "! kill -0 $pid 2>/dev/null || grep -q zombie /proc/$pid/status 2>/dev/null"
wait "$pid" || e2e_fail "tarnex daemon ended with $? after POST /stop"
grep -q 'stop: the daemon was stopped through its local API' "$E2E_TMP/daemon2.log" ||
  e2e_fail "no stop line: $(tail -n 5 "$E2E_TMP/daemon2.log")"
e2e_log "ok: tarnex command line"
