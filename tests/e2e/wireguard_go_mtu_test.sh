#!/usr/bin/env bash
# Our WireGuard device with offloads against Debian's wireguard-go, on a tunnel MTU whose
# segments do not divide a super-packet evenly (and have an odd length).
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/wireguard_lib.sh"
WG_MTU=1377 wg_scenario wireguard-go
