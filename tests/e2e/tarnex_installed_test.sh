#!/usr/bin/env bash
# The system as NexlorTarn-Setup leaves it, against a real systemd in a container: the
# service runs in its sandbox (systemd-analyze rates it far below "unsafe") and still does
# its work there: installed without an account, it takes its Tarn ID from the server it was
# installed with and logs in from the page there; the mesh comes up with a second PC, via
# goes through it, a public server connects, remote desktop listens on the mesh, and a backup
# and its restore keep every file and its mode. The antivirus works with the back-end the installer placed (a folder scan
# through `tarnex av` finds the EICAR test file); the hangup signal ends nothing; the journal
# files each line under its priority (an error shows in `journalctl -p err`) with no date of
# the line's own; `tarnex backup` shows the restore it started.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/systemd_lib.sh"
source "$(dirname "$0")/setup_lib.sh"
e2e_require clamscan
e2e_require wg
e2e_require wireguard-go

ACCOUNT=desk@example.com
PASSWORD=desk-pw
SERVER=http://127.0.0.1:8080
DIR=/opt/nexlor-tarn
UNIT=NexlorTarn.service
API_B=127.0.0.1:41830

# A public server in the container: wireguard-go with its key, which tarnex-control offers as
# location 7 and to which it adds each connecting node through the server's UAPI socket.
systemd_require
systemd_root
SRV_IF="wgx${E2E_ID: -3}"
mkdir -p "$SYSTEMD_STAGE"
(umask 077 && wg genkey >"$SYSTEMD_STAGE/srv.key")
cat >"$SYSTEMD_STAGE/exits.json" <<JSON
[{"exit": {"id": 7, "country_code": "DE", "city": "Berlin"},
  "private_key": "", "addresses": [], "dns": [],
  "peer_public_key": "$(wg pubkey <"$SYSTEMD_STAGE/srv.key")", "endpoint": "127.0.0.1:51820",
  "allowed_ips": ["0.0.0.0/0"],
  "uapi": "/var/run/wireguard/$SRV_IF.sock", "pool": "10.66.0.0/24"}]
JSON
for program in clamscan wg wireguard-go; do systemd_stage_program "$(command -v "$program")"; done
setup_boot
for program in clamscan wg wireguard-go; do systemd_install_program "$program"; done

show() {
  systemd_in cat /tmp/NexlorTarn-Setup.log >&2 || true
  systemd_in journalctl -u "$UNIT" --no-pager -n 60 >&2 || true
}
# tarnex ARGS...: the installed command line in the container; its output in $E2E_TMP/out.
tarnex() { systemd_in "$DIR/tarnex" "$@" >"$E2E_TMP/out" 2>&1 </dev/null; }
shows() { tarnex "${@:2}" && grep -Eq -- "$1" "$E2E_TMP/out"; }
# wait_shows SECONDS PATTERN ARGS...: `tarnex ARGS` prints a line that matches.
wait_shows() {
  local limit="$1" i
  shift
  for ((i = 0; i < limit * 10; i++)); do
    shows "$@" && return 0
    sleep 0.1
  done
  show
  e2e_fail "tarnex ${*:2} never showed /$1/: $(cat "$E2E_TMP/out")"
}
# api_post PATH JSON: a request to the service's local API, as the page makes it.
api_post() {
  systemd_in bash -c 'exec 3<>/dev/tcp/127.0.0.1/41821 &&
    printf "POST %s HTTP/1.0\r\nHost: 127.0.0.1:41821\r\nContent-Type: application/json\r\nContent-Length: %s\r\n\r\n%s" \
      "$1" "${#2}" "$2" >&3 && cat <&3' _ "$1" "$2" | head -n 1
}
journal() { systemd_in journalctl -u "$UNIT" --no-pager -o cat "$@"; }
main_pid() { systemd_in systemctl show -P MainPID "$UNIT"; }

systemd_in mkdir -p /var/run/wireguard
systemd_in systemd-run --quiet --unit=tarn-exit wireguard-go -f "$SRV_IF"
e2e_wait_for 10 systemd_in test -S "/var/run/wireguard/$SRV_IF.sock"
systemd_in wg set "$SRV_IF" private-key /mnt/stage/srv.key listen-port 51820
systemd_in systemd-run --quiet --unit=tarn-control /usr/local/bin/tarnex-control \
  --listen 127.0.0.1:8080 --relay-listen 127.0.0.1:3478 --stun-listen 127.0.0.1:3479 \
  --account "$ACCOUNT:$PASSWORD" --poll 1 --exits /mnt/stage/exits.json
e2e_wait_for 20 systemd_in bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080'
RC=0
# Installed without an account, as a PC that its user logs in from the page: the service
# takes its Tarn ID from the server it was installed with, and the page's login, which names
# no server, goes there too.
systemd_in env TMPDIR=/tmp /mnt/stage/NexlorTarn-Setup /S /server "$SERVER" \
  >"$E2E_TMP/setup.out" 2>&1 </dev/null || RC=$?
[ "$RC" -eq 0 ] || { show; e2e_fail "install: exit $RC: $(cat "$E2E_TMP/setup.out")"; }
wait_shows 20 '^Tarn ID: ' status
reply="$(api_post /login "{\"server_url\": \"\", \"email\": \"$ACCOUNT\", \"password\": \"$PASSWORD\", \"device_name\": \"\"}")"
[[ "$reply" == *" 200 "* ]] || { show; e2e_fail "the page's login: $reply"; }
wait_shows 20 '^NEXLOR Tarn .* on network ' status

# ---- The sandbox: far from unsafe (9.6 without it, 5.4 with it).
systemd_in systemd-analyze security "$UNIT" --no-pager >"$E2E_TMP/security" 2>&1 || true
exposure="$(sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p' "$E2E_TMP/security")"
[ -n "$exposure" ] || e2e_fail "systemd-analyze security: $(tail -n 3 "$E2E_TMP/security")"
awk -v e="$exposure" 'BEGIN { exit !(e <= 6.0) }' ||
  e2e_fail "the service's exposure is $exposure: $(grep '✗' "$E2E_TMP/security")"
e2e_log "the service's exposure: $exposure"

# ---- The antivirus with the installed back-end: a folder scan finds the test file.
systemd_in sh -c 'mkdir -p /root/infected && printf "%s" \
  "X5O!P%@AP[4\\PZX54(P^)7CC)7}\$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!\$H+H*" >/root/infected/eicar.com'
av_idle() { tarnex av && ! grep -q '^running: ' "$E2E_TMP/out"; }
e2e_wait_for 60 av_idle
tarnex av scan /root/infected || { show; e2e_fail "av scan: $(cat "$E2E_TMP/out")"; }
# The view shows the threat once the reading after the scan is in.
found() { av_idle && grep -Eq '^threat: .+ /root/infected/eicar\.com · ' "$E2E_TMP/out"; }
wait_found() {
  local i
  for ((i = 0; i < 120; i++)); do
    found && return 0
    sleep 0.5
  done
  show
  e2e_fail "the scan found no test file: $(cat "$E2E_TMP/out")"
}
wait_found
! grep -q '^last action: ' "$E2E_TMP/out" || e2e_fail "the scan failed: $(cat "$E2E_TMP/out")"

# ---- The hangup signal: the same process runs on and says why.
pid="$(main_pid)"
systemd_in systemctl kill --kill-who=main --signal=HUP "$UNIT"
hangup_told() { journal | grep -q 'hangup signal ignored'; }
e2e_wait_for 10 hangup_told
tarnex status || e2e_fail "after SIGHUP: $(cat "$E2E_TMP/out")"
[ "$(main_pid)" = "$pid" ] || e2e_fail "SIGHUP ended the service ($pid, now $(main_pid))"
[ "$(systemd_in systemctl is-active "$UNIT")" = active ] || e2e_fail "the service is not active"

# ---- The mesh with a second PC (user-space, outside the service).
systemd_in systemd-run --quiet --unit=tarn-pc-b "$DIR/tarnex" up --userspace --state-dir /root/b \
  --local-api "$API_B" --server "$SERVER" --email "$ACCOUNT" --password "$PASSWORD" --name pc-b
wait_shows 30 '^pc-b +100\.64\.' status
ip_b="$(awk '$1 == "pc-b" {print $2}' "$E2E_TMP/out")"
# The first packet starts the WireGuard handshake.
poke_b() { systemd_in timeout 2 bash -c "exec 3<>/dev/tcp/$ip_b/9" 2>/dev/null || true; }
peer_connected() { poke_b; shows '^pc-b +100\.64\.[0-9.]+ +[a-z]+ +connected ' status; }
e2e_wait_for 60 peer_connected

# Via: the second PC shares its network, and this one goes through it.
tarnex share --local-api "$API_B" on || e2e_fail "share on: $(cat "$E2E_TMP/out")"
wait_shows 30 $'^  [0-9]+\tpc-b\t' via
id_b="$(awk -F'\t' 'NR > 1 && $2 == "pc-b" {gsub(/ /, "", $1); print $1}' "$E2E_TMP/out")"
tarnex via "$id_b" || e2e_fail "via $id_b: $(cat "$E2E_TMP/out")"
wait_shows 60 '^network: using pc-b \(100\.64\.[0-9.]+\) — connected for ' via
tarnex via off || e2e_fail "via off: $(cat "$E2E_TMP/out")"
wait_shows 10 "^network: this PC's own internet connection$" via

# A public server.
tarnex exit 7 || e2e_fail "exit 7: $(cat "$E2E_TMP/out")"
wait_shows 60 '^public server: Berlin, Germany \(id 7\) — connected via 127\.0\.0\.1:51820' exit
tarnex exit off || e2e_fail "exit off: $(cat "$E2E_TMP/out")"

# Remote desktop listens on the mesh.
tarnex remote on || e2e_fail "remote on: $(cat "$E2E_TMP/out")"
wait_shows 10 '^remote desktop: on — ' remote
ip_a="$(systemd_in "$DIR/tarnex" status | sed -n '1s/.*(\(100\.64\.[0-9.]*\)).*/\1/p')"
e2e_wait_for 20 systemd_in bash -c "exec 3<>/dev/tcp/$ip_a/41823"

# A backup into a folder and a restore of it elsewhere: every file, its bytes and its mode,
# whatever the service's own file mask.
systemd_in sh -c 'mkdir -p /root/docs/sub && echo plain >/root/docs/plain.txt &&
  echo secret >/root/docs/sub/secret.txt && printf "#!/bin/sh\n" >/root/docs/run.sh &&
  chmod 0644 /root/docs/plain.txt && chmod 0600 /root/docs/sub/secret.txt &&
  chmod 0755 /root/docs/run.sh'
reply="$(api_post /backup/settings \
  '{"enabled": true, "local": "/var/backups/tarn", "folders": ["/root/docs"], "every": "1h"}')"
[[ "$reply" == *" 200 "* ]] || e2e_fail "backup settings: $reply"
# A PC that never backed up is due as soon as backup is on: the scheduler's own first run may be
# under way already, which serves as well as the one asked for.
tarnex backup now || grep -qx 'error: a backup is already running' "$E2E_TMP/out" ||
  e2e_fail "backup now: $(cat "$E2E_TMP/out")"
wait_shows 60 '^backup: to /var/backups/tarn — ok .*, 3 files, ' backup
tarnex backup snapshots || e2e_fail "snapshots: $(cat "$E2E_TMP/out")"
snap="$(awk 'NR == 2 {print $1}' "$E2E_TMP/out")"
tarnex backup --to /root/restored restore "$snap" ||
  e2e_fail "restore: $(cat "$E2E_TMP/out")"
grep -qx 'restore started; watch it with: tarnex backup' "$E2E_TMP/out" ||
  e2e_fail "restore said: $(cat "$E2E_TMP/out")"
wait_shows 60 '^last restore: 3 files \([0-9.]+ [KM]?B\) into /root/restored$' backup
for f in plain.txt sub/secret.txt run.sh; do
  restored="$(systemd_in find /root/restored -path "*/docs/$f" | head -n 1)"
  [ -n "$restored" ] || e2e_fail "$f was not restored: $(systemd_in find /root/restored)"
  systemd_in cmp -s "/root/docs/$f" "$restored" || e2e_fail "$restored differs"
  want="$(systemd_in stat -c %a "/root/docs/$f")"
  [ "$(systemd_in stat -c %a "$restored")" = "$want" ] ||
    e2e_fail "$restored has mode $(systemd_in stat -c %a "$restored"), not $want"
done

# ---- The journal: each line under its priority, without a date of its own. An update of
# the definitions that fails is an error.
standin_state="$DIR/windows/System32/WindowsPowerShell/v1.0/defender-state.json"
systemd_in cp "$standin_state" /root/defender-state.json
systemd_in sh -c "printf '%s\n' '{\"faults\": {\"cmdlet_error\": \"the antimalware service is not running\"}}' >$standin_state"
e2e_wait_for 60 av_idle
tarnex av update || true
failed_line() { journal -p err | grep -q 'antivirus: .* failed: .*the antimalware service is not running'; }
e2e_wait_for 60 failed_line
systemd_in cp /root/defender-state.json "$standin_state"
if journal -p err | grep -q 'idle\|logged in as\|hangup signal'; then
  e2e_fail "news filed as errors: $(journal -p err)"
fi
journal -p info | grep -q 'hangup signal ignored' || e2e_fail "news is not filed as news"
if journal | grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} '; then
  e2e_fail "journal lines carry a date of their own: $(journal | grep -E '^[0-9]{4}/' | head -n 3)"
fi
# The service's own log file keeps its dates.
systemd_in grep -Eq '^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} hangup signal ignored' \
  /var/lib/nexlor-tarn/tarnex.log || e2e_fail "tarnex.log lost its dates"
e2e_log "ok: the installed system"
