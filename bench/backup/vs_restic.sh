#!/usr/bin/env bash
# Our backup against Debian's restic on the same generated data set (three quarters random
# bytes, one quarter text, files of 4 KiB to 32 MiB in a few folders), in the same run:
#   - first backup into an empty local store, on one core and on all cores;
#   - an unchanged second run;
#   - a full restore of the snapshot into an empty folder;
# and then, on SMALL small files of 1 to 16 KiB (default 20000; 0 leaves it out), a first
# backup into a local store and one over the store protocol (our store service on loopback),
# each beside restic's first backup into its local repository;
# each with its wall time and peak resident memory, and the ratios. Every figure is the best of
# RUNS runs (default 2), since shared machines are noisy.
# Usage: [SMALL=N] vs_restic.sh BUILD_DIR [MiB...]   (default sizes: 512 2048)
set -euo pipefail
source "$(dirname "$0")/bench_lib.sh"
build="${1:?usage: vs_restic.sh BUILD_DIR [MiB...]}"
shift
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(512 2048)
runs="${RUNS:-2}"
backup_programs "$build"
need=()
command -v restic >/dev/null || need+=(restic)
[ -x /usr/bin/time ] || need+=(time)
if [ ${#need[@]} -gt 0 ]; then
  echo "installing ${need[*]} from Debian for the comparison" >&2
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
fi
cores="$(nproc)"
work="$(mktemp -d)"
data=""
serve_pid=""
trap '[ -z "$serve_pid" ] || kill "$serve_pid"; rm -rf "$work" ${data:+"$data"}' EXIT
export RESTIC_PASSWORD=bench RESTIC_CACHE_DIR="$work/restic-cache"
"$tool" key "$work/key"

# best RESET CMD...: runs RESET (untimed) then CMD, RUNS times; prints the best wall seconds
# and the peak resident KiB of that run.
best() {
  local reset="$1" i s kib best_s="" best_kib=""
  shift
  for ((i = 0; i < runs; i++)); do
    eval "$reset"
    sync
    /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/err" || {
      cat "$work/err" >&2
      exit 1
    }
    read -r s kib <"$work/time"
    if [ -z "$best_s" ] || awk -v a="$s" -v b="$best_s" 'BEGIN { exit !(a < b) }'; then
      best_s="$s" best_kib="$kib"
    fi
  done
  echo "$best_s $best_kib"
}

one_core=(taskset -c 0)

# row NAME OURS RESTIC: one line of a table, each figure "seconds KiB".
row() {
  read -r os_ ok_ <<<"$2"
  read -r rs_ rk_ <<<"$3"
  awk -v name="$1" -v os="$os_" -v ok="$ok_" -v rs="$rs_" -v rk="$rk_" 'BEGIN {
    o = os > 0 ? os : 0.01; r = rs > 0 ? rs : 0.01
    printf "%-26s %6.2fs %5.0f MiB peak %6.2fs %5.0f MiB peak %7.2fx %8.2f\n",
      name, os, ok / 1024, rs, rk / 1024, r / o, ok / rk
  }'
}

for mib in "${sizes[@]}"; do
  data="$("$bench" --data-set "$mib")"
  rs="rm -rf '$work/repo'; restic init --repo '$work/repo' >/dev/null"
  os="rm -rf '$work/store'"
  declare -A r=()
  r[ours_one]="$(best "$os" "${one_core[@]}" "$tool" backup --store "$work/store" --key "$work/key" --device bench "$data")"
  r[restic_one]="$(best "$rs" env GOMAXPROCS=1 "${one_core[@]}" restic backup --repo "$work/repo" "$data")"
  r[ours_all]="$(best "$os" "$tool" backup --store "$work/store" --key "$work/key" --device bench "$data")"
  r[restic_all]="$(best "$rs" restic backup --repo "$work/repo" "$data")"
  # Both stores now hold one snapshot of the data: the next runs find nothing changed.
  r[ours_again]="$(best : "$tool" backup --store "$work/store" --key "$work/key" --device bench "$data")"
  r[restic_again]="$(best : restic backup --repo "$work/repo" "$data")"
  r[ours_restore]="$(best "rm -rf '$work/out'" "$tool" restore --store "$work/store" --key "$work/key" --dest "$work/out")"
  r[restic_restore]="$(best "rm -rf '$work/out'" restic restore latest --repo "$work/repo" --target "$work/out")"
  rm -rf "$work/out" "$work/store" "$work/repo" "$data"
  data=""

  printf '\ndata set: %d MiB (%d MiB random, %d MiB text), %d cores, best of %d\n' \
    "$mib" $((mib * 3 / 4)) $((mib / 4)) "$cores" "$runs"
  printf '%-26s %22s %22s %8s %8s\n' "" "ours" "restic" "speed" "memory"
  for k in one:"first backup, one core" all:"first backup, all cores" \
           again:"unchanged second run" restore:"full restore"; do
    row "${k#*:}" "${r[ours_${k%%:*}]}" "${r[restic_${k%%:*}]}"
  done
done

small="${SMALL:-20000}"
if [ "$small" -gt 0 ]; then
  data="$("$bench" --small-files "$small")"
  serve_store "$work/served" "$work/serve.log"
  rs="rm -rf '$work/repo'; restic init --repo '$work/repo' >/dev/null"
  declare -A r=()
  r[ours_local]="$(best "rm -rf '$work/store'" "$tool" backup --store "$work/store" --key "$work/key" --device bench "$data")"
  r[ours_protocol]="$(best "rm -rf '$work/served/'*" "$tool" backup --store "http://127.0.0.1:$port" --id 1 --key "$work/key" --device bench "$data")"
  r[restic]="$(best "$rs" restic backup --repo "$work/repo" "$data")"
  kill "$serve_pid"
  serve_pid=""
  rm -rf "$work/store" "$work/served" "$work/repo" "$data"
  data=""

  printf '\ndata set: %d small files of 1 to 16 KiB, %d cores, best of %d\n' "$small" "$cores" "$runs"
  printf '%-26s %22s %22s %8s %8s\n' "" "ours" "restic, local" "speed" "memory"
  row "first backup, local" "${r[ours_local]}" "${r[restic]}"
  row "first backup, protocol" "${r[ours_protocol]}" "${r[restic]}"
fi
echo
echo "speed: restic's time over ours (above 1: ours is faster); memory: our peak over restic's"
