#!/usr/bin/env bash
# Our WireGuard device against Debian's wireguard-go across a veth pair.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/wireguard_lib.sh"
wg_scenario wireguard-go
