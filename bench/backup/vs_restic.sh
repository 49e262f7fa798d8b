#!/usr/bin/env bash
# One core backing up the same generated data set (half text, half random) twice: into our
# folder store, and with Debian's restic into a local repository. Prints throughput and peak
# resident memory of both, and the ratios. Usage: vs_restic.sh BUILD_DIR [MiB, default 512]
set -euo pipefail
build="${1:?usage: vs_restic.sh BUILD_DIR [MiB]}"
mib="${2:-512}"
bench="$build/bench/backup/tarn_backup_bench"
[ -x "$bench" ] || { echo "build tarn_backup_bench first (ninja -C $build tarn_backup_bench)" >&2; exit 1; }
if ! command -v restic >/dev/null; then
  echo "installing Debian's restic for the comparison" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends restic >/dev/null
fi
command -v /usr/bin/time >/dev/null || apt-get install -y -qq --no-install-recommends time >/dev/null

data="$("$bench" --data-set "$mib")"
work="$(mktemp -d)"
trap 'rm -rf "$work" "$data"' EXIT
sync

# Wall seconds and peak resident KiB of a command pinned to core 0.
measure() {
  /usr/bin/time -f '%e %M' -o "$work/time" taskset -c 0 "$@" >/dev/null
  cat "$work/time"
}

read -r ours_s ours_kib < <(measure "$bench" --back-up "$data" "$work/store")
export RESTIC_PASSWORD=bench GOMAXPROCS=1
restic init --repo "$work/repo" >/dev/null
read -r restic_s restic_kib < <(measure restic backup --repo "$work/repo" "$data")

awk -v mib="$mib" -v os="$ours_s" -v ok="$ours_kib" -v rs="$restic_s" -v rk="$restic_kib" 'BEGIN {
  printf "data set: %d MiB, one core\n", mib
  printf "ours:   %7.1f MB/s  peak %6.1f MiB\n", mib * 1.048576 / os, ok / 1024
  printf "restic: %7.1f MB/s  peak %6.1f MiB\n", mib * 1.048576 / rs, rk / 1024
  printf "throughput ratio (ours/restic): %.2fx   memory ratio (ours/restic): %.2f\n", rs / os, ok / rk
}'
