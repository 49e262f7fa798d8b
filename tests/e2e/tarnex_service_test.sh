#!/usr/bin/env bash
# The service against a real systemd in a container: tarnex service registers the unit with
# its settings (the daemon command and state folder, restart 5 s after a failure, start at
# boot), starts, queries, stops (returning only once the unit is inactive), restarts and
# removes it, with the errors of each step done out of turn (a second install, the status of
# a service that is not installed); the daemon runs as the service with its "tarnex.log".
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/systemd_lib.sh"

systemd_require
systemd_root
systemd_stage_program "$(e2e_bin tarnex)"
systemd_boot
systemd_install_program tarnex
# The daemon would register itself with the installed control server: name one that is not
# there (the container has no network anyway).
systemd_in sh -c 'mkdir -p /etc/tarn && printf "%s\n" \
  "{\"HKLM\\\\SOFTWARE\\\\Nexlor\\\\Tarn\": {\"ServerURL\": \"http://127.0.0.1:9\"}}" \
  >/etc/tarn/registry.json'

# tarnex_in STATUS STDOUT STDERR ARGS...: runs tarnex in the container; its exit status and
# both outputs must be exactly these.
tarnex_in() {
  local want="$1" out="$2" err="$3" got=0
  shift 3
  systemd_in /usr/local/bin/tarnex "$@" >"$E2E_TMP/out" 2>"$E2E_TMP/err" </dev/null || got=$?
  [ "$got" -eq "$want" ] || e2e_fail "tarnex $*: exit $got, not $want: $(cat "$E2E_TMP/err")"
  [ "$(cat "$E2E_TMP/out")" = "$out" ] || e2e_fail "tarnex $*: printed \"$(cat "$E2E_TMP/out")\", not \"$out\""
  [ "$(cat "$E2E_TMP/err")" = "$err" ] || e2e_fail "tarnex $*: said \"$(cat "$E2E_TMP/err")\", not \"$err\""
}
unit_show() { systemd_in systemctl show NexlorTarn.service --property="$1" --value; }
unit_is() { [ "$(unit_show "$1")" = "$2" ]; }

dir=/var/lib/tarn-test
tarnex_in 2 "" "error: service needs an action: install|uninstall|start|stop|restart|status" service
tarnex_in 1 "" "error: could not query NEXLOR Tarn: the service is not installed" service status
tarnex_in 1 "" "error: could not stop NEXLOR Tarn: the service is not installed" service stop
tarnex_in 1 "" "error: could not uninstall NEXLOR Tarn: the service is not installed" \
  service uninstall
tarnex_in 2 "" 'error: unknown service action "pause": use install, uninstall, start, stop, restart or status' \
  service pause
tarnex_in 2 "" "unknown option: --nope
$(systemd_in /usr/local/bin/tarnex service status -h 2>&1 | tail -n +2)" service install --nope
# Help names the actions and the one option that counts, before or after the action.
tarnex_in 0 "" "usage: tarnex service install|uninstall|start|stop|restart|status [--state-dir DIR]
Options of service:
  --state-dir string
    	where state.json and the log live (default \"/var/lib/nexlor-tarn\")" service --help
tarnex_in 0 "" "$(systemd_in /usr/local/bin/tarnex service --help 2>&1)" service stop -h
systemd_in test ! -e /etc/systemd/system/NexlorTarn.service || e2e_fail "a refused install wrote the unit"

# Install: the registration's settings, enabled for boot, not started.
tarnex_in 0 "service install: ok" "" service install --state-dir "$dir"
tarnex_in 1 "" "error: could not install NEXLOR Tarn: the service is installed already" \
  service install --state-dir "$dir"
[ "$(systemd_in systemctl is-enabled NexlorTarn.service)" = enabled ] || e2e_fail "not enabled"
unit_show ExecStart | grep -Fq "argv[]=/usr/local/bin/tarnex daemon --state-dir $dir ;" ||
  e2e_fail "ExecStart: $(unit_show ExecStart)"
[ "$(unit_show Description)" = "NEXLOR Tarn — private network service" ] ||
  e2e_fail "Description: $(unit_show Description)"
[ "$(unit_show Restart)" = on-failure ] || e2e_fail "Restart: $(unit_show Restart)"
[ "$(unit_show RestartUSec)" = 5s ] || e2e_fail "RestartUSec: $(unit_show RestartUSec)"
tarnex_in 0 "NEXLOR Tarn service: stopped" "" service status
tarnex_in 1 "" "error: could not stop NEXLOR Tarn: the service is not running" service stop
tarnex_in 1 "" "error: could not restart NEXLOR Tarn: the service is not running" service restart

# Start: the daemon runs as the service, idle without an identity, logging to tarnex.log.
tarnex_in 0 "service start: ok" "" service start
tarnex_in 0 "NEXLOR Tarn service: running" "" service status
tarnex_in 1 "" "error: could not start NEXLOR Tarn: the service is running already" service start
e2e_wait_for 20 systemd_in grep -q " idle: no identity yet, waiting for login$" "$dir/tarnex.log"
[ "$(systemd_in stat -c %a "$dir/tarnex.log")" = 600 ] || e2e_fail "tarnex.log is not 0600"
[ "$(systemd_in stat -c %a "$dir")" = 700 ] || e2e_fail "the state folder is not 0700"
systemd_in grep -Eqv '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} [^ ]' "$dir/tarnex.log" &&
  e2e_fail "a line of tarnex.log lacks the date and time: $(systemd_in cat "$dir/tarnex.log")"
systemd_in journalctl -u NexlorTarn.service --no-pager | grep -q "idle: no identity yet" ||
  e2e_fail "the service's standard error did not reach the journal"

# A failure: the manager starts the service again, not earlier than 5 s later.
pid="$(unit_show MainPID)"
killed=$SECONDS
systemd_in sh -c "kill -KILL $pid"
e2e_wait_for 30 unit_is NRestarts 1
e2e_wait_for 30 unit_is ActiveState active
[ $((SECONDS - killed)) -ge 4 ] || e2e_fail "restarted after $((SECONDS - killed))s, not 5 s"
[ "$(unit_show MainPID)" != "$pid" ] || e2e_fail "the same process after a restart"

# Restart gives a new process; stop returns only once the unit is inactive and its process
# gone.
pid="$(unit_show MainPID)"
tarnex_in 0 "service restart: ok" "" service restart
[ "$(unit_show MainPID)" != "$pid" ] || e2e_fail "restart kept the process"
pid="$(unit_show MainPID)"
tarnex_in 0 "service stop: ok" "" service stop
[ "$(unit_show ActiveState)" = inactive ] || e2e_fail "after stop: $(unit_show ActiveState)"
systemd_in test ! -e "/proc/$pid" || e2e_fail "the daemon still runs after stop returned"
tarnex_in 0 "NEXLOR Tarn service: stopped" "" service status

# Uninstall: the unit goes; the state folder and its log stay.
tarnex_in 0 "service uninstall: ok" "" service uninstall
systemd_in test ! -e /etc/systemd/system/NexlorTarn.service || e2e_fail "the unit is still there"
tarnex_in 1 "" "error: could not query NEXLOR Tarn: the service is not installed" service status
systemd_in test -e "$dir/tarnex.log" || e2e_fail "uninstall removed the log"
e2e_log "ok: the service under systemd"
