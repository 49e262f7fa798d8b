#!/usr/bin/env bash
# Our backup beside Debian's restic, each pair timed in turn by farm-bench (A B A B ..., the
# ratio taken pair by pair, so that a shared machine's drift moves both alike):
#   - a first backup of SMALL small files (default 20000) into an empty local store;
#   - the same over the store protocol (our store service on loopback) beside restic's local one;
#   - a first backup of a real tree (default: /usr/include and /usr/share/man, about 47,000
#     files) into an empty local store, and a full restore of it into an empty folder;
#   - on the small-files tree of TREE files (default 300000; 0 leaves it out; made once by
#     make_small_tree.sh under TREE_DIR, default /var/tmp/tarn-bench/smallNk): a first backup,
#     an unchanged second one on top of a finished first, a full restore, and each tool's store
#     on disk. The peak memory of every run is in farm-bench's rows.
# Every run gets a store of its own (restic's made empty beforehand, outside the timing); an
# unchanged backup adds one snapshot to a store made once.
# BUSY_DISK=1 runs a writer beside the pairs of the small-files tree: a file of 256 MiB written
# again and again with an fsync at its end, on the disk of the work folder, stopped at the end.
# REAL=0 leaves the real tree out; PIN=4,5 runs both tools on those processors alone.
# Usage: [SMALL=N] [REAL=0] [PIN=CPUS] [TREE=N] [TREE_DIR=D] [BUSY_DISK=1] [RUNS=N] [WORK=D]
#        side_by_side.sh BUILD_DIR [FOLDER...]
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
build="${1:?usage: side_by_side.sh BUILD_DIR [FOLDER...]}"
shift
tree=("$@")
[ ${#tree[@]} -gt 0 ] || tree=(/usr/include /usr/share/man)
runs="${RUNS:-5}"
backup_programs "$build"
command -v farm-bench >/dev/null || { echo "farm-bench is not on PATH" >&2; exit 1; }
if ! command -v restic >/dev/null; then
  echo "installing restic from Debian for the comparison" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends restic >/dev/null
fi
mkdir -p "${WORK:-/var/tmp/tarn-bench}"
work="$(mktemp -d -p "${WORK:-/var/tmp/tarn-bench}")"  # on the disk the data sets are on
cp "$tool" "$work/tarnex-backup"  # a rebuild meanwhile changes nothing here
tool="$work/tarnex-backup"
serve_pid=""
busy_pid=""
trap '[ -z "$serve_pid" ] || kill "$serve_pid"; busy_disk_stop; rm -rf "$work"' EXIT
export RESTIC_PASSWORD=bench RESTIC_CACHE_DIR="$work/restic-cache"
"$tool" key "$work/key"
restic init --repo "$work/empty-repo" >/dev/null
mkdir -p "$work/runs"

# The scripts that sh runs for each timed command: a fresh store (or folder) for each run,
# removed only after the pair, so that no run's time holds the removal of another's.
ours_backup() {
  echo "d=\$(mktemp -d -p $work/runs); exec $tool backup --store \$d --key $work/key --id 1 --device bench $* >/dev/null"
}
restic_backup() {
  echo "d=\$(mktemp -d -p $work/runs); cp -a $work/empty-repo/. \$d; exec restic backup -q --repo \$d $* >/dev/null"
}
# pair NAME SCRIPT_A SCRIPT_B
pair() {
  echo
  echo "== $1"
  farm-bench -n "$runs" --timeout 3600 ${PIN:+--pin "$PIN"} --vs "sh -c '$3'" -- sh -c "$2"
  # Beside the writer the removal of restored trees takes many minutes: the last pair's go
  # once it is stopped.
  [ -n "${keep_runs:-}" ] || rm -rf "$work/runs"/*
}

small="${SMALL:-20000}"
if [ "$small" -gt 0 ]; then
  data="$("$bench" --small-files "$small")"
  pair "first backup of $small small files, local: ours (A) beside restic (B)" \
    "$(ours_backup "$data")" "$(restic_backup "$data")"
  serve_store "$work/served" "$work/serve.log"
  # The served store is emptied inside our timed run (the store service keeps one folder per
  # device) by moving its folder aside, which costs next to nothing; it goes after the pair.
  served="t=\$(mktemp -d -p $work/runs); mv $work/served/* \$t/ 2>/dev/null; exec $tool backup --store http://127.0.0.1:$port --key $work/key --id 1 --device bench $data >/dev/null"
  pair "first backup of $small small files over the protocol: ours (A) beside restic, local (B)" \
    "$served" "$(restic_backup "$data")"
  kill "$serve_pid"
  wait "$serve_pid" || true
  serve_pid=""
  rm -rf "$data" "$work/served"
fi

if [ "${REAL:-1}" != 0 ]; then
  echo
  echo "real tree: ${tree[*]}, $(find "${tree[@]}" -type f | wc -l) files, $(du -shc "${tree[@]}" | tail -1 | cut -f1)"
  pair "first backup of the real tree, local: ours (A) beside restic (B)" \
    "$(ours_backup "${tree[@]}")" "$(restic_backup "${tree[@]}")"
  "$tool" backup --store "$work/store" --key "$work/key" --id 1 --device bench "${tree[@]}" >/dev/null
  cp -a "$work/empty-repo" "$work/repo"
  restic backup -q --repo "$work/repo" "${tree[@]}" >/dev/null
  pair "full restore of the real tree: ours (A) beside restic (B)" \
    "d=\$(mktemp -d -p $work/runs); exec $tool restore --store $work/store --key $work/key --id 1 --dest \$d >/dev/null" \
    "d=\$(mktemp -d -p $work/runs); exec restic restore -q latest --repo $work/repo --target \$d >/dev/null"
fi

# busy_disk_start: a writer that keeps the disk busy (a bounded file rewritten and synced in a
# loop) until busy_disk_stop.
busy_disk_start() {
  sh -c "while :; do dd if=/dev/zero of=$work/busy bs=1M count=256 conv=fsync status=none; done" &
  busy_pid=$!
}
busy_disk_stop() {
  [ -n "$busy_pid" ] || return 0
  local writer
  writer="$(pgrep -P "$busy_pid" || true)"  # the loop first, so that no new writer starts
  kill "$busy_pid"
  wait "$busy_pid" 2>/dev/null || true
  [ -z "$writer" ] || kill $writer 2>/dev/null || true
  busy_pid=""
  rm -f "$work/busy"
}

trees="${TREE:-300000}"
if [ "$trees" -gt 0 ]; then
  small_dir="${TREE_DIR:-/var/tmp/tarn-bench/small$((trees / 1000))k}"
  "$(dirname "$0")/make_small_tree.sh" "$build" "$small_dir" "$trees"
  echo
  echo "small-files tree: $small_dir, $trees files, $(du -sh --exclude=complete "$small_dir" | cut -f1)"
  [ "${BUSY_DISK:-0}" = 0 ] || { echo "with a disk-heavy writer beside every run"; busy_disk_start; }
  pair "first backup of the small-files tree: ours (A) beside restic (B)" \
    "$(ours_backup "$small_dir")" "$(restic_backup "$small_dir")"
  "$tool" backup --store "$work/small-store" --key "$work/key" --id 1 --device bench "$small_dir" >/dev/null
  cp -a "$work/empty-repo" "$work/small-repo"
  restic backup -q --repo "$work/small-repo" "$small_dir" >/dev/null
  echo
  echo "stores on disk after one backup: ours $(du -sh "$work/small-store" | cut -f1), restic $(du -sh "$work/small-repo" | cut -f1)"
  pair "unchanged backup of the small-files tree: ours (A) beside restic (B)" \
    "exec $tool backup --store $work/small-store --key $work/key --id 1 --device bench $small_dir >/dev/null" \
    "exec restic backup -q --repo $work/small-repo $small_dir >/dev/null"
  keep_runs=1
  pair "full restore of the small-files tree: ours (A) beside restic (B)" \
    "d=\$(mktemp -d -p $work/runs); exec $tool restore --store $work/small-store --key $work/key --id 1 --dest \$d >/dev/null" \
    "d=\$(mktemp -d -p $work/runs); exec restic restore -q latest --repo $work/small-repo --target \$d >/dev/null"
  busy_disk_stop
  keep_runs=""
  rm -rf "$work/runs"/* "$work/small-store" "$work/small-repo"
fi

echo
echo "A/B below 1: ours takes less time than restic"
