#!/usr/bin/env bash
# tarnex-backup restores a tree of odd files from a folder store exactly: names at the length
# limit, backslashes and bytes that are not UTF-8 in names, odd permission bits and another
# account's files come back byte for byte below a destination and in place. A link planted in
# the destination is never followed, and a damaged snapshot record leaves the others listed.
source "$(dirname "$0")/lib.sh"
e2e_require_root
BK="$(e2e_bin tarnex-backup)"

data="$E2E_TMP/data"
mkdir -p "$data/docs/sub" "$data/closed" "$data/back"
long="$(printf 'n%.0s' $(seq 1 250))"
printf 'long\n' >"$data/$long"
printf 'one file\n' >"$data/back\\slash.txt"
printf 'a folder and a file\n' >"$data/back/slash.txt"
printf 'ff\n' >"$data/x"$'\xff'".bin"
printf 'fe\n' >"$data/x"$'\xfe'".bin"
printf 'secret\n' >"$data/private.txt"
printf '#!/bin/sh\n' >"$data/run.sh"
printf 'a\n' >"$data/docs/a.txt"
printf 'b\n' >"$data/docs/sub/b.txt"
printf 'inside\n' >"$data/closed/inside.txt"
chmod 600 "$data/private.txt"
chmod 755 "$data/run.sh"
chmod 750 "$data/docs"
chmod 500 "$data/closed"
chown 4321:4322 "$data/private.txt" "$data/docs"
touch -d '2021-02-03 04:05:06.123456789' "$data/x"$'\xff'".bin"

"$BK" key "$E2E_TMP/backup.key"
store=(--store "$E2E_TMP/store" --key "$E2E_TMP/backup.key" --id 5 --device odd)
"$BK" backup "${store[@]}" "$data" >"$E2E_TMP/backup.out" || e2e_fail "the backup failed"

# Every entry below a folder: its path, type and permission bits, and a file's time.
tree_of() {
  (cd "$1" && find . -mindepth 1 \( -type f -printf '%P\t%y\t%m\t%T@\n' \) -o \
    -printf '%P\t%y\t%m\n' | LC_ALL=C sort)
}
same_tree() {
  diff -r "$1" "$2" >&2 || e2e_fail "$3: the restored files differ"
  diff <(tree_of "$1") <(tree_of "$2") >&2 || e2e_fail "$3: names, modes or times differ"
}

"$BK" restore "${store[@]}" --dest "$E2E_TMP/dest" >"$E2E_TMP/restore.out" 2>&1 || {
  cat "$E2E_TMP/restore.out" >&2
  e2e_fail "the restore below a destination failed"
}
same_tree "$data" "$E2E_TMP/dest$data" "below a destination"
[ "$(stat -c %u "$E2E_TMP/dest$data/private.txt")" = 0 ] ||
  e2e_fail "below a destination a file belongs to another than whoever restores"

# A link in the destination where a folder of the snapshot goes: that folder's files fail
# with the reason, the others are restored, nothing lands where the link leads.
mkdir -p "$E2E_TMP/outside" "$E2E_TMP/linked$data"
ln -s "$E2E_TMP/outside" "$E2E_TMP/linked$data/docs"
if "$BK" restore "${store[@]}" --dest "$E2E_TMP/linked" >"$E2E_TMP/linked.out" 2>&1; then
  e2e_fail "a restore through a planted link reported success"
fi
grep -q "not restored $data/docs/a.txt: .*a symbolic link is in the way" "$E2E_TMP/linked.out" || {
  cat "$E2E_TMP/linked.out" >&2
  e2e_fail "the file behind the link is not named with the reason"
}
[ -z "$(ls -A "$E2E_TMP/outside")" ] || e2e_fail "the restore wrote through the link"
cmp "$data/private.txt" "$E2E_TMP/linked$data/private.txt" || e2e_fail "the other files are missing"

# In place, as the administrator: every file and folder gets its owner back.
mv "$data" "$E2E_TMP/kept"
"$BK" restore "${store[@]}" >"$E2E_TMP/in-place.out" 2>&1 || {
  cat "$E2E_TMP/in-place.out" >&2
  e2e_fail "the restore in place failed"
}
same_tree "$E2E_TMP/kept" "$data" "in place"
[ "$(stat -c %u:%g "$data/private.txt" "$data/docs" | sort -u)" = 4321:4322 ] ||
  e2e_fail "in place the files lost their owner"

# A damaged summary: the other snapshot is still listed, the damaged one named.
printf 'more\n' >>"$data/docs/a.txt"
"$BK" backup "${store[@]}" "$data" >/dev/null || e2e_fail "the second backup failed"
first="$(ls "$E2E_TMP/store"/*/snapshots/*.meta | LC_ALL=C sort | head -n 1)"
printf 'damaged' >"$first"
if "$BK" list "${store[@]}" >"$E2E_TMP/list.out" 2>"$E2E_TMP/list.err"; then
  e2e_fail "list kept quiet about a damaged snapshot"
fi
[ "$(wc -l <"$E2E_TMP/list.out")" -eq 1 ] || e2e_fail "list does not show the readable snapshot"
grep -q "cannot read snapshot $(basename "$first" .meta)" "$E2E_TMP/list.err" ||
  e2e_fail "list does not name the damaged snapshot"
# Paths are taken from the working folder, as in every tool; a name with a line feed is listed
# on one line, in a form that restore takes back.
rel="$E2E_TMP/rel"
odd="new"$'\n'"line.txt"
mkdir -p "$rel"
printf 'two\nlines\n' >"$rel/$odd"
relstore=(--store store --key backup.key --id 6 --device rel)
(cd "$E2E_TMP" && "$BK" backup "${relstore[@]}" rel >/dev/null) || e2e_fail "relative: the backup failed"
(cd "$E2E_TMP" && "$BK" restore "${relstore[@]}" --dest r) >"$E2E_TMP/rel.out" 2>&1 || {
  cat "$E2E_TMP/rel.out" >&2
  e2e_fail "relative: the restore into --dest r failed"
}
cmp "$rel/$odd" "$E2E_TMP/r$rel/$odd" || e2e_fail "relative: the restored file differs"
(cd "$E2E_TMP" && "$BK" files "${relstore[@]}") >"$E2E_TMP/files.out" || e2e_fail "relative: files failed"
[ "$(grep -c "line.txt" "$E2E_TMP/files.out")" = 1 ] && grep -qF "$rel/new\x0aline.txt" "$E2E_TMP/files.out" ||
  e2e_fail "files splits a name with a line feed: $(cat "$E2E_TMP/files.out")"
(cd "$E2E_TMP" && "$BK" restore "${relstore[@]}" --dest r2 "$rel/new\x0aline.txt") >/dev/null 2>&1 ||
  e2e_fail "restore does not take the name as files lists it"
cmp "$rel/$odd" "$E2E_TMP/r2/$odd" || e2e_fail "the listed name restores another file"
e2e_log "ok: odd trees restored exactly, links in the destination not followed"
