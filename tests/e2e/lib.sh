# Shared helpers of the end-to-end tests: network namespaces joined by veth pairs, processes
# started inside them, waiting for ports, and cleanup of all of it when the test ends.
# A test script does:  source "$(dirname "$0")/lib.sh"; e2e_require_root; e2e_ns a host; ...
# Addresses between test hosts come from 198.18.0.0/15, the range set aside for such tests.
# Names are made unique per run so tests can run in parallel. Traffic stays on this machine.
set -euo pipefail
# The tests' own tools read and write text alike whatever the caller's locale: UTF-8, with the
# POSIX locale's rules. A test that is about a program's locale sets it for that program.
export LC_ALL=C.UTF-8
unset LANGUAGE

E2E_ID="$(printf '%04x' $((RANDOM % 65536)))$$"
E2E_ID="${E2E_ID: -6}"
E2E_TMP="$(mktemp -d "${TMPDIR:-/tmp}/tarn-e2e.XXXXXX")"
E2E_NAMESPACES=()
E2E_PIDS=()

e2e_log() { printf 'e2e: %s\n' "$*" >&2; }
e2e_fail() { e2e_log "FAIL: $*"; exit 1; }
# Exit status 77 marks the test as skipped in CTest.
e2e_skip() { e2e_log "SKIP: $*"; exit 77; }

e2e_require_root() { [ "$(id -u)" -eq 0 ] || e2e_skip "needs root for network namespaces"; }
e2e_require() { command -v "$1" >/dev/null || e2e_skip "needs $1"; }

# The path of a program of the build: e2e_bin tarnex-control
e2e_bin() {
  local found
  found="$(find "${TARN_BUILD_DIR:?}" -type f -name "$1" -perm -u+x -print -quit)"
  [ -n "$found" ] || e2e_fail "program $1 not built"
  printf '%s\n' "$found"
}

e2e_cleanup() {
  local pid ns
  for pid in "${E2E_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  sleep 0.1
  for pid in "${E2E_PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for ns in "${E2E_NAMESPACES[@]}"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null || true
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf "$E2E_TMP"
}
trap e2e_cleanup EXIT
# Stopped from outside (the test runner's limit, Ctrl+C): the cleanup above still runs.
trap 'exit 143' TERM
trap 'exit 130' INT
trap 'exit 129' HUP

# e2e_deadline SECONDS: a test that runs longer fails with the logs and cleans up, rather
# than running into the test runner's own limit, which ends it without a word and leaves its
# namespaces and files behind. Its waits must each be bounded, so that the test can end.
e2e_deadline() {
  local main=$$ limit="$1"
  (
    trap 'kill "$sleeper" 2>/dev/null; exit 0' TERM
    sleep "$limit" &
    sleeper=$!
    wait "$sleeper"
    e2e_log "FAIL: the test did not end within ${limit}s"
    e2e_show_logs
    kill -TERM "$main" 2>/dev/null
    # The command the test waits in ends too, so that the test's own trap runs.
    pkill -TERM -P "$main" 2>/dev/null
  ) &
  E2E_PIDS+=("$!")
}

# e2e_ns VAR SUFFIX: makes a namespace with loopback up and stores its name in VAR. (Not
# run in a subshell, so that cleanup learns of it.)
e2e_ns() {
  local ns="t${E2E_ID}$2"
  ip netns add "$ns"
  E2E_NAMESPACES+=("$ns")
  ip -n "$ns" link set lo up
  printf -v "$1" '%s' "$ns"
}

# e2e_link NS1 ADDR1/BITS NS2 ADDR2/BITS: joins two namespaces with a veth pair.
e2e_link() {
  local a="v${E2E_ID}${#E2E_NAMESPACES[@]}a$RANDOM" b
  a="${a:0:15}"
  b="${a:0:14}b"
  ip link add "$a" type veth peer name "$b"
  ip link set "$a" netns "$1"
  ip link set "$b" netns "$3"
  ip -n "$1" addr add "$2" dev "$a"
  ip -n "$3" addr add "$4" dev "$b"
  ip -n "$1" link set "$a" up
  ip -n "$3" link set "$b" up
}

# e2e_run NS LOGNAME PROGRAM ARGS...: starts a program in a namespace in the background,
# its output in $E2E_TMP/LOGNAME.log; the pid is in E2E_LAST_PID.
e2e_run() {
  local ns="$1" name="$2"
  shift 2
  # Emptied before the job starts: a wait on the log must not read what an earlier run wrote.
  : >"$E2E_TMP/$name.log"
  ip netns exec "$ns" "$@" >"$E2E_TMP/$name.log" 2>&1 &
  E2E_LAST_PID=$!
  E2E_PIDS+=("$E2E_LAST_PID")
}

# e2e_xvfb NS SIZE: starts Xvfb in NS with one screen of SIZE (WxHxD); it writes its display
# number to $E2E_TMP/display, its log is xvfb.log. Its clients must run in NS too: a server in
# another namespace may take the same number and the socket under /tmp/.X11-unix. The server
# compiles its key maps into a folder of its own, since /var/lib/xkb names them by number.
e2e_xvfb() {
  e2e_run "$1" xvfb sh -c 'mount -t tmpfs tmpfs /var/lib/xkb && exec Xvfb "$@"' sh \
    -displayfd 3 -noreset -nolisten tcp -screen 0 "$2" 3>"$E2E_TMP/display"
}

# e2e_stop PID [SIGNAL]: sends a process the test started the signal (default TERM) and waits
# until it is gone. A killed program holds its sockets until its last thread has ended, so a
# successor started before then can meet the old one's listener.
e2e_stop() {
  kill -"${2:-TERM}" "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# e2e_wait_tcp NS HOST PORT [SECONDS]: waits until a TCP port accepts connections.
e2e_wait_tcp() {
  local ns="$1" host="$2" port="$3" limit="${4:-10}" i
  for ((i = 0; i < limit * 20; i++)); do
    if ip netns exec "$ns" bash -c "exec 3<>/dev/tcp/$host/$port" 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  e2e_fail "nothing listens on $host:$port in $ns after ${limit}s"
}

# e2e_wait_for SECONDS COMMAND...: retries a command until it succeeds, for SECONDS of the
# wall clock however long each try takes (a try that takes a second must not stretch the
# wait tenfold).
e2e_wait_for() {
  local limit="$1" end
  shift
  end=$((SECONDS + limit))
  for (( ; ; )); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    [ "$SECONDS" -lt "$end" ] || break
    sleep 0.1
  done
  e2e_show_logs
  e2e_fail "timed out after ${limit}s waiting for: $*"
}

# e2e_show_logs: prints every log of the run (call it before failing).
e2e_show_logs() {
  local f
  for f in "$E2E_TMP"/*.log; do
    [ -e "$f" ] || continue
    printf -- '--- %s\n' "$(basename "$f")" >&2
    tail -n 50 "$f" >&2
  done
}
