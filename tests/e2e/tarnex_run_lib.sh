# Running tarnex in the test's namespace $NS and checking what it says (source after lib.sh,
# with NS and TARNEX set).

# run ARGS...: tarnex in the namespace, its output in $E2E_TMP/out and err, the status in RC.
run() {
  RC=0
  ip netns exec "$NS" "$TARNEX" "$@" >"$E2E_TMP/out" 2>"$E2E_TMP/err" </dev/null || RC=$?
}
fail_run() {
  e2e_show_logs
  e2e_fail "tarnex $1: $2; stdout: $(cat "$E2E_TMP/out"); stderr: $(cat "$E2E_TMP/err")"
}
# expect STATUS STDOUT STDERR ARGS...: both outputs exactly.
expect() {
  local want="$1" out="$2" err="$3"
  shift 3
  run "$@"
  [ "$RC" -eq "$want" ] || fail_run "$*" "exit $RC, not $want"
  [ "$(cat "$E2E_TMP/out")" = "$out" ] || fail_run "$*" "stdout is not \"$out\""
  [ "$(cat "$E2E_TMP/err")" = "$err" ] || fail_run "$*" "stderr is not \"$err\""
}
