#!/usr/bin/env bash
# The installer against a real systemd in a container: a silent install with a server, an
# e-mail and a password writes the programs byte for byte, registers and starts the service,
# logs the PC in and leaves the service answering GET /status, with the settings, firewall
# rules, shortcut and start-up entry in place and the password in no log; an update started
# from inside the service (as its updater does, with /S alone) stops the whole service first
# and keeps the state, the registration and the control server; two installers at once run
# one after the other; the installed copy's removal takes everything away (also the firewall
# table and the registry's file and folder) but each user's own start-up entry. Without administrator
# rights the installer says why and fails.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/systemd_lib.sh"
source "$(dirname "$0")/setup_lib.sh"

setup_boot

ACCOUNT=desk@example.com
PASSWORD='pw-not-in-logs-7341'
SERVER=http://127.0.0.1:8080
DIR=/opt/nexlor-tarn
STATE=/var/lib/nexlor-tarn
LOG=/tmp/NexlorTarn-Setup.log

systemd_in systemd-run --quiet --unit=tarn-control /usr/local/bin/tarnex-control \
  --listen 127.0.0.1:8080 --account "$ACCOUNT:$PASSWORD" --poll 1
e2e_wait_for 20 systemd_in bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080'

# setup ARGS...: the staged installer in the container; its status in RC, output in out.
setup() {
  RC=0
  systemd_in env TMPDIR=/tmp /mnt/stage/NexlorTarn-Setup "$@" >"$E2E_TMP/out" 2>&1 </dev/null || RC=$?
}
# GET /status of the service, the body only.
status() {
  systemd_in bash -c 'exec 3<>/dev/tcp/127.0.0.1/41821 &&
    printf "GET /status HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" >&3 && cat <&3' | sed '1,/^\r$/d'
}
unit_active() { [ "$(systemd_in systemctl is-active NexlorTarn.service)" = active ]; }
show() {
  e2e_log "installer log:"
  systemd_in cat "$LOG" >&2 || true
  systemd_in cat "$STATE/tarnex.log" >&2 || true
}

# Without administrator rights: the reason, also with /S, and exit status 1.
RC=0
systemd_in runuser -u nobody -- env TMPDIR=/tmp /mnt/stage/NexlorTarn-Setup /S \
  >"$E2E_TMP/out" 2>&1 </dev/null || RC=$?
[ "$RC" -eq 1 ] || e2e_fail "without rights: exit $RC"
grep -q "Setup needs administrator rights to install the network driver and service." "$E2E_TMP/out" ||
  e2e_fail "without rights it said: $(cat "$E2E_TMP/out")"

# The first installation, silent, logging in.
setup /S /server "$SERVER" /email "$ACCOUNT" /password "$PASSWORD"
# An installer built without the desktop programs says which one it lacks and stops there.
if [ "$RC" -eq 1 ] && systemd_in grep -q "error: write tarnex-[a-z]*: this installer does not carry it" "$LOG"; then
  systemd_in test ! -e /etc/systemd/system/NexlorTarn.service || e2e_fail "a refused install went on"
  e2e_skip "this build does not carry every program: $(systemd_in grep 'error: ' "$LOG")"
fi
[ "$RC" -eq 0 ] || { show; e2e_fail "install: exit $RC: $(cat "$E2E_TMP/out")"; }
unit_active || { show; e2e_fail "the service does not run after the install"; }
status >"$E2E_TMP/status"
grep -q '"logged_in":true' "$E2E_TMP/status" || { show; e2e_fail "not logged in: $(cat "$E2E_TMP/status")"; }
grep -q "\"email\":\"$ACCOUNT\"" "$E2E_TMP/status" || e2e_fail "status: $(cat "$E2E_TMP/status")"
for program in tarnex tarnex-tray tarnex-app; do
  built="$(e2e_bin "$program")"
  [ "$(systemd_in sha256sum "$DIR/$program" | cut -d' ' -f1)" = "$(sha256sum "$built" | cut -d' ' -f1)" ] ||
    e2e_fail "$DIR/$program is not the build's $program"
done
cmp -s <(systemd_in cat "$DIR/NexlorTarn-Setup") "$SETUP" || e2e_fail "the installer's copy differs"
systemd_in grep -Fq "ExecStart=\"$DIR/tarnex\" \"daemon\"" /etc/systemd/system/NexlorTarn.service ||
  e2e_fail "the unit does not run the installed program"
registry="$(systemd_in cat /etc/tarn/registry.json)"
for want in "\"ServerURL\":\"$SERVER\"" "\"InstallDir\":\"$DIR\"" \
  "\"UninstallString\":\"\\\"$DIR/NexlorTarn-Setup\\\" /uninstall\"" '"NoModify":1'; do
  grep -Fq "$want" <<<"$registry" || e2e_fail "registry lacks $want: $registry"
done
rules="$(systemd_in nft list table inet tarn)"
for rule in "Nexlor Tarn" "Nexlor Tarn backup" "Nexlor Tarn remote desktop" "Nexlor Tarn shared programs"; do
  grep -Fq "comment \"$rule\"" <<<"$rules" || e2e_fail "no firewall rule \"$rule\": $rules"
done
systemd_in grep -Fqx "Exec=$DIR/tarnex-app" /usr/share/applications/nexlor-tarn.desktop ||
  e2e_fail "the shortcut: $(systemd_in cat /usr/share/applications/nexlor-tarn.desktop)"
systemd_in grep -Fqx "Exec=$DIR/tarnex-tray" /etc/xdg/autostart/nexlor-tarn-tray.desktop ||
  e2e_fail "no start-up entry of the tray"
systemd_in grep -Fq "login --server $SERVER --email $ACCOUNT --password-stdin" "$LOG" ||
  { show; e2e_fail "no login in the log"; }
systemd_in grep -q "start tarnex-tray on the user's desktop: " "$LOG" ||
  { show; e2e_fail "nobody is at the screen, yet the log does not say so"; }
if systemd_in grep -rqF "$PASSWORD" "$LOG" "$STATE" /etc/tarn; then e2e_fail "the password was written down"; fi
token() { systemd_in grep -o '"node_token": *"[^"]*"' "$STATE/state.json" || true; }
TOKEN="$(token)"
[ -n "$TOKEN" ] || e2e_fail "no node token in the state"

# An update as the service's updater starts it: from inside the service, with a process of
# the service's (as a console agent would be) still running.
# "Into the service" in every cgroup hierarchy the container has (unified or hybrid).
into_service='for d in /sys/fs/cgroup /sys/fs/cgroup/unified /sys/fs/cgroup/systemd; do
    [ -d "$d/system.slice/NexlorTarn.service" ] && echo $$ >"$d/system.slice/NexlorTarn.service/cgroup.procs"
  done; '
# Both are started in the background of a shell that ends at once, so that, like the
# service's own processes, they are children of the container's own init, not of this test.
systemd_in sh -c "$into_service sleep 600 </dev/null >/dev/null 2>&1 & echo \$! >/run/agent.pid"
e2e_wait_for 10 systemd_in test -s /run/agent.pid
AGENT="$(systemd_in cat /run/agent.pid)"
systemd_in sh -c "grep -q NexlorTarn.service /proc/$AGENT/cgroup" || e2e_fail "the agent is not in the service"
# The installer started there waits for its run outside the service, and ends with the
# service when that run stops it, as the updater that started it does.
systemd_in sh -c "$into_service env TMPDIR=/tmp /mnt/stage/NexlorTarn-Setup /S </dev/null \
  >/run/inner.out 2>&1 &"
installs() { systemd_in grep -c ' install complete$' "$LOG" || true; }
updated() { [ "$(installs)" -ge 2 ]; }
e2e_wait_for 120 updated
systemd_in test ! -e "/proc/$AGENT" || e2e_fail "the old service's agent outlived the update"
unit_active || { show; e2e_fail "the service does not run after the update"; }
logged_in() { status | grep -q '"logged_in":true'; }
e2e_wait_for 20 logged_in
[ "$(token)" = "$TOKEN" ] || e2e_fail "the update registered the PC anew"
# The silent update was given no server: it kept the one the first installation had.
systemd_in cat /etc/tarn/registry.json | grep -Fq "\"ServerURL\":\"$SERVER\"" ||
  e2e_fail "the update replaced the server: $(systemd_in cat /etc/tarn/registry.json)"
[ "$(systemd_in grep -c "(server $SERVER)\$" "$LOG")" -eq 2 ] || { show; e2e_fail "the update did not install for $SERVER"; }

# Two installers at once: the second waits for the first, and both finish a whole
# installation, the programs intact.
systemd_in env TMPDIR=/tmp /mnt/stage/NexlorTarn-Setup /S >"$E2E_TMP/first" 2>&1 </dev/null &
FIRST=$!
e2e_wait_for 20 systemd_in test -e /run/NexlorTarn-Setup.lock
setup /S
wait "$FIRST" || e2e_fail "the first of two installers failed: $(cat "$E2E_TMP/first")"
[ "$RC" -eq 0 ] || { show; e2e_fail "the second of two installers: exit $RC: $(cat "$E2E_TMP/out")"; }
systemd_in grep -q "waiting for another installer to finish" "$LOG" ||
  { show; e2e_fail "the second installer did not wait"; }
[ "$(installs)" -eq 4 ] || { show; e2e_fail "not both installers finished"; }
for program in tarnex tarnex-tray tarnex-app; do
  [ "$(systemd_in sha256sum "$DIR/$program" | cut -d' ' -f1)" = "$(sha256sum "$(e2e_bin "$program")" | cut -d' ' -f1)" ] ||
    e2e_fail "$DIR/$program is not the build's after two installers"
done
if systemd_in ls "$DIR" | grep -E '\.(new|old|tmp)$'; then e2e_fail "files left over in $DIR"; fi
unit_active || { show; e2e_fail "the service does not run after two installers"; }
e2e_wait_for 20 logged_in

# Removal with the installed copy, as the uninstall entry runs it. Each user's own start-up
# entry of the tray stays.
systemd_in sh -c 'mkdir -p /root/.config/autostart && printf "[Desktop Entry]\nExec=x\n" \
  >/root/.config/autostart/nexlor-tarn-tray.desktop'
RC=0
systemd_in env TMPDIR=/tmp "$DIR/NexlorTarn-Setup" /uninstall /S >"$E2E_TMP/out" 2>&1 || RC=$?
[ "$RC" -eq 0 ] || { show; e2e_fail "uninstall: exit $RC"; }
for gone in "$DIR" /etc/systemd/system/NexlorTarn.service "$STATE" \
  /usr/share/applications/nexlor-tarn.desktop /etc/xdg/autostart/nexlor-tarn-tray.desktop; do
  systemd_in test ! -e "$gone" || e2e_fail "$gone is still there"
done
unit_active && e2e_fail "the service still runs"
if systemd_in nft list table inet tarn >/dev/null 2>&1; then
  e2e_fail "the firewall table is left: $(systemd_in nft list table inet tarn)"
fi
for gone in /etc/tarn/registry.json /etc/tarn/registry.json.lock /etc/tarn /run/NexlorTarn-Setup.lock; do
  systemd_in test ! -e "$gone" || e2e_fail "$gone is left: $(systemd_in cat "$gone")"
done
systemd_in test -e /root/.config/autostart/nexlor-tarn-tray.desktop || e2e_fail "the user's entry went"
systemd_in grep -q "uninstall complete" "$LOG" || e2e_fail "no end of the removal in the log"
e2e_log "ok: install, update and removal under systemd"
