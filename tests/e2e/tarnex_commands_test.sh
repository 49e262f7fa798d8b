#!/usr/bin/env bash
# The commands against a real daemon and control server in a namespace of their own: first
# with no service answering (the not-running errors, logout and login by themselves), then
# through a daemon run as the service would run it (login, down, up, status in text and JSON,
# rename, the antivirus, the public servers, network sharing and via, logout), with a second PC up in the foreground so that the first
# one's peer table has a row. Output and exit statuses are checked exactly.
source "$(dirname "$0")/lib.sh"
e2e_require_root

TARNEX="$(e2e_bin tarnex)"
CONTROL="$(e2e_bin tarnex-control)"
e2e_ns NS cmd
SERVER=http://127.0.0.1:8080
ACCOUNT=desk@example.com
API_A=127.0.0.1:41821 # the default address
API_B=127.0.0.1:41822
API_NONE=127.0.0.1:41829 # nothing answers here

# Two public servers that the control server lists; nothing answers at their endpoints.
key() { head -c 32 /dev/urandom | base64; }
cat >"$E2E_TMP/exits.json" <<JSON
[{"exit": {"id": 4, "country_code": "DE", "city": "Frankfurt"}, "private_key": "$(key)",
  "addresses": ["10.2.0.2/32"], "dns": [], "peer_public_key": "$(key)",
  "endpoint": "127.0.0.1:51820", "allowed_ips": ["0.0.0.0/0"]},
 {"exit": {"id": 11, "country_code": "SE", "city": "Stockholm"}, "private_key": "$(key)",
  "addresses": ["10.2.0.3/32"], "dns": [], "peer_public_key": "$(key)",
  "endpoint": "127.0.0.1:51821", "allowed_ips": ["0.0.0.0/0"]}]
JSON

start_control() {
  e2e_run "$NS" control "$CONTROL" --listen 127.0.0.1:8080 --account "$ACCOUNT:desk-pw" --poll 1 \
    --exits "$E2E_TMP/exits.json"
  CONTROL_PID=$E2E_LAST_PID
  e2e_wait_tcp "$NS" 127.0.0.1 8080 20
}

source "$(dirname "$0")/tarnex_run_lib.sh"
# expect_match STATUS STDOUT_REGEX STDERR_REGEX ARGS...: each output as a whole matches.
expect_match() {
  local want="$1" out="$2" err="$3"
  shift 3
  run "$@"
  [ "$RC" -eq "$want" ] || fail_run "$*" "exit $RC, not $want"
  python3 - "$out" "$E2E_TMP/out" "$err" "$E2E_TMP/err" <<'PY' || fail_run "$*" "output does not match"
import re, sys
for pattern, path in ((sys.argv[1], sys.argv[2]), (sys.argv[3], sys.argv[4])):
    if not re.fullmatch(pattern, open(path).read().rstrip("\n"), re.S):
        sys.exit(1)
PY
}

start_control
state_c="$E2E_TMP/state-c"

# ---- No service answers.
expect_match 1 '' '^error: NEXLOR Tarn is not running \(.+\)$' status --local-api "$API_NONE"
expect_match 1 '' '^error: NEXLOR Tarn is not running \(.+\)$' status --json --local-api "$API_NONE"
expect 1 '' 'error: NEXLOR Tarn is not running' down --local-api "$API_NONE" --verbose
expect 1 '' 'error: not logged in' logout --local-api "$API_NONE" --state-dir "$state_c"
expect_match 1 '' '^error: (?!NEXLOR Tarn is not running).+$' av --local-api "$API_NONE"
expect_match 1 '' '^error: (?!NEXLOR Tarn is not running).+$' rename --local-api "$API_NONE" pc
expect_match 1 '' '^error: NEXLOR Tarn is not running \(.+\)$' debug --local-api "$API_NONE" stacks
expect_match 1 '' '^error: NEXLOR Tarn is not running \(.+\)$' update --local-api "$API_NONE"
for cmd in exit via share; do
  expect_match 1 '' '^error: NEXLOR Tarn is not running \(.+\)$' $cmd --local-api "$API_NONE"
done
expect_match 1 '' '^error: (?!NEXLOR Tarn is not running).+$' exit --local-api "$API_NONE" list
expect_match 1 '' '^error: (?!NEXLOR Tarn is not running).+$' share --local-api "$API_NONE" on
expect 2 '' 'error: give the control server and your account: --server URL --email E' \
  login --email "$ACCOUNT" --local-api "$API_NONE"
expect 2 '' 'error: give the control server and your account: --server URL --email E' \
  login --server "$SERVER" --local-api "$API_NONE"
expect 1 '' 'error: no location with id 0; run: tarnex exit list' exit --local-api "$API_NONE" 0
expect 1 '' 'error: --password is required when not running in a terminal' \
  login --server "$SERVER" --email "$ACCOUNT" --local-api "$API_NONE" --state-dir "$state_c"

# Words checked before any request: the same errors with or without a service, and exit
# status 2, as for any word a command does not take. The options come before the command's
# words.
while IFS='|' read -r args err; do
  read -r cmd words <<<"$args"
  # shellcheck disable=SC2086 # the words of a case
  expect 2 '' "error: $err" $cmd --local-api "$API_NONE" $words
done <<'CASES'
rename|usage: tarnex rename NAME
debug|usage: tarnex debug stacks
debug dump|usage: tarnex debug stacks
av auto|usage: tarnex av auto on|off
antivirus auto yes|usage: tarnex av auto on|off
av scan2|usage: tarnex av [scan [quick|full|FOLDER] | update | realtime | remove | auto on|off]
exit abc|unknown exit command "abc" (use list, off or a location id)
via 4294967296|unknown via command "4294967296" (use a device id from `tarnex via`, or off)
via -- -1|unknown via command "-1" (use a device id from `tarnex via`, or off)
share yes|usage: tarnex share on|off
share sideways|usage: tarnex share on|off
update auto|usage: tarnex update [check | install | auto on|off]
update upgrade|usage: tarnex update [check | install | auto on|off]
remote unattended pc-b yes|usage: tarnex remote unattended <device> on|off
remote bogus|usage: tarnex remote [on|off|id|pin|new-pin|unattended <device> on|off]
backup list|unknown backup command "list" (use now, snapshots or restore)
backup Now|unknown backup command "Now" (use now, snapshots or restore)
CASES
# Options of backup come before its sub-command, so these rows name the address first.
while IFS='|' read -r args err; do
  # shellcheck disable=SC2086 # the words of a case
  expect 2 '' "error: $err" backup --local-api "$API_NONE" $args
done <<'CASES'
restore|usage: tarnex backup restore SNAPSHOT [PATH...] [--to DIR]
--to /tmp/out restore|usage: tarnex backup restore SNAPSHOT [PATH...] [--to DIR]
restore snap-1 Documents --to|usage: tarnex backup restore SNAPSHOT [PATH...] [--to DIR]
CASES
expect_match 2 '' '^unknown option: --bogus\n.*' status --bogus
expect_match 2 '' '^invalid value "x" for switch --json: true or false\n.*' status --json=x
expect_match 0 '' '^Options of av:.*--local-api string.*' antivirus -h

# Login and logout by themselves: the state is written, then removed, also when the control
# server cannot hear of it.
expect_match 0 "^Logged in as \"pc-c\" on network \"$ACCOUNT\" with address 100\\.64\\.[0-9.]+ \\(state saved in $state_c\\)$" '' \
  login --server "$SERVER" --email "$ACCOUNT" --password desk-pw --name pc-c \
  --local-api "$API_NONE" --state-dir "$state_c"
[ -e "$state_c/state.json" ] || e2e_fail "login did not save the state"
expect_match 1 '' '^error: .+' login --server "$SERVER" --email "$ACCOUNT" --password wrong \
  --local-api "$API_NONE" --state-dir "$E2E_TMP/state-refused"
[ ! -e "$E2E_TMP/state-refused/state.json" ] || e2e_fail "a refused login saved a state"

# ---- The service: a daemon without an identity, as the service manager starts it. Its
# antivirus is the PowerShell stand-in's Defender, healthy, with a state of this test's own.
state_a="$E2E_TMP/state-a"
infected="$E2E_TMP/infected"
mkdir -p "$infected/sub"
printf '%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' >"$infected/sub/eicar.com"
echo 'nothing to see' >"$infected/notes.txt"
hour_ago="$(date -u -d '1 hour ago' +%FT%TZ)"
cat >"$E2E_TMP/defender.json" <<JSON
{"computer_status": {"AntivirusSignatureLastUpdated": "$hour_ago", "QuickScanEndTime": "$hour_ago"},
 "scan_roots": {"quick": [], "full": []}}
JSON
e2e_run "$NS" daemon-a env TARN_POWERSHELL_STATE="$E2E_TMP/defender.json" \
  "$TARNEX" daemon --tarn-id=false --userspace --state-dir "$state_a"
e2e_wait_tcp "$NS" 127.0.0.1 41821 20
version="$("$TARNEX" version | cut -d' ' -f2)"
expect 0 "NEXLOR Tarn $version — not logged in. Run: tarnex login --server URL" '' status
# A proxy named in the shell is not used for the service's own loopback address.
http_proxy=http://127.0.0.1:9 all_proxy=socks5://127.0.0.1:9 \
  expect 0 "NEXLOR Tarn $version — not logged in. Run: tarnex login --server URL" '' status
run status --json
python3 -c 'import json,sys; s=json.load(open(sys.argv[1])); sys.exit(s["state"] != "needs_login")' \
  "$E2E_TMP/out" || fail_run "status --json" "not the record"
grep -q '^  "version": "' "$E2E_TMP/out" || fail_run "status --json" "not indented by two spaces"
# An e-mail without --server is refused before the password would be asked for.
expect 1 '' 'error: --server is required with --email' up --email "$ACCOUNT"
expect_match 0 "^(Connected|Connecting): pc-a \\(100\\.64\\.[0-9.]+\\) on network \"$ACCOUNT\"$" '' \
  login --server "$SERVER" --email "$ACCOUNT" --password desk-pw --name pc-a
expect 0 'Disconnected.' '' down
expect_match 0 "^NEXLOR Tarn $version — disconnected — pc-a \\(100\\.64\\.[0-9.]+\\) on network \"$ACCOUNT\" \\[100\\.64\\.0\\.0/10\\]\n\nDEVICE +ADDRESS .*" '' status
expect_match 0 "^(Connected|Connecting): pc-a \\(100\\.64\\.[0-9.]+\\) on network \"$ACCOUNT\"$" '' up
expect 0 'this device is now "My PC"' '' rename ' My' 'PC '
expect 0 '' '' av auto off
run av
grep -qx 'automatic care: off' "$E2E_TMP/out" || fail_run av "automatic care is not off"

# Removing threats takes the infected file away: a folder scan finds the test file, remove
# leaves neither the file nor an active threat, and a scan after it finds nothing.
# av_idle: no action runs; the view is in $E2E_TMP/out.
av_idle() { run av && [ "$RC" -eq 0 ] && ! grep -q '^running: ' "$E2E_TMP/out"; }
e2e_wait_for 60 av_idle
expect_match 0 '^antivirus: .*' '' av scan "$infected"
e2e_wait_for 120 av_idle
grep -Eq "^threat: .+ $infected/sub/eicar\.com · Detected, ACTIVE · " "$E2E_TMP/out" ||
  fail_run "av scan" "the test file is not an active threat"
expect_match 0 '^antivirus: .*' '' av remove
e2e_wait_for 120 av_idle
[ ! -e "$infected/sub/eicar.com" ] || fail_run "av remove" "the infected file stays"
[ -e "$infected/notes.txt" ] || fail_run "av remove" "a clean file went too"
grep -Eq "^threat: .+ $infected/sub/eicar\.com · Removed · " "$E2E_TMP/out" ||
  fail_run "av remove" "the threat is not removed"
! grep -q '^last action: ' "$E2E_TMP/out" || fail_run "av remove" "the removal failed"
expect_match 0 '^antivirus: .*' '' av scan "$infected"
e2e_wait_for 120 av_idle
! grep -q 'ACTIVE' "$E2E_TMP/out" || fail_run "av scan" "a threat is active after the removal"
expect 0 '' '' antivirus auto on

# The public servers: listed by the control server; an id it does not list changes nothing.
expect 0 $'ID  COUNTRY  CITY\n4   Germany  Frankfurt\n11  Sweden   Stockholm' '' exit list
exit_off='public server: off (normal internet connection)'
expect 0 "$exit_off" '' exit
for id in 99 0; do
  expect 1 '' "error: no location with id $id; run: tarnex exit list" exit "$id"
done
expect 0 "$exit_off" '' exit
expect_match 0 '^public server: Stockholm, Sweden \(id 11\) — .+$' '' exit 11
expect_match 0 '^public server: Stockholm, Sweden \(id 11\) — .+$' '' exit
expect 0 "$exit_off" '' exit off
expect 0 "$exit_off" '' exit

# A second PC up in the foreground with its own local API: the first one lists it.
state_b="$E2E_TMP/state-b"
expect 1 '' 'error: first run: give the control server and your account: --server URL --email E' \
  up --userspace --state-dir "$state_b" --local-api "$API_B"
e2e_run "$NS" node-b "$TARNEX" up --server "$SERVER" --email "$ACCOUNT" --password desk-pw \
  --name pc-b --userspace --state-dir "$state_b" --local-api "$API_B"
pid_b=$E2E_LAST_PID
e2e_wait_for 30 grep -q '^NEXLOR Tarn is up: 100\.64\.[0-9.]* on ' "$E2E_TMP/node-b.log"
grep -q '^Logged in as "pc-b" on network ' "$E2E_TMP/node-b.log" || e2e_fail "$(cat "$E2E_TMP/node-b.log")"
peer_listed() {
  run status
  grep -Eq '^pc-b +100\.64\.[0-9.]+ +linux +(online|connected) ' "$E2E_TMP/out"
}
e2e_wait_for 30 peer_listed
head -n 1 "$E2E_TMP/out" | grep -Eq "^NEXLOR Tarn $version — (connected|connecting) — My PC " ||
  fail_run status "the first line"
sed -n 2p "$E2E_TMP/out" | grep -Eq '^public: .+  endpoints: .+  interface: userspace  up since: [0-9]{2} [A-Z][a-z]{2} [0-9]{2} [0-9]{2}:[0-9]{2} ' ||
  fail_run status "the public line"
grep -Eq '^DEVICE  ADDRESS +OS +STATE +PATH +LAST HANDSHAKE +RX +TX$' "$E2E_TMP/out" ||
  fail_run status "the table's header"

# Network sharing: once this PC shares, the other one lists it among the devices to go via.
# A PC shares from its login on, and the other one learns of a switch only after this PC's
# next sync and its own next poll: it is seen to drop this PC before sharing goes on again, so
# that the listing below comes from switching on and not from before switching off.
own_net="network: this PC's own internet connection"
shared_listed() {
  run via --local-api "$API_B"
  [ "$RC" -eq 0 ] && grep -Eq $'^  [0-9]+\tMy PC\t100\\.64\\.[0-9.]+$' "$E2E_TMP/out"
}
none_shared() {
  run via --local-api "$API_B"
  [ "$RC" -eq 0 ] && [ "$(cat "$E2E_TMP/out")" = "$own_net" ]
}
expect 0 '' '' share off
expect 0 'sharing: off' '' share
e2e_wait_for 30 none_shared
expect 0 '' '' share on
expect 0 'sharing: on — other devices may use this PC'"'"'s network (0 connections now, 0 in total)' '' share
e2e_wait_for 30 shared_listed
[ "$(head -n 1 "$E2E_TMP/out")" = "$own_net" ] || fail_run via "the first line"
id_a="$(sed -n 2p "$E2E_TMP/out" | cut -f1 | tr -d ' ')"
expect_match 0 '^network: (using My PC \(100\.64\.[0-9.]+\)|My PC chosen) — .+$' '' \
  via --local-api "$API_B" "$id_a"
expect 0 "$own_net" '' via --local-api "$API_B" 0
expect 0 "$own_net" '' via --local-api "$API_B" off
expect 0 '' '' share off
expect 0 'sharing: off' '' share

# Killed while up waits on it (a crash): up meets the connection reset before any answer, asks
# again a moment later, and once nothing listens runs the daemon itself from the saved state.
# The service is held still first, so that the request is surely in flight when it dies.
kill -STOP "$pid_b"
e2e_run "$NS" up-again "$TARNEX" up --userspace --state-dir "$state_b" --local-api "$API_B"
up_again=$E2E_LAST_PID
request_waits() {
  ip netns exec "$NS" ss -Htn state established "( sport = :${API_B##*:} )" | awk '$1 > 0' | grep -q .
}
e2e_wait_for 20 request_waits
e2e_stop "$pid_b" KILL
up_said() { grep -Eq '^(NEXLOR Tarn is up: |error: )' "$E2E_TMP/up-again.log"; }
e2e_wait_for 30 up_said
grep -q '^NEXLOR Tarn is up: 100\.64\.[0-9.]* on ' "$E2E_TMP/up-again.log" ||
  e2e_fail "up after the kill: $(cat "$E2E_TMP/up-again.log")"
pid_b=$up_again
e2e_wait_for 30 peer_listed

# One daemon per state folder: a second one on pc-b's folder refuses at once, and one whose
# local API address is taken does not run on without it.
expect 1 '' "error: another NEXLOR Tarn daemon is running on the state folder $state_b; stop it first (tarnex service stop, or Ctrl+C where it runs in the foreground)" \
  daemon --tarn-id=false --userspace --state-dir "$state_b" --local-api 127.0.0.1:41830
expect_match 1 '.*' "^(.*\n)?error: local API $API_B: .*in use.*\$" \
  daemon --tarn-id=false --userspace --state-dir "$E2E_TMP/state-d" --local-api "$API_B"

# Ctrl+C, and up again at once, with and without an account: the stopping daemon's answer
# counts as a service going away, so up asks again and, once the old one is gone, runs the
# daemon itself.
for login in "" "--server $SERVER --email $ACCOUNT --password desk-pw"; do
  kill -INT "$pid_b"
  sleep 0.2
  # shellcheck disable=SC2086 # the login options, or none
  e2e_run "$NS" up-in-stop "$TARNEX" up $login --userspace --state-dir "$state_b" --local-api "$API_B"
  up_in_stop=$E2E_LAST_PID
  wait "$pid_b" || e2e_fail "tarnex up did not end cleanly after Ctrl+C"
  up_said() { grep -Eq '^(NEXLOR Tarn is up: |error: )' "$E2E_TMP/up-in-stop.log"; }
  e2e_wait_for 30 up_said
  grep -q '^NEXLOR Tarn is up: 100\.64\.[0-9.]* on ' "$E2E_TMP/up-in-stop.log" ||
    e2e_fail "up ${login:+with an account }during a stop: $(cat "$E2E_TMP/up-in-stop.log")"
  pid_b=$up_in_stop
  e2e_wait_for 30 peer_listed
done

# The foreground PC ends on Ctrl+C and keeps its identity; it logs out by itself.
kill -INT "$pid_b"
wait "$pid_b" || e2e_fail "tarnex up did not end cleanly after Ctrl+C"
[ -e "$state_b/state.json" ] || e2e_fail "up lost its state"
expect 0 'Logged out; local state removed.' '' logout --state-dir "$state_b" --local-api "$API_B"
[ ! -e "$state_b/state.json" ] || e2e_fail "logout left state.json"

expect 0 'Logged out; this device was removed from the network.' '' logout
expect 0 "NEXLOR Tarn $version — not logged in. Run: tarnex login --server URL" '' status

# Without the control server, logout warns and still removes the state.
kill -TERM "$CONTROL_PID"
wait "$CONTROL_PID" 2>/dev/null || true
expect_match 0 '^Logged out; local state removed\.$' '^warning: server logout failed: .+$' \
  logout --state-dir "$state_c" --local-api "$API_NONE"
[ -z "$(ls -A "$state_c" | grep '^state\.json')" ] || e2e_fail "logout left $(ls "$state_c")"
e2e_log "ok: tarnex commands against a real daemon"
