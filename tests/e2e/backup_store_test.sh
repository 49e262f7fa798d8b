#!/usr/bin/env bash
# The backup store protocol between two nodes over a real WireGuard tunnel (our device on
# both): node B keeps other devices' backups on its tunnel address, node A backs a folder up
# into it twice (the second time only what changed), lists and restores it back, and B's
# folder holds nothing of A's files in the clear.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/wireguard_lib.sh"
umask 077
wg_setup ours
BK="$(e2e_bin tarnex-backup)"
wg_ping "$WG_A" 198.19.40.2

# B serves its store folder to device 17, which is A's tunnel address.
e2e_run "$WG_B" store "$BK" serve --root "$E2E_TMP/b-store" --listen 198.19.40.2:41822 \
  --allow 198.19.40.1=17:node-a
e2e_wait_tcp "$WG_A" 198.19.40.2 41822 10

data="$E2E_TMP/a-data"
mkdir -p "$data/deep/er/still" "$data/names"
head -c $((20 << 20)) /dev/urandom >"$data/large.bin"
: >"$data/empty"
marker="plain-text-that-must-not-leave-A-$RANDOM"
for i in $(seq 1 200); do echo "$marker line $i" ; done >"$data/deep/er/still/notes.txt"
echo "blanks" >"$data/names/with blanks.txt"
echo "accents" >"$data/names/ünïcödé.txt"
touch -d '2021-02-03 04:05:06.123456789' "$data/names/with blanks.txt"
"$BK" key "$E2E_TMP/backup.key"

store=(--store http://198.19.40.2:41822 --key "$E2E_TMP/backup.key" --id 17 --device node-a)
a() { ip netns exec "$WG_A" "$BK" "$@"; }
a backup "${store[@]}" "$data" >"$E2E_TMP/first.out" || {
  e2e_show_logs
  e2e_fail "the first backup into B's store failed"
}
echo "changed" >>"$data/names/with blanks.txt"
a backup "${store[@]}" "$data" >"$E2E_TMP/second.out" || e2e_fail "the second backup failed"
grep -q ", 15 B new," "$E2E_TMP/second.out" || {
  cat "$E2E_TMP/second.out" >&2
  e2e_fail "the second backup sent more than the changed file"
}
[ "$(a list "${store[@]}" | wc -l)" -eq 2 ] || e2e_fail "B does not list two snapshots of A"

a restore "${store[@]}" --dest "$E2E_TMP/restored" >"$E2E_TMP/restore.out" || {
  cat "$E2E_TMP/restore.out" >&2
  e2e_show_logs
  e2e_fail "the restore from B's store failed"
}
diff -r "$data" "$E2E_TMP/restored$data" || e2e_fail "the restored files differ from A's"
[ "$(stat -c %y "$data/names/ünïcödé.txt")" = "$(stat -c %y "$E2E_TMP/restored$data/names/ünïcödé.txt")" ] ||
  e2e_fail "the restored file's time differs"

[ -d "$E2E_TMP/b-store/node-a-17/chunks" ] || e2e_fail "B keeps no source folder for device 17"
if grep -rq "$marker" "$E2E_TMP/b-store"; then e2e_fail "B's store holds A's text in the clear"; fi
# Another address of the tunnel is no device of this network: it may not write into 17.
ip -n "$WG_A" addr add 198.19.40.9/24 dev "$WG_IF_A"
e2e_wait_for 10 ip netns exec "$WG_A" ping -c 1 -W 1 -I 198.19.40.9 198.19.40.2
code="$(ip netns exec "$WG_A" curl -s -o /dev/null -w '%{http_code}' --interface 198.19.40.9 \
  -X POST --data '[]' http://198.19.40.2:41822/b/17/missing || true)"
[ "$code" = 403 ] || e2e_fail "a stranger's write got $code, not 403"
e2e_log "ok: backup into B's store over the tunnel and restore back"
