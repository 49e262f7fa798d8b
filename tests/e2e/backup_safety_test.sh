#!/usr/bin/env bash
# tarnex-backup never loses a file and never writes where it must not, tried as a user who
# trusts it with their only copy: a link at or above a backed-up folder is not followed by an
# in-place restore (unless the administrator owns it); a prune racing backups, into a folder
# and through the store service, leaves every snapshot whole and frees what killed runs left;
# a key file is never overwritten; a damaged chunk is found by check and stored anew; two PCs
# never share a device; sparse files, links, odd names, compressed logs and acknowledged
# alerts come out as they should.
source "$(dirname "$0")/lib.sh"
e2e_require_root
umask 022
BK="$(e2e_bin tarnex-backup)"
KEY="$E2E_TMP/backup.key"
"$BK" key "$KEY"
store=(--store "$E2E_TMP/store" --key "$KEY" --id 7 --device safety)

# fill DIR N TAG: N small files of fresh content in DIR.
fill() {
  mkdir -p "$1"
  for i in $(seq 1 "$2"); do
    head -c $((2048 + RANDOM % 4096)) /dev/urandom >"$1/f$i.bin"
    printf '%s %s\n' "$3" "$i" >>"$1/f$i.bin"
  done
}

key_is_never_overwritten() {
  local before
  before="$(cat "$KEY")"
  if "$BK" key "$KEY" 2>"$E2E_TMP/key.err"; then e2e_fail "key replaced an existing key file"; fi
  grep -q "exists already" "$E2E_TMP/key.err" || e2e_fail "key did not say why it refused"
  [ "$(cat "$KEY")" = "$before" ] || e2e_fail "the key file changed"
}

# A user's folder in a backup the administrator made: the folder, or one above it, replaced
# by the user's link is refused in place with the reason, and nothing lands where it leads.
# A link the administrator owns is followed.
links_at_and_above_the_folder() {
  local home="$E2E_TMP/home" out="$E2E_TMP/links.out"
  fill "$home/ann/data" 3 links
  chown -R nobody "$home/ann"
  local keep="$E2E_TMP/links.store"
  local s=(--store "$keep" --key "$KEY" --id 8)
  "$BK" backup "${s[@]}" "$home/ann/data" >/dev/null || e2e_fail "links: the backup failed"
  for at in "$home/ann/data" "$home/ann"; do
    mkdir -p "$E2E_TMP/target"
    mv "$at" "$at.real"
    ln -s "$E2E_TMP/target" "$at"
    chown -h nobody "$at"
    if "$BK" restore "${s[@]}" >"$out" 2>&1; then e2e_fail "links: $at: a restore through a link succeeded"; fi
    grep -q "a symbolic link is in the way" "$out" || { cat "$out" >&2; e2e_fail "links: $at: no reason given"; }
    [ -z "$(ls -A "$E2E_TMP/target")" ] || e2e_fail "links: $at: the restore wrote through the link"
    rm "$at"
    mv "$at.real" "$at"
  done
  # The same link, the administrator's: followed.
  mv "$home/ann" "$E2E_TMP/ann.real"
  ln -s "$E2E_TMP/ann.real" "$home/ann"
  rm -f "$E2E_TMP/ann.real/data/f1.bin"
  "$BK" restore "${s[@]}" >"$out" 2>&1 || { cat "$out" >&2; e2e_fail "links: the administrator's link was refused"; }
  [ -f "$E2E_TMP/ann.real/data/f1.bin" ] || e2e_fail "links: not restored through the administrator's link"
}

# prune_races_backups ROUNDS STORE...: each round backs up fresh content while prunes run
# over and over; afterwards every snapshot restores to what it held.
prune_races_backups() {
  local rounds="$1" data="$E2E_TMP/race" pid
  shift
  local s=("$@" --key "$KEY" --id 17 --device race)
  rm -rf "$data" "$E2E_TMP/race-copies"
  mkdir -p "$E2E_TMP/race-copies"
  for round in $(seq 1 "$rounds"); do
    fill "$data/r$((round % 4))" 60 "round $round"
    "${IN[@]}" "$BK" backup "${s[@]}" "$data" >"$E2E_TMP/race.out" 2>&1 &
    pid=$!
    while kill -0 "$pid" 2>/dev/null; do "${IN[@]}" "$BK" prune "${s[@]}" >/dev/null 2>&1 || true; done
    wait "$pid" || { cat "$E2E_TMP/race.out" >&2; e2e_fail "race: round $round: the backup failed"; }
    name="$(sed -n 's/^snapshot \([0-9a-f-]*\):.*/\1/p' "$E2E_TMP/race.out")"
    cp -a "$data" "$E2E_TMP/race-copies/$name"
  done
  for copy in "$E2E_TMP/race-copies"/*; do
    name="$(basename "$copy")"
    rm -rf "$E2E_TMP/race-restored"
    "${IN[@]}" "$BK" restore "${s[@]}" --snapshot "$name" --dest "$E2E_TMP/race-restored" \
      >"$E2E_TMP/race.out" 2>&1 || { cat "$E2E_TMP/race.out" >&2; e2e_fail "race: $name does not restore"; }
    diff -r "$copy" "$E2E_TMP/race-restored$data" >&2 || e2e_fail "race: $name restored other files"
  done
}

# stored_chunks STORE: how many chunks a folder store holds.
stored_chunks() { find "$1" -path '*/chunks/*' -type f ! -name '*.tmp' | wc -l; }

# A killed run's chunks are freed by the next prune, though it forgets no snapshot.
killed_runs_space_is_freed() {
  local data="$E2E_TMP/killed" s=(--store "$E2E_TMP/killed.store" --key "$KEY" --id 9) pid
  fill "$data" 2 small
  "$BK" backup "${s[@]}" "$data" >/dev/null || e2e_fail "killed: the first backup failed"
  local first_chunks
  first_chunks="$(stored_chunks "$E2E_TMP/killed.store")"
  head -c $((64 << 20)) /dev/urandom >"$data/large.bin"
  "$BK" backup "${s[@]}" --progress "$data" >/dev/null 2>"$E2E_TMP/killed.err" &
  pid=$!
  # Killed once some of the large file is stored, so that the prune has something to free.
  more_stored() { (($(stored_chunks "$E2E_TMP/killed.store") > first_chunks + 2)); }
  e2e_wait_for 60 more_stored
  kill -9 "$pid" 2>/dev/null || true
  wait "$pid" || true
  # Should the run have committed before the kill came, its commit mark goes: the store is
  # then as a run killed just before it leaves it.
  ls "$E2E_TMP/killed.store"/*/snapshots/*.meta | LC_ALL=C sort | tail -n +2 | xargs -r rm
  local before after
  before="$(du -sm "$E2E_TMP/killed.store" | cut -f1)"
  "$BK" prune "${s[@]}" >"$E2E_TMP/killed.out" || e2e_fail "killed: prune failed"
  after="$(du -sm "$E2E_TMP/killed.store" | cut -f1)"
  grep -q "chunks, 0 B" "$E2E_TMP/killed.out" && { cat "$E2E_TMP/killed.out" >&2; e2e_fail "killed: nothing freed"; }
  [ "$after" -lt 4 ] || e2e_fail "killed: the store still takes $after MiB (was $before MiB)"
}

# One damaged byte in a stored chunk: check --read-data names it and takes it out, the next
# backup stores it anew, and the restore is whole.
damaged_chunk_is_stored_anew() {
  local data="$E2E_TMP/damaged" s=(--store "$E2E_TMP/damaged.store" --key "$KEY" --id 10)
  fill "$data" 1 damaged
  "$BK" backup "${s[@]}" "$data" >/dev/null || e2e_fail "damaged: the backup failed"
  local chunk
  local chunk id
  chunk="$(find "$E2E_TMP/damaged.store" -path '*/chunks/*' -type f | head -n 1)"
  id="$(basename "$chunk")"
  # A small file's chunk is packed: the pack's first record starts with its id.
  case "$id" in *.pack) id="$(head -c 32 "$chunk" | od -An -tx1 | tr -d ' \n')" ;; esac
  printf '\x00' | dd of="$chunk" bs=1 seek=40 conv=notrunc status=none
  "$BK" check "${s[@]}" >/dev/null || e2e_fail "damaged: check without --read-data saw a missing chunk"
  if "$BK" check "${s[@]}" --read-data >"$E2E_TMP/check.out"; then e2e_fail "damaged: check found nothing"; fi
  grep -q "damaged: chunk $id: cannot decrypt" "$E2E_TMP/check.out" ||
    { cat "$E2E_TMP/check.out" >&2; e2e_fail "damaged: check does not name the chunk"; }
  "$BK" backup "${s[@]}" "$data" >"$E2E_TMP/damaged.out" || e2e_fail "damaged: the next backup failed"
  grep -q ", 0 B new" "$E2E_TMP/damaged.out" && e2e_fail "damaged: the next backup reused the damaged chunk"
  "$BK" check "${s[@]}" --read-data >/dev/null || e2e_fail "damaged: the store is still damaged"
  rm -rf "$E2E_TMP/damaged.restored"
  "$BK" restore "${s[@]}" --dest "$E2E_TMP/damaged.restored" >/dev/null || e2e_fail "damaged: no restore"
  diff -r "$data" "$E2E_TMP/damaged.restored$data" || e2e_fail "damaged: restored other bytes"
}

# Without --id a device is this machine's own: never device 1, whose backups it leaves alone.
two_pcs_never_share() {
  local data="$E2E_TMP/pc" s=(--store "$E2E_TMP/pc.store" --key "$KEY")
  fill "$data" 1 pc
  "$BK" backup "${s[@]}" --id 1 "$data" >/dev/null || e2e_fail "pcs: device 1's backup failed"
  "$BK" backup "${s[@]}" "$data" >/dev/null || e2e_fail "pcs: this machine's backup failed"
  [ "$(ls "$E2E_TMP/pc.store" | wc -l)" -eq 2 ] || e2e_fail "pcs: two devices share one folder"
  [ "$("$BK" list "${s[@]}" | wc -l)" -eq 1 ] || e2e_fail "pcs: this machine lists another's snapshots"
}

# A sparse file comes back sparse and hard links as one file; a link and a pipe are listed as
# left out; a folder's sticky bit stays; names with a backslash or bytes that are not UTF-8 are
# listed and restored as typed.
what_a_restore_gives_back() {
  local data="$E2E_TMP/kinds" out="$E2E_TMP/kinds.out"
  mkdir -p "$data/shared"
  chmod 1777 "$data/shared"
  truncate -s 1G "$data/sparse.img"
  printf 'middle' | dd of="$data/sparse.img" bs=1 seek=$((512 << 20)) conv=notrunc status=none
  ln -s sparse.img "$data/link"
  mkfifo "$data/pipe"
  printf 'odd\n' >"$data/back\\slash"$'\xff'".txt"
  printf 'one file, two names\n' >"$data/first-name"
  ln "$data/first-name" "$data/second-name"
  "$BK" backup "${store[@]}" "$data" >"$out" 2>&1 || { cat "$out" >&2; e2e_fail "kinds: the backup failed"; }
  grep -q "skipped $data/link: a symbolic link" "$out" || e2e_fail "kinds: the link is not listed"
  grep -q "skipped $data/pipe: a device, pipe or socket" "$out" || e2e_fail "kinds: the pipe is not listed"
  grep -q " 2 skipped" "$out" || e2e_fail "kinds: the summary does not count what was left out"
  "$BK" files "${store[@]}" "$data/back\\slash"$'\xff'".txt" >"$E2E_TMP/files.out" ||
    e2e_fail "kinds: files does not find the odd name as typed"
  grep -qF "$data/back\\slash"$'\xff'".txt" "$E2E_TMP/files.out" || e2e_fail "kinds: the odd name is not listed as it is"
  rm -rf "$E2E_TMP/kinds.dest"
  "$BK" restore "${store[@]}" --dest "$E2E_TMP/kinds.dest" "$data/back\\slash"$'\xff'".txt" >/dev/null ||
    e2e_fail "kinds: the odd name does not restore as typed"
  cmp "$data/back\\slash"$'\xff'".txt" "$E2E_TMP/kinds.dest/back\\slash"$'\xff'".txt" || e2e_fail "kinds: odd name differs"
  "$BK" restore "${store[@]}" --dest "$E2E_TMP/kinds.dest" "$data" >/dev/null || e2e_fail "kinds: restore failed"
  cmp "$data/sparse.img" "$E2E_TMP/kinds.dest/kinds/sparse.img" || e2e_fail "kinds: the sparse file differs"
  local used
  used="$(du -k "$E2E_TMP/kinds.dest/kinds/sparse.img" | cut -f1)"
  [ "$used" -lt 1024 ] || e2e_fail "kinds: a 1 GiB sparse file came back taking $used KiB"
  [ "$(stat -c %a "$E2E_TMP/kinds.dest/kinds/shared")" = 1777 ] || e2e_fail "kinds: the sticky bit was dropped"
  [ "$(stat -c %i "$E2E_TMP/kinds.dest/kinds/first-name")" = "$(stat -c %i "$E2E_TMP/kinds.dest/kinds/second-name")" ] ||
    e2e_fail "kinds: a hard link came back as a copy"
}

# Logs compressed with lzma, or into zlib streams under a new extension, are no scrambled
# copies; a real alert, once acknowledged, is not carried into later snapshots.
compressed_logs_and_acknowledged_alerts() {
  command -v lzma >/dev/null && command -v python3 >/dev/null || { e2e_log "no lzma or python3: passed over"; return; }
  local data="$E2E_TMP/logs" s=(--store "$E2E_TMP/logs.store" --key "$KEY" --id 11) out="$E2E_TMP/logs.out"
  mkdir -p "$data/a" "$data/b"
  for i in $(seq 1 40); do
    head -c 200000 /dev/urandom | base64 >"$data/a/app$i.log"
    head -c 200000 /dev/urandom | base64 >"$data/b/srv$i.log"
  done
  "$BK" backup "${s[@]}" "$data" >/dev/null || e2e_fail "logs: the first backup failed"
  for f in "$data"/a/*.log; do lzma "$f"; done
  for f in "$data"/b/*.log; do
    python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.compress(open(sys.argv[1], "rb").read()))' "$f" >"${f%.log}.z"
    rm "$f"
  done
  "$BK" backup "${s[@]}" "$data" >"$out" || e2e_fail "logs: the second backup failed"
  grep -q "^alert:" "$out" && { cat "$out" >&2; e2e_fail "logs: compressed logs raised an alert"; }
  # Real scrambling: every file replaced by random bytes under a new extension.
  for f in "$data"/a/*.lzma; do head -c 4096 /dev/urandom >"$f.locked"; rm "$f"; done
  "$BK" backup "${s[@]}" "$data" >"$out" || e2e_fail "logs: the third backup failed"
  grep -q "^alert:" "$out" || e2e_fail "logs: scrambled copies raised no alert"
  "$BK" ack "${s[@]}" >/dev/null || e2e_fail "logs: the alert could not be acknowledged"
  "$BK" backup "${s[@]}" "$data" >"$out" || e2e_fail "logs: the fourth backup failed"
  grep -q "^alert:" "$out" && e2e_fail "logs: an acknowledged alert was carried on"
  "$BK" prune "${s[@]}" >"$out" || e2e_fail "logs: prune failed"
  grep -q "paused" "$out" && e2e_fail "logs: prune stays paused after the acknowledgement"
  return 0
}

key_is_never_overwritten
e2e_log "ok: a key file is never overwritten"
links_at_and_above_the_folder
e2e_log "ok: links at and above a backed-up folder are refused in place, the administrator's followed"
IN=()
prune_races_backups 20 --store "$E2E_TMP/race.store"
e2e_log "ok: 20 backups into a folder with prunes racing them, every snapshot restored"
e2e_ns NS safety
e2e_run "$NS" store "$BK" serve --root "$E2E_TMP/served" --listen 127.0.0.1:41822 \
  --allow 127.0.0.1=17:race
e2e_wait_tcp "$NS" 127.0.0.1 41822 10
IN=(ip netns exec "$NS")
prune_races_backups 6 --store http://127.0.0.1:41822
e2e_log "ok: 6 backups through the store service with prunes racing them, every snapshot restored"
killed_runs_space_is_freed
e2e_log "ok: a killed run's chunks are freed by the next prune"
damaged_chunk_is_stored_anew
e2e_log "ok: a damaged chunk is found by check and stored anew"
two_pcs_never_share
e2e_log "ok: two PCs never share a device"
what_a_restore_gives_back
e2e_log "ok: sparse files, links, pipes, sticky bits and odd names"
compressed_logs_and_acknowledged_alerts
e2e_log "ok: compressed logs are no alert, an acknowledged alert is not carried on"
