# The installer's tests: a container (systemd_lib.sh) that sees the build's installer at
# /mnt/stage/NexlorTarn-Setup, with the libraries of the service program it writes, and has
# tarnex-control, nft and ip installed; SETUP is the installer's path here.
# Usage: source lib.sh; source systemd_lib.sh; source setup_lib.sh; setup_boot
setup_boot() {
  systemd_require
  systemd_root
  # The build's own installer (build/downloads may hold a copy for an update feed).
  SETUP="$TARN_BUILD_DIR/cmd/tarnex-setup/NexlorTarn-Setup"
  [ -x "$SETUP" ] || e2e_fail "program NexlorTarn-Setup not built"
  systemd_stage_program "$SETUP"
  # The service program the installer writes needs its libraries in the container too.
  systemd_stage_program "$(e2e_bin tarnex)"
  systemd_stage_program "$(e2e_bin tarnex-control)"
  systemd_stage_program "$(command -v nft)"
  systemd_stage_program "$(command -v ip)"
  SYSTEMD_NSPAWN_ARGS=(--bind=/dev/net/tun)
  systemd_boot
  local program
  for program in tarnex-control nft ip; do systemd_install_program "$program"; done
}
