#!/usr/bin/env bash
# The window program on a display of its own (Xvfb with a window manager and a D-Bus session,
# a proxy named in the shell that the loopback page must not use) against a real daemon in a
# namespace: started before the daemon, while another account's program holds the daemon's
# address, it says that NEXLOR Tarn is not running and asks that program nothing, and shows the
# local page once the daemon answers, a second start ends at once,
# without a display the page opens in the browser, the page's host functions answer (the test
# build tarnex-app-probe adds tarnex_app_probe.js to the page), full screen comes and goes, a
# password copy leaves the clipboard after its 30 s, a file is saved through the save dialog,
# and addresses of other origins never load in the window: links reach the user's browser (a
# recorder named xdg-open first on PATH), frames and everything else nothing at all; and when
# the service goes away under the loaded page and another account's program takes its
# address, neither the page's polling nor a password typed into its log-in panel reaches that
# program: the window drops the page and loads it again once the service is back.
source "$(dirname "$0")/lib.sh"
e2e_require_root
e2e_require Xvfb
e2e_require xdotool
e2e_require xclip
e2e_require dbus-run-session
e2e_require convert
e2e_require openbox
e2e_require setpriv

TARNEX="$(e2e_bin tarnex)"
APP="$(e2e_bin tarnex-app)"
PROBE="$(e2e_bin tarnex-app-probe)"
HERE="$(cd "$(dirname "$0")" && pwd)"
e2e_ns NS app
e2e_deadline 280

# Every command in the namespace is bounded, so that each wait ends with what it waited for.
in_ns() { timeout 20 ip netns exec "$NS" "$@"; }

# The user: a home with some standard folders, a runtime folder, and a browser that records.
export HOME="$E2E_TMP/home" XDG_RUNTIME_DIR="$E2E_TMP/run" XDG_CONFIG_HOME="$E2E_TMP/home/.config"
unset XDG_DATA_HOME OneDrive
mkdir -p "$HOME/Desktop" "$HOME/Music" "$HOME/Papers" "$XDG_CONFIG_HOME" "$E2E_TMP/bin" "$E2E_TMP/out"
printf 'XDG_DOCUMENTS_DIR="$HOME/Papers"\nXDG_MUSIC_DIR="$HOME/"\n' >"$XDG_CONFIG_HOME/user-dirs.dirs"
mkdir -m 700 "$XDG_RUNTIME_DIR"
cat >"$E2E_TMP/bin/xdg-open" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>"$E2E_TMP/browser.log"
EOF
chmod +x "$E2E_TMP/bin/xdg-open"
export PATH="$E2E_TMP/bin:$PATH" NO_AT_BRIDGE=1
# A proxy named in the user's shell, where nothing answers: the page on the loopback address
# does not go through it.
export http_proxy=http://127.0.0.1:9 all_proxy=socks5://127.0.0.1:9
unset no_proxy NO_PROXY
touch "$E2E_TMP/browser.log"

e2e_xvfb "$NS" 1280x800x24
e2e_wait_for 20 test -s "$E2E_TMP/display"
export DISPLAY=":$(cat "$E2E_TMP/display")"
# A window manager, as on a desktop: full screen is its work.
e2e_run "$NS" wm openbox --sm-disable
e2e_wait_for 20 in_ns xprop -root _NET_SUPPORTING_WM_CHECK

window_id() { in_ns xdotool search --onlyvisible --name "^$1\$" | head -n 1; }
has_window() { [ -n "$(window_id "$1")" ]; }
clipboard() { in_ns xclip -o -selection clipboard "$@"; }
probe_line() { grep -a "probe $1 " "$E2E_TMP/probe.log" | head -n 1 | sed "s/^.*probe $1 //"; }
expect_probe() {
  e2e_wait_for 30 grep -aq "probe $1 " "$E2E_TMP/probe.log"
  [ "$(probe_line "$1")" = "$2" ] || { e2e_show_logs; e2e_fail "$1: $(probe_line "$1"), not $2"; }
}

# --- the page in the window, and one window per user -------------------------------------
# While the service is down another account's program holds its address, with a page of its
# own (all in the log-in button's red): the window never asks it for anything.
chmod 755 "$E2E_TMP"
impostor_seen="$E2E_TMP/impostor.seen"
: >"$impostor_seen"
chmod 666 "$impostor_seen"
cp "$HERE/impostor_listener.py" "$E2E_TMP/"
e2e_run "$NS" impostor setpriv --reuid nobody --regid nogroup --clear-groups -- /usr/bin/python3 \
  "$E2E_TMP/impostor_listener.py" "$impostor_seen" 41821 text/html \
  '<html><body style="background:#a80400"><input type=password></body></html>'
impostor="$E2E_LAST_PID"
e2e_wait_tcp "$NS" 127.0.0.1 41821 20
e2e_run "$NS" app dbus-run-session -- "$APP" --local-api=127.0.0.1:41821
app_session="$E2E_LAST_PID"
e2e_wait_for 60 has_window "NEXLOR Tarn"
wid="$(window_id "NEXLOR Tarn")"
eval "$(in_ns xdotool getwindowgeometry --shell "$wid")"
[ "$WIDTH" -eq 960 ] && [ "$HEIGHT" -eq 640 ] || e2e_fail "window is ${WIDTH}x$HEIGHT, not 960x640"
# The share of the window's pixels in one colour (not black), in the screenshot shot.png:
# every other colour black, that one white.
share_of() {
  convert "$E2E_TMP/shot.png" -crop "${WIDTH}x$HEIGHT+$X+$Y" +repage -fill black +opaque "$1" \
    -fill white -opaque "$1" -format '%[fx:mean]' info:
}
shot() { in_ns import -window root "$E2E_TMP/shot.png" 2>/dev/null; }
# The page is drawn when the window is mostly its dark background with the red log-in button.
page_drawn() {
  shot || return 1
  awk -v d="$(share_of '#121212')" -v r="$(share_of '#a80400')" 'BEGIN { exit !(d > 0.3 && r > 0.0005) }'
}
# The window's own page while the service is down: the dark background with white text, and
# no red log-in button.
not_running_drawn() {
  shot || return 1
  awk -v d="$(share_of '#121212')" -v w="$(share_of '#ffffff')" -v r="$(share_of '#a80400')" \
    'BEGIN { exit !(d > 0.5 && w > 0.001 && r == 0) }'
}
# Started before the service, after its wait (about 15 s) the window says that NEXLOR Tarn is
# not running, and keeps saying so while the service is down, whatever holds its address.
e2e_wait_for 60 not_running_drawn
sleep 3
not_running_drawn || e2e_fail "the window's own page went away while the service was down"
[ ! -s "$impostor_seen" ] || e2e_fail "the window asked another account's program: $(cat "$impostor_seen")"
kill -TERM "$impostor"
wait "$impostor" || true
sleep 2
not_running_drawn || e2e_fail "the window's own page went away once nothing listened"
cp "$E2E_TMP/shot.png" "$TARN_BUILD_DIR/tarnex_app_not_running.png"
# The service starts: the page comes by itself.
start_daemon() {
  e2e_run "$NS" daemon "$TARNEX" daemon --tarn-id=false --state-dir "$E2E_TMP/state" --userspace
  daemon="$E2E_LAST_PID"
  e2e_wait_tcp "$NS" 127.0.0.1 41821 20
}
start_daemon
e2e_wait_for 60 page_drawn
cp "$E2E_TMP/shot.png" "$TARN_BUILD_DIR/tarnex_app_window.png"

in_ns timeout 20 "$APP" --local-api 127.0.0.1:41821 || e2e_fail "a second start did not end at once with 0"
[ "$(in_ns xdotool search --onlyvisible --name '^NEXLOR Tarn$' | wc -l)" -eq 1 ] ||
  e2e_fail "a second window opened"
app_pid="$(pgrep -P "$app_session" -x tarnex-app)"
kill -TERM "$app_pid"
e2e_wait_for 20 bash -c "! timeout 10 ip netns exec $NS xdotool search --onlyvisible --name '^NEXLOR Tarn\$'"

# Without a desktop to show a window on: the message (on standard error here) and the page
# in the browser.
in_ns env -u DISPLAY timeout 30 "$APP" 2>"$E2E_TMP/no-display.err" || e2e_fail "no display: not 0"
grep -q 'could not open its window' "$E2E_TMP/no-display.err" ||
  e2e_fail "no display: $(cat "$E2E_TMP/no-display.err")"
e2e_wait_for 10 grep -qx 'http://127.0.0.1:41821/' "$E2E_TMP/browser.log"

# --- the host functions, as the page calls them ------------------------------------------
export TARNEX_APP_PROBE="$HERE/tarnex_app_probe.js"
# Line-buffered, so that the page's console lines arrive as they are written.
e2e_run "$NS" probe dbus-run-session -- stdbuf -oL "$PROBE"
expect_probe functions '["openExternal","openWindowsSecurity","openRDP","pickFolder","homeFolders","setFullScreen","quitApp","copySecret","saveTextFile"]'
expect_probe home "{\"ok\":[{\"name\":\"Desktop\",\"path\":\"$HOME/Desktop\"},{\"name\":\"Documents\",\"path\":\"$HOME/Papers\"}]}"
expect_probe mismatch '{"err":"function arguments mismatch"}'
expect_probe type '{"err":"cannot read string as bool"}'
expect_probe rdp-name '{"ok":null}'
expect_probe rdp-no-client '{"ok":null}'

# The copy: on the clipboard with the hint that keeps it out of clipboard managers, and gone
# after 30 s (never earlier: it is still there 25 s after the test first saw it).
secret="$(printf 's3cret-\xc3\xa4-\xf0\x9f\x94\x91')"
holds_secret() { [ "$(clipboard 2>/dev/null)" = "$secret" ]; }
e2e_wait_for 30 holds_secret
seen_at="$(date +%s)"
expect_probe copy '{"ok":true}'
clipboard -t TARGETS | grep -qx 'x-kde-passwordManagerHint' || e2e_fail "no password hint target"
[ "$(clipboard -t x-kde-passwordManagerHint)" = secret ] || e2e_fail "the hint is not \"secret\""

# The save dialog proposes the safe name; the test types only the folder before it.
e2e_wait_for 30 has_window Save
in_ns xdotool windowfocus --sync "$(window_id Save)" key --clearmodifiers Home type "$E2E_TMP/out/"
in_ns xdotool key --clearmodifiers Return
expect_probe save '{"ok":true}'
saved="$E2E_TMP/out/recovery_ a_b_.TXT"
[ -f "$saved" ] || e2e_fail "saved: $(ls "$E2E_TMP/out")"
[ "$(od -An -c "$saved" | tr -s ' ')" = "$(printf 'line one\r\nline two' | od -An -c | tr -s ' ')" ] ||
  e2e_fail "saved text changed: $(od -c "$saved")"
[ "$(stat -c %a "$saved")" = 600 ] || e2e_fail "saved file mode $(stat -c %a "$saved")"

e2e_wait_for 30 has_window Save
in_ns xdotool windowfocus --sync "$(window_id Save)" key --clearmodifiers Escape
expect_probe save-cancel '{"ok":false}'
e2e_wait_for 30 has_window "Choose a folder"
in_ns xdotool windowfocus --sync "$(window_id "Choose a folder")" key --clearmodifiers Escape
expect_probe pick-cancel '{"err":"no folder was chosen"}'

expect_probe full '"1280x800"'
expect_probe framed '"960x640"'

# --- other origins -------------------------------------------------------------------------
expect_probe still '"http://127.0.0.1:41821"'
e2e_wait_for 10 grep -qx 'http://192.0.2.7/link' "$E2E_TMP/browser.log"
# A real click on the page's own account link: openExternal hands it on, and the probe's
# click handler asks for a new window, which goes to the browser too.
wid="$(window_id "NEXLOR Tarn")"
eval "$(in_ns xdotool getwindowgeometry --shell "$wid")"
in_ns xdotool mousemove --window "$wid" 175 624 click 1
e2e_wait_for 10 grep -qx 'http://192.0.2.7/new-window' "$E2E_TMP/browser.log"
e2e_wait_for 10 grep -q '^https://.*account' "$E2E_TMP/browser.log"
! grep -q '^file:' "$E2E_TMP/browser.log" || e2e_fail "a file address reached the browser"
! grep -q '/frame$' "$E2E_TMP/browser.log" || e2e_fail "a frame of another origin reached the browser"
grep -aq 'probe still' "$E2E_TMP/probe.log" || e2e_fail "the page left the window"
[ "$(grep -ac 'probe functions' "$E2E_TMP/probe.log")" -eq 1 ] || e2e_fail "the page was loaded again"

# --- the clipboard's clearing ----------------------------------------------------------------
wait_until=$((seen_at + 25))
now="$(date +%s)"
[ "$now" -ge "$wait_until" ] || sleep $((wait_until - now))
if [ "$(date +%s)" -lt $((seen_at + 29)) ]; then
  holds_secret || e2e_fail "the clipboard was cleared before its 30 s"
fi
cleared() { ! clipboard >/dev/null 2>&1; }
e2e_wait_for 45 cleared

# --- the service goes away under the page ------------------------------------------------
# Another account's program takes the address; the probe then types a password into the
# log-in panel, again and again, as a user would who did not notice.
e2e_stop "$daemon"
: >"$impostor_seen"
e2e_run "$NS" impostor setpriv --reuid nobody --regid nogroup --clear-groups -- /usr/bin/python3 \
  "$E2E_TMP/impostor_listener.py" "$impostor_seen" 41821 application/json \
  '{"version": "6.6.6", "state": "needs_login"}'
impostor="$E2E_LAST_PID"
e2e_wait_tcp "$NS" 127.0.0.1 41821 20
heard_or_dropped() { [ -s "$impostor_seen" ] || not_running_drawn; }
e2e_wait_for 30 heard_or_dropped
[ ! -s "$impostor_seen" ] || { e2e_show_logs; e2e_fail "the page reached another account's program: $(cat "$impostor_seen")"; }
# The probe may have typed before the window dropped the page, or not: either way, nothing.
sleep 2
[ ! -s "$impostor_seen" ] || e2e_fail "the typed password reached another account's program: $(cat "$impostor_seen")"
grep -aq 'probe typed' "$E2E_TMP/probe.log" && e2e_log "the probe typed a password while the service was gone"
not_running_drawn || e2e_fail "the window's own page went away while another account held the address"
e2e_stop "$impostor"
start_daemon
loaded_again() { [ "$(grep -ac 'probe functions' "$E2E_TMP/probe.log")" -ge 2 ]; }
e2e_wait_for 30 loaded_again
e2e_log "ok: tarnex-app"
