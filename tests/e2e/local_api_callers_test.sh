#!/usr/bin/env bash
# The local API as three accounts of one PC find it: the administrator (root), the user signed
# in at the PC's screen, and another account, each a real account whose programs call a real
# daemon (run as root, logged in to our control server). Every route is tried by each of them:
# the other account may only look, without the PIN, and is refused everything else with a clear
# text, while root and the screen's user get the same answers. Then what another account could
# once do is tried again: backing up a root-only folder into a folder of its own and restoring
# it, switching remote desktop on, reading the PIN and registering a screen agent of its own.
# And the backups the screen's user sets up read only what that user may read, the copies and
# the restored files are that user's, and a restore goes only where that user may write.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/mesh_lib.sh"
source "$(dirname "$0")/accounts_lib.sh"
e2e_require jq

mesh_world
# The accounts: the user at the screen (named by the display settings) and another one.
accounts_make
mesh_node a

# api WHO METHOD PATH [BODY]: one request to A's local API as root, screen or other; the
# answer's status code is in CODE and its body in BODY.
api() {
  local who="$1" as=()
  case "$who" in
    screen) as=(setpriv --reuid "$SCREEN_USER" --regid "$SCREEN_USER" --init-groups --) ;;
    other) as=(setpriv --reuid "$OTHER_USER" --regid "$OTHER_USER" --init-groups --) ;;
  esac
  local out
  # (The logo's bytes are no text: what the shell could not hold is dropped.)
  out="$(ip netns exec "$MESH_A" "${as[@]}" curl -sS --max-time 30 -w '\n%{http_code}' \
    -X "$2" -H 'Content-Type: application/json' -H 'Origin: http://127.0.0.1:41821' \
    ${4:+--data-binary "$4"} "http://127.0.0.1:41821$3" | tr -d '\000')" || out=$'\n000'
  CODE="${out##*$'\n'}"
  BODY="${out%$'\n'*}"
}
refusal="only an administrator or the user signed in at this PC can do this"
# refused WHO METHOD PATH [BODY]: the call is refused with 403 and the clear text.
refused() {
  api "$@"
  [ "$CODE" = 403 ] && [ "$(jq -r .error <<<"$BODY")" = "$refusal" ] ||
    { e2e_show_logs; e2e_fail "$1: $2 $3 answered $CODE: $BODY"; }
}
# same METHOD PATH [BODY]: root and then the screen's user get the same answer, not a refusal.
same() {
  api root "$@"
  local want="$CODE"
  [ "$want" != 403 ] && [ "$want" != 000 ] ||
    { e2e_show_logs; e2e_fail "root: $1 $2 answered $want: $BODY"; }
  answered screen "$want" "$@"
}
# answered WHO CODE METHOD PATH [BODY]: the call is answered with that code.
answered() {
  local who="$1" want="$2"
  shift 2
  api "$who" "$@"
  [ "$CODE" = "$want" ] ||
    { e2e_show_logs; e2e_fail "$who: $1 $2 answered $CODE, not $want: $BODY"; }
}

# wait_backup FILTER: polls A's backup view (in BODY) until the jq FILTER holds, 30 s at most.
wait_backup() {
  local i
  for ((i = 0; i < 150; i++)); do
    api root GET /backup
    [ "$(jq -r "$1" <<<"$BODY")" = true ] && return 0
    sleep 0.2
  done
  e2e_show_logs
  e2e_fail "the backup view never showed $1: $BODY"
}
# only_screen_users FOLDER: fails unless everything in the folder is the screen's user's.
only_screen_users() {
  local others
  others="$(find "$1" ! -user "$SCREEN_USER")"
  [ -z "$others" ] || e2e_fail "in $1, not the screen's user's: $others"
}

# ---- The folders: data with a file only root may read, a folder only root may enter, and the
# screen's user's own folder.
chmod 755 "$E2E_TMP"
pc="$E2E_TMP/pc"
mkdir -m 755 "$pc" "$pc/data"
echo "anyone may read this" >"$pc/data/public.txt"
chmod 644 "$pc/data/public.txt"
secret="root-only-$RANDOM$RANDOM"
echo "$secret" >"$pc/data/secret.txt"
chmod 600 "$pc/data/secret.txt"
mkdir -m 700 "$pc/closed"
mkdir -m 700 "$pc/screen-home" "$pc/other-home"
chown "$SCREEN_USER:" "$pc/screen-home"
chown "$OTHER_USER:" "$pc/other-home"

# ---- Every route, as the other account: the views answer, all else is refused.
api root GET /status
before="$(jq -c '{name: .node.name, remote: .remote.enabled, logged_in}' <<<"$BODY")"
for view in /status /backup /update /antivirus /debug/stacks / /logo-white.png /vault/vault.js; do
  answered other 200 GET "$view"
done
api root GET /exits
want_exits="$CODE"
answered other "$want_exits" GET /exits
for route in /backup/sources /backup/snapshots "/backup/browse?snapshot=1-abcd" /remote/view; do
  refused other GET "$route"
done
token=00112233445566778899aabbccddeeff
while read -r path body; do
  refused other POST "$path" "$body"
done <<EOF
/login {"email":"$MESH_ACCOUNT","password":"$MESH_PASSWORD"}
/logout
/up
/down
/exit {"id":0}
/via {"id":0}
/share {"enabled":true}
/services/add {"name":"web","port":8080}
/services/remove {"port":8080}
/fileshare {"enabled":true}
/remote {"enabled":true}
/remote/pin
/remote/unattended {"device":"pc-b","enabled":true}
/remote/agent {"port":5000,"token":"$token"}
/remote/connect {"tarn_id":"123456789","pin":"123456"}
/rename {"name":"taken-over"}
/update/check
/update/install
/update/auto {"auto":true}
/backup/settings {"enabled":true,"local":"$pc/other-home/copies","folders":["$pc/data"]}
/backup/store {"enabled":true,"path":"$pc/other-home/store"}
/backup/run
/backup/cancel
/backup/restore {"snapshot":"1-abcd","dest":"$pc/other-home/restored"}
/backup/alert/ack
/antivirus/check
/antivirus/run {"action":"quick"}
/antivirus/auto {"auto":false}
/stop
EOF
# Nothing of it happened: the service runs on as it was.
answered root 200 GET /status
[ "$(jq -c '{name: .node.name, remote: .remote.enabled, logged_in}' <<<"$BODY")" = "$before" ] &&
  [ "$before" = '{"name":"pc-a","remote":false,"logged_in":true}' ] ||
  e2e_fail "the refused calls changed the service: $before, then $BODY"
api root GET /backup
[ "$(jq -r .enabled <<<"$BODY")" = false ] && [ "$(jq -r .store.enabled <<<"$BODY")" = false ] ||
  e2e_fail "the refused calls changed the backups: $BODY"
[ -z "$(ls -A "$pc/other-home")" ] ||
  e2e_fail "the other account got files: $(ls -A "$pc/other-home")"
e2e_log "ok: the other account may only look"

# ---- Root and the screen's user: the same answers, one action after the other.
while read -r method path body; do
  same "$method" "$path" "$body"
done <<EOF
GET /status
GET /backup
GET /exits
GET /debug/stacks
GET /backup/sources
GET /backup/snapshots
POST /remote {"enabled":true}
POST /remote/pin
POST /remote/unattended {"device":"nowhere","enabled":true}
POST /remote/agent {"port":5000,"token":"$token"}
POST /remote/agent {"port":5000,"token":"0011"}
POST /rename {"name":"pc-a"}
POST /share {"enabled":false}
POST /update/auto {"auto":false}
POST /antivirus/auto {"auto":true}
POST /backup/cancel
POST /backup/run
POST /backup/alert/ack
EOF
answered screen 200 POST /remote '{"enabled":true}'
answered screen 400 POST /remote/agent "{\"port\":5000,\"token\":\"0011\"}"
e2e_log "ok: root and the screen's user may do everything"

# ---- Remote desktop is on now: its PIN is shown to those who may act, never to the other.
for who in root screen; do
  api "$who" GET /status
  [[ "$(jq -r '.remote.pin // ""' <<<"$BODY")" =~ ^[0-9]{6}$ ]] ||
    e2e_fail "$who sees no PIN: $BODY"
done
api other GET /status
[ "$(jq -r '.remote.enabled' <<<"$BODY")" = true ] || e2e_fail "remote desktop is not on: $BODY"
[ "$(jq -r '.remote | has("pin")' <<<"$BODY")" = false ] ||
  e2e_fail "the other account sees the PIN"
! grep -qE '"pin"' <<<"$BODY" || e2e_fail "a PIN is in the other account's status: $BODY"
refused other POST /remote/pin
refused other POST /remote/agent "{\"port\":5001,\"token\":\"$token\"}"
# The command line of the other account says so in words.
tarnex="$(e2e_bin tarnex)"
if out="$(ip netns exec "$MESH_A" setpriv --reuid "$OTHER_USER" --regid "$OTHER_USER" \
  --init-groups -- "$tarnex" remote pin 2>&1)"; then
  e2e_fail "the other account's 'tarnex remote pin' printed: $out"
fi
grep -qF "can see the PIN" <<<"$out" || e2e_fail "tarnex remote pin said: $out"
if out="$(ip netns exec "$MESH_A" setpriv --reuid "$OTHER_USER" --regid "$OTHER_USER" \
  --init-groups -- "$tarnex" remote off 2>&1)"; then
  e2e_fail "the other account switched remote desktop off: $out"
fi
grep -qF "$refusal" <<<"$out" || e2e_fail "tarnex remote off said: $out"
e2e_log "ok: the PIN and the screen agent are out of the other account's reach"

# ---- The screen's user's backups: a root-only place is refused; in the user's own folder the
# run reads only what the user may read, and the copies are the user's.
answered screen 400 POST /backup/settings \
  "{\"enabled\":true,\"local\":\"$pc/closed/copies\",\"folders\":[\"$pc/data\"]}"
grep -qF "Permission denied" <<<"$BODY" || e2e_fail "a root-only backup folder: $BODY"
answered screen 200 POST /backup/settings \
  "{\"enabled\":true,\"local\":\"$pc/screen-home/copies\",\"folders\":[\"$pc/data\"]}"
wait_backup '.last != null and .running == null'
last="$(jq -c .last <<<"$BODY")"
[ "$(jq -r .ok <<<"$last")" = true ] || e2e_fail "the screen's user's backup failed: $last"
[ "$(jq -r .files <<<"$last")" = 1 ] || e2e_fail "the backup took $(jq -r .files <<<"$last") files"
[ "$(jq -r '.skips[0].path' <<<"$last")" = "$pc/data/secret.txt" ] ||
  e2e_fail "the root-only file was not left out: $last"
snapshot="$(jq -r .snapshot <<<"$last")"
only_screen_users "$pc/screen-home/copies"
if grep -rqaF "$secret" "$pc/screen-home"; then e2e_fail "the secret reached the user's folder"; fi
state="$(jq -c .backup.chosen_by "$E2E_TMP/state-a/state.json")"
[ "$(jq -r .name <<<"$state")" = "$SCREEN_USER" ] || e2e_fail "the settings name $state"

# A restore into a folder only root may write is refused; into the user's own folder the files
# are the user's, and the secret is not among them. The other account restores nothing.
refused other POST /backup/restore "{\"snapshot\":\"$snapshot\",\"dest\":\"$pc/other-home/r\"}"
answered screen 400 POST /backup/restore "{\"snapshot\":\"$snapshot\",\"dest\":\"$pc/closed/r\"}"
grep -qF "Permission denied" <<<"$BODY" || e2e_fail "a restore into a root-only folder: $BODY"
answered screen 200 POST /backup/restore \
  "{\"snapshot\":\"$snapshot\",\"dest\":\"$pc/screen-home/r\"}"
wait_backup '.restore != null and (.restore.running | not)'
[ "$(jq -r '.restore.error // ""' <<<"$BODY")" = "" ] || e2e_fail "the restore failed: $BODY"
restored="$(find "$pc/screen-home/r" -type f -name public.txt)"
[ -n "$restored" ] || e2e_fail "nothing was restored: $(find "$pc/screen-home/r")"
cmp "$restored" "$pc/data/public.txt" || e2e_fail "the restored file differs"
only_screen_users "$pc/screen-home/r"
[ -z "$(find "$pc/screen-home/r" -name secret.txt)" ] || e2e_fail "the root-only file was restored"
[ -z "$(ls -A "$pc/closed")" ] || e2e_fail "something landed in the root-only folder"
e2e_log "ok: the screen's user backs up and restores only what that user may"

# ---- The administrator's backup of a root-only place, and of an open folder inside the
# root-only one, restored by the screen's user into the user's own folder: nothing the user
# could not read there comes back, each file is named as not restored, browsing shows the user
# none of it, and the user's view names no path inside that place.
mkdir -m 700 "$pc/closed/place"
echo "$secret" >"$pc/closed/place/secret.txt"
chmod 600 "$pc/closed/place/secret.txt"
echo "readable, in a folder closed to the user" >"$pc/closed/place/open.txt"
chmod 644 "$pc/closed/place/open.txt"
mkdir -m 755 "$pc/closed/open"
behind="behind-a-closed-folder-$RANDOM$RANDOM"
echo "$behind" >"$pc/closed/open/notes.txt"
chmod 644 "$pc/closed/open/notes.txt"
answered root 200 POST /backup/settings \
  "{\"enabled\":true,\"local\":\"$pc/closed/copies\",\"folders\":[\"$pc/closed/place\",\"$pc/closed/open\"]}"
answered root 200 POST /backup/run
wait_backup ".last != null and .running == null and .last.snapshot != \"$snapshot\""
[ "$(jq -r .last.ok <<<"$BODY")" = true ] || e2e_fail "root's backup failed: $BODY"
root_snapshot="$(jq -r .last.snapshot <<<"$BODY")"
for dir in "" "$pc/closed/open"; do
  answered root 200 GET "/backup/browse?snapshot=$root_snapshot&dir=$dir"
  [ "$(jq '.entries | length' <<<"$BODY")" -gt 0 ] || e2e_fail "root browses nothing in '$dir': $BODY"
  answered screen 200 GET "/backup/browse?snapshot=$root_snapshot&dir=$dir"
  [ "$(jq -c .entries <<<"$BODY")" = "[]" ] || e2e_fail "the user browses root's files: $BODY"
done
answered screen 200 POST /backup/restore \
  "{\"snapshot\":\"$root_snapshot\",\"dest\":\"$pc/screen-home/r2\"}"
wait_backup '.restore != null and (.restore.running | not)'
[ "$(jq -r '.restore.result.files' <<<"$BODY")" = 0 ] || e2e_fail "the user got root's files: $BODY"
[ "$(jq -r '[.restore.result.errors[].reason | select(startswith("not restored for this account"))] | length' <<<"$BODY")" = 3 ] ||
  e2e_fail "root's files are not named as refused: $BODY"
if grep -rqaF "$secret" "$pc/screen-home"; then e2e_fail "the secret reached the user's folder"; fi
if grep -rqaF "$behind" "$pc/screen-home"; then e2e_fail "a file behind a root-only folder reached the user"; fi
api screen GET /backup
! grep -qF "$pc/closed/place/" <<<"$BODY" || e2e_fail "the user's view names a path inside a root-only place: $BODY"
e2e_log "ok: the screen's user restores nothing of root's that the user could not read"
