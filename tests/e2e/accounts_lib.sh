# The accounts of the local API's tests, sourced after mesh_lib.sh: the user signed in at the
# PC's screen and another account, each a real account of this machine, removed when the test
# ends. No session manager runs here: the settings name the screen's display and its user.
# Usage: source lib.sh; source mesh_lib.sh; source accounts_lib.sh; mesh_world; accounts_make;
# mesh_node a
e2e_require setpriv
e2e_require useradd
e2e_require userdel

SCREEN_USER="tarnd${E2E_ID}"
OTHER_USER="tarno${E2E_ID}"

accounts_cleanup() {
  e2e_cleanup
  userdel "$SCREEN_USER" 2>/dev/null || true
  userdel "$OTHER_USER" 2>/dev/null || true
}

# accounts_make: adds both accounts and writes the settings (TARN_REGISTRY) for the daemons
# started after it.
accounts_make() {
  trap accounts_cleanup EXIT
  useradd --no-create-home --shell /usr/sbin/nologin "$SCREEN_USER"
  useradd --no-create-home --shell /usr/sbin/nologin "$OTHER_USER"
  export TARN_REGISTRY="$E2E_TMP/registry.json"
  printf '{"HKLM\\\\SOFTWARE\\\\Nexlor\\\\Tarn": {"Display": ":99", "User": "%s"}}\n' \
    "$SCREEN_USER" >"$TARN_REGISTRY"
}
