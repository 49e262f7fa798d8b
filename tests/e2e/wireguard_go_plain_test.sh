#!/usr/bin/env bash
# Our WireGuard device without offloads against Debian's wireguard-go.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/wireguard_lib.sh"
WG_OFFLOADS_A=off wg_scenario wireguard-go
