# A real systemd for the service's tests: a Debian root (minbase bookworm with systemd,
# systemd-sysv and dbus) made once per machine and kept in a cache folder, booted per test
# with systemd-nspawn on a throw-away overlay, so the cached root never changes. The
# container has no network but its own loopback. Commands run inside through nsenter.
# Usage: source lib.sh; source systemd_lib.sh; systemd_require; systemd_root;
#        systemd_stage_program PROGRAM; systemd_boot; systemd_in COMMAND...
# scripts/setup makes the root (scripts/make-systemd-root); a test copies nothing and boots in
# a few seconds.
SYSTEMD_STAGE="$E2E_TMP/stage"
SYSTEMD_NSPAWN_PID=""
SYSTEMD_PID=""
# More options of systemd-nspawn for a test's container (such as --bind=/dev/net/tun).
SYSTEMD_NSPAWN_ARGS=()

systemd_require() {
  e2e_require_root
  e2e_require systemd-nspawn
  e2e_require nsenter
  e2e_require flock
}

# systemd_root: sets SYSTEMD_ROOT to the cached root that scripts/setup makes.
systemd_root() {
  SYSTEMD_ROOT="$("$(dirname "${BASH_SOURCE[0]}")/../../scripts/make-systemd-root" --path)"
  [ -e "$SYSTEMD_ROOT.ready" ] || e2e_fail "no container root at $SYSTEMD_ROOT: run scripts/setup"
}

# systemd_stage_program PROGRAM: puts the program and the libraries it needs that the root
# lacks into the folder that the container sees at /mnt/stage; systemd_install_program then
# installs them in the container as /usr/local/bin/NAME.
systemd_stage_program() {
  mkdir -p "$SYSTEMD_STAGE/lib"
  cp "$1" "$SYSTEMD_STAGE/"
  local lib
  for lib in $(ldd "$1" | awk '$2 == "=>" && $3 ~ /^\// {print $3}'); do
    [ -e "$SYSTEMD_ROOT$lib" ] || cp -L "$lib" "$SYSTEMD_STAGE/lib/"
  done
}

systemd_install_program() {
  systemd_in sh -c "install -m 0755 /mnt/stage/$1 /usr/local/bin/$1 &&
    cp /mnt/stage/lib/* /usr/local/lib/ && ldconfig"
}

# The container's systemd: the child of systemd-nspawn.
systemd_find_pid() {
  SYSTEMD_PID="$(pgrep -P "$SYSTEMD_NSPAWN_PID" -x systemd | head -n 1)"
  [ -n "$SYSTEMD_PID" ]
}

# systemd_boot: boots the container and waits until its systemd has started everything.
systemd_boot() {
  mkdir -p "$SYSTEMD_STAGE"
  systemd-nspawn -b -D "$SYSTEMD_ROOT" --volatile=overlay --private-network --register=no \
    --keep-unit --console=passive -M "tarn${E2E_ID}" --bind-ro="$SYSTEMD_STAGE:/mnt/stage" \
    "${SYSTEMD_NSPAWN_ARGS[@]}" \
    >"$E2E_TMP/container.log" 2>&1 &
  SYSTEMD_NSPAWN_PID=$!
  E2E_PIDS+=("$SYSTEMD_NSPAWN_PID")
  e2e_wait_for 30 systemd_find_pid
  # systemctl needs the manager's socket, which appears a moment after systemd starts.
  e2e_wait_for 30 systemd_in test -S /run/systemd/private
  local state
  state="$(timeout 120 nsenter -t "$SYSTEMD_PID" -a -r -w systemctl is-system-running --wait || true)"
  case "$state" in
    running | degraded) ;;
    *)
      tail -n 30 "$E2E_TMP/container.log" >&2
      e2e_fail "the container's systemd did not start: \"$state\""
      ;;
  esac
}

# systemd_in COMMAND...: runs a command inside the container, in all its namespaces and at its
# root (also where this test itself runs in a chroot, whose root the namespaces do not change),
# with the PATH of the container's root shell rather than the caller's, so that a command and
# what it starts by name find the programs installed in /usr/local/bin.
SYSTEMD_PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
systemd_in() { nsenter -t "$SYSTEMD_PID" -a -r -w /usr/bin/env PATH="$SYSTEMD_PATH" "$@"; }

# Powers the container off and waits for systemd-nspawn to end (the end of a test).
systemd_poweroff() {
  [ -n "$SYSTEMD_NSPAWN_PID" ] || return 0
  if kill -0 "$SYSTEMD_NSPAWN_PID" 2>/dev/null; then
    systemd_in systemctl poweroff >/dev/null 2>&1 || true
    local i
    for ((i = 0; i < 300; i++)); do
      kill -0 "$SYSTEMD_NSPAWN_PID" 2>/dev/null || break
      sleep 0.1
    done
  fi
  SYSTEMD_NSPAWN_PID=""
}
trap 'systemd_poweroff; e2e_cleanup' EXIT
