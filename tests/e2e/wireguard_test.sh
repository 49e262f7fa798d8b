#!/usr/bin/env bash
# Two of our WireGuard devices across a veth pair.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/wireguard_lib.sh"
wg_scenario ours
