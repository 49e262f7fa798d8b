#!/usr/bin/env bash
# tarnex opened from a desktop without any word: it has no terminal, so instead of the usage
# text it shows a message box on the display saying what it is, and ends with status 2 once
# the user presses OK. With its output redirected it prints the usage text and shows nothing.
source "$(dirname "$0")/lib.sh"
e2e_require Xvfb
e2e_require xdotool
e2e_require setsid

TARNEX="$(e2e_bin tarnex)"

exec 3>"$E2E_TMP/display"
Xvfb -displayfd 3 -noreset -nolisten tcp >"$E2E_TMP/xvfb.log" 2>&1 &
E2E_PIDS+=("$!")
e2e_wait_for 10 test -s "$E2E_TMP/display"
export DISPLAY=":$(head -n 1 "$E2E_TMP/display")"

# Opened as a desktop does: a session of its own, no terminal, output to nothing.
setsid "$TARNEX" </dev/null >/dev/null 2>&1 &
box=$!
E2E_PIDS+=("$box")
e2e_wait_for 20 xdotool search --name '^NEXLOR Tarn$'
window="$(xdotool search --name '^NEXLOR Tarn$' | head -n 1)"
kill -0 "$box" || e2e_fail "tarnex ended before the box was closed"
xdotool windowfocus --sync "$window" key Return
status=0
wait "$box" || status=$?
[ "$status" -eq 2 ] || e2e_fail "tarnex after the box: exit $status, not 2"

# From a script, output to a file: the usage text, no box.
status=0
setsid "$TARNEX" </dev/null >"$E2E_TMP/out" 2>"$E2E_TMP/err" || status=$?
[ "$status" -eq 2 ] || e2e_fail "tarnex with output to a file: exit $status, not 2"
grep -q '^Usage:$' "$E2E_TMP/err" || e2e_fail "no usage text: $(cat "$E2E_TMP/err")"
! xdotool search --name '^NEXLOR Tarn$' >/dev/null || e2e_fail "a box is still shown"
e2e_log "ok: the message box of a program opened without a terminal"
