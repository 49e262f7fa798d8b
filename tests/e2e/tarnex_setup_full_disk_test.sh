#!/usr/bin/env bash
# Automatic updates on a full disk, against a real systemd in a container, each started as
# users start one (`tarnex update install`, the service's updater then runs the installer
# from the feed with /S): with the install folder full (a small tmpfs over it, filled), the
# installer fails before it stops anything, the service that runs is the old one and the
# update status says why; with the registry's folder full, the update fails after the old
# service was stopped, and the old programs and their service come back and answer; once
# there is room, the next install replaces the programs.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/systemd_lib.sh"
source "$(dirname "$0")/setup_lib.sh"

setup_boot
# The update feed: the build's installer as a newer version.
mkdir -p "$SYSTEMD_STAGE/feed"
cp "$SETUP" "$SYSTEMD_STAGE/feed/NexlorTarn-Setup.exe"
printf '{"version": "99.0.0", "linux": {"file": "NexlorTarn-Setup.exe", "sha256": "%s", "size": %s}}\n' \
  "$(sha256sum "$SETUP" | cut -d' ' -f1)" "$(stat -c %s "$SETUP")" >"$SYSTEMD_STAGE/feed/latest.json"

ACCOUNT=desk@example.com
SERVER=http://127.0.0.1:8080
DIR=/opt/nexlor-tarn
LOG=/tmp/NexlorTarn-Setup.log
systemd_in systemd-run --quiet --unit=tarn-control /usr/local/bin/tarnex-control \
  --listen 127.0.0.1:8080 --account "$ACCOUNT:desk-pw" --poll 1 --downloads /mnt/stage/feed
e2e_wait_for 20 systemd_in bash -c 'exec 3<>/dev/tcp/127.0.0.1/8080'

show() {
  e2e_log "installer log:"
  systemd_in cat "$LOG" >&2 || true
  systemd_in df -h "$DIR" /etc/tarn >&2 || true
}
tarnex() { systemd_in "$DIR/tarnex" "$@" 2>&1; }
answers() { tarnex status >/dev/null; }
logged_in() { tarnex status | grep -q 'on network'; }
main_pid() { systemd_in systemctl show -P MainPID NexlorTarn.service; }
sha() { systemd_in sha256sum "$1" | cut -d' ' -f1; }
log_count() { systemd_in grep -c "$1" "$LOG" || true; }
leftovers() { systemd_in ls -A "$DIR" | grep -E '\.(new|old|tmp)$' || true; }
# fill FOLDER: a file that takes every free byte of the folder's filesystem.
fill() { systemd_in sh -c "dd if=/dev/zero of=$1/filler bs=1M status=none 2>/dev/null; sync" || true; }
# tmpfs_over FOLDER SIZE: a tmpfs of that size in place of the folder, with its files.
tmpfs_over() {
  systemd_in sh -c "cp -a $1 /root/copy && mount -t tmpfs -o size=$2 tmpfs $1 &&
    cp -a /root/copy/. $1/ && rm -rf /root/copy"
}
# wait_update LINE: `tarnex update` shows this line.
wait_update() {
  local i
  for ((i = 0; i < 600; i++)); do
    tarnex update | grep -Eqx "$1" && return 0
    sleep 0.1
  done
  show
  e2e_fail "tarnex update never showed \"$1\": $(tarnex update)"
}

# The first installation, into an install folder of its own size (a tmpfs with room for about
# two more copies of it), and marked programs, so that the old ones show.
systemd_in mkdir -p "$DIR"
systemd_in mount -t tmpfs -o size=300M tmpfs "$DIR"
RC=0
systemd_in env TMPDIR=/tmp /mnt/stage/NexlorTarn-Setup /S /server "$SERVER" /email "$ACCOUNT" \
  /password desk-pw >"$E2E_TMP/out" 2>&1 </dev/null || RC=$?
[ "$RC" -eq 0 ] || { show; e2e_fail "install: exit $RC: $(cat "$E2E_TMP/out")"; }
systemd_in systemctl stop NexlorTarn.service
for program in tarnex tarnex-tray tarnex-app; do
  systemd_in sh -c "printf 'the old version' >>$DIR/$program"
done
OLD_TARNEX="$(sha "$DIR/tarnex")"
systemd_in systemctl start NexlorTarn.service
e2e_wait_for 30 logged_in

# ---- The install folder is full: nothing is stopped, the service is the one that ran, and
# the update status gives the installer's reason.
fill "$DIR"
BEFORE="$(main_pid)"
tarnex update check | grep -q "version 99.0.0 is available" || e2e_fail "no update offered: $(tarnex update)"
[ "$(tarnex update install)" = "update started; the service restarts when it is installed" ] ||
  e2e_fail "install did not start: $(tarnex update)"
wait_update "last try: the installer failed: write tarnex: .*[Nn]o space left on device.*"
tarnex update | grep -q '^version 99.0.0 is available' || e2e_fail "the update is not over: $(tarnex update)"
[ "$(main_pid)" = "$BEFORE" ] || { show; e2e_fail "the service was restarted"; }
answers || e2e_fail "the old service does not answer"
[ "$(sha "$DIR/tarnex")" = "$OLD_TARNEX" ] || e2e_fail "the old program was changed"
[ -z "$(leftovers)" ] || e2e_fail "files left in $DIR: $(leftovers)"
systemd_in test -s "$DIR/filler" || e2e_fail "the disk was not full"

# ---- Room in the install folder, but the registry's folder is full: the new service started,
# its settings could not be written, and the old version came back.
systemd_in rm "$DIR/filler"
tmpfs_over /etc/tarn 1M
fill /etc/tarn
[ "$(tarnex update install)" = "update started; the service restarts when it is installed" ] ||
  e2e_fail "the second install did not start: $(tarnex update)"
back() { [ "$(log_count 'the previous version runs again')" -ge 1 ]; }
e2e_wait_for 180 back
systemd_in grep -q "error: registry: .*[Nn]o space left on device" "$LOG" || { show; e2e_fail "not the registry's failure"; }
systemd_in systemctl is-active NexlorTarn.service >/dev/null || { show; e2e_fail "no service after the failed update"; }
e2e_wait_for 30 logged_in
[ "$(sha "/proc/$(main_pid)/exe")" = "$OLD_TARNEX" ] || { show; e2e_fail "the service does not run the old program"; }
for program in tarnex tarnex-tray tarnex-app; do
  systemd_in grep -q 'the old version$' "$DIR/$program" || e2e_fail "$program is not the old one"
done
[ -z "$(leftovers)" ] || e2e_fail "files left in $DIR: $(leftovers)"

# ---- With room everywhere the next install goes through.
systemd_in rm /etc/tarn/filler
tarnex update check | grep -q "version 99.0.0 is available" || e2e_fail "no update offered: $(tarnex update)"
[ "$(tarnex update install)" = "update started; the service restarts when it is installed" ] ||
  e2e_fail "the third install did not start: $(tarnex update)"
done_twice() { [ "$(log_count ' install complete$')" -ge 2 ]; }
e2e_wait_for 180 done_twice
e2e_wait_for 30 logged_in
for program in tarnex tarnex-tray tarnex-app; do
  [ "$(sha "$DIR/$program")" = "$(sha256sum "$(e2e_bin "$program")" | cut -d' ' -f1)" ] ||
    e2e_fail "$DIR/$program is not the new one"
done
[ -z "$(leftovers)" ] || e2e_fail "files left in $DIR: $(leftovers)"
e2e_log "ok: updates on a full disk leave the old version running; the next one goes through"
