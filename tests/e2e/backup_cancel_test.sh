#!/usr/bin/env bash
# Ctrl-C and SIGTERM cancel a running tarnex-backup cleanly: into a folder store and into
# another node's store (served inside a namespace of the test's own), the run stops with a
# message and the shell's status for the signal, commits nothing and leaves no half-written
# file behind; the store still lists only what it held, and the next run completes and
# restores byte for byte.
source "$(dirname "$0")/lib.sh"
e2e_require_root
umask 077
BK="$(e2e_bin tarnex-backup)"
e2e_ns NS cancel

data="$E2E_TMP/data"
for d in $(seq 1 30); do
  mkdir -p "$data/folder$d"
  for f in $(seq 1 100); do echo "file $d/$f $RANDOM" >"$data/folder$d/note$f.txt"; done
done
for i in 1 2 3 4; do head -c $((24 << 20)) /dev/urandom >"$data/folder$i/large$i.bin"; done
"$BK" key "$E2E_TMP/backup.key"

e2e_run "$NS" store "$BK" serve --root "$E2E_TMP/served" --listen 127.0.0.1:41822 \
  --allow 127.0.0.1=17:node
e2e_wait_tcp "$NS" 127.0.0.1 41822 10
in_ns() { ip netns exec "$NS" "$@"; }

# cancel_run SIGNAL STORE...: starts a backup, sends the signal once it copies, and checks
# how it ended.
cancel_run() {
  local sig="$1" pid status=0
  shift
  # Emptied here, not by the run's own redirection: until the program has opened it, the
  # wait below would read the last run's lines and signal a program not yet started.
  : >"$E2E_TMP/run.err"
  # Started without a function or subshell between, so that the signal reaches the program.
  ip netns exec "$NS" "$BK" backup "$@" --key "$E2E_TMP/backup.key" --id 17 --device node --progress "$data" \
    >"$E2E_TMP/run.out" 2>"$E2E_TMP/run.err" &
  pid=$!
  e2e_wait_for 60 grep -q '^copying:' "$E2E_TMP/run.err" || e2e_fail "the run never started copying"
  kill -s "$sig" "$pid"
  wait "$pid" || status=$?
  case "$sig" in INT) want=130 ;; TERM) want=143 ;; esac
  [ "$status" -eq "$want" ] || {
    cat "$E2E_TMP/run.err" >&2
    e2e_fail "SIG$sig ended the run with status $status, not $want"
  }
  grep -q "^tarnex-backup: cancelled by SIG$sig: no snapshot was written" "$E2E_TMP/run.err" ||
    e2e_fail "SIG$sig: the run did not say it was cancelled"
  grep -q '^snapshot ' "$E2E_TMP/run.out" && e2e_fail "SIG$sig: a cancelled run reported a snapshot"
  return 0
}

for place in folder served; do
  case "$place" in
    folder) store=(--store "$E2E_TMP/folder") ; root="$E2E_TMP/folder" ;;
    served) store=(--store http://127.0.0.1:41822) ; root="$E2E_TMP/served" ;;
  esac
  for sig in INT TERM; do
    cancel_run "$sig" "${store[@]}"
    [ -z "$(in_ns "$BK" list "${store[@]}" --key "$E2E_TMP/backup.key" --id 17)" ] ||
      e2e_fail "$place: a cancelled run left a snapshot"
  done
  # A served store may still be putting in place chunks whose bodies had arrived whole: each is
  # written and synced to disk first, which takes a while on a busy disk.
  no_half_written() { ! find "$root" -name '*.tmp' | grep -q .; }
  e2e_wait_for 60 no_half_written
  in_ns "$BK" backup "${store[@]}" --key "$E2E_TMP/backup.key" --id 17 --device node "$data" \
    >"$E2E_TMP/after.out" || e2e_fail "$place: the run after the cancelled ones failed"
  [ "$(in_ns "$BK" list "${store[@]}" --key "$E2E_TMP/backup.key" --id 17 | wc -l)" -eq 1 ] ||
    e2e_fail "$place: the store does not list exactly the one finished snapshot"
  rm -rf "$E2E_TMP/restored"
  in_ns "$BK" restore "${store[@]}" --key "$E2E_TMP/backup.key" --id 17 \
    --dest "$E2E_TMP/restored" >/dev/null || e2e_fail "$place: the restore failed"
  diff -r "$data" "$E2E_TMP/restored$data" >/dev/null || e2e_fail "$place: the restored files differ"
  e2e_log "ok: $place: SIGINT and SIGTERM cancel cleanly, the next run completes"
done
