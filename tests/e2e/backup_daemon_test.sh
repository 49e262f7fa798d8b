#!/usr/bin/env bash
# Backups between two daemons behind NATs: B keeps other devices' backups, A backs a folder
# up into B's store over the mesh when its schedule says so (a PC that never backed up is
# due as soon as backup is switched on) and again when asked, reusing what did not change;
# A browses its snapshots and restores a file in place and one into a folder; B's folder
# holds nothing of A's in the clear; a host on B's LAN that is no device of the network is
# refused, and so is A writing into another device's backups; a ransomware-like change
# raises the alert in A's status until it is acknowledged; a daemon stopped in the middle of
# a backup ends cleanly and keeps every committed snapshot. Everything goes through the
# daemons' local APIs, as the page and the command line use them.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/mesh_lib.sh"
e2e_require jq
umask 077

# The PCs reach each other through the relay: a daemon that starts again talks from another
# port, and a peer that had a direct path to it would keep sending to the old port until
# that path went stale (45 s).
mesh_world
mesh_block
mesh_nodes

# bk_api SIDE METHOD PATH [BODY]: asks the side's local API; the answer's status code is in
# BK_CODE and its body in BK_BODY.
bk_api() {
  local ns
  if [ "$1" = a ]; then ns="$MESH_A"; else ns="$MESH_B"; fi
  BK_CODE="$(ip netns exec "$ns" curl -sS --max-time 30 -o "$E2E_TMP/api.out" -w '%{http_code}' \
    -X "$2" -H 'Content-Type: application/json' ${4:+--data-binary "$4"} \
    "http://127.0.0.1:41821$3")" || BK_CODE=000
  BK_BODY="$(cat "$E2E_TMP/api.out" 2>/dev/null || true)"
}
# bk_ok SIDE METHOD PATH [BODY]: prints the body of a 200 answer; fails the test on any other.
bk_ok() {
  bk_api "$@"
  [ "$BK_CODE" = 200 ] || { e2e_show_logs; e2e_fail "$2 $3 on $1 answered $BK_CODE: $BK_BODY"; }
  printf '%s\n' "$BK_BODY"
}
bk_view() { bk_ok "$1" GET /backup; }
# bk_wait_view SIDE SECONDS FILTER: polls the side's backup view until the jq FILTER holds.
bk_wait_view() {
  local i
  for ((i = 0; i < $2 * 5; i++)); do
    bk_view "$1" | jq -e "$3" >/dev/null && return 0
    sleep 0.2
  done
  bk_view "$1" >&2
  e2e_show_logs
  e2e_fail "the backup view of $1 never showed: $3"
}
# bk_wait_run PREVIOUS: waits until A has recorded an attempt other than the snapshot
# PREVIOUS and fails unless it wrote a snapshot; `last FILTER` then reads that record.
bk_wait_run() {
  bk_wait_view a 40 ".running == null and .last != null and (.last.snapshot // \"\") != \"$1\""
  bk_view a | jq .last >"$E2E_TMP/last.json"
  [ "$(last .ok)" = true ] || e2e_fail "A's backup failed: $(cat "$E2E_TMP/last.json")"
}
last() { jq -r "$1" "$E2E_TMP/last.json"; }
snapshots() { bk_ok a GET /backup/snapshots | jq -r '[.snapshots[].name] | join(" ")'; }
alert_in_status() { mesh_status a | jq -r '.backup_alert // ""'; }
# reported_alert LEVEL: whether A's last backup report to the control server has that alert.
reported_alert() {
  [ "$(ip netns exec "$MESH_W" curl -sS --max-time 5 --interface 127.0.0.1 http://198.18.0.1:8080/test/nodes |
    jq -r ".nodes[] | select(.node.id == $ID_A) | .backup.alert // \"\"")" = "$1" ]
}

ID_A="$(mesh_status a | jq -r .node.id)"
ID_B="$(mesh_status b | jq -r .node.id)"

# ---- B keeps other devices' backups; A sees it among its targets.
store="$E2E_TMP/b-store"
bk_ok b POST /backup/store "{\"enabled\":true,\"path\":\"$store\"}" >/dev/null
bk_wait_view b 20 .store.listening
bk_wait_view a 30 "[.targets[].id] == [$ID_B]"

# ---- A's folder: text that must never reach B in the clear, under a name that must not either.
data="$E2E_TMP/a-data"
marker="plain-text-that-must-not-leave-A-$RANDOM$RANDOM"
secret_name="name-that-must-not-leave-A-$RANDOM$RANDOM"
mkdir -p "$data/docs" "$data/names/deep"
for i in $(seq -w 1 12); do
  for j in $(seq 1 60); do echo "$marker: report $i, line $j"; done >"$data/docs/report-$i.txt"
done
echo "blanks and $marker" >"$data/names/with blanks.txt"
echo "deep and $marker" >"$data/names/deep/$secret_name.txt"
files=14

# Switching backup on: a PC that never backed up is due at once, so the scheduler runs.
bk_ok a POST /backup/settings \
  "{\"enabled\":true,\"target\":$ID_B,\"folders\":[\"$data\"],\"every\":\"24h\"}" >/dev/null
bk_wait_run ""
first="$(last .snapshot)"
[ "$(last .files)" = "$files" ] || e2e_fail "the first backup took $(last .files) files, not $files"
[ "$(last .new_bytes)" -gt 0 ] || e2e_fail "the first backup stored nothing new"
e2e_log "ok: the scheduled first backup $first into B's store"

# ---- Backup now, after one small change: only that change is new.
echo "one more line" >>"$data/names/with blanks.txt"
bk_ok a POST /backup/run >/dev/null
bk_wait_run "$first"
second="$(last .snapshot)"
[ "$(last .files)" = "$files" ] || e2e_fail "the second backup took $(last .files) files"
new="$(last .new_bytes)"
[ "$new" -gt 0 ] && [ "$new" -le "$(stat -c %s "$data/names/with blanks.txt")" ] ||
  e2e_fail "the second backup stored $new new bytes, not just the changed file"
[ "$(snapshots)" = "$second $first" ] || e2e_fail "A lists the snapshots \"$(snapshots)\""
e2e_log "ok: the second backup $second reused the unchanged files ($new bytes new)"

# ---- Browsing: the snapshot's root, then a folder inside it, folders first.
roots="$(bk_ok a GET "/backup/browse?snapshot=$second" | jq -c '[.entries[].name]')"
[ "$roots" = "[\"$data\"]" ] || e2e_fail "the snapshot's roots are $roots"
names="$(bk_ok a GET "/backup/browse?snapshot=$second&dir=$data/names" | jq -c '[.entries[] | [.name, .dir]]')"
[ "$names" = '[["deep",true],["with blanks.txt",false]]' ] || e2e_fail "names/ holds $names"

# bk_restore BODY: starts a restore and waits until it has ended without an error.
bk_restore() {
  bk_ok a POST /backup/restore "$1" >/dev/null
  bk_wait_view a 30 '.restore != null and (.restore.running | not)'
  [ "$(bk_view a | jq -r '.restore.error // ""')" = "" ] || e2e_fail "the restore failed: $(bk_view a)"
}
# In place: a damaged file gets its backed-up bytes back.
cp "$data/docs/report-03.txt" "$E2E_TMP/report-03.want"
echo "damaged" >"$data/docs/report-03.txt"
bk_restore "{\"snapshot\":\"$second\",\"paths\":[\"$data/docs/report-03.txt\"]}"
cmp "$E2E_TMP/report-03.want" "$data/docs/report-03.txt" || e2e_fail "the file restored in place differs"
# Into a folder: a single file lands directly in it.
dest="$E2E_TMP/restored"
bk_restore "{\"snapshot\":\"$second\",\"paths\":[\"$data/names/with blanks.txt\"],\"dest\":\"$dest\"}"
cmp "$data/names/with blanks.txt" "$dest/with blanks.txt" || e2e_fail "the file restored into $dest differs"
[ "$(ls -A "$dest")" = "with blanks.txt" ] || e2e_fail "the restore into $dest wrote: $(ls -A "$dest")"
e2e_log "ok: browsed, and restored in place and into a folder"

# ---- B's store: A's source folder of sealed blobs, nothing of A's in the clear.
src="$(find "$store" -mindepth 1 -maxdepth 1 -type d)"
[ "$(basename "$src")" = "pc-a-$ID_A" ] || e2e_fail "B keeps A's backups in \"$src\""
if grep -rqaF -e "$marker" -e "$secret_name" -e "report-0" -e "with blanks" -e "a-data" "$store"; then
  e2e_fail "B's store holds A's names or text in the clear"
fi
while IFS= read -r f; do
  case "$f" in
  *.refs) ;; # raw chunk ids
  # Small chunks packed: the first record's blob follows its id and length.
  */chunks/packs/*.pack) [ "$(tail -c +37 "$f" | head -c 3)" = TB1 ] || e2e_fail "B's store holds a pack that is not sealed: $f" ;;
  */prune.lock | */runs/*.run) [ ! -s "$f" ] || e2e_fail "a lock file holds data: $f" ;;
  *) [ "$(head -c 3 "$f")" = TB1 ] || e2e_fail "B's store holds a file that is not sealed: $f" ;;
  esac
done < <(find "$store" -type f)
[ "$(find "$src/snapshots" -name '*.meta' | wc -l)" = 2 ] || e2e_fail "B holds no two snapshots of A"
e2e_log "ok: B's store holds only sealed blobs"

# ---- Whom B refuses: a host on its LAN that is no device of the network, and a device
# writing into another device's backups.
# bk_store NS METHOD PATH: asks B's store service from NS; prints the status code and the body.
bk_store() {
  ip netns exec "$1" curl -sS --max-time 10 -o "$E2E_TMP/store.out" -w '%{http_code} ' -X "$2" \
    --data-binary x "http://$MESH_IP_B:41822$3" || true
  cat "$E2E_TMP/store.out"
}
ip -n "$MESH_RB" route add "$MESH_IP_B/32" via 198.19.2.2
answer="$(bk_store "$MESH_RB" GET /)"
[ "$answer" = '403 {"error":"not a device of this network"}' ] || e2e_fail "a stranger got: $answer"
answer="$(bk_store "$MESH_A" PUT "/b/$ID_B/chunks/$(printf '%064d' 0)")"
[ "$answer" = '403 {"error":"this address does not belong to that device"}' ] ||
  e2e_fail "A writing into B's own backups got: $answer"
e2e_log "ok: B refuses strangers and writes into another device's backups"

# ---- Ransomware at work: the reports replaced by scrambled copies under a new extension.
for f in "$data"/docs/report-*.txt; do
  head -c 4096 /dev/urandom >"$f.locked"
  rm "$f"
done
bk_ok a POST /backup/run >/dev/null
bk_wait_run "$second"
third="$(last .snapshot)"
[ "$(last .alert.level)" = ransomware ] || e2e_fail "no ransomware alert: $(cat "$E2E_TMP/last.json")"
alert="$(last .alert.first)"
[ "$alert" = "$third" ] || e2e_fail "the alert begins at $alert, not $third"
[ "$(alert_in_status)" = "$alert" ] || e2e_fail "A's status shows no alert: $(mesh_status a)"
e2e_wait_for 20 reported_alert ransomware
# The next snapshot inherits it while it is open.
bk_ok a POST /backup/run >/dev/null
bk_wait_run "$third"
fourth="$(last .snapshot)"
[ "$(last .alert.first)" = "$alert" ] || e2e_fail "the open alert was not inherited"
# Acknowledged: gone from the status and the view, and later snapshots no longer carry it.
view="$(bk_ok a POST /backup/alert/ack)"
jq -e ".alert == null and .acked == [\"$alert\"]" <<<"$view" >/dev/null ||
  e2e_fail "the acknowledged alert is still open: $view"
[ "$(alert_in_status)" = "" ] || e2e_fail "A's status still shows the alert"
e2e_wait_for 20 reported_alert ""
bk_api a POST /backup/alert/ack
[ "$BK_CODE $BK_BODY" = '400 {"error":"there is no backup alert to clear"}' ] ||
  e2e_fail "a second acknowledgement got $BK_CODE $BK_BODY"
bk_ok a POST /backup/run >/dev/null
bk_wait_run "$fourth"
[ "$(last .alert)" = null ] || e2e_fail "the snapshot after the acknowledgement has an alert"
e2e_log "ok: the ransomware alert showed in A's status until it was acknowledged"

# ---- The daemon stops in the middle of a backup: A's link is slowed so that a few MB take
# seconds, and the daemon gets SIGTERM while the run copies.
kept="$(snapshots)"
head -c $((3 << 20)) /dev/urandom >"$data/names/large.bin"
lan_a="$(mesh_if "$MESH_A" 198.19.1.2)"
ip netns exec "$MESH_A" tc qdisc add dev "$lan_a" root tbf rate 4mbit burst 32kbit latency 400ms
bk_ok a POST /backup/run >/dev/null
bk_wait_view a 20 '.running.phase == "copying"'
kill -TERM "$MESH_PID_A"
status=0
wait "$MESH_PID_A" || status=$?
[ "$status" = 0 ] || { e2e_show_logs; e2e_fail "A's daemon ended with $status in the middle of a backup"; }
mv "$E2E_TMP/node-a.log" "$E2E_TMP/node-a-stopped.log"
grep -q " backup: .*cancel" "$E2E_TMP/node-a-stopped.log" || e2e_fail "A did not log the backup's end"
ip netns exec "$MESH_A" tc qdisc del dev "$lan_a" root
mesh_node a
bk_view a | jq .last >"$E2E_TMP/last.json"
[ "$(last .ok)" = false ] && [ -n "$(last '.error // ""')" ] ||
  e2e_fail "the interrupted backup was not recorded as failed: $(cat "$E2E_TMP/last.json")"
e2e_log "the interrupted backup recorded: $(last .error)"
mesh_ping "$MESH_A" "$MESH_IP_B"
[ "$(snapshots)" = "$kept" ] || e2e_fail "after the restart A lists \"$(snapshots)\", not \"$kept\""
bk_ok a POST /backup/run >/dev/null
bk_wait_run ""
[ "$(snapshots)" = "$(last .snapshot) $kept" ] || e2e_fail "the backup after the restart: $(snapshots)"
[ "$(last .files)" = "$((files + 1))" ] || e2e_fail "the backup after the restart took $(last .files) files"
# The restarted daemon compared against the newest snapshot in B's store: only the new file
# (or what of it the stopped run had not sent yet) was new.
[ "$(last .new_bytes)" -le $((3 << 20)) ] || e2e_fail "the backup after the restart sent $(last .new_bytes) new bytes"
e2e_log "ok: a backup stopped with the daemon kept every committed snapshot"
