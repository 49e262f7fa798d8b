#!/usr/bin/env bash
# Two of our WireGuard devices, one with offloads and one without, on a tunnel MTU whose
# segments do not divide a super-packet evenly (and have an odd length).
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/wireguard_lib.sh"
WG_OFFLOADS_A=on WG_OFFLOADS_B=off WG_MTU=1377 wg_scenario ours
