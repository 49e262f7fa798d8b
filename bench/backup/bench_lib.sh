# Shared by the backup benchmarks beside restic: the programs of a build, and our store service
# on loopback. Usage: source bench_lib.sh; backup_programs BUILD_DIR; ...; serve_store ROOT LOG

# backup_programs BUILD_DIR: the benchmark's data maker in bench and tarnex-backup in tool; an
# exit that names what to build when either is missing.
backup_programs() {
  bench="$1/bench/backup/tarn_backup_bench"
  tool="$1/tools/backup/tarnex-backup"
  local p
  for p in "$bench" "$tool"; do
    [ -x "$p" ] || { echo "build $(basename "$p") first (ninja -C $1 $(basename "$p"))" >&2; exit 1; }
  done
}

# serve_store ROOT LOG: starts tool's store service for device 1 ("bench") with its files below
# ROOT, on a free port of 127.0.0.1 that it names in LOG; its pid in serve_pid, its port in port.
serve_store() {
  "$tool" serve --root "$1" --listen 127.0.0.1:0 --allow 127.0.0.1=1:bench 2>"$2" &
  serve_pid=$!
  port=""
  local i
  for ((i = 0; i < 100; i++)); do
    port="$(sed -n 's/.*listening on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$2")"
    [ -z "$port" ] || break
    sleep 0.1
  done
  [ -n "$port" ] || { cat "$2" >&2; exit 1; }
}
