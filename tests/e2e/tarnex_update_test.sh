#!/usr/bin/env bash
# In-app updates through `tarnex update` against a real daemon and tarnex-control's update feed
# in a namespace of their own: an install with nothing to install is refused with the reason
# and exit status 1; an installer that starts but fails ends the update with its reason, and a
# later install runs it again; a file address that sends 1.5 GB for a feed that announced
# 1,000 bytes fills neither the disk nor the memory, and the service answers during and after;
# a feed that names no size for a file address that sends without end stops before the disk
# is full and leaves nothing behind; an install while one is in progress is refused. The
# daemon counts as put in place by the installer (the registry stand-in names its folder), so
# that it may update itself; its state folder is a file system of 96 MB of its own.
source "$(dirname "$0")/lib.sh"
e2e_require_root
e2e_require python3

TARNEX="$(e2e_bin tarnex)"
CONTROL="$(e2e_bin tarnex-control)"
e2e_ns NS upd
FEED="$E2E_TMP/feed"
STATE="$E2E_TMP/state"
RECORD="$E2E_TMP/installer-runs"
mkdir -p "$FEED"
export TARN_REGISTRY="$E2E_TMP/registry.json"
printf '{"HKLM\\\\SOFTWARE\\\\Nexlor\\\\Tarn": {"InstallDir": "%s", "ServerURL": "http://127.0.0.1:8080"}}\n' \
  "$(dirname "$(readlink -f "$TARNEX")")" >"$TARN_REGISTRY"

e2e_run "$NS" control "$CONTROL" --listen 127.0.0.1:8080 --downloads "$FEED" --test-api
e2e_wait_tcp "$NS" 127.0.0.1 8080 20
mkdir -p "$STATE"
# The folder is mounted in the daemon's own mount namespace; the test sees it through the
# daemon's root.
e2e_run "$NS" daemon unshare -m sh -c 'mount -t tmpfs -o size=96m,mode=0700 tmpfs "$1" && shift && exec "$@"' \
  sh "$STATE" "$TARNEX" daemon --tarn-id=false --userspace --state-dir "$STATE"
DAEMON=$E2E_LAST_PID
e2e_wait_tcp "$NS" 127.0.0.1 41821 20
STATE_SEEN="/proc/$DAEMON/root$STATE"
current="$("$TARNEX" version | cut -d' ' -f2)"

source "$(dirname "$0")/tarnex_run_lib.sh"
# update_shows TEXT: `tarnex update` prints exactly this.
update_shows() { run update && [ "$RC" -eq 0 ] && [ "$(cat "$E2E_TMP/out")" = "$1" ]; }
wait_update_shows() {
  local i
  for ((i = 0; i < 300; i++)); do
    update_shows "$1" && return 0
    sleep 0.1
  done
  fail_run update "it never showed \"$1\""
}
# publish VERSION FILE [SIZE [SHA256]]: the feed names FILE (in the feed folder) for this system.
publish() {
  local size="${3:-$(stat -c %s "$FEED/$2")}"
  local sha="${4:-$(sha256sum "$FEED/$2" | cut -d' ' -f1)}"
  printf '{"version": "%s", "linux": {"file": "%s", "sha256": "%s", "size": %s}}\n' \
    "$1" "$2" "$sha" "$size" >"$FEED/latest.json"
}
# installer NAME EXIT [ERROR]: a program that records its start, says ERROR and exits so.
installer() {
  printf '#!/bin/sh\necho "$*" >>%s\n%s\nexit %s\n' "$RECORD" \
    "${3:+echo \"error: $3\" >&2}" "$2" >"$FEED/$1"
}
runs() { [ -e "$RECORD" ] && wc -l <"$RECORD" || echo 0; }

# ---- Nothing to install: refused with the reason.
expect 1 '' 'error: no update is available; check for updates first' update install

# ---- An installer that starts but fails: the update ends with its reason, and may start again.
installer fails.exe 1 "write tarnex: No space left on device"
publish 99.0.0 fails.exe
expect 0 "version 99.0.0 is available (this is $current); run: tarnex update install" '' update check
expect 0 'update started; the service restarts when it is installed' '' update install
wait_update_shows "version 99.0.0 is available (this is $current); run: tarnex update install
last try: the installer failed: write tarnex: No space left on device"
[ "$(cat "$RECORD")" = "/S" ] || e2e_fail "the installer was started so: $(cat "$RECORD")"
expect 0 'update started; the service restarts when it is installed' '' update install
e2e_wait_for 30 test "$(runs)" -eq 2
wait_update_shows "version 99.0.0 is available (this is $current); run: tarnex update install
last try: the installer failed: write tarnex: No space left on device"

# ---- A file address that sends far more than announced (1.5 GB, sparse here, for 1,000
# bytes), slowly: the download stops at 1,000 bytes and the checksum refuses it; the service
# answers all along, its memory stays small, and nothing is left on disk.
head -c 1000 /dev/urandom >"$FEED/big.exe"
truncate -s 1500M "$FEED/big.exe"
publish 99.0.1 big.exe 1000 "$(head -c 1000 /dev/urandom | sha256sum | cut -d' ' -f1)"
ip netns exec "$NS" python3 - <<'PY' || e2e_fail "could not pace the download"
import json, urllib.request
req = urllib.request.Request("http://127.0.0.1:8080/test/download", method="POST",
    data=json.dumps({"file": "big.exe", "bytes_per_second": 250, "count": -1}).encode(),
    headers={"Content-Type": "application/json"})
urllib.request.urlopen(req).read()
PY
expect 0 "version 99.0.1 is available (this is $current); run: tarnex update install" '' update check
expect 0 'update started; the service restarts when it is installed' '' update install
run update
grep -q '^downloading 99.0.1: ' "$E2E_TMP/out" || fail_run update "no download under way"
run status
[ "$RC" -eq 0 ] || fail_run status "the service did not answer during the download"
wait_update_shows "version 99.0.1 is available (this is $current); run: tarnex update install
last try: the downloaded installer does not match the published checksum; not installed"
run status
[ "$RC" -eq 0 ] || fail_run status "the service did not answer after the download"
used="$(du -sb "$STATE_SEEN" | cut -f1)"
[ "$used" -lt $((1 << 20)) ] || e2e_fail "the state folder holds $used bytes: $(ls -laR "$STATE_SEEN")"
if ls "$STATE_SEEN/update" | grep -q '^big'; then e2e_fail "left in the update folder: $(ls -la "$STATE_SEEN/update")"; fi
peak_kb="$(awk '/^VmHWM:/ {print $2}' "/proc/$DAEMON/status")"
e2e_log "the daemon's memory peaked at $peak_kb kB"
[ "$peak_kb" -lt $((256 * 1024)) ] || e2e_fail "the daemon's memory peaked at $peak_kb kB"
grep -q "update: the server sends more than the 1000 bytes announced; the rest is not read" \
  "$E2E_TMP/daemon.log" || { e2e_show_logs; e2e_fail "the daemon did not log the cut"; }

# ---- A feed without a size for that file address, now at full speed: the download stops
# while the disk keeps its reserve, and its file goes; the disk is not left full.
ip netns exec "$NS" curl -sS --fail -X DELETE http://127.0.0.1:8080/test/faults >/dev/null ||
  e2e_fail "could not end the pacing"
printf '{"version": "99.0.3", "linux": {"file": "big.exe", "sha256": "%s"}}\n' \
  "$(head -c 1000 /dev/urandom | sha256sum | cut -d' ' -f1)" >"$FEED/latest.json"
expect 0 "version 99.0.3 is available (this is $current); run: tarnex update install" '' update check
expect 0 'update started; the service restarts when it is installed' '' update install
refused_for_room() {
  run update
  [ "$RC" -eq 0 ] && grep -q '^last try: the disk is almost full ([0-9.]* MB free); the update was not downloaded$' \
    "$E2E_TMP/out"
}
e2e_wait_for 60 refused_for_room
used="$(du -sb "$STATE_SEEN" | cut -f1)"
[ "$used" -lt $((1 << 20)) ] || e2e_fail "after the refusal the state folder holds $used bytes"
if ls "$STATE_SEEN/update" | grep -q '^big'; then e2e_fail "left in the update folder: $(ls -la "$STATE_SEEN/update")"; fi
run status
[ "$RC" -eq 0 ] || fail_run status "the service did not answer after the refusal"

# ---- An installer that starts well: the update stays in progress until it replaces the
# service, and another install is refused meanwhile.
installer works.exe 0
publish 99.0.2 works.exe
expect 0 "version 99.0.2 is available (this is $current); run: tarnex update install" '' update check
expect 0 'update started; the service restarts when it is installed' '' update install
e2e_wait_for 30 test "$(runs)" -eq 3
wait_update_shows "installing 99.0.2; the service restarts in a moment"
expect 1 '' 'error: an update is already in progress' update install
e2e_log "ok: refused, failing, oversized, sizeless and running installs through tarnex update"
