#!/usr/bin/env bash
# A protective sell stop on the DXtrade web platform in a real terminal: it
# rests, then triggers and fills when kestrel-sim walks the price through it.
# Run under scripts/with-keyring.
BUILD=$1
. "$(dirname "$0")/lib.sh"

password="e2e-Pw-$$-5b2e"
start_dx_sim "$password"
start_dx_tui
wait_for "Positions"
sell_stop_walk "$base" COMPLETED
keys q
