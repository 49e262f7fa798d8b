#!/usr/bin/env bash
# The state folder as the service finds it, against the real daemon and command line as root:
# a folder that another account owns or may change is refused at start with a text that says
# what is wrong, and so is one reached through another account's link or inside another
# account's folder, and nothing that another account planted there (a link under the temporary
# name, to a root-only file) is read or written through; a folder that others may only read
# becomes the service's own (0700) and is used.
source "$(dirname "$0")/lib.sh"
e2e_require_root
e2e_require curl
e2e_require setpriv

TARNEX="$(e2e_bin tarnex)"
e2e_ns NS state
chmod 755 "$E2E_TMP"
victim="$E2E_TMP/root-only"
printf 'root only\n' >"$victim"
chmod 600 "$victim"
as_other() { setpriv --reuid nobody --regid nogroup --clear-groups -- "$@"; }

# folder MODE OWNER: a fresh state folder with that mode and owner, where the other account
# (nobody) planted a link under the state file's temporary name when it could.
folder() {
  local dir
  dir="$(mktemp -d "$E2E_TMP/state.XXXXXX")"
  chmod 777 "$dir"
  as_other ln -s "$victim" "$dir/state.json.tmp" 2>/dev/null || true
  chown "$2" "$dir"
  chmod "$1" "$dir"
  printf '%s\n' "$dir"
}

# ---- Refused: the daemon and the foreground "up" both end at once with the reason.
while read -r mode owner why; do
  for command in "daemon --tarn-id=false" up; do
    dir="$(folder "$mode" "$owner")"
    code=0
    # shellcheck disable=SC2086
    ip netns exec "$NS" timeout 20 "$TARNEX" $command --state-dir "$dir" --userspace \
      --local-api 127.0.0.1:47140 >"$E2E_TMP/out.log" 2>&1 || code=$?
    [ "$code" = 1 ] && grep -qF "state folder: " "$E2E_TMP/out.log" && grep -qF "$why" "$E2E_TMP/out.log" ||
      e2e_fail "$command in a $mode folder of $owner: $code $(cat "$E2E_TMP/out.log")"
    [ "$(cat "$victim")" = "root only" ] && [ "$(stat -c %a "$victim")" = 600 ] ||
      e2e_fail "$command in a $mode folder of $owner changed the root-only file"
    [ -z "$(find "$dir" -mindepth 1 ! -name state.json.tmp)" ] ||
      e2e_fail "$command in a $mode folder of $owner wrote $(ls -A "$dir")"
  done
done <<'EOF'
777 root other accounts may change
1777 root other accounts may change
770 root other accounts may change
700 nobody belongs to another account
EOF
e2e_log "ok: state folders others may change are refused"

# ---- Refused: the way to the folder. NAME | STATE FOLDER | REASON. The other account's
# link leads to a folder of root's, which must keep its mode and get no state.
roots="$E2E_TMP/roots"
mkdir -m 755 "$roots"
theirs="$(mktemp -d "$E2E_TMP/theirs.XXXXXX")"
chmod 755 "$theirs"
chown nobody "$theirs"
mkdir -m 700 "$theirs/state"
mkdir -m 1777 "$E2E_TMP/open"
as_other ln -s "$roots" "$E2E_TMP/open/their-link"
while IFS='|' read -r what dir why; do
  for command in "daemon --tarn-id=false" up; do
    code=0
    # shellcheck disable=SC2086
    ip netns exec "$NS" timeout 20 "$TARNEX" $command --state-dir "$dir" --userspace \
      --local-api 127.0.0.1:47140 >"$E2E_TMP/out.log" 2>&1 || code=$?
    [ "$code" = 1 ] && grep -qF "state folder: " "$E2E_TMP/out.log" && grep -qF "$why" "$E2E_TMP/out.log" ||
      e2e_fail "$command $what: $code $(cat "$E2E_TMP/out.log")"
    [ "$(stat -c %a "$roots")" = 755 ] && [ -z "$(ls -A "$roots")" ] ||
      e2e_fail "$command $what changed root's folder: $(stat -c %a "$roots") $(ls -A "$roots")"
    [ -z "$(ls -A "$theirs/state")" ] || e2e_fail "$command $what wrote $(ls -A "$theirs/state")"
  done
done <<EOF
through another account's link|$E2E_TMP/open/their-link|is a link that another account
below another account's link|$E2E_TMP/open/their-link/state|is a link that another account
inside another account's folder|$theirs/state|belongs to another account
EOF
e2e_log "ok: a way to the state folder that another account controls is refused"

# ---- Used: a folder others may only read becomes the service's own, and the daemon runs in
# it (the link planted there while it was open is replaced when the state is saved, never
# followed); so does a folder that is not there yet.
logged_in="$(folder 755 root)"
printf '{"server_url": "http://127.0.0.1:9", "device_name": "pc", "private_key": "%s",
  "node_token": "t", "node_id": 5, "node_ip": "100.64.0.5", "network_id": 1,
  "network_name": "home", "network_cidr": "100.64.0.0/10"}' \
  "$(head -c 32 /dev/urandom | base64)" >"$logged_in/state.json"
chmod 600 "$logged_in/state.json"
for dir in "$logged_in" "$E2E_TMP/new/state"; do
  e2e_run "$NS" daemon "$TARNEX" daemon --tarn-id=false --userspace --state-dir "$dir" \
    --local-api 127.0.0.1:47140
  pid="$E2E_LAST_PID"
  e2e_wait_tcp "$NS" 127.0.0.1 47140 20
  [ "$(stat -c '%a %U' "$dir")" = "700 root" ] || e2e_fail "$dir is $(stat -c '%a %U' "$dir")"
  if [ "$dir" = "$logged_in" ]; then
    code="$(ip netns exec "$NS" curl -sS --max-time 10 -o "$E2E_TMP/remote.out" -w '%{http_code}' \
      -X POST -H 'Content-Type: application/json' -d '{"enabled": true}' http://127.0.0.1:47140/remote)"
    [ "$code" = 200 ] || { e2e_show_logs; e2e_fail "POST /remote answered $code: $(cat "$E2E_TMP/remote.out")"; }
    grep -q '"remote_on": true' "$dir/state.json" || e2e_fail "the state was not saved: $(cat "$dir/state.json")"
    [ ! -e "$dir/state.json.tmp" ] && [ ! -L "$dir/state.json.tmp" ] || e2e_fail "the planted link is still there"
  fi
  ip netns exec "$NS" curl -sS --max-time 5 -X POST -H 'Content-Type: application/json' \
    http://127.0.0.1:47140/stop >/dev/null || e2e_fail "the daemon in $dir did not answer"
  wait "$pid" || e2e_fail "the daemon in $dir ended with $?"
  [ "$(cat "$victim")" = "root only" ] && [ "$(stat -c %a "$victim")" = 600 ] ||
    e2e_fail "the daemon in $dir changed the root-only file"
done
e2e_log "ok: a readable state folder becomes the service's own"
